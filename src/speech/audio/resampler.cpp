#include "speech/audio/resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/util/panic.h"

namespace quor::audio {

// Eight-lane vectors are two SSE registers on the baseline target and one AVX
// register where the processor has it; the lanes compute the same either way.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

using v4 = float __attribute__((vector_size(16)));
using v8 = float __attribute__((vector_size(32)));

inline __attribute__((always_inline)) v4 load4(const float* p) {
  v4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline __attribute__((always_inline)) v8 load8(const float* p) {
  v8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

using v8i = std::int32_t __attribute__((vector_size(32)));

// The reversed taps (64 values, the last 0) in registers, and a mask that
// drops the 64th window value whatever it holds (a NaN there must not reach
// the sum, as 0 * NaN would).
struct Taps {
  v8 r[8];
  v8i keep7;
  inline __attribute__((always_inline)) explicit Taps(const float* rev) {
    for (int k = 0; k < 8; ++k) r[k] = load8(rev + 8 * k);
    keep7 = v8i{-1, -1, -1, -1, -1, -1, -1, 0};
  }
};

// The 63-tap dot product of one window (oldest first). One fixed order of
// operations, so every caller gets the same bits for the same window. It
// reads w[0..63]; w[63] must be readable and does not count.
inline __attribute__((always_inline)) float dot63(const float* w, const Taps& t) {
  v8 a0 = load8(w) * t.r[0];
  v8 a1 = load8(w + 8) * t.r[1];
  a0 += load8(w + 16) * t.r[2];
  a1 += load8(w + 24) * t.r[3];
  a0 += load8(w + 32) * t.r[4];
  a1 += load8(w + 40) * t.r[5];
  a0 += load8(w + 48) * t.r[6];
  v8 last;
  {
    v8i bits;
    v8 raw = load8(w + 56);
    std::memcpy(&bits, &raw, sizeof bits);
    bits &= t.keep7;
    std::memcpy(&last, &bits, sizeof last);
  }
  a1 += last * t.r[7];
  const v8 s = a0 + a1;
  const v4 q = v4{s[0], s[1], s[2], s[3]} + v4{s[4], s[5], s[6], s[7]};
  return (q[0] + q[1]) + (q[2] + q[3]);
}

float dot_one_base(const float* w, const float* rev) {
  const Taps t(rev);
  return dot63(w, t);
}

__attribute__((target("avx2"))) float dot_one_avx2(const float* w, const float* rev) {
  const Taps t(rev);
  return dot63(w, t);
}

// out[i] = the dot product of the window at w + i * stride, for n windows.
void dot_many_base(const float* w, std::size_t stride, std::size_t n, const float* rev, float* out) {
  const Taps t(rev);
  for (std::size_t i = 0; i < n; ++i) out[i] = dot63(w + i * stride, t);
}

__attribute__((target("avx2"))) void dot_many_avx2(const float* w, std::size_t stride, std::size_t n,
                                                   const float* rev, float* out) {
  const Taps t(rev);
  for (std::size_t i = 0; i < n; ++i) out[i] = dot63(w + i * stride, t);
}

// Chosen on first use rather than by target_clones: its resolver is an ifunc
// run while the dynamic loader relocates, before a sanitizer runtime exists,
// and a TSan build died there before main.
bool has_avx2() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
}

float dot_one(const float* w, const float* rev) { return has_avx2() ? dot_one_avx2(w, rev) : dot_one_base(w, rev); }

void dot_many(const float* w, std::size_t stride, std::size_t n, const float* rev, float* out) {
  if (has_avx2())
    dot_many_avx2(w, stride, n, rev, out);
  else
    dot_many_base(w, stride, n, rev, out);
}

inline std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
  return r;
}

inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
  return r;
}

constexpr std::uint64_t kHistory = LowPassFilter::kTaps - 1;

}  // namespace

LowPassFilter::LowPassFilter(double cutoff) {
  constexpr double kPi = 3.14159265358979323846;
  const int n = static_cast<int>(kTaps);
  const int mid = n / 2;
  for (int i = 0; i < n; ++i) {
    const double x = static_cast<double>(i - mid);
    const double sinc = std::fabs(x) < std::numeric_limits<double>::epsilon()
                            ? 2.0 * cutoff
                            : std::sin(2.0 * kPi * cutoff * x) / (kPi * x);
    const double w = 0.5 - 0.5 * std::cos(2.0 * kPi * static_cast<double>(i) / static_cast<double>(n - 1));
    taps_[i] = static_cast<float>(w * sinc);
  }
  float sum = 0.0f;
  for (float t : taps_) sum += t;
  for (float& t : taps_) t /= sum;
  // Window index t holds input k - 62 + t, which meets tap 62 - t.
  for (std::size_t t = 0; t < kTaps; ++t) rev_[t] = taps_[kTaps - 1 - t];
  rev_[kTaps] = 0.0f;
}

float LowPassFilter::dot(const float* w) const { return dot_one(w, rev_.data()); }

void LowPassFilter::dot_strided(const float* w, std::size_t stride, std::size_t n, float* out) const {
  dot_many(w, stride, n, rev_.data(), out);
}

float LowPassFilter::process(float x) {
  if (history_.empty()) {
    history_.assign(kTaps, x);
  } else {
    history_.erase(history_.begin());
    history_.push_back(x);
  }
  float window[kTaps + 1];
  std::copy(history_.begin(), history_.end(), window);
  window[kTaps] = 0.0f;
  return dot(window);
}

StreamingResampler::StreamingResampler(std::uint32_t from, std::uint32_t to)
    : from_(from), to_(to), filtered_(to < from) {
  if (filtered_) filter_ = LowPassFilter(static_cast<double>(to) * 0.45 / static_cast<double>(from));
}

Result<StreamingResampler> StreamingResampler::create(std::uint32_t from, std::uint32_t to) {
  if (from == 0 || to == 0) return err("unsupported_sample_rate");
  return StreamingResampler(from, to);
}

float StreamingResampler::value_at(std::uint64_t k) {
  if (!filtered_) return raw_[k - base_];
  if (k == cached_index_) return cached_value_;
  float v;
  if (k >= kHistory) {
    v = filter_.dot(raw_.data() + (k - kHistory - base_));
  } else {
    // The stream's start: the history is made of copies of the first sample.
    float window[LowPassFilter::kTaps + 1];
    const std::uint64_t pad = kHistory - k;
    for (std::uint64_t t = 0; t < LowPassFilter::kTaps; ++t)
      window[t] = t < pad ? first_ : raw_[t - pad - base_];
    window[LowPassFilter::kTaps] = 0.0f;
    v = filter_.dot(window);
  }
  cached_index_ = k;
  cached_value_ = v;
  return v;
}

void StreamingResampler::push_into(std::span<const float> samples, std::vector<float>& out) {
  if (!samples.empty()) {
    if (total_in_ == 0) first_ = samples[0];
    // With the filter, one value past the input is kept so that the dot
    // product of the newest window may read it (it does not count).
    if (filtered_ && !raw_.empty()) raw_.pop_back();
    raw_.insert(raw_.end(), samples.begin(), samples.end());
    if (filtered_) raw_.push_back(0.0f);
    total_in_ = sat_add(total_in_, samples.size());
  }
  emit_into(false, out);
}

void StreamingResampler::emit_into(bool flush, std::vector<float>& out) {
  bool has_end = false;
  std::uint64_t end = 0;
  if (flush && total_in_ > 0) {
    const unsigned __int128 n =
        (static_cast<unsigned __int128>(total_in_) * to_ + from_ / 2) / from_;
    end = n > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                        : static_cast<std::uint64_t>(n);
    end = std::max<std::uint64_t>(1, end);
    has_end = true;
  }
  if (!has_end || emitted_ < end) {
    // Position of output j: h = j * from, s = h / to, remainder h % to. One
    // division per call; afterwards the position advances by from per output.
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t h = sat_mul(emitted_, from_);
    std::uint64_t s = h / to_;
    std::uint64_t rem = h % to_;
    const std::uint64_t step_q = from_ / to_, step_r = from_ % to_;
    // Whole-number ratios (48 kHz to 16 kHz): every output is one filtered
    // input sample, step_q apart. They are filtered in one run, each through
    // the same dot product the sample-by-sample path uses.
    if (filtered_ && step_r == 0 && rem == 0 && s >= kHistory && h <= kMax / 2) {
      const std::uint64_t avail = flush ? total_in_ : total_in_ - 1;  // outputs need s < avail
      std::uint64_t n = s < avail ? (avail - s - 1) / step_q + 1 : 0;
      if (has_end) n = std::min(n, end - emitted_);
      // Keep the last one for the loop below, which also moves the position on.
      if (n > 1) {
        --n;
        const std::size_t at = out.size();
        out.resize(at + static_cast<std::size_t>(n));
        filter_.dot_strided(raw_.data() + (s - kHistory - base_), static_cast<std::size_t>(step_q),
                            static_cast<std::size_t>(n), out.data() + at);
        emitted_ += n;
        h = sat_mul(emitted_, from_);
        s = h / to_;
        rem = h % to_;
      }
    }
    for (bool first = true;; first = false) {
      if (has_end && emitted_ >= end) break;
      if (!first) {
        if (h > kMax - from_) {
          h = kMax;  // saturated, as j * from would be
          s = h / to_;
          rem = h % to_;
        } else {
          h += from_;
          s += step_q;
          rem += step_r;
          if (rem >= to_) {
            rem -= to_;
            ++s;
          }
        }
      }
      const float frac = static_cast<float>(rem) / static_cast<float>(to_);
      if (s >= total_in_) break;
      if (!flush && s + 1 >= total_in_) break;
      const float a = value_at(s);
      float y;
      if (frac == 0.0f && filtered_) {
        // a + (b - a) * 0 is a for every finite neighbour; skipping b halves
        // the filter work of integer ratios such as 48 kHz to 16 kHz.
        y = a;
      } else {
        const float b = s + 1 < total_in_ ? value_at(s + 1) : a;
        y = a + (b - a) * frac;
      }
      out.push_back(y);
      ++emitted_;
    }
  }
  trim();
}

void StreamingResampler::trim() {
  if (total_in_ == 0) return;
  const std::uint64_t last = sat_mul(emitted_, from_) / to_;
  std::uint64_t keep = std::min(last, total_in_ - 1);
  if (filtered_) keep = keep >= kHistory ? keep - kHistory : 0;
  if (keep <= base_) return;
  const std::uint64_t drop = keep - base_;
  // Erase only when the dead prefix is at least half the buffer, so each
  // input sample is moved a bounded number of times.
  if (drop * 2 < raw_.size()) return;
  raw_.erase(raw_.begin(), raw_.begin() + static_cast<std::ptrdiff_t>(drop));
  base_ = keep;
}

std::vector<float> StreamingResampler::push(std::span<const float> samples) {
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(sat_mul(samples.size(), to_) / from_ + 2));
  push_into(samples, out);
  return out;
}

std::vector<float> StreamingResampler::emit(bool flush) {
  std::vector<float> out;
  emit_into(flush, out);
  return out;
}

std::vector<float> resample(std::span<const float> samples, std::uint32_t from, std::uint32_t to) {
  if (from == to) return std::vector<float>(samples.begin(), samples.end());
  if (samples.empty()) return {};
  if (from == 0 || to == 0) panic("validated audio sample rates must be non-zero");
  auto r = StreamingResampler::create(from, to);
  std::vector<float> out = r->push(samples);
  r->emit_into(true, out);
  return out;
}

}  // namespace quor::audio
