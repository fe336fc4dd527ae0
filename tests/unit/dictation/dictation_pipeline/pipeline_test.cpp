/*
 * Follows a transcript from raw words to inserted and recorded text, at three depths. The Pipeline
 * tests run the text steps alone, with a FakeHost giving the dictionary, snippets, caret context
 * and cloud answer that the test chose. One test looks at the audio a decoder receives from
 * transcribe_padded. The Dictation tests go through complete_dictation with real stores in a
 * temporary home, and catch the text at the inserter. Those last ones replace process-wide parts
 * such as the clock and the inserter, so their setup and teardown must stay matched.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/app_state.h"
#include "core/store/kv_store.h"
#include "dictation/dictation_pipeline/pipeline.h"
#include "settings/history/history.h"
#include "settings/local_usage/local_usage.h"
#include "speech/transcriber/loaded_backend.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/test_shell.h"
#include "text/dictionary/dictionary.h"
#include "text/snippets/snippets.h"

using namespace quor;
using namespace quor::dictation_pipeline;
using json::Json;

namespace {

// Answers the pipeline from public fields and records the calls. The counts let a test tell a step
// that was skipped from one that ran and changed nothing.
class FakeHost : public PipelineHost {
 public:
  Result<std::vector<std::string>> words = std::vector<std::string>{};
  std::vector<std::pair<std::string, std::string>> snippets;  // trigger, body
  // Differs from the pid 42 in the requests, so no caret context is captured until a test brings
  // the target to the front.
  std::int32_t frontmost = -1;
  std::optional<platform::InsertionContext> context;
  // The cloud fails unless a test gives it an answer, so a call made by mistake leaves the local
  // text and shows up in cloud_calls.
  Result<std::string> cloud = err("cloud refinement is not available");
  int cloud_calls = 0, word_reads = 0;
  std::string cloud_role;
  std::vector<std::int32_t> captures;

  Result<std::vector<std::string>> dictionary_words() override {
    ++word_reads;
    return words;
  }
  // Hands the list to the real matcher, so the tests follow the application's own rules on case
  // and punctuation.
  std::optional<std::string> match_snippet(std::string_view text) override {
    std::vector<text::SnippetTrigger> t;
    for (const auto& [trigger, body] : snippets) t.push_back({trigger, body});
    return text::match_transcript(text, t, 0);
  }
  std::int32_t frontmost_pid() override { return frontmost; }
  std::optional<platform::InsertionContext> capture_insertion_context(std::int32_t pid) override {
    captures.push_back(pid);
    return context;
  }
  Result<std::string> refine_cloud(std::string_view, std::string_view, std::string_view role) override {
    ++cloud_calls;
    cloud_role = std::string(role);
    return cloud;
  }
};

// The settings of one run, with defaults for a plain dictation: cleanup and formatting on,
// post-processing off. Cases name just the fields that differ.
struct Prefs {
  bool cleanup = true;
  bool post = false;
  PostProcessMode mode = PostProcessMode::Off;
  bool consent = false;
  bool formatting = true;
  std::map<std::string, FormattingProfile> custom;
};

class Pipeline : public testing::Test {
 protected:
  void SetUp() override { state_ = std::make_shared<AppState>(); }
  // Splits the settings over two places: cleanup, post and mode travel in the request, while
  // consent, formatting and custom mappings are written to the shared state. Each call overwrites
  // all three state values, so nothing leaks from one table row to the next, but a request must be
  // run before another is built with different settings.
  PipelineRequest request(std::string transcript, const Prefs& s = {}) {
    state_->post_process.cloud_consent.set(s.consent);
    state_->formatting.enabled.set(s.formatting);
    state_->formatting.custom_mappings.set(s.custom);
    PipelineRequest r;
    r.transcript = std::move(transcript);
    r.language = "en";
    r.target_app_name = "Editor";
    r.target_pid = 42;
    // More speech and a higher level than the cue check rejects (2 frames at 0.005 in the table
    // below), so ordinary tests are not caught by it.
    r.active_frames = 100;
    r.rms = 0.1f;
    r.text_settings = {s.cleanup, s.post, s.mode};
    return r;
  }
  // Leaving live out means a whole dictation. An empty LiveTextContext{} is something else: a live
  // segment with no text before it.
  PipelineOutcome run(const PipelineRequest& r, const std::optional<LiveTextContext>& live = std::nullopt) {
    return run_text_pipeline(host_, *state_, r, live);
  }
  // Folds a rejection into "<reason>", so one string comparison covers both outcomes and the
  // missing output is not read.
  std::string text_of(const PipelineOutcome& o) {
    if (!o.ok()) return std::string("<") + std::string(reason_code(o.rejection)) + ">";
    return o.output->text;
  }

  std::shared_ptr<AppState> state_;
  FakeHost host_;
};

TEST_F(Pipeline, Rejections) {
  // White space is turned away before any step runs. "[BLANK_AUDIO]" gets further and is emptied
  // by the cleanup, hence the other reason.
  EXPECT_EQ(text_of(run(request(" \t\n"))), "<empty_transcript>");
  EXPECT_EQ(text_of(run(request("[BLANK_AUDIO]"))), "<empty_cleanup>");

  struct Cue {
    std::string text;
    std::string language;
    std::uint64_t frames;
    float rms;
    bool cue;
    bool rejected;
  };
  // The first three rows are rejected: the whole text is a stock phrase, quotes and double spaces
  // aside, in any English variant, with little and quiet sound. Each later row changes one
  // condition of the first and passes. So 2 frames are still rejected and 3 are not, and a level
  // of 0.01 is rejected while 0.02 is not.
  const std::vector<Cue> cues = {
      {"Thank you.", "en", 2, 0.005f, true, true},   {"you", "en-GB", 0, 0.01f, true, true},
      {"\"Thank  you!\"", "en", 1, 0.0f, true, true}, {"Thank you.", "en", 2, 0.02f, true, false},
      {"Thank you.", "en", 3, 0.005f, true, false},  {"Thank you.", "cs", 2, 0.005f, true, false},
      {"Thank you.", "en", 2, 0.005f, false, false}, {"you too", "en", 2, 0.005f, true, false},
  };
  for (const auto& c : cues) {
    auto r = request(c.text);
    r.language = c.language;
    r.active_frames = c.frames;
    r.rms = c.rms;
    r.audio_cue_enabled = c.cue;
    auto o = run(r);
    // Asks for this one reason, so a row turned away for another cause would not count as a caught
    // cue.
    EXPECT_EQ(!o.ok() && o.rejection == Rejection::CueHallucination, c.rejected) << c.text << " " << c.frames;
  }

  // A text that becomes nothing at all is not inserted: here a snippet with an empty body.
  host_.snippets = {{"clear it", ""}};
  // The words themselves survive the cleanup here, and the emptiness comes later from the snippet.
  // The reason is the same as for "[BLANK_AUDIO]".
  EXPECT_EQ(text_of(run(request("clear it"))), "<empty_cleanup>");
  // White space is something: a spoken "new line" is inserted.
  EXPECT_EQ(text_of(run(request("New line."))), "\n");
}

TEST_F(Pipeline, PostProcessingModesAndTheCloudStep) {
  // Cleanup is off, so the capital and the full stop can come from the local rules alone.
  const Prefs local{.cleanup = false, .post = true, .mode = PostProcessMode::LocalStandard};
  auto o = run(request("hello there", local));
  EXPECT_EQ(text_of(o), "Hello there.");
  EXPECT_TRUE(o.output->post_processed);
  EXPECT_EQ(host_.cloud_calls, 0);

  // secure_cloud without the consent to send text: local rules, no cloud.
  Prefs cloud{.cleanup = false, .post = true, .mode = PostProcessMode::SecureCloud};
  o = run(request("hello there", cloud));
  EXPECT_EQ(text_of(o), "Hello there.");
  // The outcome reports the mode that really ran, not the one chosen in the settings.
  EXPECT_EQ(o.output->mode, PostProcessMode::LocalStandard);
  EXPECT_EQ(host_.cloud_calls, 0);

  // With consent: the refinement replaces the text; a failure keeps the local one.
  cloud.consent = true;
  host_.cloud = std::string("Hello, there!");
  // The role goes out by name: this one is sent as "refine", while Autofix further down is sent as
  // "autofix".
  state_->post_process.cloud_role.set(PlatformCloudRefineRole::SalesEmailSame);
  o = run(request("hello there", cloud));
  EXPECT_EQ(text_of(o), "Hello, there!");
  EXPECT_TRUE(o.output->cloud_refined);
  EXPECT_EQ(host_.cloud_role, "refine");
  host_.cloud = err("offline");
  state_->post_process.cloud_role.set(PlatformCloudRefineRole::Autofix);
  o = run(request("hello there", cloud));
  EXPECT_EQ(text_of(o), "Hello there.");
  EXPECT_FALSE(o.output->cloud_refined);
  EXPECT_EQ(host_.cloud_role, "autofix");
  // The failed call counts too. The later checks expect the total to stay at 2, which proves that
  // no further request went out.
  EXPECT_EQ(host_.cloud_calls, 2);

  // A language without a rule family: neither the rules nor the cloud run.
  auto de = request("hallo welt", cloud);
  de.language = "de";
  o = run(de);
  EXPECT_EQ(text_of(o), "hallo welt");
  EXPECT_FALSE(o.output->post_processed);
  EXPECT_EQ(host_.cloud_calls, 2);
  // The live road never asks the cloud.
  auto seg = request("hello there", cloud);
  // The prohibition sits in the request and outweighs consent and mode, which would both allow the
  // cloud here.
  seg.cloud_refinement_allowed = false;
  run(seg, LiveTextContext{});
  EXPECT_EQ(host_.cloud_calls, 2);

  // With post-processing switched off, the stored SecureCloud mode is reported as Off, even though
  // the consent set above is still in the state.
  EXPECT_EQ(post_process_options(*state_, {true, false, PostProcessMode::SecureCloud}),
            (PostProcessOptions{false, PostProcessMode::Off}));
}

TEST_F(Pipeline, ProfilesDictionaryAndTheKeptSentenceMark) {
  host_.words = std::vector<std::string>{"GitHub"};
  const Prefs rules{.cleanup = true, .post = true, .mode = PostProcessMode::LocalStandard};
  struct Case {
    std::string app;
    Prefs setup;
    std::string transcript;
    std::string out;
  };
  // Rows come in pairs that differ in app or settings. For "Slack", cleanup alone gives "hello
  // there" and the rules give "hello there.": the profile keeps a sentence mark set by the rules
  // and drops the one from cleanup. A custom mapping beats the built-in profile, and a mapping for
  // "Terminal" also covers "XTerm", so "ls" becomes "Ls." there.
  const std::vector<Case> cases = {
      // "code" keeps dictionary words uncorrected, also with formatting off.
      {"Code", {.formatting = false}, "push to github", "Push to github."},
      {"code", {.cleanup = true}, "push to github", "Push to github"},  // X11 class of the editor
      {"Editor", {}, "push to github", "Push to GitHub."},
      {"Code", {}, "done", "Done"},
      {"Slack", rules, "hello there", "hello there."},
      {"Slack", {}, "hello there", "hello there"},
      {"XTerm", rules, "list files", "list files."},
      {"TelegramDesktop", {}, "see you", "see you"},
      {"Slack", {.custom = {{"Slack", FormattingProfile::Formal}}}, "hello there", "Hello there."},
      {"XTerm", {.custom = {{"Terminal", FormattingProfile::Formal}}}, "ls", "Ls."},
      {"firefox", {}, "hello there", "Hello there."},
  };
  for (const auto& c : cases) {
    auto r = request(c.transcript, c.setup);
    r.target_app_name = c.app;
    EXPECT_EQ(text_of(run(r)), c.out) << c.app << " / " << c.transcript;
  }
  // The dictionary is read on every run, also when the correction is skipped;
  // an unreadable one corrects nothing.
  EXPECT_EQ(host_.word_reads, static_cast<int>(cases.size()));
  host_.words = err("Failed to decode dictionary: x");
  EXPECT_EQ(text_of(run(request("push to github"))), "Push to github.");

  // A snippet replaces the corrected text; no mark is put back.
  host_.snippets = {{"sign off", "Best, Ana"}};
  auto r = request("sign off", rules);
  r.target_app_name = "Code";
  auto o = run(r);
  EXPECT_EQ(text_of(o), "Best, Ana");
  // processed_text keeps the corrected words as they stood before the snippet took their place,
  // while text is what gets inserted.
  EXPECT_EQ(o.output->processed_text, "Sign off.");
}

TEST_F(Pipeline, TargetsAndCaretContext) {
  // Equal to the request's target_pid, which is the condition for looking at the caret at all.
  host_.frontmost = 42;
  // The text before the caret ends without a space, so the pipeline puts one in front: "Hello"
  // followed by " World.".
  host_.context = platform::InsertionContext{"Hello", ""};
  EXPECT_EQ(text_of(run(request("world"))), " World.");
  EXPECT_EQ(host_.captures, std::vector<std::int32_t>{42});

  // Not frontmost, or no pid: no capture.
  auto r = request("world");
  r.target_pid = 0;
  // Both pids are 0 and so equal. The capture must still not happen, because 0 stands for no known
  // target and the comparison alone would let it through.
  host_.frontmost = 0;
  EXPECT_EQ(text_of(run(r)), "World.");
  host_.frontmost = 7;
  EXPECT_EQ(text_of(run(request("world"))), "World.");
  EXPECT_EQ(host_.captures.size(), 1u);

  // The agent-reply panel that held the focus: its session, no capture.
  state_->paste_destination.agent_reply_session.set(std::string("sess-1"));
  // The target is in front again, so a capture would be possible. That the count stays at 1 shows
  // that the panel's session takes precedence.
  host_.frontmost = 42;
  auto o = run(request("world"));
  EXPECT_EQ(o.output->target, InsertionTarget::agent("sess-1"));
  EXPECT_EQ(host_.captures.size(), 1u);
  // A session of blanks counts as none, and the text goes to the app as usual.
  state_->paste_destination.agent_reply_session.set(std::string("  "));
  EXPECT_EQ(run(request("world")).output->target, InsertionTarget::app(42));
  // A live segment never goes to the panel.
  state_->paste_destination.agent_reply_session.set(std::string("sess-1"));
  EXPECT_EQ(run(request("world"), LiveTextContext{}).output->target, InsertionTarget::app(42));
}

TEST_F(Pipeline, LiveSegments) {
  // Keeps the app profiles out of the way, so the results below come from the live rules. Every
  // row also passes formatting = false, as request() would otherwise switch it on again.
  state_->formatting.enabled.set(false);
  struct Case {
    std::string transcript;
    LiveTextContext live;
    bool cleanup;
    std::string out;
  };
  // The two flags say that the earlier text ended a sentence and that this segment is the last.
  // The first brings a capital: after "Done." we get " And then", after "Done," we get " and
  // then". It passes over the digit in "3 cats" and leaves "iPhone" as it is. The second brings
  // the closing ".", and only with cleanup on. Earlier text adds a leading space, even before
  // ".NET"; without it there is none.
  const std::vector<Case> cases = {
      {"see you", {"", false, true}, true, "see you."},
      {"see you", {"", false, false}, true, "see you"},
      {"see you", {"", false, true}, false, "see you"},
      {"and then", {"Done.", true, false}, true, " And then"},
      {"iPhone rocks", {"Done.", true, false}, true, " iPhone rocks"},
      {"and then", {"Done,", false, false}, true, " and then"},
      {"3 cats", {"Done.", true, false}, true, " 3 Cats"},
      {".NET is great", {"I use", false, false}, true, " .NET is great"},
      {".NET is great", {"", false, false}, true, ".NET is great"},
  };
  for (const auto& c : cases) {
    auto r = request(c.transcript, {.cleanup = c.cleanup, .formatting = false});
    EXPECT_EQ(text_of(run(r, c.live)), c.out) << c.transcript << " after '" << c.live.text << "'";
  }
  // The profile only gates the closing "." of the final segment.
  auto r = request("see you", {.formatting = true});
  // The first row above gave "see you." for this same segment. Under the Slack profile the full
  // stop stays away.
  r.target_app_name = "Slack";
  EXPECT_EQ(text_of(run(r, LiveTextContext{"", false, true})), "see you");
}

// A decoder that notes how many samples reach it. It writes through a pointer because the test
// gives the object away to LoadedBackend and cannot ask it afterwards.
class FakeBackend : public transcriber::TranscriberBackend {
 public:
  explicit FakeBackend(std::size_t* seen) : seen_(seen) {}
  std::string model_id() const override { return "small"; }
  // An error here makes the test fail if the code takes the plain entry point and not the scored
  // one.
  Result<std::string> transcribe_request(const transcriber::Samples&, const transcriber::TranscribeRequest&) const override {
    return err("unused");
  }
  Result<transcriber::Transcript> transcribe_scored(const transcriber::Samples& s,
                                                    const transcriber::TranscribeRequest& r) const override {
    *seen_ = s.size();
    // Looks at the tail of a padded buffer, from sample 10,000 on, where the longest padded input
    // in the test ends. The 20,000 sample input is not padded, and the size condition keeps the
    // loop from running on its real audio.
    for (std::size_t i = 10'000; i < s.size() && s.size() == 19'200; ++i)
      if (s[i] != 0.0f) return err("padding is not silence");
    // Echoes the language, so the test can see that the request arrived with its options intact.
    return transcriber::Transcript{"heard " + r.language, -0.5f};
  }
  Result<std::optional<std::vector<transcriber::TimedWord>>> transcribe_timed(
      const transcriber::Samples&, const transcriber::TranscribeRequest&) const override {
    return std::optional<std::vector<transcriber::TimedWord>>{};
  }
  Result<void> warm_up() const override { return ok(); }
  Result<void> prepare() const override { return ok(); }
  bool release() const override { return false; }
  bool is_resident() const override { return true; }
  bool is_broken() const override { return false; }
  std::optional<std::chrono::nanoseconds> restore_cost() const override { return std::nullopt; }

 private:
  // Not owned; the counter must outlive the backend.
  std::size_t* seen_;
};

TEST(TranscribePadded, ShortAudioIsPaddedWithSilence) {
  std::size_t seen = 0;
  auto backend = transcriber::LoadedBackend::create(std::make_unique<FakeBackend>(&seen));
  // Input length and decoded length. Anything under 19,200 samples is filled up to that size,
  // empty input included, and 20,000 passes unchanged.
  for (auto [in, decoded] : {std::pair<std::size_t, std::size_t>{10'000, 19'200}, {20'000, 20'000}, {0, 19'200}}) {
    // The input is a steady 0.25, so audio cannot be mistaken for the zeros of the padding.
    auto r = transcribe_padded(*backend, {"cs", std::nullopt}, transcriber::Samples(in, 0.25f));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(seen, decoded);
    EXPECT_EQ(r->model_id, "small");
    EXPECT_EQ(r->transcript.text, "heard cs");
  }
}

// The whole road through the application's host, the stores and the history.
class Dictation : public testing::Test {
 protected:
  void SetUp() override {
    // Forgets stores opened by an earlier test, whose files lay in a different temporary home.
    // home_ is a member and therefore already in place here.
    store::JsonStore::reset_registry();
    clock_ = std::make_shared<test::FakeClock>();
    // This one instant appears below in two units: 1800000000000 ms as the timestamp in the
    // history entry and 1'800'000'000 s when the date snippet is filled.
    clock_->set_unix_nanos(1'800'000'000'000'000'000);
    set_default_clock(clock_);
    state_ = std::make_shared<AppState>();
    app_ = std::make_unique<test::TestApp>(state_);
    // Replaces the last step, so no paste is tried and the tests see exactly the text that would
    // have been inserted. The lambda points into this fixture and is taken out again in TearDown.
    set_output_inserter([this](shell::AppHandle&, const std::shared_ptr<AppState>&, const PipelineOutput& out,
                               const PipelineRequest&) { inserted_.push_back(out.text); });
  }
  void TearDown() override {
    set_output_inserter(nullptr);
    // Cleared for all tests, although one alone installs a refiner: that one refers to local
    // variables of its test and must not be called later.
    set_cloud_refiner(nullptr);
    // The app goes while the fake clock is still installed.
    app_.reset();
    set_default_clock(nullptr);
    store::JsonStore::reset_registry();
  }
  PipelineRequest request(std::string transcript) {
    PipelineRequest r;
    r.transcript = std::move(transcript);
    r.language = "en";
    r.target_app_name = "Editor";
    r.target_pid = 42;
    r.active_frames = 50;
    r.rms = 0.2f;
    // Read from the state at this moment, so a test has to change its settings before it builds
    // the request.
    r.text_settings = TextSettings::from_state(*state_);
    return r;
  }
  // Counts since the app was made, not since the last call. An unchanged number therefore means
  // that no new event was sent.
  int events(const std::string& name) {
    int n = 0;
    for (const auto& e : app_->events()) n += e.event == name;
    return n;
  }

  test::TempHome home_;
  std::shared_ptr<test::FakeClock> clock_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<test::TestApp> app_;
  std::vector<std::string> inserted_;
};

TEST_F(Dictation, OneDictationInsertsOnceAndWritesOneEntry) {
  // The filler "um" goes, a capital and a full stop are added, and the outer spaces vanish. The
  // braces hold the model, the length in seconds and whether the speech model was a cloud one; the
  // 3 seconds return as 3000 ms in the entry.
  auto o = complete_dictation(*app_, state_, request("  um so it was great  "), {"small", 3, false});
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(inserted_, std::vector<std::string>{"So it was great."});
  auto list = history::list_entries();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  auto j = history::to_page_json(list->front());
  // Compares the whole text, so a renamed, added or reordered key fails the test. The id is made
  // anew for each entry and is taken from the entry itself.
  EXPECT_EQ(j.dump(), "{\"id\":\"" + list->front().id +
                          "\",\"timestamp\":1800000000000,\"text\":\"So it was great.\",\"targetAppName\":\"Editor\","
                          "\"model\":\"small\",\"language\":\"en\",\"wordCount\":4,\"recordingDurationMs\":3000,"
                          "\"fixCount\":1,\"processingPath\":\"local_model\"}");
  EXPECT_EQ(events("history-updated"), 1);
  EXPECT_EQ(local_usage::words_in_window(*state_), 4u);

  // Reduced to nothing: nothing inserted, nothing recorded.
  EXPECT_FALSE(complete_dictation(*app_, state_, request("[BLANK_AUDIO]"), {"small", 1, false}).ok());
  ASSERT_TRUE(snippets::add_snippet("clear it", "").ok());
  // The trigger was stored as "clear it" and still matches in spite of the capital and the full
  // stop.
  auto empty = complete_dictation(*app_, state_, request("Clear it."), {"small", 1, false});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(reason_code(empty.rejection), "empty_cleanup");
  EXPECT_EQ(inserted_.size(), 1u);
  // Counted again because a rejected dictation must leave no trace: the inserted texts, the
  // entries and the events all stay at one.
  EXPECT_EQ(history::list_entries()->size(), 1u);
  EXPECT_EQ(events("history-updated"), 1);
}

TEST_F(Dictation, AWordAddedToTheDictionaryCorrectsTheNextDictation) {
  // Run once before the word is added, to show that the capitals in "GitHub" come from the
  // dictionary and not from another step. The second run has to read the store afresh, with no
  // restart in between.
  ASSERT_TRUE(complete_dictation(*app_, state_, request("we pushed to github"), {"small", 1, false}).ok());
  ASSERT_TRUE(dictionary::add_word("GitHub").ok());
  ASSERT_TRUE(complete_dictation(*app_, state_, request("we pushed to github"), {"small", 1, false}).ok());
  EXPECT_EQ(inserted_, (std::vector<std::string>{"We pushed to github.", "We pushed to GitHub."}));
}

TEST_F(Dictation, SpokenTriggerMatchesItsStoredSnippet) {
  // The spoken "Insert, email!" differs from this trigger in case and punctuation and must match
  // all the same.
  ASSERT_TRUE(snippets::add_snippet("insert email", "ana@example.com on {{date}}").ok());
  ASSERT_TRUE(complete_dictation(*app_, state_, request("Insert, email!"), {"small", 2, false}).ok());
  ASSERT_EQ(inserted_.size(), 1u);
  // The expected date is worked out by the same function, from the fake time and the local offset,
  // so the test holds in any time zone.
  EXPECT_EQ(inserted_[0], "ana@example.com on " + text::fill_snippet_placeholders(
                                                       "{{date}}", 1'800'000'000,
                                                       text::local_utc_offset_seconds(1'800'000'000)));
  // The history keeps the filled-in text, not the spoken trigger or the raw placeholder.
  EXPECT_EQ(history::list_entries()->front().text, inserted_[0]);
}

TEST_F(Dictation, ProcessingPathNamesWhatProducedTheText) {
  state_->post_process.enabled.set(true);
  state_->post_process.mode.set(PostProcessMode::SecureCloud);
  state_->post_process.cloud_consent.set(true);
  int calls = 0;
  bool cloud_up = false;
  // Refers to calls and cloud_up by reference, so the test can bring the cloud up between two
  // dictations without installing a new refiner.
  set_cloud_refiner([&](shell::AppHandle&, AppState&, std::string_view text, std::string_view, std::string_view) -> Result<std::string> {
    ++calls;
    if (!cloud_up) return err("offline");
    return std::string(text) + " (refined)";
  });
  // Relies on the list giving the newest entry first and on that entry having a path; an absent
  // one would be dereferenced.
  auto path = [&] { return *history::list_entries()->front().processing_path; };
  // All settings ask for the cloud, but the refiner fails. The path must name what really produced
  // the text, hence local_model.
  ASSERT_TRUE(complete_dictation(*app_, state_, request("hello"), {"small", 1, false}).ok());
  EXPECT_EQ(path(), "local_model");
  cloud_up = true;
  ASSERT_TRUE(complete_dictation(*app_, state_, request("hello"), {"small", 1, false}).ok());
  EXPECT_EQ(path(), "cloud");
  EXPECT_EQ(history::list_entries()->front().text, "Hello. (refined)");
  state_->post_process.enabled.set(false);
  // Post-processing is off, so no refinement takes place. The path is still "cloud", because the
  // last field says that the speech itself was recognised there. The call count of 2 below
  // confirms that the refiner was left alone.
  ASSERT_TRUE(complete_dictation(*app_, state_, request("hello"), {"cloud-v1", 1, true}).ok());
  EXPECT_EQ(path(), "cloud");
  EXPECT_EQ(calls, 2);

  DictationRecord live;
  live.final_text = "a b";
  // A path set beforehand is passed on as it is, ahead of any choice between local and cloud.
  live.processing_path = "local_live";
  EXPECT_EQ(processing_path_for(live), "local_live");
}

TEST_F(Dictation, FailedHistoryAppendStillCountsWords) {
  // Puts a directory where the history file belongs, so the entry cannot be written. The directory
  // inside keeps it from being empty, and a file cannot be renamed over it either.
  std::filesystem::create_directories(home_.data_dir() / history::kStoreName / "blocker");
  DictationRecord r;
  r.final_text = "one two three";
  // The history stores milliseconds, and this number times 1000 does not fit into 64 bits. Even
  // this extreme length must not keep the words from being counted.
  r.duration_seconds = std::numeric_limits<std::uint64_t>::max();
  persist_dictation(*app_, state_, r);
  // The event tells the windows that there is a new entry, so a failed append sends none. The
  // usage count does not depend on the history and still gets its three words.
  EXPECT_EQ(events("history-updated"), 0);
  EXPECT_EQ(local_usage::words_in_window(*state_), 3u);
}

}  // namespace
