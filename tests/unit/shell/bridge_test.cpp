/*
 * Drives ShellCore the way a page does, by handing messages with a window label and a page URI to
 * dispatch, while FakeBackend stands in for the display. The test thread is bound as the main
 * thread, so work that other threads post to it runs only while a test drains the backend. That
 * makes a hand-over between threads visible: an answer or event is missing before the drain and
 * present after it. What the core did is read from the Answer that the callback fills and from the
 * lists the backend keeps.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "core/ipc/ipc.h"
#include "core/store/kv_store.h"
#include "core/util/atomic_file.h"
#include "shell/shell_core.h"

namespace quor::shell {
namespace {

using json::Json;

// A backend without a display: main-thread jobs queue up until the test
// thread (the "main thread") drains them.
class FakeBackend : public Backend {
 public:
  // Pool threads and emitting threads post here as well as the test thread, so the queue is
  // touched only under mu.
  void post_to_main(std::function<void()> job) override {
    std::lock_guard lk(mu);
    jobs.push_back(std::move(job));
  }
  // Delayed jobs wait until the test runs them.
  void post_to_main_after(std::chrono::milliseconds delay, std::function<void()> job) override {
    std::lock_guard lk(mu);
    // The delay is written down and not waited for; a test checks its length here and decides by
    // run_later when the time has passed.
    delays.push_back(delay);
    later.push_back(std::move(job));
  }
  void run_later() {
    // The jobs are swapped out under the lock and run without it, so a job may post again without
    // blocking on mu. What it posts waits for the next call.
    std::deque<std::function<void()>> now;
    {
      std::lock_guard lk(mu);
      now.swap(later);
    }
    for (auto& j : now) j();
  }
  void deliver_events(const std::string& label, const std::vector<std::string>& messages) override {
    std::string all;
    for (const auto& m : messages) all += m;
    // One entry for each hand-over, however many messages it carried, so deliveries.size() counts
    // hand-overs and not events. There is no lock here: the list belongs to the test thread, where
    // deliveries are expected to arrive.
    deliveries.emplace_back(label, all);
  }
  Result<Json> window_op(std::string_view label, std::string_view op, const Json& args) override {
    // Label and operation become one string such as "overlay show", and the answer is true
    // whatever was asked. A test therefore learns from ops, not from the answer, which window was
    // acted on.
    ops.push_back(std::string(label) + " " + std::string(op));
    return Json(true);
  }
  Result<std::optional<DialogSelection>> save_file_dialog(const FileDialogRequest&) override {
    // A success that carries no selection, as distinct from an error.
    return std::optional<DialogSelection>{};
  }
  Result<std::optional<DialogSelection>> open_file_dialog(const FileDialogRequest&) override {
    return std::optional<DialogSelection>{};
  }
  Result<bool> message_dialog(const MessageDialogOptions& o) override {
    ops.push_back("message " + o.message);
    return true;
  }
  void request_exit(int code) override { exit_code = code; }
  void request_restart() override { restarted = true; }
  DeepLinkFacility* deep_links() override { return nullptr; }
  Result<std::filesystem::path> downloads_dir() override { return downloads; }

  // Runs queued jobs until `until` holds or the time is up.
  bool drain(const std::function<bool()>& until, int ms = 3000) {
    // The steady clock keeps the time limit unaffected by changes to the system time.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      std::deque<std::function<void()>> now;
      {
        std::lock_guard lk(mu);
        // As in run_later, the batch leaves the queue before it runs, so jobs may post further
        // jobs; those are picked up in the next round.
        now.swap(jobs);
      }
      for (auto& j : now) j();
      // Checked after a whole batch and on the thread that ran it, so the condition may read what
      // main-thread jobs wrote without a lock. A condition that stays false turns drain into a
      // fixed wait of ms milliseconds that still runs jobs.
      if (until()) return true;
      // Sleeps only after a round that found no job, so a chain of jobs posting jobs runs through
      // without pauses.
      if (now.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One last look, for a condition that came true after the check in the final round.
    return until();
  }

  // Guards jobs, later and delays, which other threads fill through the two post functions. The
  // remaining members are used without it.
  std::mutex mu;
  std::deque<std::function<void()>> jobs;
  std::deque<std::function<void()>> later;
  std::vector<std::chrono::milliseconds> delays;
  std::vector<std::pair<std::string, std::string>> deliveries;  // each hand-over's messages, joined
  std::vector<std::string> ops;
  // Stays at -1 until an exit is requested.
  int exit_code = -1;
  bool restarted = false;
  std::filesystem::path downloads;
};

// Shared between the test and the dispatch callback, since the callback may run long after call
// has returned. A refusal has done set and ok clear; with done still clear there has been no
// answer at all.
struct Answer {
  bool done = false, ok = false;
  Json value;
  std::string text;  // the answer as the page receives it
};

// The handlers keep a reference to calls, so the counter has to outlive the registry built from
// this bundle. Three of the four commands count their runs, which lets a test prove that a refused
// message never reached a handler; "ordered" does not count.
ipc::FeatureIpc test_bundle(std::atomic<int>& calls) {
  ipc::BundleBuilder b;
  // The calling window is part of the answer, so a test can see which window the call was
  // attributed to.
  b.command<std::string>("echo", {"textValue"}, "string", [&calls](ipc::Call& c, std::string text) -> Result<Json> {
    ++calls;
    return Json{{"text", text}, {"window", c.window()}};
  });
  // "zeta" is written before "alpha", so sorting the members anywhere on the way to the page would
  // change the text.
  b.command<>("ordered", {}, "Record", [](ipc::Call&) -> Result<json::OrderedJson> {
    json::OrderedJson o;
    o["zeta"] = 1;
    o["alpha"] = 2;
    return o;
  });
  b.command<>("fails", {}, "null", [&calls](ipc::Call&) -> Result<Json> {
    ++calls;
    return err("it failed");
  });
  // Registered with Mode::Async, so its answer needs a drain. Tests read the answers of the other
  // three straight after call.
  b.command<>("slow_async", {}, "string", [&calls](ipc::Call&) -> Result<Json> {
    ++calls;
    return Json("from the pool");
  }, ipc::Mode::Async);
  return b.build();
}

// Gives each test its own core, registry and data folder. Command calls go in through call; what
// the core does to the outside is read from backend.
class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the folder name keeps test processes running side by side out of each
    // other's files.
    tmp = std::filesystem::temp_directory_path() / ("quor-bridge-" + std::to_string(::getpid()));
    std::filesystem::create_directories(tmp);
    ::setenv("XDG_DATA_HOME", tmp.c_str(), 1);
    // Comes after the data folder is set, so that stores opened from here on belong to this test's
    // folder and not to an earlier one.
    store::JsonStore::reset_registry();
    std::vector<ipc::FeatureIpc> bundles;
    bundles.push_back(test_bundle(calls));
    registry = ipc::Ipc::create(std::move(bundles));
    ShellConfig cfg;
    cfg.invoke_handler = registry.invoke_handler();
    backend.downloads = tmp / "Downloads";
    core = std::make_unique<ShellCore>(std::move(cfg), build_application_context(nullptr), backend, 2);
    // SetUp runs on the same thread as the test body, so this makes the test body the main thread.
    core->bind_main_thread();
    // The core knows the windows of the real application context, so the labels used in the tests
    // must come from there.
    for (const auto& w : core->context().windows) core->add_window(w.label);
  }
  void TearDown() override {
    // The core goes first, while the backend it was given still exists and before its data folder
    // is deleted.
    core.reset();
    store::JsonStore::reset_registry();
    std::filesystem::remove_all(tmp);
  }

  // Sends one message and returns at once. The Answer is already filled for commands that answer
  // directly; for work on the pool the test must drain the backend until done is set. The default
  // URI lies inside the application's origin, so only tests about foreign pages pass their own.
  std::shared_ptr<Answer> call(const std::string& window, const std::string& cmd, Json args = Json::object(),
                               const std::string& uri = "app://localhost/index.html") {
    auto a = std::make_shared<Answer>();
    core->dispatch(window, uri, Json{{"cmd", cmd}, {"args", std::move(args)}}, [a](bool ok, json::OrderedJson v) {
      a->done = true;
      a->ok = ok;
      // The text has to be taken before v is moved into value on the next line.
      a->text = json::dump_compact(v);
      a->value = Json(std::move(v));
    });
    return a;
  }

  std::filesystem::path tmp;
  // Atomic because slow_async counts on a pool thread while the test reads on its own. Declared
  // ahead of registry and core, since members are destroyed in reverse order and the handlers
  // refer to it.
  std::atomic<int> calls{0};
  ipc::Ipc registry;
  FakeBackend backend;
  std::unique_ptr<ShellCore> core;
};

TEST_F(Bridge, RegisteredCommandsAnswerAndUnknownOnesAreNotFound) {
  // Quotes and a letter outside ASCII must come through the message and back unchanged.
  auto a = call("overlay", "echo", {{"textValue", "hé \"quoted\""}});
  ASSERT_TRUE(a->done);
  EXPECT_TRUE(a->ok);
  EXPECT_EQ(a->value, (Json{{"text", "hé \"quoted\""}, {"window", "overlay"}}));

  // Member order reaches the page as the command wrote it.
  EXPECT_EQ(call("main", "ordered")->text, R"({"zeta":1,"alpha":2})");

  auto f = call("main", "fails");
  EXPECT_FALSE(f->ok);
  EXPECT_EQ(f->value, "it failed");

  // The argument key must be spelled as registered: "text_value" does not stand in for
  // "textValue", and the refusal names the key it wanted.
  auto missing = call("main", "echo", {{"text_value", "x"}});
  EXPECT_FALSE(missing->ok);
  EXPECT_EQ(missing->value, "command echo missing required key textValue");

  // Names close to a real one: a prefix, another case, "plugin" without a colon, and the empty
  // name. None may fall through to a handler, so the counter must not move.
  int before = calls;
  for (const char* name : {"ech", "ECHO", "plugin", ""}) {
    auto n = call("main", name);
    EXPECT_FALSE(n->ok);
    EXPECT_EQ(n->value, fmt::format("Command {} not found", name));
  }
  EXPECT_EQ(calls, before);
}

TEST_F(Bridge, EveryWindowMayCallEveryCommandEvenWithoutShellGrants) {
  // This window is refused event|emit and window|show in other tests, yet may call echo: the
  // grants cover the shell's own "plugin:" operations, not the registered commands.
  auto a = call("transform-preview", "echo", {{"textValue", "x"}});
  EXPECT_TRUE(a->ok);
}

TEST_F(Bridge, AsyncCommandsRunOnThePoolAndAnswerOnTheMainThread) {
  auto a = call("main", "slow_async");
  // Holds however quickly the pool finishes, because nothing has drained the backend yet.
  EXPECT_FALSE(a->done) << "answered before the main thread ran its jobs";
  ASSERT_TRUE(backend.drain([&] { return a->done; }));
  EXPECT_TRUE(a->ok);
  EXPECT_EQ(a->value, "from the pool");
}

TEST_F(Bridge, PagesOutsideTheApplicationOriginGetNoAnswer) {
  // One entry has a host that merely begins with the application's own, so comparing the URI by
  // prefix would let it through. The empty URI counts as outside too.
  for (const char* uri : {"about:blank", "https://example.com/", "app://localhost.evil/x", "file:///tmp/x.html", ""}) {
    auto a = call("main", "echo", {{"textValue", "x"}}, uri);
    auto p = call("main", "plugin:app|version", Json::object(), uri);
    // Waits 20 ms while running jobs, so an answer that is only late would still be caught. These
    // pages get silence, not a refusal.
    backend.drain([] { return false; }, 20);
    EXPECT_FALSE(a->done) << uri;
    EXPECT_FALSE(p->done) << uri;
  }
  EXPECT_EQ(calls, 0);
}

TEST_F(Bridge, MalformedMessagesAreRefused) {
  // A null, a bare string, a command that is a number, and arguments given as a list where an
  // object belongs.
  std::vector<Json> bad = {Json(), Json("echo"), Json{{"cmd", 5}}, Json{{"cmd", "echo"}, {"args", {1, 2}}}};
  for (const auto& m : bad) {
    auto a = std::make_shared<Answer>();
    core->dispatch("main", "app://localhost/", m, [a](bool ok, Json v) {
      a->done = true;
      a->ok = ok;
    });
    // The page's origin is in order here, so it is told of the refusal at once, without a drain.
    EXPECT_TRUE(a->done) << m.dump();
    EXPECT_FALSE(a->ok) << m.dump();
  }
  EXPECT_EQ(calls, 0);
}

TEST_F(Bridge, ShellOperationsPassTheWindowsGrants) {
  auto refused = call("overlay", "plugin:window|show", {{"label", "main"}});
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->value, "Command window|show not allowed by ACL");
  auto preview = call("transform-preview", "plugin:event|emit", {{"event", "x"}});
  EXPECT_EQ(preview->value, "Command event|emit not allowed by ACL");
  auto exit = call("main", "plugin:process|exit", {{"code", 3}});
  EXPECT_EQ(exit->value, "Command process|exit not allowed by ACL");
  // The refused show left no entry, so the grant was checked before the backend was reached.
  EXPECT_TRUE(backend.ops.empty());

  // A granted window operation may act on any window; without a label it
  // acts on the caller's own.
  EXPECT_TRUE(call("main", "plugin:window|show", {{"label", "overlay"}})->ok);
  EXPECT_TRUE(call("overlay", "plugin:window|start_dragging")->ok);
  EXPECT_EQ(backend.ops, (std::vector<std::string>{"overlay show", "overlay start_dragging"}));

  auto version = call("main", "plugin:app|version");
  EXPECT_EQ(version->value, "0.8.0-beta.137.1");
  EXPECT_TRUE(call("main", "plugin:dialog|message", {{"message", "hello"}})->ok);
  EXPECT_EQ(backend.ops.back(), "message hello");
  auto updater = call("main", "plugin:updater|check");
  EXPECT_FALSE(updater->ok) << "no update check may pretend to have found nothing";
}

TEST_F(Bridge, PagesShareTheCoresStoreInstances) {
  EXPECT_EQ(call("main", "plugin:store|load", {{"path", "settings.json"}})->value, "settings.json");
  EXPECT_TRUE(call("main", "plugin:store|set", {{"path", "settings.json"}, {"key", "auto_update.enabled"}, {"value", false}})->ok);
  // No save has been asked for yet, so the core side sees the page's value because both hold the
  // same instance; the next lines try the other direction.
  auto core_side = store::JsonStore::open("settings.json");
  ASSERT_TRUE(core_side);
  EXPECT_EQ(core_side.value()->get("auto_update.enabled"), Json(false));
  core_side.value()->set("onboarding.completed", true);
  // The "exists" member is what tells an absent key from a stored null, as "value" is null in both
  // cases.
  EXPECT_EQ(call("onboarding", "plugin:store|get", {{"path", "settings.json"}, {"key", "onboarding.completed"}})->value,
            (Json{{"value", true}, {"exists", true}}));
  EXPECT_EQ(call("main", "plugin:store|get", {{"path", "settings.json"}, {"key", "absent"}})->value,
            (Json{{"value", nullptr}, {"exists", false}}));
  EXPECT_TRUE(call("main", "plugin:store|save", {{"path", "settings.json"}})->ok);
  EXPECT_TRUE(std::filesystem::exists(core_side.value()->path()));

  // Only a plain file name is accepted. Even "a/b.json", which stays below the data folder, is
  // refused along with absolute paths, parent folders and the empty name.
  for (const char* bad : {"../escape.json", "/etc/passwd", "", "..", "a/b.json"}) {
    auto r = call("main", "plugin:store|load", {{"path", bad}});
    EXPECT_FALSE(r->ok) << bad;
  }
  // A value a page nested past the limit (cut where the message was parsed)
  // or holding text that is not UTF-8 is refused, and nothing is stored.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  Json cut = json::parse_message(R"({"cmd":"plugin:store|set","args":{"path":"settings.json","key":"k","value":)" +
                                 deep + "}}");
  // The over-deep message must still parse to an object. Otherwise the refusal below would come
  // from a malformed message and say nothing about the value.
  ASSERT_TRUE(cut.is_object());
  // The second value ends in C3, the first byte of a two-byte UTF-8 sequence whose second byte
  // never comes.
  for (const Json& value : {cut["args"]["value"], Json("caf\xC3")}) {
    auto r = call("main", "plugin:store|set", {{"path", "settings.json"}, {"key", "k"}, {"value", value}});
    EXPECT_FALSE(r->ok);
    // With start position 0, rfind can match only at the beginning, so this compares the prefix
    // and leaves the rest of the message open.
    EXPECT_EQ(r->value.get<std::string>().rfind("invalid args for command `plugin:store|set`: ", 0), 0u) << r->text;
  }
  EXPECT_FALSE(core_side.value()->has("k"));
  EXPECT_EQ(call("overlay", "plugin:store|get", {{"path", "settings.json"}, {"key", "x"}})->value,
            "Command store|get not allowed by ACL");
}

TEST_F(Bridge, EventsReachListeningWindowsToAllOrOneLabel) {
  EXPECT_TRUE(call("main", "plugin:event|listen", {{"event", "history-updated"}})->ok);
  EXPECT_TRUE(call("overlay", "plugin:event|listen", {{"event", "history-updated"}})->ok);
  EXPECT_TRUE(call("transform-preview", "plugin:event|listen", {{"event", "other"}})->ok);

  ASSERT_TRUE(core->emit("history-updated", Json{{"n", 1}}));
  // No drain is needed: emit ran on the main thread and delivered before returning. The third
  // window listens to another event and gets nothing.
  ASSERT_EQ(backend.deliveries.size(), 2u);
  EXPECT_EQ(backend.deliveries[0].first, "main");
  EXPECT_EQ(backend.deliveries[1].first, "overlay");
  EXPECT_NE(backend.deliveries[0].second.find(R"({"event":"history-updated","payload":{"n":1}})"), std::string::npos);

  backend.deliveries.clear();
  ASSERT_TRUE(core->emit_to("overlay", "history-updated", nullptr));
  ASSERT_EQ(backend.deliveries.size(), 1u);
  EXPECT_EQ(backend.deliveries[0].first, "overlay");

  // No window of the context has this label, so sending to it is an error, not a silent success.
  EXPECT_FALSE(core->emit_to("settings", "history-updated", nullptr));

  // A reloaded page has lost its subscriptions; an unlisten ends one.
  backend.deliveries.clear();
  core->page_reset("overlay");
  EXPECT_TRUE(call("main", "plugin:event|unlisten", {{"event", "history-updated"}})->ok);
  // With the overlay's page reset and main unlistened, nobody is left for this event. Emitting
  // still succeeds and simply hands nothing over.
  ASSERT_TRUE(core->emit("history-updated", nullptr));
  EXPECT_TRUE(backend.deliveries.empty());
}

TEST_F(Bridge, EventsFromOtherThreadsAreDeliveredOnTheMainThread) {
  EXPECT_TRUE(call("agent-reply", "plugin:event|listen", {{"event", "agent-reply-session"}})->ok);
  // Joined before the check, so emit has already returned; the empty list then shows that the
  // event is queued, not that the thread was slow.
  std::thread([&] { ASSERT_TRUE(core->emit("agent-reply-session", Json("s"))); }).join();
  EXPECT_TRUE(backend.deliveries.empty());
  ASSERT_TRUE(backend.drain([&] { return !backend.deliveries.empty(); }));
  EXPECT_EQ(backend.deliveries[0].first, "agent-reply");
}

TEST_F(Bridge, WindowCommandsFromWorkersWaitForTheMainThread) {
  // Starts as an error, so the test cannot pass on a value the worker never wrote.
  Result<Json> r = err("not run");
  std::thread worker([&] { r = core->window_command("main", "is_visible", Json::object()); });
  // The drain must come before the join: the worker is blocked in window_command until this thread
  // runs the posted job, and joining first would hang both.
  ASSERT_TRUE(backend.drain([&] { return !backend.ops.empty(); }));
  worker.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(backend.ops, (std::vector<std::string>{"main is_visible"}));
}

// Answers with fixed results: the check finds a version, the install fails so its error text can
// be followed to the page, and the combined call sends three events before it returns.
struct FakeUpdater : Updater {
  Result<std::optional<UpdateInfo>> check() override { return std::optional<UpdateInfo>(UpdateInfo{"0.9.0", "notes", ""}); }
  Result<void> download(const DownloadEvents&) override { return ok(); }
  Result<void> install() override { return err("signature does not match"); }
  Result<void> download_and_install(const DownloadEvents& events) override {
    // The second field reaches the page as contentLength and the third as chunkLength: 10 bytes
    // announced, then 10 received.
    events(DownloadEvent{DownloadEvent::Kind::Started, 10, 0});
    events(DownloadEvent{DownloadEvent::Kind::Progress, std::nullopt, 10});
    events(DownloadEvent{DownloadEvent::Kind::Finished, std::nullopt, 0});
    return ok();
  }
};

TEST_F(Bridge, UpdaterCallsReachTheInstalledUpdaterOffTheMainThread) {
  core->set_updater(std::make_unique<FakeUpdater>());
  auto check = call("main", "plugin:updater|check");
  EXPECT_FALSE(check->done);
  ASSERT_TRUE(backend.drain([&] { return check->done; }));
  EXPECT_EQ(check->value, (Json{{"version", "0.9.0"}, {"notes", "notes"}, {"date", ""}}));
  auto install = call("main", "plugin:updater|install");
  ASSERT_TRUE(backend.drain([&] { return install->done; }));
  EXPECT_FALSE(install->ok);
  EXPECT_EQ(install->value, "signature does not match");
  // Read without a drain: a refusal by the grants is answered directly and never gets as far as
  // the updater.
  EXPECT_EQ(call("onboarding", "plugin:updater|check")->value, "Command updater|check not allowed by ACL");

  // The download's events reach the asking page before its answer, and no other page.
  EXPECT_TRUE(call("main", "plugin:event|listen", {{"event", "updater-download"}})->ok);
  EXPECT_TRUE(call("overlay", "plugin:event|listen", {{"event", "updater-download"}})->ok);
  // Drops earlier hand-overs, so that the loop below sees only what the download caused.
  backend.deliveries.clear();
  auto both = call("main", "plugin:updater|download_and_install");
  // Nothing is drained after this, so the events must have been handed over by the time the answer
  // is in.
  ASSERT_TRUE(backend.drain([&] { return both->done; }));
  EXPECT_TRUE(both->ok);
  std::string seen;
  // The three events may come in one hand-over or several, so the texts are joined before their
  // order is compared. The overlay listens as well, which gives the label check something to
  // catch.
  for (const auto& [label, script] : backend.deliveries) {
    EXPECT_EQ(label, "main");
    seen += script;
  }
  auto started = seen.find(R"({"contentLength":10,"event":"Started"})");
  auto progress = seen.find(R"({"chunkLength":10,"event":"Progress"})");
  auto finished = seen.find(R"({"event":"Finished"})");
  // Checking this one for npos is enough: npos is the largest value, so a missing Started or
  // Progress fails one of the two comparisons that follow.
  ASSERT_NE(finished, std::string::npos) << seen;
  EXPECT_LT(started, progress);
  EXPECT_LT(progress, finished);
}

// A page's download: written off the main thread into the downloads folder,
// next to (never over) a file of that name, answered with its path.
TEST_F(Bridge, DownloadsLandInTheDownloadsFolderWithoutReplacingAFile) {
  // Always drains, because the file is written off the main thread and the answer arrives through
  // a posted job.
  auto save = [&](const std::string& window, Json args) {
    auto a = call(window, "plugin:download|save", std::move(args));
    EXPECT_TRUE(backend.drain([&] { return a->done; }));
    return a;
  };
  // The data has a line break in the middle of the Base64 text, which decoding must skip; both
  // files are later compared with the same eight bytes.
  const Json png = {{"fileName", "vantor-stats.png"}, {"data", "iVBORw0K\nGgo="}};
  // The fixture names the Downloads folder without creating it, so saving has to cope with a
  // folder that is not there yet.
  auto first = save("main", png);
  ASSERT_TRUE(first->ok) << first->text;
  EXPECT_EQ(first->value, (backend.downloads / "vantor-stats.png").string());
  auto second = save("main", png);
  ASSERT_TRUE(second->ok) << second->text;
  // The counter goes before the extension, so the copy keeps its file type.
  EXPECT_EQ(second->value, (backend.downloads / "vantor-stats (1).png").string());
  for (const auto& name : {"vantor-stats.png", "vantor-stats (1).png"})
    EXPECT_EQ(fs::read_file(backend.downloads / name).value(), std::optional<std::string>("\x89PNG\r\n\x1a\n")) << name;

  struct Case {
    std::string window;
    Json args;
    std::string error;
  };
  // A missing file name is reported like a bad one, while missing data and undecodable data have
  // separate texts.
  const Case refused[] = {
      {"overlay", png, "Command download|save not allowed by ACL"},
      {"main", {{"fileName", "../escape.png"}, {"data", "AA=="}}, "invalid download file name"},
      {"main", {{"fileName", ".."}, {"data", "AA=="}}, "invalid download file name"},
      {"main", {{"data", "AA=="}}, "invalid download file name"},
      {"main", {{"fileName", "a.png"}}, "download data missing"},
      {"main", {{"fileName", "a.png"}, {"data", "not base64!"}}, "download data is not Base64"},
  };
  for (const auto& c : refused) {
    auto a = save(c.window, c.args);
    EXPECT_FALSE(a->ok) << c.args.dump();
    EXPECT_EQ(a->value, c.error) << c.args.dump();
  }
  // From inside Downloads, "../escape.png" would land here, one level up.
  EXPECT_FALSE(std::filesystem::exists(tmp / "escape.png"));
  // Calls refused for their data must not leave an empty file behind either.
  EXPECT_FALSE(std::filesystem::exists(backend.downloads / "a.png"));
}

// The payloads of the "n" events handed over so far, in page order;
// "answer" stands for a call's answer.
std::vector<std::string> page_order(const std::vector<std::pair<std::string, std::string>>& deliveries) {
  std::vector<std::string> out;
  static const std::regex payload(R"re("event":"n","payload":(\d+))re");
  for (const auto& [label, script] : deliveries) {
    if (label == "answer") out.push_back("answer");
    // One hand-over may hold many messages, so each match becomes an entry: a script with events
    // 1, 2 and 3 adds three numbers.
    for (std::sregex_iterator it(script.begin(), script.end(), payload), end; it != end; ++it) out.push_back((*it)[1]);
  }
  return out;
}

TEST_F(Bridge, EventsFromAnotherThreadGoTogetherAtMostOnceAFrameAndNeverAfterALaterAnswer) {
  EXPECT_TRUE(call("overlay", "plugin:event|listen", {{"event", "n"}})->ok);
  // The thread is joined before this returns, so the events are emitted in order and the main
  // thread runs no job in between.
  auto emit_from_thread = [&](int from, int to) {
    std::thread([&] {
      for (int i = from; i <= to; ++i) ASSERT_TRUE(core->emit_to("overlay", "n", Json(i)));
    }).join();
  };
  // After a quiet spell the first event goes at once.
  emit_from_thread(0, 0);
  // Taken before the drain, so the time measured from here is never shorter than the time since
  // the flush itself.
  const auto before_flush = std::chrono::steady_clock::now();
  ASSERT_TRUE(backend.drain([&] { return !backend.deliveries.empty(); }));
  EXPECT_TRUE(backend.delays.empty());

  // A burst right after waits for the next frame, as one hand-over. Only a
  // machine too slow to send it within a frame of that flush (a sanitizer
  // build on a crowded one) sends it at once.
  emit_from_thread(1, 40);
  if (backend.delays.empty()) {
    EXPECT_GE(std::chrono::steady_clock::now() - before_flush, ShellCore::kEventBatchInterval);
    backend.drain([] { return false; }, 20);
    // One hand-over for event 0 and one for the whole burst.
    EXPECT_EQ(backend.deliveries.size(), 2u);
  } else {
    // Forty events ask for a single delayed job. Its delay is the rest of the current frame, hence
    // above zero and at most the full interval.
    ASSERT_EQ(backend.delays.size(), 1u);
    EXPECT_GT(backend.delays[0].count(), 0);
    EXPECT_LE(backend.delays[0], ShellCore::kEventBatchInterval);
    backend.drain([] { return false; }, 20);
    // Still event 0 alone: drain leaves the delayed jobs untouched until run_later.
    EXPECT_EQ(backend.deliveries.size(), 1u);
  }

  // An answer given meanwhile does not overtake the waiting events.
  auto a = std::make_shared<Answer>();
  // Dispatched directly and not through call, so the callback can put a marker into deliveries at
  // the very point where the page would get the answer.
  core->dispatch("overlay", "app://localhost/overlay.html", Json{{"cmd", "slow_async"}, {"args", Json::object()}},
                 [this, a](bool, json::OrderedJson) {
                   a->done = true;
                   backend.deliveries.emplace_back("answer", "");
                 });
  ASSERT_TRUE(backend.drain([&] { return a->done; }));
  backend.run_later();
  // Event 0, the burst and the answer. The burst had to go out ahead of the answer, so the delayed
  // job run just before finds nothing left to send and adds no entry.
  EXPECT_EQ(backend.deliveries.size(), 3u);

  // Nor does an event sent on the main thread.
  emit_from_thread(41, 41);
  // Event 41 is still waiting when this one is sent from the main thread, so it must go out ahead
  // of 42 or along with it.
  ASSERT_TRUE(core->emit_to("overlay", "n", Json(42)));
  // Both queues are run, since event 41 may have been delayed or posted for at once, depending on
  // the time since the last flush.
  backend.run_later();
  backend.drain([] { return false; }, 20);

  std::vector<std::string> want;
  for (int i = 0; i <= 40; ++i) want.push_back(std::to_string(i));
  want.push_back("answer");
  want.push_back("41");
  want.push_back("42");
  // Compares the complete sequence, so a lost, repeated or overtaken event fails here: 0 to 40,
  // the answer, 41, 42.
  EXPECT_EQ(page_order(backend.deliveries), want);
}

TEST(EventMessage, IsValidJsonWhateverThePayloadHolds) {
  // The page parses the message; text that is not UTF-8 must not make it
  // unreadable (nor cost the events handed over with it).
  const std::string m = ShellCore::event_message("x", Json("</script>\"\xff"));
  const Json parsed = Json::parse(m);
  EXPECT_EQ(parsed["event"], "x");
  // FF can never occur in UTF-8 and comes back as the replacement character U+FFFD, bytes EF BF
  // BD. The quote and the closing tag are unchanged after parsing.
  EXPECT_EQ(parsed["payload"], "</script>\"\xef\xbf\xbd");
}

}  // namespace
}  // namespace quor::shell
