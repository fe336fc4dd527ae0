#pragma once
// A scripted audio input: devices with chosen names, rates and channel
// counts, whose streams play queued buffers in device-sized chunks on their
// own thread, inject stream errors, and can hold their close for as long as
// the test wants.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/util/clock.h"
#include "platform/ports/audio_input.h"

namespace quor::test {

class FakeAudioStream;

struct FakeDeviceConfig {
  std::optional<std::string> name;
  bool supports_input = true;
  std::uint32_t sample_rate = 48000;
  std::uint16_t channels = 2;
  std::optional<std::string> config_error;
  std::optional<std::string> build_error;
  std::optional<std::string> play_error;
  // Frames per device buffer.
  std::size_t chunk_frames = 480;
  // Interleaved frames played as soon as a stream starts (like a live microphone).
  std::vector<float> autoplay;
  // An error reported from inside play(), before the caller armed the capture.
  std::optional<platform::StreamError> error_during_play;
};

class FakeAudioDevice : public platform::AudioDevice, public std::enable_shared_from_this<FakeAudioDevice> {
 public:
  explicit FakeAudioDevice(FakeDeviceConfig config) : config_(std::move(config)) {}

  std::optional<std::string> name() override { return config_.name; }
  bool supports_input() override { return config_.supports_input; }
  Result<platform::InputConfig> default_input_config() override;
  Result<std::unique_ptr<platform::AudioInputStream>> build_input_stream(
      const platform::InputConfig& config, platform::InputDataCallback on_data,
      platform::StreamErrorCallback on_error) override;

  // Queues interleaved frames on the open stream, cut into device buffers.
  void play(std::vector<float> interleaved);
  // Queues one raw device buffer as it is (may be empty or a partial frame).
  void play_buffer(std::vector<float> buffer);
  void inject_error(platform::StreamErrorKind kind, std::string message);
  // Waits (really, bounded) until everything queued has been delivered.
  bool wait_idle(std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

  // While blocked, closing a stream waits until unblock_close().
  void block_close();
  void unblock_close();

  int streams_built() const { return built_.load(); }
  int streams_open() const { return open_.load(); }
  // Buffers whose data callback has returned, over all streams.
  int buffers_delivered() const { return delivered_.load(); }
  FakeDeviceConfig& config() { return config_; }
  std::optional<platform::InputConfig> last_stream_config();

 private:
  friend class FakeAudioStream;
  FakeDeviceConfig config_;
  std::mutex mu_;
  FakeAudioStream* current_ = nullptr;
  std::optional<platform::InputConfig> last_config_;
  std::atomic<int> built_{0};
  std::atomic<int> open_{0};
  std::atomic<int> delivered_{0};
  std::mutex close_mu_;
  std::condition_variable close_cv_;
  bool close_blocked_ = false;
};

class FakeAudioHost : public platform::AudioHost {
 public:
  std::shared_ptr<FakeAudioDevice> add_device(FakeDeviceConfig config);
  void set_default_input(std::shared_ptr<FakeAudioDevice> d) { default_input_ = std::move(d); }
  void set_default_output(std::shared_ptr<FakeAudioDevice> d) { default_output_ = std::move(d); }
  void fail_device_list(bool fail) { fail_list_ = fail; }

  std::shared_ptr<platform::AudioDevice> default_input_device() override { return default_input_; }
  std::shared_ptr<platform::AudioDevice> default_output_device() override { return default_output_; }
  Result<std::vector<std::shared_ptr<platform::AudioDevice>>> devices() override;

 private:
  std::vector<std::shared_ptr<FakeAudioDevice>> devices_;
  std::shared_ptr<FakeAudioDevice> default_input_;
  std::shared_ptr<FakeAudioDevice> default_output_;
  bool fail_list_ = false;
};

// A clock whose sleeps pass `scale` times faster than real time, so a 1 s
// limit takes 1 s / scale of real waiting while threads still get to run.
class FastClock : public Clock {
 public:
  explicit FastClock(int scale = 10) : scale_(scale) {}
  TimePoint now() override;
  std::int64_t unix_nanos() override;
  void sleep_for(Duration d) override;

 private:
  int scale_;
  std::mutex mu_;
  Duration offset_{};
};

// 16-bit PCM or 32-bit float WAV files.
struct Wav {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::vector<float> samples;  // interleaved
};
bool write_wav16(const std::string& path, const Wav& wav);
std::optional<Wav> read_wav(const std::string& path);

}  // namespace quor::test
