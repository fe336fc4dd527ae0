// The live segment worker, its recovery and the live session against a
// scripted backend, a recording paste port and the fake microphone.
#include "dictation/flow/live.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <mutex>
#include <thread>

#include "core/app_state.h"
#include "speech/audio/audio_state.h"
#include "dictation/flow/snapshot.h"
#include "support/audio/fake_audio.h"
#include "dictation/paste/paste.h"
#include "support/fake_clock.h"
#include "support/platform/fake_app_activation.h"
#include "support/platform/fake_app_focus.h"
#include "support/platform/fake_key_injector.h"
#include "support/platform/fake_pasteboard.h"
#include "support/temp_dir.h"
#include "support/test_shell.h"
#include "speech/transcriber/loaded_backend.h"

namespace quor::dictation {
namespace {

using namespace std::chrono_literals;
using transcriber::Samples;
using transcriber::TimedWord;
using transcriber::TranscribeRequest;
using Kind = paste::FrontmostPasteResult::Kind;

// One answer of the backend: timed words, plain text, or a failure.
struct Answer {
  // An empty optional means the answer has no word timing. The timed call hands it on as it is, so
  // a plain answer read there gives no words and its text is lost.
  std::optional<std::vector<TimedWord>> words;
  std::string text;
  bool fail = false;
};

// Shared by the fixture and the backend. In the session tests the worker thread draws answers
// while the test thread owns the script, hence the lock in next(); the tests themselves write
// answers and timed without it, before any decode can run.
struct Script {
  std::mutex mu;
  // When false, the timed call reports no timing and leaves the queue alone, so the answer is
  // still there for the scored call.
  bool timed = true;
  std::deque<Answer> answers;
  // Failed decodes are recorded too, so the size counts attempts, not successes.
  std::vector<std::size_t> lengths;  // audio length of every decode
  // Takes one answer per decode, whichever entry point asked. The length is stored before the
  // queue is looked at, so a decode beyond the script still shows up in lengths.
  Answer next(std::size_t length) {
    std::lock_guard lk(mu);
    lengths.push_back(length);
    // An exhausted script answers "more" instead of failing, so an unexpected decode surfaces as
    // extra text in the expectations.
    if (answers.empty()) return Answer{std::nullopt, "more", false};
    Answer a = answers.front();
    answers.pop_front();
    return a;
  }
};

// Both decode entry points draw from the same queue, so the order of answers in a test is the
// order of decodes, timed or not. Its methods are const, which is why the changing state lives in
// the shared Script.
class ScriptedBackend final : public transcriber::TranscriberBackend {
 public:
  explicit ScriptedBackend(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  std::string model_id() const override { return "small"; }
  // Fails with a text of its own, so no scripted answer can come from this call and an error from
  // it can be told from a scripted failure.
  Result<std::string> transcribe_request(const Samples&, const TranscribeRequest&) const override { return err("x"); }
  Result<transcriber::Transcript> transcribe_scored(const Samples& samples, const TranscribeRequest&) const override {
    Answer a = s_->next(samples.size());
    // The tests expect this exact text back, both from decode_failure() and as the failure_reason
    // of a segment.
    if (a.fail) return err("transcription_failed");
    return transcriber::Transcript{a.text, std::nullopt};
  }
  Result<std::optional<std::vector<TimedWord>>> transcribe_timed(const Samples& samples,
                                                                 const TranscribeRequest&) const override {
    // A successful result holding an empty optional, not an error: timing is unavailable, yet the
    // decode as a whole has not failed. Nothing is recorded in lengths here.
    if (!s_->timed) return std::optional<std::vector<TimedWord>>{};
    Answer a = s_->next(samples.size());
    if (a.fail) return err("transcription_failed");
    return a.words;
  }
  Result<void> warm_up() const override { return ok(); }
  Result<void> prepare() const override { return ok(); }
  bool release() const override { return false; }
  bool is_resident() const override { return true; }
  bool is_broken() const override { return false; }
  std::optional<std::chrono::nanoseconds> restore_cost() const override { return std::nullopt; }

 private:
  std::shared_ptr<Script> s_;
};

// With words left empty, this suits segments that are decoded through the scored call, such as the
// first one of a stream, which has no context before it.
Answer plain(std::string text) { return Answer{std::nullopt, std::move(text), false}; }
Answer timed(std::vector<TimedWord> words) { return Answer{std::move(words), "", false}; }
Answer failure() { return Answer{std::nullopt, "", true}; }

// A sine of fixed amplitude stands for speech. At 0.2 its RMS is about 0.14, far above the
// constant 0.001 that the silence test uses, so it passes the energy check and reaches the
// decoder.
std::vector<float> tone(std::size_t n, float amp = 0.2f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = amp * std::sin(static_cast<float>(i) * 0.2f);
  return v;
}

// Positions are sample counts at 16 kHz and the end is start + length. So segment(0, 16000)
// followed by segment(20000, 16000) leaves a gap of 4000 samples, or 0.25 s.
LiveSegment segment(std::uint64_t start, std::size_t length, SegmentCut cut = SegmentCut::Pause) {
  return LiveSegment{tone(length), start, start + length, cut};
}

class Live : public ::testing::Test {
 protected:
  // Each port is replaced by a recorder that captures this, so a test can change frontmost or
  // formal later without setting the ports again.
  void SetUp() override {
    auto spec = std::make_shared<DictationSpec>();
    spec->language = "en";
    spec->backend = transcriber::LoadedBackend::create(std::make_unique<ScriptedBackend>(script));
    // The 7 is what end_for_worker_failure must report back, and 4242 is the process the paste
    // goes to; the fake focus of the paste port test uses the same number.
    config = LiveDictationConfig{"gedit", spec, 7, 4242, false};
    ports.run_pipeline = [](const dictation_pipeline::PipelineRequest& r, const dictation_pipeline::LiveTextContext&) {
      dictation_pipeline::PipelineOutcome o;
      // The transcript passes through unchanged, so whatever differs between a scripted answer and
      // the pasted text was done by the worker.
      o.output = dictation_pipeline::PipelineOutput{r.transcript, r.transcript, {}, false, PostProcessMode::Off, false};
      return o;
    };
    ports.paste_if_frontmost = [this](const std::string& text, std::int32_t, const std::atomic<bool>&) {
      // In the session tests this runs on the worker thread while the test polls pasted, so both
      // the flag and the list are touched under mu.
      std::lock_guard lk(mu);
      if (!frontmost) return paste::FrontmostPasteResult{Kind::TargetNotFrontmost, ""};
      pasted.push_back(text);
      return paste::FrontmostPasteResult{Kind::Pasted, ""};
    };
    ports.copy_to_clipboard = [this](const std::string& text) -> Result<void> {
      std::lock_guard lk(mu);
      clipboard.push_back(text);
      return ok();
    };
    ports.segment_inserted = [this](const SegmentInsertedPayload& p) {
      std::lock_guard lk(mu);
      inserted.push_back(p.segment_index);
    };
    // Recorded without mu, because the test that reads ended drives the worker on its own thread.
    ports.end_for_worker_failure = [this](std::uint64_t id) { ended.push_back(id); };
    ports.closing_period_applies = [this](const LiveDictationConfig&) { return formal; };
  }

  // A worker keeps the held mark, the context and the paste mode from one segment to the next, so
  // independent cases need a new one. Replace queue before calling this, so that the worker is
  // built on the new queue.
  SegmentWorker worker() { return SegmentWorker(config, ports, queue, cancelled, Clock::TimePoint{}); }

  // Initialised with the member rather than in SetUp, since SetUp already passes it to the
  // backend.
  std::shared_ptr<Script> script = std::make_shared<Script>();
  LiveDictationConfig config;
  LivePorts ports;
  std::shared_ptr<SegmentQueue> queue = std::make_shared<SegmentQueue>();
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  // Guards the flag and the lists that the ports touch from the worker thread. Take it for any
  // read made while a session is still running; after join() the worker is done and the lists can
  // be read directly.
  std::mutex mu;
  bool frontmost = true;
  bool formal = true;
  std::vector<std::string> pasted, clipboard;
  std::vector<std::size_t> inserted;
  std::vector<std::uint64_t> ended;
};

// The worker strips the closing mark before pasting and settles it with the next segment. Without
// timing, the first letter decides: "how" drops the period, "What" puts it in front. With timing,
// the mark on the last context word decides: "there," gives a comma, "there" gives none, even
// before "So".
TEST_F(Live, PunctuationIsHeldBackUntilTheNextSegmentDecidesIt) {
  struct Case {
    const char* name;
    bool timed;
    std::vector<Answer> answers;
    std::vector<std::string> pasted;
  };
  // The second segment starts 0.25 s after the first ends: with the 1 s
  // first segment as context, its own words begin at (16000 + 2000) / 16000 s.
  const std::vector<Case> cases = {
      {"sentence goes on in lower case", false, {plain("Hello there."), plain("how are you")},
       {"Hello there", "how are you"}},
      {"a new sentence takes the held mark", false, {plain("Hello there."), plain("What now?")},
       {"Hello there", ".What now"}},
      {"the decoder's mark at the boundary wins", true,
       {plain("Hello there."), timed({{"there,", 0.6f}, {"and", 1.2f}, {"then", 1.5f}})},
       {"Hello there", ",and then"}},
      {"no mark at the boundary: none is inserted", true,
       {plain("Hello there."), timed({{"there", 0.6f}, {"So", 1.2f}})}, {"Hello there", "So"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script->timed = c.timed;
    script->answers.assign(c.answers.begin(), c.answers.end());
    pasted.clear();
    // A new queue and worker for each case, or the mark and the audio of the previous case would
    // serve as context for this one.
    queue = std::make_shared<SegmentQueue>();
    SegmentWorker w = worker();
    // The return value says whether the stream is over: false for a segment cut at a pause, true
    // further down for the final one.
    EXPECT_FALSE(w.handle_segment(segment(0, 16000), 0));
    EXPECT_FALSE(w.handle_segment(segment(20000, 16000), 0));
    EXPECT_EQ(pasted, c.pasted);
  }
  // The final segment keeps its mark.
  script->timed = false;
  // The period of "Done." is held and goes in front of the capital "R", while the final segment
  // has no successor to wait for, so its own period is pasted with it: ".Really done.".
  script->answers = {plain("Done."), plain("Really done.")};
  pasted.clear();
  queue = std::make_shared<SegmentQueue>();
  SegmentWorker w = worker();
  w.handle_segment(segment(0, 16000), 0);
  EXPECT_TRUE(w.handle_segment(segment(20000, 16000, SegmentCut::Final), 0));
  EXPECT_EQ(pasted, (std::vector<std::string>{"Done", ".Really done."}));
}

// Audio without speech must cost no decode and leave no queue entry, while audio that decodes to
// marks alone is decoded but kept back for the next segment.
TEST_F(Live, SilenceAndMarksOnlyAreNotQueuedAndMarksCarryTheirAudio) {
  script->timed = false;
  SegmentWorker w = worker();
  // The energy of silence never reaches the decoder.
  LiveSegment quiet{std::vector<float>(16000, 0.001f), 0, 16000, SegmentCut::Pause};
  EXPECT_FALSE(w.handle_segment(quiet, 0));
  // With the cue on, a single loud frame is not speech either.
  config.cue_enabled = true;
  LiveSegment click{std::vector<float>(16000, 0.0f), 0, 16000, SegmentCut::Pause};
  // One sample of 0.5 in a second of zeros gives an RMS of only about 0.004 over the whole
  // segment, but a high peak in the frame that holds it.
  click.samples[5000] = 0.5f;
  EXPECT_FALSE(w.handle_segment(click, 0));
  config.cue_enabled = false;
  // Neither segment was decoded, so the script is still untouched when the second half of the test
  // counts its decodes.
  EXPECT_TRUE(script->lengths.empty());
  EXPECT_TRUE(queue->segments.empty());

  // "..." yields nothing; its audio goes in front of the next segment, whose
  // decode (with the gap of 0.25 s) then covers both.
  script->answers = {plain("..."), plain("it said so")};
  EXPECT_FALSE(w.handle_segment(segment(0, 16000), 0));
  EXPECT_TRUE(queue->segments.empty());
  EXPECT_FALSE(w.handle_segment(segment(20000, 16000), 0));
  ASSERT_EQ(script->lengths.size(), 2u);
  // The 4000 in the middle is the gap between sample 16000 and sample 20000. It has to be part of
  // the audio, or the positions of the second segment would shift against the stream.
  EXPECT_EQ(script->lengths[1], 16000u + 4000 + 16000);
  // The dots are not treated as a held mark either: nothing is put in front of the text.
  EXPECT_EQ(pasted, std::vector<std::string>{"it said so"});
}

// Once a paste finds another window in front, the worker stays in buffering mode for the rest of
// the dictation. Going back to pasting would put later text ahead of the segments that are still
// waiting.
TEST_F(Live, AnotherWindowBuffersTheRestForTheClipboardAtStop) {
  script->timed = false;
  script->answers = {plain("One."), plain("Two."), plain("Three.")};
  SegmentWorker w = worker();
  w.handle_segment(segment(0, 16000), 0);
  frontmost = false;
  w.handle_segment(segment(20000, 16000), 0);
  frontmost = true;  // back again: still buffered, nothing more is pasted
  w.handle_segment(segment(40000, 16000), 0);
  w.close_stream();
  EXPECT_EQ(pasted, std::vector<std::string>{"One"});
  EXPECT_EQ(w.paste_mode(), LivePasteMode::TargetChanged);

  std::string model = w.model_id();
  // Joins the waiting segments into one clipboard text. The period of "One." was still held when
  // the window changed, so it leads: ".Two" and ".Three", then the last period that close_stream
  // settled.
  RecoveryReport report = recover_pending_segments(*queue, config, ports, model);
  EXPECT_EQ(clipboard, std::vector<std::string>{".Two.Three."});
  EXPECT_TRUE(report.clipboard_handoff);
  EXPECT_FALSE(report.incomplete);
  report.paste_mode = w.paste_mode();
  auto result = result_from_queue(*queue, config, model, report, 3, false, false, false);
  auto summary = result.summary();
  ASSERT_TRUE(summary);
  // The inserted text covers the handed-off segments as well, while the leftover text holds just
  // those. The raw text is the decoder's own wording joined by spaces, with each mark where it was
  // decoded.
  EXPECT_EQ(summary->inserted_text, "One.Two.Three.");
  EXPECT_EQ(summary->leftover_text, ".Two.Three.");
  EXPECT_EQ(summary->raw_text, "One. Two. Three.");
  EXPECT_EQ(result.segments[1].state, SegmentState::HandedOff);
  // Indexes count from 0, and a segment that went to the clipboard is not reported as inserted.
  EXPECT_EQ(inserted, std::vector<std::size_t>{0});

  // An unknown target buffers from the first segment on.
  config.target_pid = 0;
  frontmost = false;
  pasted.clear();
  queue = std::make_shared<SegmentQueue>();
  script->answers = {plain("Hi.")};
  SegmentWorker unknown = worker();
  unknown.handle_segment(segment(0, 16000), 0);
  EXPECT_EQ(unknown.paste_mode(), LivePasteMode::PasteFailed);
  EXPECT_TRUE(pasted.empty());
}

// The application's own paste port on a desktop without XTEST or without a
// clipboard: the segment's paste fails with its text, and what follows waits
// for the clipboard at stop.
TEST_F(Live, WithoutKeysOrAClipboardTheSegmentsWaitForTheClipboardAtStop) {
  // Declared first and so destroyed last: the state and the application built on it are gone
  // before the temporary home is.
  test::TempHome home;
  auto state = std::make_shared<AppState>();
  test::TestApp app{state};
  // Only the paste port is the application's own. The clipboard port still records into the
  // fixture, so the handover at stop stays visible even when the platform has no pasteboard.
  ports.paste_if_frontmost = app_live_ports(app, state).paste_if_frontmost;
  ports.record_paste_health = [](const diagnostics::PasteHealth&) {};
  for (const char* missing : {"keys", "clipboard"}) {
    SCOPED_TRACE(missing);
    auto p = std::make_shared<paste::Platform>();
    auto focus = std::make_shared<platform::testing::FakeAppFocus>();
    // The target counts as frontmost, so the attempt gets past that check and fails on the missing
    // part. Otherwise the mode would be TargetChanged.
    focus->set(4242, "gedit");
    p->focus = focus;
    p->activation = std::make_shared<platform::testing::FakeAppActivation>();
    // The missing part is left as a null pointer in the platform; the other one is a working fake.
    if (std::string(missing) != "keys") p->keys = std::make_shared<platform::testing::FakeKeyInjector>();
    if (std::string(missing) != "clipboard") p->pasteboard = std::make_shared<platform::testing::FakePasteboard>();
    paste::install_platform(p);
    clipboard.clear();
    queue = std::make_shared<SegmentQueue>();
    script->timed = false;
    script->answers = {plain("One."), plain("Two.")};
    SegmentWorker w = worker();
    w.handle_segment(segment(0, 16000), 0);
    EXPECT_EQ(w.paste_mode(), LivePasteMode::PasteFailed);
    w.handle_segment(segment(20000, 16000), 0);
    w.close_stream();
    std::string model = w.model_id();
    RecoveryReport report = recover_pending_segments(*queue, config, ports, model);
    // No leading period this time: "One" was not pasted either, so both segments are handed over
    // together as "One" + ".Two" + ".".
    EXPECT_EQ(clipboard, std::vector<std::string>{"One.Two."});
    EXPECT_TRUE(report.clipboard_handoff);
  }
  // Uninstalls the platform of the last round, so it does not leak into other tests, and sets up
  // the remaining case: a paste with no platform at all fails with a message instead of crashing.
  paste::install_platform(nullptr);
  auto none = app_live_ports(app, state).paste_if_frontmost("x", 4242, *cancelled);
  EXPECT_EQ(none.kind, Kind::Failed);
  EXPECT_EQ(none.message, "Could not create paste keyboard events.");
}

// The application's report of a pasted segment: timing only, in the order
// the page reads it.
TEST_F(Live, TheApplicationReportsAPastedSegmentToEveryWindow) {
  test::TempHome home;
  auto state = std::make_shared<AppState>();
  test::TestApp app{state};
  app_live_ports(app, state).segment_inserted(SegmentInsertedPayload{3, 1.5, 42});
  auto events = app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "*");
  EXPECT_EQ(events[0].event, "dictation-segment-inserted");
  // The whole text is compared, so renaming, reordering or adding a field breaks this test, as
  // does printing 1.5 in another form.
  EXPECT_EQ(events[0].text, R"({"segment_index":3,"audio_seconds":1.5,"latency_ms":42})");
}

// close_stream settles what no further segment will. A held mark is pasted by itself; without one,
// the closing period port decides. In the last case "?" is already there, so the formal profile
// adds no period after it.
TEST_F(Live, ClosingPunctuationAtTheEndOfTheStream) {
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    bool formal;
    std::vector<std::string> pasted;
  };
  const std::vector<Case> cases = {
      {"a held period is pasted alone", {plain("See you.")}, true, {"See you", "."}},
      {"formal profile closes an open sentence", {plain("see you")}, true, {"see you", "."}},
      {"casual profile leaves it open", {plain("see you")}, false, {"see you"}},
      {"a question mark already there", {plain("see you?")}, true, {"see you", "?"}},
  };
  script->timed = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script->answers.assign(c.answers.begin(), c.answers.end());
    // The port reads this member at the time of the call, so setting it here is enough.
    formal = c.formal;
    pasted.clear();
    queue = std::make_shared<SegmentQueue>();
    SegmentWorker w = worker();
    // Cut at a pause, not final, so the mark is still held when the stream closes.
    w.handle_segment(segment(0, 16000), 0);
    w.close_stream();
    EXPECT_EQ(pasted, c.pasted);
  }
}

// After the first failed decode the worker queues what follows without decoding it, so no audio is
// lost, and recovery then gives each waiting segment one more attempt.
TEST_F(Live, ADecodeFailureEndsTheDictationAndTheRecoveryTriesOnceMore) {
  script->timed = false;
  script->answers = {plain("First."), failure()};
  SegmentWorker w = worker();
  w.handle_segment(segment(0, 16000), 0);
  w.handle_segment(segment(20000, 16000), 0);
  w.handle_segment(segment(40000, 16000), 0);  // not decoded any more
  // Reported a single time, although another segment arrived after the failure.
  EXPECT_EQ(ended, std::vector<std::uint64_t>{7});
  EXPECT_EQ(w.decode_failure(), std::optional<std::string>("transcription_failed"));
  EXPECT_EQ(script->lengths.size(), 2u);
  ASSERT_EQ(queue->segments.size(), 3u);
  EXPECT_EQ(queue->segments[1].state, SegmentState::AwaitingDecode);
  // The mark held from "First." is stored with the segment that could not be decoded, so recovery
  // can still put it in front.
  EXPECT_EQ(queue->segments[1].prefix, ".");

  // At stop: the second decodes now, the third fails again.
  script->answers = {plain("second"), failure()};
  std::string model;
  // Called with an empty model name, since no decode result is needed from the worker for the
  // recovery to run.
  RecoveryReport report = recover_pending_segments(*queue, config, ports, model);
  // The stored period stays although "second" starts in lower case, unlike in live pasting, where
  // the first letter would have dropped it.
  EXPECT_EQ(clipboard, std::vector<std::string>{".second"});
  EXPECT_TRUE(report.incomplete);
  EXPECT_EQ(queue->segments[2].state, SegmentState::Failed);
  EXPECT_EQ(queue->segments[2].failure_reason, std::optional<std::string>("transcription_failed"));
  // The audio is released even though the decode failed, so there is nothing left for a further
  // attempt.
  EXPECT_TRUE(queue->segments[2].samples.empty());
}

// ---- the session over the fake microphone ------------------------------------

class LiveSession : public Live {
 protected:
  // The base runs first because it fills config and ports. The device delivers chunks of 960
  // frames, which is 20 ms at 48 kHz.
  void SetUp() override {
    Live::SetUp();
    mic = host->add_device({.name = std::string("Built-in Microphone"), .sample_rate = 48000, .channels = 1,
                            .chunk_frames = 960});
    host->set_default_input(mic);
    audio = std::make_shared<audio::AudioState>(host);
  }
  // 48 kHz: speech, a pause long enough to cut, speech again.
  std::vector<float> recording() {
    // 72000 frames of speech, 48000 of silence, 48000 of speech and 4800 of silence make 172800
    // frames, or 3.6 s. The pause of 1 s cuts a segment; the tail of 0.1 s does not, so the second
    // part stays open until the capture ends.
    std::vector<float> v = tone(48000 * 3 / 2, 0.3f);
    v.resize(v.size() + 48000, 0.0f);
    auto more = tone(48000, 0.3f);
    v.insert(v.end(), more.begin(), more.end());
    v.resize(v.size() + 4800, 0.0f);
    return v;
  }
  std::shared_ptr<test::FakeAudioHost> host = std::make_shared<test::FakeAudioHost>();
  std::shared_ptr<test::FakeAudioDevice> mic;
  std::shared_ptr<audio::AudioState> audio;
};

TEST_F(LiveSession, SegmentsArePastedWhileRecordingAndTheRestAtTheEnd) {
  script->timed = false;
  script->answers = {plain("First part."), plain("second part.")};
  auto s = LiveDictationSession::start_with(*audio, config, ports);
  ASSERT_TRUE(s);
  mic->play(recording());
  ASSERT_TRUE(mic->wait_idle(5000ms));
  // The first segment was cut at the pause and pasted before the stop.
  for (int i = 0; i < 500; ++i) {
    {
      // Polls for at most 500 times 5 ms, about 2.5 s. The lock is confined to this block so that
      // the worker can take it and paste while the test sleeps.
      std::lock_guard lk(mu);
      if (!pasted.empty()) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(pasted, std::vector<std::string>{"First part"});
  }
  // Ends the capture, which turns the open audio into the final segment. join() then waits for the
  // worker, so pasted can be read without the lock from there on.
  audio->disarm();
  LiveDictationResult r = s->join();
  EXPECT_EQ(pasted, (std::vector<std::string>{"First part", "second part."}));
  EXPECT_FALSE(r.worker_failed);
  EXPECT_FALSE(r.incomplete);
  EXPECT_EQ(r.paste_mode, LivePasteMode::Live);
  ASSERT_EQ(r.segments.size(), 2u);
  EXPECT_TRUE(r.segments[1].is_final);
  // The recording lasts 3.6 s and is reported as 4 whole seconds.
  EXPECT_EQ(r.audio_seconds, 4u);
  EXPECT_TRUE(clipboard.empty());
}

// A device that delivers its first audio well after the tap was armed: the
// segments' latency counts from that first sample, not from the arming. The
// fake delivers faster than real time, so each segment's end lies after its
// paste and its latency is 0; counted from the arming it would be seconds.
TEST_F(LiveSession, SegmentLatencyCountsFromTheFirstSampleDelivered) {
  test::FakeClock clock;
  clock.advance(default_clock().now().time_since_epoch());  // where the capture's clock stands
  ports.clock = &clock;
  std::vector<std::uint64_t> latency;
  // Captures the local list by reference. The list is declared before the session and so outlives
  // it, and the port is replaced before start_with, so the session runs with this one.
  ports.segment_inserted = [&](const SegmentInsertedPayload& p) {
    std::lock_guard lk(mu);
    latency.push_back(p.latency_ms);
  };
  script->timed = false;
  script->answers = {plain("First part."), plain("second part.")};
  auto s = LiveDictationSession::start_with(*audio, config, ports);
  ASSERT_TRUE(s);
  // The clock stands still after this. Counted from the first sample, a segment ending about 1.5 s
  // in ends at 11.5 s but is pasted at 10 s, so its latency stops at 0; counted from the arming it
  // would be about 8.5 s.
  clock.advance(10s);
  mic->play(recording());
  ASSERT_TRUE(mic->wait_idle(5000ms));
  audio->disarm();
  s->join();
  std::lock_guard lk(mu);
  EXPECT_EQ(latency, (std::vector<std::uint64_t>{0, 0}));
}

TEST_F(LiveSession, CancelKeepsOnlyWhatWasInsertedAndRunsNoRecovery) {
  script->timed = false;
  script->answers = {plain("Kept."), plain("dropped")};
  frontmost = true;
  auto s = LiveDictationSession::start_with(*audio, config, ports);
  ASSERT_TRUE(s);
  mic->play(recording());
  ASSERT_TRUE(mic->wait_idle(5000ms));
  // The lambda takes and drops the lock on each round, so the worker is not kept from pasting
  // during the sleep.
  for (int i = 0; i < 500 && [&] { std::lock_guard lk(mu); return pasted.empty(); }(); ++i)
    std::this_thread::sleep_for(5ms);
  // Must come before disarm. Disarming first would let the worker decode and paste the rest as an
  // ordinary final segment.
  s->cancel();
  audio->disarm();
  LiveDictationResult r = s->join();
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(pasted, std::vector<std::string>{"Kept"});
  auto summary = r.summary();
  ASSERT_TRUE(summary);
  // The period held back from "Kept." was not pasted, so it is missing here too.
  EXPECT_EQ(summary->inserted_text, "Kept");
  EXPECT_EQ(summary->leftover_text, "");
  EXPECT_TRUE(clipboard.empty());
}

TEST_F(LiveSession, AWorkerThatFailsIsRecoveredByJoin) {
  script->timed = false;
  script->answers = {plain("One."), plain("two")};
  std::atomic<int> runs{0};
  // The pipeline of the second segment throws on the worker thread.
  auto pipeline = ports.run_pipeline;
  // The original pipeline is captured by value: calling ports.run_pipeline from inside would call
  // this same function again.
  ports.run_pipeline = [&, pipeline](const dictation_pipeline::PipelineRequest& r,
                                     const dictation_pipeline::LiveTextContext& c) {
    // The count is atomic because the worker makes the first two calls and the recovery in join()
    // the third. Only the second throws, so the retry succeeds.
    if (++runs == 2) throw std::runtime_error("pipeline crashed");
    return pipeline(r, c);
  };
  auto s = LiveDictationSession::start_with(*audio, config, ports);
  ASSERT_TRUE(s);
  mic->play(recording());
  ASSERT_TRUE(mic->wait_idle(5000ms));
  audio->disarm();
  LiveDictationResult r = s->join();
  EXPECT_TRUE(r.worker_failed);
  EXPECT_EQ(pasted, std::vector<std::string>{"One"});
  // The recovery ran the second segment again and handed it on.
  EXPECT_EQ(clipboard, std::vector<std::string>{"two"});
  EXPECT_TRUE(r.clipboard_handoff);
}

TEST_F(LiveSession, TheBacklogWatchdogFiresPastOneHundredTwentySeconds) {
  auto s = LiveDictationSession::start_with(*audio, config, ports);
  ASSERT_TRUE(s);
  // The limit is exclusive: exactly 120 s is still tolerated, one millisecond more is not.
  EXPECT_FALSE(s->check_backlog(120s));
  EXPECT_TRUE(s->check_backlog(120s + 1ms));
  EXPECT_TRUE(s->check_backlog(1s)) << "the flag stays set";
  audio->disarm();
  // The flag survives to the result even though the last check was given a small backlog.
  EXPECT_TRUE(s->join().fell_behind);
}

}  // namespace
}  // namespace quor::dictation
