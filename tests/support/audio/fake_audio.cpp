/*
 * Plays scripted audio through the platform's input interface without hardware. A device hands its
 * test's buffers and errors to the stream built last, whose own thread delivers them in order to
 * the callbacks once play() has been called. The device's mu_ guards which stream is current, and
 * each stream's mu_ guards its queue; where both are needed, the device's is taken first. The rest
 * is a clock that shortens sleeps and a small WAV writer and reader for test material.
 */
#include "support/audio/fake_audio.h"

#include <cstring>
#include <fstream>

namespace quor::test {

class FakeAudioStream : public platform::AudioInputStream {
 public:
  struct Command {
    std::vector<float> buffer;
    std::optional<platform::StreamError> error;
  };

  FakeAudioStream(std::shared_ptr<FakeAudioDevice> device, platform::InputDataCallback on_data,
                  platform::StreamErrorCallback on_error)
      : device_(std::move(device)), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {
    // The thread starts here, so the members it uses must be ready by now; thread_ is declared
    // last for that reason.
    thread_ = std::thread([this] { run(); });
  }

  // Must not run on the stream's own thread, for instance from a callback, because it joins that
  // thread.
  ~FakeAudioStream() override {
    {
      std::lock_guard<std::mutex> lk(device_->mu_);
      // Comes first, so the device can no longer queue into a stream that is going away. A newer
      // stream, if one has taken over, is left current.
      if (device_->current_ == this) device_->current_ = nullptr;
    }
    {
      std::unique_lock<std::mutex> lk(device_->close_mu_);
      // A test can hold the close here with block_close(); the stream's thread is still alive
      // meanwhile and goes on delivering what is queued.
      device_->close_cv_.wait(lk, [&] { return !device_->close_blocked_; });
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    // Lowered after the join, so once the count drops this stream makes no more callbacks.
    device_->open_.fetch_sub(1);
  }

  Result<void> play() override {
    if (device_->config_.play_error) return err(*device_->config_.play_error);
    // Raised on the caller's thread before play() returns, unlike injected errors, which come from
    // the stream's thread.
    if (device_->config_.error_during_play) on_error_(*device_->config_.error_during_play);
    {
      std::lock_guard<std::mutex> lk(mu_);
      playing_ = true;
    }
    cv_.notify_all();
    if (!device_->config_.autoplay.empty()) enqueue_frames(device_->config_.autoplay);
    return ok();
  }

  // Allowed before play(): commands wait in the queue until the stream is playing.
  void enqueue(Command c) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      queue_.push_back(std::move(c));
    }
    cv_.notify_all();
  }

  void enqueue_frames(const std::vector<float>& interleaved) {
    // The step is in samples, not frames: 480 frames of 2 channels make 960, so 2000 samples go
    // out as 960, 960 and 80. chunk_frames must be above zero, or the loop would not advance.
    const std::size_t step = device_->config_.chunk_frames * channels_;
    for (std::size_t pos = 0; pos < interleaved.size(); pos += step) {
      const std::size_t n = std::min(step, interleaved.size() - pos);
      enqueue(Command{std::vector<float>(interleaved.begin() + pos, interleaved.begin() + pos + n), std::nullopt});
    }
  }

  bool wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lk(mu_);
    // An empty queue is not enough, since the last buffer may still be inside its callback; busy_
    // covers that time. With commands queued and play() not yet called, this runs to the limit and
    // gives false.
    return idle_cv_.wait_for(lk, limit, [&] { return queue_.empty() && !busy_; });
  }

  std::uint16_t channels_ = 1;

 private:
  void run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || (playing_ && !queue_.empty()); });
      // Stop wins over queued commands, so whatever is left at close is dropped.
      if (stop_) return;
      Command c = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      // The callback runs unlocked so that others can queue more, or the callback itself can,
      // without a deadlock.
      lk.unlock();
      if (c.error) on_error_(*c.error);
      else {
        on_data_(c.buffer.data(), c.buffer.size());
        // Counts data buffers whose callback has returned; errors are not counted.
        device_->delivered_.fetch_add(1);
      }
      lk.lock();
      busy_ = false;
      if (queue_.empty()) idle_cv_.notify_all();
    }
  }

  std::shared_ptr<FakeAudioDevice> device_;
  platform::InputDataCallback on_data_;
  platform::StreamErrorCallback on_error_;
  std::mutex mu_;
  std::condition_variable cv_, idle_cv_;
  std::deque<Command> queue_;
  bool playing_ = false;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

Result<platform::InputConfig> FakeAudioDevice::default_input_config() {
  if (config_.config_error) return err(*config_.config_error);
  return platform::InputConfig{config_.sample_rate, config_.channels};
}

Result<std::unique_ptr<platform::AudioInputStream>> FakeAudioDevice::build_input_stream(
    const platform::InputConfig& config, platform::InputDataCallback on_data, platform::StreamErrorCallback on_error) {
  if (config_.build_error) return err(*config_.build_error);
  // The stream shares ownership of its device, so the device must itself be held by a shared_ptr,
  // as add_device() does.
  auto s = std::make_unique<FakeAudioStream>(shared_from_this(), std::move(on_data), std::move(on_error));
  // Zero channels would make the chunk step zero, so it is taken as one.
  s->channels_ = config.channels ? config.channels : 1;
  built_.fetch_add(1);
  open_.fetch_add(1);
  std::lock_guard<std::mutex> lk(mu_);
  last_config_ = config;
  // The latest stream replaces an earlier one as the target; the earlier one stays open but
  // receives nothing new.
  current_ = s.get();
  return std::unique_ptr<platform::AudioInputStream>(std::move(s));
}

std::optional<platform::InputConfig> FakeAudioDevice::last_stream_config() {
  std::lock_guard<std::mutex> lk(mu_);
  return last_config_;
}

void FakeAudioDevice::play(std::vector<float> interleaved) {
  std::lock_guard<std::mutex> lk(mu_);
  // The lock is held while queueing, and the stream's destructor needs it too, so the stream
  // cannot vanish midway. Without a current stream the audio is dropped.
  if (current_) current_->enqueue_frames(interleaved);
}

// Arrives in a single callback whatever its length, where play() cuts to the configured chunk
// size.
void FakeAudioDevice::play_buffer(std::vector<float> buffer) {
  std::lock_guard<std::mutex> lk(mu_);
  if (current_) current_->enqueue(FakeAudioStream::Command{std::move(buffer), std::nullopt});
}

void FakeAudioDevice::inject_error(platform::StreamErrorKind kind, std::string message) {
  std::lock_guard<std::mutex> lk(mu_);
  // Goes through the same queue as audio, so it arrives after the buffers queued before it.
  if (current_) current_->enqueue(FakeAudioStream::Command{{}, platform::StreamError{kind, std::move(message)}});
}

bool FakeAudioDevice::wait_idle(std::chrono::milliseconds limit) {
  // Held for the whole wait: a callback that calls back into a method needing this lock would
  // stall until the limit. With no stream there is nothing to wait for, and the answer is true.
  std::lock_guard<std::mutex> lk(mu_);
  return current_ ? current_->wait_idle(limit) : true;
}

// Must be paired with unblock_close(), or the stream's destructor waits forever.
void FakeAudioDevice::block_close() {
  std::lock_guard<std::mutex> lk(close_mu_);
  close_blocked_ = true;
}

void FakeAudioDevice::unblock_close() {
  {
    std::lock_guard<std::mutex> lk(close_mu_);
    close_blocked_ = false;
  }
  close_cv_.notify_all();
}

std::shared_ptr<FakeAudioDevice> FakeAudioHost::add_device(FakeDeviceConfig config) {
  auto d = std::make_shared<FakeAudioDevice>(std::move(config));
  devices_.push_back(d);
  return d;
}

Result<std::vector<std::shared_ptr<platform::AudioDevice>>> FakeAudioHost::devices() {
  if (fail_list_) return err("device list unavailable");
  return std::vector<std::shared_ptr<platform::AudioDevice>>(devices_.begin(), devices_.end());
}

Clock::TimePoint FastClock::now() {
  std::lock_guard<std::mutex> lk(mu_);
  // Real time plus what the shortened sleeps have skipped.
  return std::chrono::steady_clock::now() + offset_;
}

std::int64_t FastClock::unix_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count();
}

void FastClock::sleep_for(Duration d) {
  if (d <= Duration::zero()) return;
  const Duration real = d / scale_;
  std::this_thread::sleep_for(real);
  std::lock_guard<std::mutex> lk(mu_);
  // With scale_ at 10, a sleep of 1 s takes 100 ms and adds 900 ms here, so now() moves on by the
  // full second. The addition comes after the real sleep, so other threads do not see the time
  // jump early.
  offset_ += d - real;
}

namespace {
// Writes the bytes in the machine's order, which is WAV's order on a little-endian host.
void put_u32(std::ofstream& f, std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); }
void put_u16(std::ofstream& f, std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); }
}  // namespace

bool write_wav16(const std::string& path, const Wav& wav) {
  std::ofstream f(path, std::ios::binary);
  if (!f) return false;
  const std::uint32_t data_bytes = static_cast<std::uint32_t>(wav.samples.size() * 2);
  f.write("RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
  // for the data header make 36. For 100 samples that is 236, in a file of 244 bytes.
  put_u32(f, 36 + data_bytes);
  f.write("WAVEfmt ", 8);
  put_u32(f, 16);
  put_u16(f, 1);
  put_u16(f, wav.channels);
  put_u32(f, wav.sample_rate);
  // Bytes per second: 16000 Hz in mono at 2 bytes a sample gives 32000.
  put_u32(f, wav.sample_rate * wav.channels * 2);
  put_u16(f, static_cast<std::uint16_t>(wav.channels * 2));
  put_u16(f, 16);
  f.write("data", 4);
  put_u32(f, data_bytes);
  for (float x : wav.samples) {
    const float c = std::max(-1.0f, std::min(1.0f, x));
    // The two factors reach both ends of the 16-bit range without overflow: -1 becomes -32768 and
    // 1 becomes 32767. The cast drops the fraction, so 0.5 gives 16383.
    const auto v = static_cast<std::int16_t>(c < 0 ? c * 32768.0f : c * 32767.0f);
    f.write(reinterpret_cast<const char*>(&v), 2);
  }
  return static_cast<bool>(f);
}

// Accepts 16-bit integer and 32-bit float samples and leaves channels interleaved. Another format,
// or a file without a data chunk, gives nullopt.
std::optional<Wav> read_wav(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return std::nullopt;
  auto u16 = [&](std::size_t at) { std::uint16_t v; std::memcpy(&v, bytes.data() + at, 2); return v; };
  auto u32 = [&](std::size_t at) { std::uint32_t v; std::memcpy(&v, bytes.data() + at, 4); return v; };
  Wav wav;
  std::uint16_t format = 0, bits = 0;
  std::size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    const std::uint32_t size = u32(pos + 4);
    const std::size_t body = pos + 8;
    // Streamed writers leave the data size at its maximum; read what is there.
    const std::size_t len = std::min<std::size_t>(size, bytes.size() - body);
    // Has to come before the data chunk, whose bytes cannot be read without it; data met first
    // ends in nullopt.
    if (std::memcmp(bytes.data() + pos, "fmt ", 4) == 0 && len >= 16) {
      format = u16(body);
      wav.channels = u16(body + 2);
      wav.sample_rate = u32(body + 4);
      bits = u16(body + 14);
      // 0xFFFE marks the extensible header, where the real format code opens the sub-format field
      // 24 bytes in.
      if (format == 0xFFFE && len >= 26) format = u16(body + 24);
    } else if (std::memcmp(bytes.data() + pos, "data", 4) == 0) {
      if (format == 1 && bits == 16) {
        // A trailing odd byte is ignored.
        for (std::size_t i = 0; i + 1 < len; i += 2) {
          std::int16_t v;
          std::memcpy(&v, bytes.data() + body + i, 2);
          // 16384 becomes 0.5. The range stops just short of 1, so a 1.0 written by write_wav16()
          // reads back as 32767/32768.
          wav.samples.push_back(static_cast<float>(v) / 32768.0f);
        }
      } else if (format == 3 && bits == 32) {
        for (std::size_t i = 0; i + 3 < len; i += 4) {
          float v;
          std::memcpy(&v, bytes.data() + body + i, 4);
          wav.samples.push_back(v);
        }
      } else {
        return std::nullopt;
      }
      return wav;
    }
    // Chunks are padded to an even length, and the size does not count the padding: a body of 5
    // bytes is followed by the next header 6 bytes on.
    pos = body + size + (size & 1);
  }
  return std::nullopt;
}

}  // namespace quor::test
