#pragma once
// The one microphone handle of the process. A capture opens the default input
// device (with a substitution for headsets), downmixes every device buffer to
// mono, keeps the samples at the device's own rate and optionally hands each
// chunk to a tap, computes a smoothed level for the meter, and reports a
// terminal stream error at most once per arming. Taking the capture closes
// the stream on a teardown thread with a 1 s limit and answers 16 kHz samples.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/util/clock.h"
#include "core/util/poison_mutex.h"
#include "platform/ports/audio_input.h"
#include "speech/audio/tap.h"

namespace quor::audio {

inline constexpr std::uint32_t kTargetSampleRate = 16000;
inline constexpr std::size_t kBoundedTapChunks = 1024;

using TapSender = Sender<AudioChunk>;
using TapReceiver = Receiver<AudioChunk>;

struct AudioTap {
  TapReceiver receiver;
  std::shared_ptr<std::atomic<bool>> overflow;
  std::uint32_t sample_rate = 0;
  Clock::TimePoint started_at{};
};

struct TakenCapture {
  std::vector<float> samples;  // 16 kHz mono
  bool teardown_timed_out = false;
};

// The capture state the audio thread touches.
struct Shared {
  std::vector<float> samples;
  std::optional<TapSender> tap;
  std::shared_ptr<std::atomic<bool>> overflow;
  float level = 0.0f;
  bool armed = false;
  bool tap_only = false;
};

enum class FaultArm : std::uint8_t { Disarmed = 0, Opening = 1, Armed = 2 };

struct StreamFaultState {
  std::atomic<std::uint64_t> capture_id{0};
  std::atomic<std::uint8_t> state{static_cast<std::uint8_t>(FaultArm::Opening)};
  std::atomic<bool> fired{false};

  void set(FaultArm s) { state.store(static_cast<std::uint8_t>(s), std::memory_order_seq_cst); }
  // Opening → Armed keeps a latch set while the stream was opening; re-arming
  // a stream that stayed open clears it.
  void arm(std::optional<std::uint64_t> id);
};

using LevelCallback = std::function<void(float)>;
using ErrorCallback = std::function<void(std::uint64_t)>;

// Pure pieces of the input callback, exposed for tests.
void to_mono(const float* data, std::size_t len, std::uint16_t channels, std::vector<float>& out);
// Updates level from one mono chunk; answers the value to report.
float update_level(float& level, std::span<const float> chunk);

class AudioState {
 public:
  // A null host has no input device. A null clock means the process clock.
  explicit AudioState(std::shared_ptr<platform::AudioHost> host = nullptr, std::shared_ptr<Clock> clock = nullptr);
  ~AudioState();
  AudioState(const AudioState&) = delete;
  AudioState& operator=(const AudioState&) = delete;

  void set_level_callback(LevelCallback f);
  void set_error_callback(ErrorCallback f);

  bool teardown_in_flight() const;
  bool fault_fired();

  bool start(std::optional<std::uint64_t> capture_id);
  std::optional<AudioTap> start_with_tap(bool tap_only, bool unbounded, std::optional<std::uint64_t> capture_id);
  // The same, for callers that pass their id but choose separately whether a
  // stream fault is reported under it.
  std::optional<AudioTap> start_with_tap(bool tap_only, bool unbounded, bool report_faults,
                                         std::optional<std::uint64_t> capture_id) {
    return start_with_tap(tap_only, unbounded, report_faults ? capture_id : std::nullopt);
  }
  bool disarm();
  TakenCapture take_capture_with_status();
  void warm_up();

  std::uint32_t device_sample_rate();
  bool stream_open();

 private:
  struct Inner {
    std::shared_ptr<PoisonMutex<Shared>> shared = std::make_shared<PoisonMutex<Shared>>();
    std::shared_ptr<StreamFaultState> fault;
    std::unique_ptr<platform::AudioInputStream> stream;
    std::shared_ptr<const LevelCallback> level_callback;
    std::shared_ptr<const ErrorCallback> error_callback;
    std::uint32_t device_sample_rate = kTargetSampleRate;
  };

  Clock& clock();
  // True when a new stream was opened.
  Result<bool> ensure_stream_started(Inner& inner, std::optional<std::uint64_t> capture_id);
  std::shared_ptr<platform::AudioDevice> choose_device();
  bool drop_with_timeout(std::unique_ptr<platform::AudioInputStream> stream, Clock::Duration limit);

  std::shared_ptr<platform::AudioHost> host_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<std::atomic<std::uint64_t>> teardowns_in_flight_;
  PoisonMutex<Inner> inner_;
};

}  // namespace quor::audio
