/*
 * Records microphone input into a buffer, a live tap or both. A start opens the input stream or
 * reuses an open one, then arms the shared state; from there the stream's callback mixes to mono,
 * updates the level and stores or sends the chunk. Disarming stops the recording but leaves the
 * stream open, and taking the capture hands out the samples and closes the stream on a separate
 * thread. Where both locks are held, the inner one is taken before the shared one; the data
 * callback takes only the shared one. Disarm before taking: the take does not clear the armed
 * flag, and a start is refused while it is set.
 */
#include "speech/audio/audio_state.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <system_error>

#include <spdlog/spdlog.h>

#include "core/util/panic.h"
#include "speech/audio/resampler.h"

namespace quor::audio {

namespace {

constexpr const char* kInnerPoison = "audio state lock poisoned";
constexpr const char* kSharedPoison = "audio capture lock poisoned";
constexpr const char* kUnknownInput = "unknown-input-device";

FaultArm load_state(const StreamFaultState& f) { return static_cast<FaultArm>(f.state.load()); }

// Id 0 stands for no capture, so an error in a capture started without an id is latched but not
// reported.
void fire(const StreamFaultState& fault, const std::shared_ptr<const ErrorCallback>& cb) {
  const std::uint64_t id = fault.capture_id.load();
  if (id != 0 && cb && *cb) (*cb)(id);
}

// The fired latch lets one error through until arm() clears it; later ones are dropped. While
// opening, the state is read a second time after latching, because arm() may have switched to
// Armed in between, and the error would otherwise go unreported.
void fault_check(StreamFaultState& fault, const std::shared_ptr<const ErrorCallback>& cb) {
  switch (load_state(fault)) {
    case FaultArm::Armed:
      if (!fault.fired.exchange(true)) fire(fault, cb);
      break;
    case FaultArm::Opening:
      // Only the latch while opening: the start reads it through fault_fired.
      if (!fault.fired.exchange(true) && load_state(fault) == FaultArm::Armed) fire(fault, cb);
      break;
    case FaultArm::Disarmed:
      break;
  }
}

void close_tap(Shared& s) {
  s.tap.reset();
  s.overflow.reset();
}

// The samples are copied before the chunk is moved into the tap. A send that fails for whatever
// reason ends the tap for the rest of the capture, while buffering goes on unless the capture is
// tap-only.
void capture_mono_chunk(Shared& s, AudioChunk&& chunk) {
  if (!s.tap_only) s.samples.insert(s.samples.end(), chunk.begin(), chunk.end());
  if (!s.tap) return;
  const SendStatus st = s.tap->send(std::move(chunk));
  if (st == SendStatus::Sent) return;
  // Raised before close_tap lets go of the sender, so the reader's copy of the flag is already set
  // when the tap ends.
  if (s.overflow) s.overflow->store(true, std::memory_order_release);
  if (st == SendStatus::Full) spdlog::warn("[cloud-realtime] audio tap overflow; using batch fallback");
  close_tap(s);
}

std::string lower_ascii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Matches part of the name in either case, so "Built-in Audio" counts through "built-in".
bool looks_built_in(const std::string& name) {
  const std::string n = lower_ascii(name);
  for (const char* k : {"macbook", "built-in", "builtin", "internal microphone"})
    if (n.find(k) != std::string::npos) return true;
  return false;
}

// A value dropped together with the in-flight counter: the stream is closed
// first, then the counter goes down.
class GuardedDrop {
 public:
  GuardedDrop(std::unique_ptr<platform::AudioInputStream> stream, std::shared_ptr<std::atomic<std::uint64_t>> counter)
      : stream_(std::move(stream)), counter_(std::move(counter)) {}
  ~GuardedDrop() { drop(); }
  // Clearing the counter pointer makes a second call, or the destructor after an explicit drop, do
  // nothing, so the count goes down once per stream.
  void drop() {
    if (!counter_) return;
    stream_.reset();
    counter_->fetch_sub(1);
    counter_.reset();
  }

 private:
  std::unique_ptr<platform::AudioInputStream> stream_;
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
};

}  // namespace

void StreamFaultState::arm(std::optional<std::uint64_t> id) {
  // The id goes in before the state changes, so an error callback that sees Armed also finds the
  // new id.
  capture_id.store(id.value_or(0));
  // Coming from Opening, the latch is kept, so an error raised while the stream was being opened
  // still shows in fault_fired. From another state it is a leftover of an earlier capture and is
  // cleared.
  auto expected = static_cast<std::uint8_t>(FaultArm::Opening);
  if (!state.compare_exchange_strong(expected, static_cast<std::uint8_t>(FaultArm::Armed))) {
    fired.store(false);
    set(FaultArm::Armed);
  }
}

// Averages interleaved channels. The frame count rounds up: 5 samples in 2 channels give 3 frames,
// and the last one, holding a single sample, is still divided by 2. With 0 or 1 channels the data
// is copied as it is, which also keeps the divisor from being zero.
void to_mono(const float* data, std::size_t len, std::uint16_t channels, std::vector<float>& out) {
  if (channels < 2) {
    out.assign(data, data + len);
    return;
  }
  const std::size_t frames = (len + channels - 1) / channels;
  out.resize(frames);
  const float divisor = static_cast<float>(channels);
  for (std::size_t f = 0; f < frames; ++f) {
    const std::size_t begin = f * channels;
    const std::size_t end = std::min(len, begin + channels);
    float sum = 0.0f;
    for (std::size_t i = begin; i < end; ++i) sum += data[i];
    out[f] = sum / divisor;
  }
}

// Moves the level part of the way to the louder of two measures: RMS, where -55 dB maps to 0 and
// -15 dB to 1, and three times the peak. It rises faster than it falls. A steady 0.1 is -20 dB, so
// the target is 0.875 and a level of 0 goes to about 0.48; with silence next it falls to about
// 0.39. An empty chunk answers 0 and leaves the level alone.
float update_level(float& level, std::span<const float> chunk) {
  if (chunk.empty()) return 0.0f;
  float sum_sq = 0.0f;
  float peak = 0.0f;
  for (float x : chunk) {
    sum_sq += x * x;
    peak = std::max(peak, std::fabs(x));
  }
  const float rms = std::sqrt(sum_sq / static_cast<float>(chunk.size()));
  // The floor keeps log10 away from zero on silent input.
  const float loudness = rms > 1e-8f ? std::clamp((20.0f * std::log10(rms) + 55.0f) / 40.0f, 0.0f, 1.0f) : 0.0f;
  const float peak_level = std::clamp(3.0f * peak, 0.0f, 1.0f);
  const float target = std::max(loudness, peak_level);
  const float k = target > level ? 0.55f : 0.18f;
  level = std::clamp(level + k * (target - level), 0.0f, 1.0f);
  return level;
}

AudioState::AudioState(std::shared_ptr<platform::AudioHost> host, std::shared_ptr<Clock> clock)
    : host_(std::move(host)),
      clock_(std::move(clock)),
      teardowns_in_flight_(std::make_shared<std::atomic<std::uint64_t>>(0)) {
  auto g = inner_.lock();
  // Gives disarm and fault_fired a state to use before the first stream is opened.
  g->fault = std::make_shared<StreamFaultState>();
  g->fault->set(FaultArm::Disarmed);
}

AudioState::~AudioState() = default;

Clock& AudioState::clock() { return clock_ ? *clock_ : default_clock(); }

void AudioState::set_level_callback(LevelCallback f) {
  // An open stream keeps the callback it was built with, so a new one takes effect when the next
  // stream is built. The same holds for the error callback.
  auto cb = std::make_shared<const LevelCallback>(std::move(f));
  auto g = inner_.lock(kInnerPoison);
  g->level_callback = std::move(cb);
}

void AudioState::set_error_callback(ErrorCallback f) {
  auto cb = std::make_shared<const ErrorCallback>(std::move(f));
  auto g = inner_.lock(kInnerPoison);
  g->error_callback = std::move(cb);
}

bool AudioState::teardown_in_flight() const { return teardowns_in_flight_->load() != 0; }

bool AudioState::fault_fired() {
  auto g = inner_.lock(kInnerPoison);
  return g->fault->fired.load();
}

std::uint32_t AudioState::device_sample_rate() { return inner_.lock(kInnerPoison)->device_sample_rate; }

bool AudioState::stream_open() { return inner_.lock(kInnerPoison)->stream != nullptr; }

std::shared_ptr<platform::AudioDevice> AudioState::choose_device() {
  if (!host_) return nullptr;
  auto input = host_->default_input_device();
  if (!input) return nullptr;
  const std::string input_name = input->name().value_or(kUnknownInput);
  // The two fallback names differ, so an unnamed input and an unnamed output are not taken for one
  // headset.
  std::string output_name = "none";
  if (auto output = host_->default_output_device()) output_name = output->name().value_or("none");
  if (input_name != output_name) return input;

  // A headset is both the default input and output; its microphone is
  // usually worse than the machine's own, so prefer another input.
  auto all = host_->devices();
  if (!all.ok()) return input;
  // A built-in microphone wins as soon as it is met; otherwise the first other input is used, and
  // the headset itself when there is none.
  std::shared_ptr<platform::AudioDevice> first_other;
  for (const auto& d : *all) {
    if (!d || !d->supports_input()) continue;
    const std::string name = d->name().value_or(kUnknownInput);
    if (name == input_name) continue;
    if (looks_built_in(name)) return d;
    if (!first_other) first_other = d;
  }
  return first_other ? first_other : input;
}

// Call with the inner lock held. Answers true for a newly opened stream and false for a reused
// one; after an error no stream is stored, so the next start tries again.
Result<bool> AudioState::ensure_stream_started(Inner& inner, std::optional<std::uint64_t> capture_id) {
  if (inner.stream) {
    inner.fault->arm(capture_id);
    return false;
  }
  auto device = choose_device();
  if (!device) return err("No input device found");
  auto config = device->default_input_config();
  if (!config.ok()) return errf("Could not get input config: {}", config.error());
  if (config->sample_rate == 0) return err("Could not get input config: sample rate must be greater than zero");

  inner.device_sample_rate = config->sample_rate;
  // Each new stream gets its own shared state, so a late callback of an earlier stream still
  // writes to the old one and cannot mix into this capture.
  auto shared = std::make_shared<PoisonMutex<Shared>>();
  inner.shared = shared;
  auto fault = std::make_shared<StreamFaultState>();

  auto pool = std::make_shared<ChunkPool>();
  const std::uint16_t channels = config->channels;
  // Captures the shared state instead of the object, so it needs neither the inner lock nor a
  // living AudioState. Mixing is done before the shared lock is taken, which keeps the locked part
  // short.
  auto on_data = [shared, pool, channels, level_cb = inner.level_callback](const float* data, std::size_t len) {
    AudioChunk chunk = pool->take(0);
    to_mono(data, len, channels, chunk.storage());
    float report;
    {
      auto s = shared->lock(kSharedPoison);
      if (!s->armed) return;
      // Must come before the chunk is moved away on the next line.
      report = update_level(s->level, chunk.span());
      capture_mono_chunk(*s, std::move(chunk));
    }
    // Called with the lock released, so a slow listener does not hold up a start or a disarm.
    if (level_cb && *level_cb) (*level_cb)(report);
  };
  auto on_error = [fault, error_cb = inner.error_callback](const platform::StreamError& e) {
    if (platform::is_terminal(e.kind)) {
      spdlog::error("[audio] Stream error: {} kind={}", e.message, platform::to_string(e.kind));
      fault_check(*fault, error_cb);
    } else {
      spdlog::warn("[audio] Non-terminal stream error: {} kind={}", e.message, platform::to_string(e.kind));
    }
  };

  auto stream = device->build_input_stream(*config, std::move(on_data), std::move(on_error));
  if (!stream.ok()) {
    fault->set(FaultArm::Disarmed);
    return errf("Could not create input stream: {}", stream.error());
  }
  auto played = (*stream)->play();
  if (!played.ok()) {
    fault->set(FaultArm::Disarmed);
    stream->reset();
    return errf("Could not start input stream: {}", played.error());
  }
  // Armed only once playing has succeeded: until then a failure is answered through the return
  // value, not the error callback.
  fault->arm(capture_id);
  inner.fault = std::move(fault);
  inner.stream = std::move(*stream);
  return true;
}

bool AudioState::start(std::optional<std::uint64_t> capture_id) {
  if (teardown_in_flight()) {
    spdlog::warn("[audio] refusing start while previous stream teardown is in flight");
    return false;
  }
  auto inner = inner_.lock(kInnerPoison);
  // Asked again under the lock, because take_capture_with_status raises the counter while holding
  // it: a start that waited for that lock would otherwise open a second stream beside the one
  // still closing.
  if (teardown_in_flight()) {
    spdlog::warn("[audio] refusing start while previous stream teardown is in flight");
    return false;
  }
  if (inner->shared->lock(kSharedPoison)->armed) return false;
  auto ensured = ensure_stream_started(*inner, capture_id);
  if (!ensured.ok()) {
    spdlog::error("[audio] {}", ensured.error());
    return false;
  }
  auto s = inner->shared->lock(kSharedPoison);
  if (s->armed) {
    inner->fault->set(FaultArm::Disarmed);
    return false;
  }
  // Disarming keeps the samples, so those of a capture that was not taken are discarded here.
  s->samples.clear();
  s->level = 0.0f;
  s->tap_only = false;
  s->armed = true;
  return true;
}

// A tap-only capture keeps no samples, so taking it later yields none.
std::optional<AudioTap> AudioState::start_with_tap(bool tap_only, bool unbounded,
                                                   std::optional<std::uint64_t> capture_id) {
  if (teardown_in_flight()) {
    spdlog::warn("[audio] refusing tap start while previous stream teardown is in flight");
    return std::nullopt;
  }
  auto inner = inner_.lock(kInnerPoison);
  if (teardown_in_flight()) {
    spdlog::warn("[audio] refusing tap start while previous stream teardown is in flight");
    return std::nullopt;
  }
  if (inner->shared->lock(kSharedPoison)->armed) return std::nullopt;
  auto ensured = ensure_stream_started(*inner, capture_id);
  if (!ensured.ok()) {
    spdlog::error("[audio] {}", ensured.error());
    return std::nullopt;
  }
  auto s = inner->shared->lock(kSharedPoison);
  if (s->armed) {
    inner->fault->set(FaultArm::Disarmed);
    return std::nullopt;
  }
  // Capacity 0 means unbounded. With a bound, a reader that lets the queue fill up loses the tap
  // instead of blocking the audio callback.
  auto [tx, rx] = make_channel<AudioChunk>(unbounded ? 0 : kBoundedTapChunks);
  auto overflow = std::make_shared<std::atomic<bool>>(false);
  s->tap.emplace(std::move(tx));
  s->overflow = overflow;
  s->armed = true;
  s->samples.clear();
  s->tap_only = tap_only;
  s->level = 0.0f;
  AudioTap tap;
  tap.receiver = std::move(rx);
  tap.overflow = std::move(overflow);
  // Tap chunks stay at the device's rate; only a taken capture is resampled.
  tap.sample_rate = inner->device_sample_rate;
  tap.started_at = clock().now();
  return tap;
}

// Answers false when nothing was armed, though fault reports are switched off even then.
bool AudioState::disarm() {
  auto inner = inner_.lock(kInnerPoison);
  inner->fault->set(FaultArm::Disarmed);
  auto s = inner->shared->lock(kSharedPoison);
  if (!s->armed) return false;
  s->armed = false;
  close_tap(*s);
  return true;
}

TakenCapture AudioState::take_capture_with_status() {
  std::vector<float> samples;
  std::uint32_t rate;
  std::unique_ptr<platform::AudioInputStream> stream;
  {
    auto inner = inner_.lock(kInnerPoison);
    inner->fault->set(FaultArm::Disarmed);
    {
      auto s = inner->shared->lock(kSharedPoison);
      samples = std::move(s->samples);
      s->samples = {};
    }
    rate = inner->device_sample_rate;
    stream = std::move(inner->stream);
    // Raised while the inner lock is still held, so no start can slip in between taking the stream
    // and closing it.
    if (stream) teardowns_in_flight_->fetch_add(1);
  }
  TakenCapture out;
  // Closed outside both locks, as this may take up to the full second.
  if (stream) out.teardown_timed_out = drop_with_timeout(std::move(stream), std::chrono::seconds(1));
  out.samples = rate == kTargetSampleRate ? std::move(samples) : resample(samples, rate, kTargetSampleRate);
  return out;
}

// Answers true when the limit passed first. The thread then goes on closing, and starts are
// refused until it has finished and lowered the counter.
bool AudioState::drop_with_timeout(std::unique_ptr<platform::AudioInputStream> stream, Clock::Duration limit) {
  auto value = std::make_shared<GuardedDrop>(std::move(stream), teardowns_in_flight_);
  // 0 waiting, 1 closed and signalled, 2 the thread ended without signalling.
  auto done = std::make_shared<std::atomic<int>>(0);
  try {
    std::thread t = spawn_named("quor-audio-teardown", [value, done] {
      // Marks the end of a thread that leaves before storing 1, so the wait below does not run to
      // its limit; a 1 already stored is kept.
      struct Unsignalled {
        std::shared_ptr<std::atomic<int>> done;
        ~Unsignalled() {
          int expected = 0;
          done->compare_exchange_strong(expected, 2);
        }
      } unsignalled{done};
      value->drop();
      done->store(1);
    });
    t.detach();
  } catch (const std::system_error& e) {
    spdlog::warn("[audio] failed to spawn teardown thread; dropped stream inline error={}", e.what());
    // Without a thread the stream is closed right here, and the limit does not apply.
    value->drop();
    return false;
  }
  // Leaves the thread as the owner, so returning after a timeout does not close the stream on this
  // thread.
  value.reset();
  auto signal = timing::poll_until(clock(), limit, std::chrono::milliseconds(2), [&]() -> std::optional<int> {
    const int d = done->load();
    if (d == 0) return std::nullopt;
    return d;
  });
  if (!signal) {
    spdlog::warn("[audio] input stream teardown timed out; microphone remains resetting timeout_ms={}",
                 std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
    return true;
  }
  if (*signal == 2) spdlog::warn("[audio] input stream teardown thread exited unexpectedly");
  return false;
}

// Opens the microphone, waits for a first chunk and closes it again. The capture has no id, so the
// error callback stays quiet, and it is tap-only, so nothing is buffered.
void AudioState::warm_up() {
  auto tap = start_with_tap(true, true, std::nullopt);
  if (!tap) return;
  tap->overflow.reset();
  AudioChunk first;
  constexpr auto kWait = std::chrono::milliseconds(500);
  if (tap->receiver.recv_timeout(clock(), kWait, first) != RecvStatus::Received)
    spdlog::warn("[audio] warm-up got no input within {}ms", kWait.count());
  // The stream is taken only if this call did the disarming; when the capture has already been
  // ended elsewhere, it is left alone.
  if (disarm()) (void)take_capture_with_status();
}

}  // namespace quor::audio
