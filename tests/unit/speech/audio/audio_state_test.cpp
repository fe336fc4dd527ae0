/*
 * Drives the audio capture state against a fake host and microphone, covering samples, levels,
 * taps, faults and the closing of streams. A test usually starts a capture, plays frames into the
 * device, waits until the device is idle, disarms and then takes the samples. Disarming ends the
 * capture but leaves the stream open for a quick restart; taking the capture is what closes it.
 * Callbacks write into a recorder behind a mutex, and a log capture counts the warnings. A last
 * test covers the channel that carries tap chunks to their reader.
 */
#include "speech/audio/audio_state.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "speech/audio/resampler.h"
#include "support/audio/fake_audio.h"

namespace quor::audio {
namespace {

using platform::StreamErrorKind;
using test::FakeAudioDevice;
using test::FakeAudioHost;
using test::FakeDeviceConfig;

// Collects the log lines written while it lives.
class LogCapture {
 public:
  // Joins the sinks already there instead of replacing them, and lowers the level to trace so that
  // no line is filtered out. The ring keeps the newest 512 lines.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(512)) {
    // Keeps only the message text, without time or level, so that counted lines hold just what the
    // code wrote.
    sink_->set_pattern("%v");
    auto logger = spdlog::default_logger();
    old_level_ = logger->level();
    logger->set_level(spdlog::level::trace);
    logger->sinks().push_back(sink_);
  }
  // Takes out its own sink only and restores the level. The default logger must still be the one
  // seen by the constructor.
  ~LogCapture() {
    auto logger = spdlog::default_logger();
    auto& sinks = logger->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger->set_level(old_level_);
  }
  // Counts lines that contain the text, so two hits in one line count once.
  int count(const std::string& needle) {
    int n = 0;
    for (const auto& line : sink_->last_formatted())
      if (line.find(needle) != std::string::npos) ++n;
    return n;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum old_level_;
};

// Polls every millisecond of real time, not of the fixture's clock. The check after the deadline
// catches a condition that became true during the last sleep.
template <typename P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// Shared by the test and the callbacks, which may run on the device's thread, so both lists are
// read and written under the mutex.
struct Recorder {
  std::mutex mu;
  std::vector<float> levels;
  std::vector<std::uint64_t> faults;
  std::vector<float> take_levels() {
    std::lock_guard<std::mutex> lk(mu);
    // Empties the list, so each call answers the levels since the one before; fault_ids() keeps
    // its history instead.
    return std::exchange(levels, {});
  }
  std::vector<std::uint64_t> fault_ids() {
    std::lock_guard<std::mutex> lk(mu);
    return faults;
  }
};

class AudioStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeDeviceConfig mic;
    mic.name = "Studio Mic";
    // At 48 kHz stereo, six input floats make one output sample: two channels are averaged and
    // three frames become one at 16 kHz. The sample counts expected below follow from this.
    mic.sample_rate = 48000;
    mic.channels = 2;
    device = host->add_device(mic);
    host->set_default_input(device);
    FakeDeviceConfig speakers;
    speakers.name = "Speakers";
    speakers.supports_input = false;
    host->set_default_output(host->add_device(speakers));
    make_state();
  }

  // Kept apart from SetUp so that a test can exchange the host or the clock and build the state
  // again; the state takes both at construction.
  void make_state() {
    state = std::make_shared<AudioState>(host, clock);
    // The callbacks hold the recorder by shared pointer, so it lives on even if a callback
    // outlasts the fixture's own hold on it.
    state->set_level_callback([r = rec](float v) {
      std::lock_guard<std::mutex> lk(r->mu);
      r->levels.push_back(v);
    });
    state->set_error_callback([r = rec](std::uint64_t id) {
      std::lock_guard<std::mutex> lk(r->mu);
      r->faults.push_back(id);
    });
  }

  std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
  std::shared_ptr<test::FastClock> clock = std::make_shared<test::FastClock>(4);
  std::shared_ptr<FakeAudioDevice> device;
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<AudioState> state;
};

TEST(AudioDownmix, AveragesFramesByTheConfiguredChannelCount) {
  struct Case {
    std::vector<float> in;
    std::uint16_t channels;
    std::vector<float> out;
  };
  // An incomplete last frame is still divided by the full channel count: in the first case the
  // lone 0.2 becomes 0.1, and in the third the lone 0.6 becomes 0.2. An empty input gives an empty
  // output.
  for (const Case& c : {Case{{0.5f, -0.5f, 0.2f}, 2, {0.0f, 0.1f}}, Case{{0.3f, -0.1f}, 1, {0.3f, -0.1f}},
                        Case{{0.3f, 0.3f, 0.3f, 0.6f}, 3, {0.3f, 0.2f}}, Case{{}, 2, {}}}) {
    std::vector<float> out;
    to_mono(c.in.data(), c.in.size(), c.channels, out);
    ASSERT_EQ(out.size(), c.out.size());
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], c.out[i]);
  }
}

TEST(AudioLevel, AttackReleaseAndEmptyChunks) {
  std::vector<float> square(480);
  for (std::size_t i = 0; i < square.size(); ++i) square[i] = i % 2 ? 1.0f : -1.0f;
  float level = 0;
  // A rising level covers 55 percent of the gap to the target: from 0 towards 1 gives 0.55, then
  // 0.55 + 0.55 * 0.45 = 0.7975. A falling level is multiplied by 0.82 on silence.
  EXPECT_FLOAT_EQ(update_level(level, square), 0.55f);
  EXPECT_FLOAT_EQ(update_level(level, square), 0.7975f);
  std::vector<float> silence(480, 0.0f);
  EXPECT_FLOAT_EQ(update_level(level, silence), 0.7975f * 0.82f);
  const float before = level;
  // An empty chunk answers zero but leaves the stored level alone, so the meter goes on from where
  // it was.
  EXPECT_EQ(update_level(level, {}), 0.0f);
  EXPECT_EQ(level, before);
  // -55 dBFS is the floor of the meter; a quiet hum barely moves it.
  std::vector<float> quiet(480, 0.0017f);
  // The amplitude 0.0017 is about -55.4 dBFS, just under the floor. A new level is needed because
  // the old one still stands near 0.65.
  float fresh = 0;
  EXPECT_LT(update_level(fresh, quiet), 0.01f);
}

TEST_F(AudioStateTest, StereoWavAt48kComesBackAs16kMono) {
  test::Wav wav{48000, 2, {}};
  // One second of a tone with the right channel at half the left, so the mono mix is 0.75 of the
  // left channel. A mix that took one channel only would show in the loudness check at the end.
  for (int i = 0; i < 48000; ++i) {
    const float l = 0.5f * std::sin(2 * 3.14159265f * 440.0f * i / 48000.0f);
    wav.samples.push_back(l);
    wav.samples.push_back(0.5f * l);
  }
  // The process id keeps test processes that run side by side from sharing the file.
  const auto path = std::filesystem::temp_directory_path() / ("quor-audio-" + std::to_string(::getpid()) + ".wav");
  ASSERT_TRUE(test::write_wav16(path.string(), wav));
  auto read = test::read_wav(path.string());
  std::filesystem::remove(path);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->sample_rate, 48000u);
  ASSERT_EQ(read->channels, 2);

  ASSERT_TRUE(state->start(1));
  EXPECT_EQ(device->last_stream_config()->sample_rate, 48000u);
  EXPECT_EQ(device->last_stream_config()->channels, 2);
  device->play(read->samples);
  // Disarming earlier could cut off frames that the device has not delivered yet.
  ASSERT_TRUE(device->wait_idle());
  EXPECT_TRUE(state->disarm());
  auto taken = state->take_capture_with_status();
  EXPECT_FALSE(taken.teardown_timed_out);

  std::vector<float> mono;
  to_mono(read->samples.data(), read->samples.size(), 2, mono);
  // The expected value starts from the samples read back, since 16-bit storage has rounded them.
  // The match is exact: capturing in pieces must give the same result as resampling the whole mix
  // at once.
  EXPECT_EQ(taken.samples, resample(mono, 48000, 16000));
  ASSERT_EQ(taken.samples.size(), 16000u);
  double sum = 0;
  // Leaves out 100 samples at each end, where resampling has edge effects; 15800 remain. The mix
  // has a peak of 0.375, so the expected RMS is about 0.265.
  for (std::size_t i = 100; i < 15900; ++i) sum += double(taken.samples[i]) * taken.samples[i];
  EXPECT_NEAR(std::sqrt(sum / 15800), 0.75 * 0.5 / std::sqrt(2.0), 0.005);
  // The idle microphone holds no stream.
  EXPECT_EQ(device->streams_open(), 0);
}

TEST_F(AudioStateTest, SixteenKilohertzDeviceIsAnsweredUnchanged) {
  // Set before the start, because the stream is opened with the configuration of that moment.
  device->config().sample_rate = 16000;
  device->config().channels = 1;
  ASSERT_TRUE(state->start(1));
  std::vector<float> in{0.1f, 0.2f, -0.3f, 0.4f};
  device->play(in);
  ASSERT_TRUE(device->wait_idle());
  state->disarm();
  // At the target rate and with one channel the samples must pass through bit for bit.
  EXPECT_EQ(state->take_capture_with_status().samples, in);
}

TEST_F(AudioStateTest, LevelsAreReportedOnlyWhileArmed) {
  std::vector<float> square(960);
  // Dividing by two gives both channels of a frame the same sign. With plain alternation each
  // frame would average to zero and the meter would see silence.
  for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 2) % 2 ? 1.0f : -1.0f;
  ASSERT_TRUE(state->start(1));
  device->play_buffer(square);
  device->play_buffer(square);
  device->play_buffer(std::vector<float>(960, 0.0f));
  // An empty buffer is reported too, as level zero, which makes four levels from four buffers.
  device->play_buffer({});
  ASSERT_TRUE(device->wait_idle());
  auto levels = rec->take_levels();
  ASSERT_EQ(levels.size(), 4u);
  EXPECT_FLOAT_EQ(levels[0], 0.55f);
  EXPECT_FLOAT_EQ(levels[1], 0.7975f);
  EXPECT_FLOAT_EQ(levels[2], 0.7975f * 0.82f);
  EXPECT_EQ(levels[3], 0.0f);

  EXPECT_TRUE(state->disarm());
  // Answers whether there was a capture to end, so the second call is false.
  EXPECT_FALSE(state->disarm());
  // The stream is still open after the disarm, so this buffer does reach the state and must be
  // ignored there.
  device->play_buffer(square);
  ASSERT_TRUE(device->wait_idle());
  EXPECT_TRUE(rec->take_levels().empty());
  // Re-arming the open stream starts the meter from zero and keeps the stream.
  ASSERT_TRUE(state->start(2));
  EXPECT_EQ(device->streams_built(), 1);
  device->play_buffer(square);
  ASSERT_TRUE(device->wait_idle());
  // A meter that went on from the last level, near 0.65, would answer more than 0.55.
  EXPECT_EQ(rec->take_levels(), std::vector<float>{0.55f});
}

TEST_F(AudioStateTest, SecondStartWhileArmedIsRefusedAndTheCaptureRunsOn) {
  LogCapture logs;
  ASSERT_TRUE(state->start(1));
  device->play(std::vector<float>(960, 0.25f));
  ASSERT_TRUE(device->wait_idle());
  // The refused starts must neither disturb the running capture nor log anything. Each play adds
  // 480 frames, or 160 samples, so 320 at the end shows that both parts were kept.
  EXPECT_FALSE(state->start(2));
  EXPECT_FALSE(state->start_with_tap(true, true, 2).has_value());
  EXPECT_EQ(logs.count("[audio]"), 0);
  device->play(std::vector<float>(960, 0.25f));
  ASSERT_TRUE(device->wait_idle());
  state->disarm();
  EXPECT_EQ(state->take_capture_with_status().samples.size(), 320u);
}

TEST_F(AudioStateTest, TapOnlyCaptureForwardsEveryChunkAndBuffersNothing) {
  device->config().chunk_frames = 256;
  // The first flag asks for the tap alone, without buffered samples, and the second for a tap
  // without a limit on waiting chunks.
  auto tap = state->start_with_tap(true, true, 3);
  ASSERT_TRUE(tap);
  EXPECT_EQ(tap->sample_rate, 48000u);
  // Five full chunks and a rest of 100 frames, to show that a short last chunk is forwarded as
  // well.
  std::vector<float> frames(2 * 256 * 5 + 2 * 100);
  for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = float(i % 97) / 97.0f;
  device->play(frames);
  ASSERT_TRUE(device->wait_idle());
  EXPECT_TRUE(state->disarm());

  std::vector<float> expected, got;
  to_mono(frames.data(), frames.size(), 2, expected);
  std::vector<std::size_t> sizes;
  // Ends once recv() answers empty, so the disarm has to come before this loop.
  while (auto chunk = tap->receiver.recv()) {
    sizes.push_back(chunk->size());
    got.insert(got.end(), chunk->begin(), chunk->end());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{256, 256, 256, 256, 256, 100}));
  // The tap carries the mono mix at the device's rate of 48 kHz; it is not resampled.
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(tap->overflow->load());
  EXPECT_TRUE(state->take_capture_with_status().samples.empty());
}

TEST_F(AudioStateTest, FullBoundedTapClosesOnceAndSamplesKeepEveryChunk) {
  LogCapture logs;
  device->config().chunk_frames = 48;
  auto tap = state->start_with_tap(false, false, 4);
  ASSERT_TRUE(tap);
  // Nobody reads the tap, so 76 chunks more than the limit are sure to overflow it.
  const std::size_t chunks = kBoundedTapChunks + 76;
  device->play(std::vector<float>(2 * 48 * chunks, 0.5f));
  ASSERT_TRUE(device->wait_idle(std::chrono::milliseconds(5000)));
  EXPECT_TRUE(tap->overflow->load(std::memory_order_acquire));
  EXPECT_TRUE(tap->receiver.is_closed());
  // Closing the tap keeps the chunks that were already queued, so a reader can still get them.
  EXPECT_EQ(tap->receiver.pending(), kBoundedTapChunks);
  // The warning appears once and not for each of the chunks that found no room.
  EXPECT_EQ(logs.count("[cloud-realtime] audio tap overflow; using batch fallback"), 1);
  state->disarm();
  // Buffered samples do not depend on the tap: each chunk of 48 frames gives 16 samples, including
  // those sent after the overflow.
  EXPECT_EQ(state->take_capture_with_status().samples.size(), 48 * chunks / 3);
}

TEST_F(AudioStateTest, UnboundedTapWhoseReceiverIsGoneClosesWithoutTheOverflowWarning) {
  LogCapture logs;
  auto tap = state->start_with_tap(false, true, 4);
  ASSERT_TRUE(tap);
  auto overflow = tap->overflow;
  // Assigning an empty receiver drops the real one while the rest of the tap stays in use.
  tap->receiver = TapReceiver();
  device->play(std::vector<float>(2 * 480 * 3, 0.5f));
  ASSERT_TRUE(device->wait_idle());
  // The flag is set here as well, since the tap has lost audio, but the warning is kept for a
  // queue that ran full. All 1440 frames still arrive as 480 samples.
  EXPECT_TRUE(overflow->load());
  EXPECT_EQ(logs.count("overflow"), 0);
  state->disarm();
  EXPECT_EQ(state->take_capture_with_status().samples.size(), 480u);
}

TEST_F(AudioStateTest, TerminalFaultIsReportedOncePerArming) {
  LogCapture logs;
  ASSERT_TRUE(state->start(7));
  // An overrun does not end the stream, so it is logged under another text and does not use up the
  // one report of this arming.
  device->inject_error(StreamErrorKind::BufferOverrun, "overrun");
  for (int i = 0; i < 3; ++i) device->inject_error(StreamErrorKind::DeviceNotAvailable, "gone");
  device->inject_error(StreamErrorKind::StreamInvalidated, "invalid");
  ASSERT_TRUE(device->wait_idle());
  // Four terminal errors give a single report with the id of the running capture, although each
  // "gone" error is logged.
  EXPECT_EQ(rec->fault_ids(), std::vector<std::uint64_t>{7});
  EXPECT_EQ(logs.count("[audio] Non-terminal stream error: overrun kind=buffer_overrun"), 1);
  EXPECT_EQ(logs.count("[audio] Stream error: gone kind=device_not_available"), 3);

  state->disarm();
  // With no capture armed there is nobody to tell, so the number of reports stays at one.
  device->inject_error(StreamErrorKind::DeviceNotAvailable, "gone");
  ASSERT_TRUE(device->wait_idle());
  EXPECT_EQ(rec->fault_ids().size(), 1u);

  // The stream stayed open; re-arming it allows one more report.
  ASSERT_TRUE(state->start(8));
  device->inject_error(StreamErrorKind::StreamInvalidated, "invalid");
  device->inject_error(StreamErrorKind::StreamInvalidated, "invalid");
  ASSERT_TRUE(device->wait_idle());
  EXPECT_EQ(rec->fault_ids(), (std::vector<std::uint64_t>{7, 8}));
}

TEST_F(AudioStateTest, FaultWithoutCaptureIdIsOnlyLogged) {
  LogCapture logs;
  // No capture id means there is nothing to report the fault under. The calls with four arguments
  // below pass the reporting switch and the id separately.
  auto tap = state->start_with_tap(true, true, std::nullopt);
  ASSERT_TRUE(tap);
  device->inject_error(StreamErrorKind::DeviceNotAvailable, "gone");
  ASSERT_TRUE(device->wait_idle());
  EXPECT_TRUE(rec->fault_ids().empty());
  EXPECT_EQ(logs.count("[audio] Stream error: gone"), 1);

  // An id given with fault reporting off is not reported either; with it on, it is.
  state->disarm();
  tap = state->start_with_tap(true, true, false, 3);
  ASSERT_TRUE(tap);
  device->inject_error(StreamErrorKind::DeviceNotAvailable, "gone");
  ASSERT_TRUE(device->wait_idle());
  EXPECT_TRUE(rec->fault_ids().empty());
  state->disarm();
  tap = state->start_with_tap(true, true, true, 4);
  device->inject_error(StreamErrorKind::DeviceNotAvailable, "gone");
  ASSERT_TRUE(device->wait_idle());
  EXPECT_EQ(rec->fault_ids(), std::vector<std::uint64_t>{4});
}

TEST_F(AudioStateTest, FaultWhileOpeningSetsTheLatchWithoutACallback) {
  // The fake raises this error while the stream is being started, before start() has returned.
  device->config().error_during_play = platform::StreamError{StreamErrorKind::StreamInvalidated, "early"};
  ASSERT_TRUE(state->start(9));
  // The start still succeeds, so the caller has to ask fault_fired() to learn of an early fault.
  // The error that follows finds the latch set and stays without a callback too.
  EXPECT_TRUE(state->fault_fired());
  device->inject_error(StreamErrorKind::StreamInvalidated, "again");
  ASSERT_TRUE(device->wait_idle());
  EXPECT_TRUE(rec->fault_ids().empty());
  state->disarm();
  // Closes the stream, so that the next start builds a new one instead of re-arming this one.
  state->take_capture_with_status();
  // The next stream starts with a clear latch.
  device->config().error_during_play.reset();
  ASSERT_TRUE(state->start(10));
  EXPECT_FALSE(state->fault_fired());
}

TEST_F(AudioStateTest, SlowCloseKeepsTheMicrophoneResettingUntilItEnds) {
  LogCapture logs;
  ASSERT_TRUE(state->start(1));
  device->play(std::vector<float>(2 * 4800, 0.1f));
  ASSERT_TRUE(device->wait_idle());
  // Must come before the take, which is the call that closes the stream.
  device->block_close();
  state->disarm();
  auto taken = state->take_capture_with_status();
  // The take gives up waiting after its limit but still answers the whole capture: 4800 frames
  // make 1600 samples.
  EXPECT_TRUE(taken.teardown_timed_out);
  EXPECT_EQ(taken.samples.size(), 1600u);
  EXPECT_EQ(logs.count("[audio] input stream teardown timed out; microphone remains resetting timeout_ms=1000"), 1);
  EXPECT_TRUE(state->teardown_in_flight());
  // Until the old stream has gone, both kinds of start are refused, each with a log line of its
  // own.
  EXPECT_FALSE(state->start(2));
  EXPECT_FALSE(state->start_with_tap(true, true, 2).has_value());
  EXPECT_EQ(logs.count("[audio] refusing start while previous stream teardown is in flight"), 1);
  EXPECT_EQ(logs.count("[audio] refusing tap start while previous stream teardown is in flight"), 1);

  device->unblock_close();
  // The close ends some time after it is unblocked, so the test has to poll for it.
  ASSERT_TRUE(eventually([&] { return !state->teardown_in_flight(); }));
  EXPECT_EQ(device->streams_open(), 0);
  EXPECT_TRUE(state->start(2));
}

// With no stream open there is nothing to close, so a later start is not held up.
TEST_F(AudioStateTest, TakeWithoutStreamStartsNoTeardown) {
  auto taken = state->take_capture_with_status();
  EXPECT_FALSE(taken.teardown_timed_out);
  EXPECT_TRUE(taken.samples.empty());
  EXPECT_FALSE(state->teardown_in_flight());
}

TEST_F(AudioStateTest, OpeningFailuresAnswerTheirTextsAndLeaveNoStream) {
  struct Case {
    std::function<void(FakeDeviceConfig&)> setup;
    std::string log;
  };
  const std::vector<Case> cases = {
      {[](FakeDeviceConfig& c) { c.sample_rate = 0; },
       "[audio] Could not get input config: sample rate must be greater than zero"},
      {[](FakeDeviceConfig& c) { c.config_error = "no config"; }, "[audio] Could not get input config: no config"},
      {[](FakeDeviceConfig& c) { c.build_error = "busy"; }, "[audio] Could not create input stream: busy"},
      {[](FakeDeviceConfig& c) { c.play_error = "denied"; }, "[audio] Could not start input stream: denied"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    // A copy by value, put back at the end of the round; otherwise the error of one case would
    // still be set in the next.
    FakeDeviceConfig cfg = device->config();
    c.setup(device->config());
    EXPECT_FALSE(state->start(1)) << c.log;
    EXPECT_FALSE(state->start_with_tap(true, true, 1).has_value()) << c.log;
    // Two attempts must give two lines. The capture is made anew for each case, so the count
    // starts at zero.
    EXPECT_EQ(logs.count(c.log), 2) << c.log;
    // Matters most for the play error, where a stream already exists by the time the start fails
    // and has to be closed again.
    EXPECT_EQ(device->streams_open(), 0) << c.log;
    EXPECT_FALSE(state->stream_open());
    device->config() = cfg;
  }
  LogCapture logs;
  host->set_default_input(nullptr);
  EXPECT_FALSE(state->start(1));
  EXPECT_EQ(logs.count("[audio] No input device found"), 1);
}

TEST_F(AudioStateTest, HeadsetPrefersTheBuiltInMicrophone) {
  struct Case {
    std::vector<std::string> others;
    std::string chosen;
  };
  // When the default input and output share the name "Headset", a built-in microphone is chosen
  // first, then another input, and the headset itself only if there is no other.
  for (const Case& c : {Case{{"Studio Mic", "Built-in Microphone"}, "Built-in Microphone"},
                        Case{{"Studio Mic"}, "Studio Mic"}, Case{{}, "Headset"}}) {
    host = std::make_shared<FakeAudioHost>();
    FakeDeviceConfig headset;
    headset.name = "Headset";
    auto in = host->add_device(headset);
    // A second device of the same name serves as the output half of the headset.
    auto out = host->add_device(headset);
    out->config().supports_input = false;
    FakeDeviceConfig output_only;
    output_only.name = "HDMI";
    output_only.supports_input = false;
    // Has no input, so it may not be chosen even when it is the only other device.
    host->add_device(output_only);
    std::map<std::string, std::shared_ptr<FakeAudioDevice>> by_name{{"Headset", in}};
    for (const auto& n : c.others) {
      FakeDeviceConfig d;
      d.name = n;
      by_name[n] = host->add_device(d);
    }
    host->set_default_input(in);
    host->set_default_output(out);
    make_state();
    ASSERT_TRUE(state->start(1)) << c.chosen;
    // Checks every input, so a stream opened on a wrong device on the way to the right one would
    // be noticed.
    for (const auto& [name, dev] : by_name) EXPECT_EQ(dev->streams_built(), name == c.chosen ? 1 : 0) << name;
    state->disarm();
    state->take_capture_with_status();
  }
}

// The fixture's clock, except that the first sleep of a wait lets the
// microphone deliver one more buffer and holds (up to 10 s of real time) until
// it has: a live microphone goes on sending, but the fake's opening burst may
// all arrive before the capture is armed, and on a loaded machine its thread
// may run later than a fast-running wait lasts.
class ClockHeldForOneMoreBuffer : public test::FastClock {
 public:
  explicit ClockHeldForOneMoreBuffer(std::shared_ptr<FakeAudioDevice> device)
      : FastClock(4), device_(std::move(device)) {}
  void sleep_for(Duration d) override {
    // The exchange tests and sets the flag in one step, so only the first sleep delivers a buffer.
    if (!released_.exchange(true)) {
      // Read before play(), or a buffer delivered at once would already be counted and the loop
      // would wait out its limit.
      const int before = device_->buffers_delivered();
      device_->play(std::vector<float>(2 * 480, 0.2f));
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (device_->buffers_delivered() == before && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FastClock::sleep_for(d);
  }

 private:
  std::shared_ptr<FakeAudioDevice> device_;
  std::atomic<bool> released_{false};
};

TEST_F(AudioStateTest, WarmUpOpensAndClosesTheMicrophone) {
  // Makes the fake send sound by itself as soon as a stream plays, as a live microphone does.
  device->config().autoplay = std::vector<float>(2 * 480 * 4, 0.2f);
  // Has to be in place before make_state(), which hands the clock to the new state.
  clock = std::make_shared<ClockHeldForOneMoreBuffer>(device);
  make_state();
  {
    LogCapture logs;
    state->warm_up();
    EXPECT_EQ(logs.count("warm-up got no input"), 0);
  }
  EXPECT_EQ(device->streams_built(), 1);
  EXPECT_EQ(device->streams_open(), 0);
  EXPECT_FALSE(state->stream_open());
  EXPECT_TRUE(rec->fault_ids().empty());

  // A microphone that stays silent: one warning, and the stream is still closed.
  device->config().autoplay.clear();
  LogCapture logs;
  state->warm_up();
  EXPECT_EQ(logs.count("[audio] warm-up got no input within 500ms"), 1);
  EXPECT_EQ(device->streams_open(), 0);
  // A silent warm-up must not leave the state unable to start.
  EXPECT_TRUE(state->start(1));
}

TEST_F(AudioStateTest, LateCallbacksReachOnlyStreamsOpenedAfterwards) {
  ASSERT_TRUE(state->start(1));
  std::atomic<int> late{0};
  // Set while a stream is open. That stream keeps the callbacks it was opened with, so the
  // recorder gets this level and the new callback gets none.
  state->set_level_callback([&](float) { late++; });
  device->play(std::vector<float>(960, 0.3f));
  ASSERT_TRUE(device->wait_idle());
  EXPECT_EQ(late.load(), 0);
  EXPECT_EQ(rec->take_levels().size(), 1u);
  state->disarm();
  // Disarming alone would keep the old stream with its old callback; the take closes it, so the
  // next start opens one with the new callback.
  state->take_capture_with_status();
  ASSERT_TRUE(state->start(2));
  device->play(std::vector<float>(960, 0.3f));
  ASSERT_TRUE(device->wait_idle());
  EXPECT_EQ(late.load(), 1);
}

}  // namespace
}  // namespace quor::audio

namespace quor::audio {
namespace {

// The batch worker's wait: it returns only once as many buffers as it asked
// for are in (the sender woke it for those, not for each), in order, or once
// the sender closed with fewer.
TEST(TapChannel, AReceiverWaitingForSeveralBuffersReturnsOnceTheyAreInOrAtTheClose) {
  // A zero here does not stop three buffers from being queued at once.
  auto [tx, rx] = make_channel<int>(0);
  std::optional<int> first;
  // The capture with an initializer gives the structured binding a name of its own, as C++17 does
  // not allow capturing such a binding directly.
  std::thread worker([&first, &rx = rx] { first = rx.recv_once(3); });
  tx.send(1);
  tx.send(2);
  tx.send(3);
  // The join also makes it valid to read first, a plain variable written by the worker.
  worker.join();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(rx.pending(), 2u) << "it took the first only once all three were in";
  int v = 0;
  ASSERT_EQ(rx.try_recv(v), RecvStatus::Received);
  EXPECT_EQ(v, 2);
  ASSERT_EQ(rx.try_recv(v), RecvStatus::Received);
  tx.send(4);
  std::thread closer([&tx = tx] { tx.close(); });
  // The result is the same whether the close comes before or during the wait: a closed channel
  // still gives out what it holds.
  EXPECT_EQ(rx.recv_once(8), 4) << "the close ends the wait with what is in";
  closer.join();
  // Closed and empty, so it answers at once with nothing.
  EXPECT_EQ(rx.recv_once(8), std::nullopt);
}

}  // namespace
}  // namespace quor::audio
