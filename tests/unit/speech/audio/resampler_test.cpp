/*
 * Checks a streaming sample-rate converter and its low-pass filter from independent sides. Chunked
 * feeding must match the one-shot call bit for bit, a plain double-precision model must agree
 * within 1e-6, and tone gains are held against the response worked out from the filter taps.
 * Streams take generated samples through push and end with emit(true), which releases the outputs
 * still waiting for a right neighbour.
 */
#include "speech/audio/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace quor::audio {
namespace {

constexpr double kPi = 3.14159265358979323846;

std::vector<float> tone(double hz, std::uint32_t rate, std::size_t n, double amp = 0.5) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(amp * std::sin(2 * kPi * hz * i / rate));
  return v;
}

std::vector<float> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// Leaves out skip samples at both ends, so the start and end of the conversion do not disturb the
// level: 16000 samples with skip 200 average 15600 of them. The input must be longer than twice
// skip, or n stays 0 and the result is not a number.
double rms(const std::vector<float>& v, std::size_t skip) {
  double s = 0;
  std::size_t n = 0;
  for (std::size_t i = skip; i + skip < v.size(); ++i, ++n) s += double(v[i]) * v[i];
  return std::sqrt(s / n);
}

// Compares bytes, so even 0.0 and -0.0 count as different. The size test comes first and keeps
// memcmp inside both buffers.
bool bit_equal(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Takes chunk lengths from sizes in rotation and cuts the last one to what is left. At least one
// entry must be non-zero, or pos would never reach the end.
std::vector<float> chunked(const std::vector<float>& in, std::uint32_t from, std::uint32_t to,
                           const std::vector<std::size_t>& sizes) {
  auto r = StreamingResampler::create(from, to);
  EXPECT_TRUE(r.ok());
  std::vector<float> out;
  std::size_t pos = 0, k = 0;
  while (pos < in.size()) {
    std::size_t n = std::min(sizes[k++ % sizes.size()], in.size() - pos);
    auto part = r->push(std::span<const float>(in.data() + pos, n));
    out.insert(out.end(), part.begin(), part.end());
    pos += n;
  }
  auto tail = r->emit(true);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

class ChunkedEqualsOneShot : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(ChunkedEqualsOneShot, AnyChunkingGivesTheSameSamples) {
  const std::uint32_t from = GetParam();
  // Noise plus a loud tone exercises the filter and the interpolation.
  auto in = noise(from * 13 / 10 + 7, from);
  auto t = tone(440, from, in.size(), 0.3);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.5f * in[i] + t[i];
  const auto whole = resample(in, from, 16000);
  // Rounds n * 16000 / from to the nearest integer. One more sample is allowed because output goes
  // on past the rounded count while a right neighbour exists: 1812 samples at 44100 Hz round to
  // 657 but give 658.
  const std::size_t rounded = (in.size() * 16000 + from / 2) / from;
  ASSERT_GE(whole.size(), rounded);
  ASSERT_LE(whole.size(), rounded + 1);

  std::mt19937 rng(from);
  std::uniform_int_distribution<std::size_t> d(1, 3000);
  std::vector<std::size_t> random_sizes(200);
  for (auto& s : random_sizes) s = d(rng);
  for (const auto& sizes : {random_sizes, std::vector<std::size_t>{1}, std::vector<std::size_t>{480},
                            std::vector<std::size_t>{in.size()}}) {
    EXPECT_TRUE(bit_equal(chunked(in, from, 16000, sizes), whole)) << "first chunk size " << sizes[0];
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, ChunkedEqualsOneShot, ::testing::Values(48000u, 96000u, 44100u, 16000u, 8000u));

// The conversion written out step by step: a 63-value history filled with the
// first sample, a newest-first dot product, and interpolation that waits for
// the right neighbour, summed in double precision. The optimised resampler
// must agree within 1e-6, whatever order its vector lanes add in.
std::vector<float> reference(const std::vector<float>& in, std::uint32_t from, std::uint32_t to) {
  std::vector<float> filtered = in;
  if (to < from) {
    LowPassFilter f(double(to) * 0.45 / from);
    std::vector<float> hist;
    for (std::size_t k = 0; k < in.size(); ++k) {
      if (hist.empty()) hist.assign(63, in[k]);
      else {
        hist.pop_back();
        hist.insert(hist.begin(), in[k]);
      }
      double acc = 0;
      for (std::size_t i = 0; i < 63; ++i) acc += double(hist[i]) * f.taps()[i];
      filtered[k] = static_cast<float>(acc);
    }
  }
  std::vector<float> out;
  const std::uint64_t n = in.size();
  // A non-empty input gives at least one sample: a single one at 48000 Hz would otherwise round to
  // 0.
  const std::uint64_t end = std::max<std::uint64_t>(1, (n * to + from / 2) / from);
  for (std::uint64_t j = 0;; ++j) {
    // Integer positions do not drift. For j = 1 at 44100 Hz, h = 44100 gives s = 2 and a remainder
    // of 12100, so frac is 0.75625.
    const std::uint64_t h = j * from, s = h / to;
    const float frac = float(h % to) / float(to);
    if (s >= n) break;
    // Past the rounded count only positions with a real right neighbour are still written; before
    // it, the last sample stands in for the missing one.
    if (j >= end && s + 1 >= n) break;
    const float a = filtered[s], b = s + 1 < n ? filtered[s + 1] : a;
    out.push_back(a + (b - a) * frac);
  }
  return out;
}

TEST(StreamingResampler, MatchesTheStepByStepConversion) {
  for (std::uint32_t from : {48000u, 96000u, 44100u, 22050u, 8000u}) {
    auto in = noise(from / 3 + 11, 5);
    auto ours = resample(in, from, 16000);
    auto ref = reference(in, from, 16000);
    ASSERT_EQ(ours.size(), ref.size()) << from;
    for (std::size_t i = 0; i < ref.size(); ++i) ASSERT_NEAR(ours[i], ref[i], 1e-6f) << from << " at " << i;
  }
}

TEST(StreamingResampler, PushAndFlushSplitTheOutputAsSpecified) {
  struct Case {
    std::uint32_t from;
    std::size_t n;
    std::size_t from_push, from_flush;
  };
  // Two samples at 8000 Hz give outputs at positions 0, 0.5, 1 and 1.5. The first two have a right
  // neighbour and come from push; the others wait for the flush. At 48000 Hz the last output sits
  // at input 47997, so nothing is left to flush.
  for (const Case& c : {Case{48000, 48000, 16000, 0}, Case{16000, 500, 499, 1}, Case{8000, 2, 2, 2},
                        Case{8000, 1, 0, 2}, Case{44100, 100, 36, 0}, Case{44100, 1812, 658, 0}}) {
    auto r = StreamingResampler::create(c.from, 16000);
    auto in = noise(c.n, 3);
    auto pushed = r->push(in);
    auto flushed = r->emit(true);
    EXPECT_EQ(pushed.size(), c.from_push) << c.from << " / " << c.n;
    EXPECT_EQ(flushed.size(), c.from_flush) << c.from << " / " << c.n;
    if (c.from == 16000) {
      pushed.insert(pushed.end(), flushed.begin(), flushed.end());
      EXPECT_TRUE(bit_equal(pushed, in));
    }
  }
}

TEST(StreamingResampler, UpsamplingInterpolatesAndFlushRepeatsTheLastSample) {
  auto r = StreamingResampler::create(8000, 16000);
  EXPECT_EQ(r->push(std::vector<float>{0.0f, 1.0f}), (std::vector<float>{0.0f, 0.5f}));
  EXPECT_EQ(r->emit(true), (std::vector<float>{1.0f, 1.0f}));

  auto single = StreamingResampler::create(8000, 16000);
  EXPECT_TRUE(single->push(std::vector<float>{0.7f}).empty());
  EXPECT_EQ(single->emit(true), (std::vector<float>{0.7f, 0.7f}));
}

TEST(StreamingResampler, ConstantInputStaysConstantFromTheFirstSample) {
  std::vector<float> in(4800, 0.25f);
  // The filter history starts out filled with the first sample; one filled with zeros would make
  // the output climb to 0.25 instead of starting there.
  auto out = resample(in, 48000, 16000);
  ASSERT_EQ(out.size(), 1600u);
  for (float v : out) EXPECT_NEAR(v, 0.25f, 1e-6f);
}

TEST(StreamingResampler, EmptyInputAndZeroRates) {
  auto r = StreamingResampler::create(48000, 16000);
  EXPECT_TRUE(r->emit(true).empty());
  EXPECT_TRUE(resample({}, 48000, 16000).empty());
  EXPECT_EQ(StreamingResampler::create(0, 16000).error(), "unsupported_sample_rate");
  EXPECT_EQ(StreamingResampler::create(48000, 0).error(), "unsupported_sample_rate");
}

TEST(LowPassFilter, TapsAreNormalisedSymmetricAndFirstOutputIsTheInput) {
  LowPassFilter f(16000 * 0.45 / 48000);
  float sum = 0;
  for (float t : f.taps()) sum += t;
  EXPECT_NEAR(sum, 1.0f, 1e-6f);
  for (std::size_t i = 0; i < LowPassFilter::kTaps; ++i) EXPECT_EQ(f.taps()[i], f.taps()[62 - i]);
  EXPECT_GT(f.taps()[31], 0.29f);  // 2 * fc, normalised
  EXPECT_NEAR(f.process(0.8f), 0.8f, 1e-6f);
}

// Gain of a steady tone through the whole conversion, measured on the output.
double measured_gain(double hz, std::uint32_t from) {
  auto in = tone(hz, from, from, 0.5);  // one second
  auto out = resample(in, from, 16000);
  return rms(out, 200) / (0.5 / std::sqrt(2.0));
}

// The designed filter's response at hz for input rate from, from its taps.
double filter_gain(double hz, std::uint32_t from) {
  LowPassFilter f(16000 * 0.45 / from);
  double re = 0, im = 0;
  for (std::size_t i = 0; i < LowPassFilter::kTaps; ++i) {
    // Sums the taps against a cosine and a sine at hz; the length of the resulting vector is the
    // gain at that one frequency.
    re += f.taps()[i] * std::cos(2 * kPi * hz / from * i);
    im -= f.taps()[i] * std::sin(2 * kPi * hz / from * i);
  }
  return std::hypot(re, im);
}

TEST(StreamingResampler, OneKilohertzToneKeepsItsAmplitude) {
  for (std::uint32_t from : {48000u, 44100u, 16000u}) EXPECT_NEAR(measured_gain(1000, from), 1.0, 0.01) << from;
  // Linear interpolation of the in-between samples softens an upsampled tone a little.
  EXPECT_NEAR(measured_gain(1000, 8000), 1.0, 0.05);
}

TEST(StreamingResampler, ContentAboveTheNewNyquistIsAttenuatedByTheFilter) {
  for (std::uint32_t from : {48000u, 44100u}) {
    for (double hz : {9000.0, 10000.0, 12000.0, 15000.0, 19000.0}) {
      const double g = measured_gain(hz, from);
      const double designed = filter_gain(hz, from);
      // What reaches the output (aliased below 8 kHz) is what the taps let
      // through; the interpolation only loses a little more at 44.1 kHz.
      EXPECT_LT(g, designed * 1.05 + 1e-4) << from << " Hz input, tone " << hz;
      // A limit of -40 dB is a gain of 0.01, and -20 dB is 0.1. The 9000 Hz tone is closest to the
      // 7200 Hz cut-off and gets the looser one.
      EXPECT_LT(20 * std::log10(g), hz >= 10000 ? -40.0 : -20.0) << from << " Hz input, tone " << hz;
    }
    // At the cut-off (0.45 x the output rate) the filter passes about half.
    const double at_cut = measured_gain(7200, from);
    EXPECT_NEAR(at_cut, filter_gain(7200, from), 0.05) << from;
    EXPECT_GT(at_cut, 0.35);
    EXPECT_LT(at_cut, 0.65);
  }
}

}  // namespace
}  // namespace quor::audio
