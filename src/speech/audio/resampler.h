#pragma once
// Conversion of mono f32 audio between sample rates, chunk by chunk as the
// microphone delivers it. Output sample j stands at input position
// j * from / to and is the linear interpolation of its two neighbours; when
// the rate goes down the input first passes a 63-tap Hann-windowed sinc
// low-pass at 0.45 x the output rate. However the input is cut into chunks,
// the concatenated output is the same as converting the whole buffer at once.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/util/result.h"

namespace quor::audio {

class LowPassFilter {
 public:
  static constexpr std::size_t kTaps = 63;

  // Cut-off in cycles per input sample.
  explicit LowPassFilter(double cutoff);

  // Filters one sample of a stream (history starts as copies of the first).
  float process(float x);

  const std::array<float, kTaps>& taps() const { return taps_; }

  // The filter output whose newest input is window[kTaps - 1] and oldest
  // window[0]; window[kTaps] must be readable and does not count. Every
  // output of the resampler goes through this one computation, so the result
  // does not depend on how the input was chunked.
  float dot(const float* window) const;
  // out[i] = dot(window + i * stride) for n windows, bit for bit.
  void dot_strided(const float* window, std::size_t stride, std::size_t n, float* out) const;

 private:
  std::array<float, kTaps> taps_{};
  // Taps reversed to match the oldest-first window, padded to 64 with a zero
  // so the dot product runs in whole SIMD lanes.
  alignas(16) std::array<float, 64> rev_{};
  std::vector<float> history_;  // oldest first, kTaps values once started
};

class StreamingResampler {
 public:
  // Fails with "unsupported_sample_rate" when either rate is 0.
  static Result<StreamingResampler> create(std::uint32_t from, std::uint32_t to);

  // Adds samples and answers every output sample that needs no later input.
  std::vector<float> push(std::span<const float> samples);
  // Answers the output that is ready; with flush the stream is complete and
  // its tail is answered too.
  std::vector<float> emit(bool flush);

  // Same as push/emit but appending to out (no allocation once out has room).
  void push_into(std::span<const float> samples, std::vector<float>& out);
  void emit_into(bool flush, std::vector<float>& out);

  std::uint32_t from_rate() const { return from_; }
  std::uint32_t to_rate() const { return to_; }
  std::uint64_t total_in() const { return total_in_; }
  std::uint64_t emitted() const { return emitted_; }

 private:
  StreamingResampler(std::uint32_t from, std::uint32_t to);
  // The (filtered) value of input sample k; k must be retained.
  float value_at(std::uint64_t k);
  void trim();

  std::uint32_t from_;
  std::uint32_t to_;
  bool filtered_;
  LowPassFilter filter_{0.25};
  // Raw input from index base_ on. With the filter, kTaps - 1 samples before
  // the oldest needed index are kept as its history.
  std::vector<float> raw_;
  std::uint64_t base_ = 0;
  float first_ = 0.0f;
  std::uint64_t total_in_ = 0;
  std::uint64_t emitted_ = 0;
  // One-entry cache: neighbouring outputs often share an input sample.
  std::uint64_t cached_index_ = UINT64_MAX;
  float cached_value_ = 0.0f;
};

// One-shot conversion of a whole buffer.
std::vector<float> resample(std::span<const float> samples, std::uint32_t from, std::uint32_t to);

}  // namespace quor::audio
