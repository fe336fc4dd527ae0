// Output insertion with the real X11 ports in a private desktop session:
// the text reaches a GTK entry, Debian's chromium and xterm through the
// clipboard, and xclip, as an independent reader, finds the clipboard as it
// was before.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "core/app_state.h"
#include "dictation/dictation_pipeline/output.h"
#include "dictation/flow/machine.h"
#include "dictation/hotkey/key_monitor.h"
#include "dictation/hotkey/polling.h"
#include "dictation/paste/paste.h"
#include "platform/linux/x11_clipboard.h"
#include "platform/linux/x11_input.h"
#include "platform/linux/x11_key_monitor.h"
#include "support/desktop/desktop_helpers.h"
#include "support/desktop/session_main.h"
#include "support/desktop/targets.h"
#include "support/test_shell.h"

// Last: Xlib's macros (None, Status, ...) would clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace quor::dictation_pipeline {
namespace {

// A paste that went through: "slow" is a paste that took longer than the
// health figure's bound, which a crowded machine's paste may well do.
bool pasted(const diagnostics::PasteHealth& h) { return h.outcome == "ok" || h.outcome == "slow"; }

using namespace std::chrono_literals;
using desktop::Child;
using desktop::sh;
using desktop::start_target;
using desktop::Target;
using desktop::TargetKind;
using desktop::tmp;

// Mixes one-, two- and three-byte UTF-8 characters (ü takes two bytes, ✓ and 日 three), so a
// transfer that falls back to Latin-1 or cuts a character in half fails the byte-for-byte
// comparisons.
const std::string kText = "Grüße aus Köln — naïve café ✓ 日本語";

// Builds n bytes from a generator with a fixed seed, so each run gets the same data, then
// overwrites the first eight with the PNG signature. Only the signature is genuine; no decoder
// could read the rest. n must be at least 8, or the copy would write past the end.
std::string png_like(std::size_t n) {
  std::string s(n, '\0');
  std::mt19937 rng(11);
  for (auto& c : s) c = static_cast<char>(rng());
  const char sig[] = "\x89PNG\r\n\x1a\n";
  // Copies eight bytes and not sizeof(sig), which is nine because of the literal's terminating
  // zero.
  std::copy(sig, sig + 8, s.begin());
  return s;
}

// A thread standing in for the GTK main loop: the chords are typed there.
class MainLoop {
 public:
  MainLoop() : thread_([this] { run(); }) {}
  // Sets the flag under the lock, so the worker can't check its condition and then miss the
  // wake-up. A job already running is finished before join() returns; jobs still queued are
  // dropped.
  ~MainLoop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Returns at once; jobs run later on the loop's thread in the order they were posted.
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_all();
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      // Stop is tested before the queue, so it wins even when jobs are waiting.
      if (stop_) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      // The lock is released while the job runs, so that other threads, or the job itself, can
      // call post() without deadlocking.
      lock.unlock();
      job();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  // Declared last on purpose of order: members are initialised in declaration order, and run()
  // uses the mutex, condition variable, queue and flag as soon as the thread starts.
  std::thread thread_;
};

// A clipboard manager as CopyQ, clipit or a desktop's own run it: from a
// window of its own it copies the text of every new clipboard owner, a
// moment after the owner changed (once the new owner has settled).
class ClipboardManagerStandIn {
 public:
  // Subscribes to owner changes before the thread exists, and XSync makes the server process the
  // subscription before the constructor returns, so a clipboard change made after construction is
  // reported. From then on only the thread uses the connection, until the destructor has joined
  // it.
  ClipboardManagerStandIn() : dpy_(XOpenDisplay(nullptr)) {
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    int error_base = 0;
    XFixesQueryExtension(dpy_, &fixes_event_, &error_base);
    XFixesSelectSelectionInput(dpy_, DefaultRootWindow(dpy_), atom("CLIPBOARD"), XFixesSetSelectionOwnerNotifyMask);
    XSync(dpy_, False);
    thread_ = std::thread([this] { loop(); });
  }
  // The join has to come before XCloseDisplay, since the thread is still using the connection. It
  // ends soon because next() looks at stop_ about every 2 ms.
  ~ClipboardManagerStandIn() {
    stop_ = true;
    thread_.join();
    XCloseDisplay(dpy_);
  }
  std::vector<std::string> copied() {
    std::lock_guard lock(mu_);
    return copied_;
  }

 private:
  static constexpr auto kSettle = 40ms;
  Atom atom(const char* n) { return XInternAtom(dpy_, n, False); }

  // Polls instead of blocking in XNextEvent, which would notice neither the deadline nor stop_.
  // Returns false for both. It takes events of whatever type off the queue, so callers must
  // filter; an event already queued is returned even if the time is up.
  bool next(XEvent& ev, std::chrono::milliseconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (!stop_) {
      if (XPending(dpy_)) {
        XNextEvent(dpy_, &ev);
        return true;
      }
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // Asks the current owner to write its text into a property on win_, then waits for the
  // SelectionNotify that says it is there. The 2 s limit starts anew after each unrelated event.
  void copy() {
    const Atom prop = atom("MANAGER_COPY");
    XConvertSelection(dpy_, atom("CLIPBOARD"), atom("UTF8_STRING"), prop, win_, CurrentTime);
    XFlush(dpy_);
    XEvent ev;
    while (next(ev, 2000ms)) {
      if (ev.type != SelectionNotify) continue;
      // None means that the owner could not deliver UTF8_STRING, as with a clipboard that holds
      // only an image; nothing is recorded then.
      if (ev.xselection.property == None) return;
      Atom type;
      int format;
      unsigned long n, after;
      unsigned char* data = nullptr;
      // The length is given in 32-bit units, so 1 << 20 reads up to 4 MiB. The True argument
      // deletes the property once it has been read completely, leaving it free for the next copy.
      XGetWindowProperty(dpy_, win_, prop, 0, 1 << 20, True, AnyPropertyType, &type, &format, &n, &after, &data);
      std::lock_guard lock(mu_);
      copied_.emplace_back(reinterpret_cast<char*>(data), n);
      XFree(data);
      return;
    }
  }

  // Each new owner moves the due time, so changes in quick succession lead to one copy: with
  // owners at 0 ms and 20 ms, the copy is made at about 60 ms. The 5 ms wait for events limits how
  // late a due copy is noticed.
  void loop() {
    std::optional<std::chrono::steady_clock::time_point> due;
    XEvent ev;
    while (!stop_) {
      // Extension events have no fixed number: the type is the base the server gave in
      // fixes_event_ plus the XFixes offset. An owner of None means the selection was given up, so
      // there is nothing to copy.
      if (next(ev, 5ms) && ev.type == fixes_event_ + XFixesSelectionNotify &&
          reinterpret_cast<XFixesSelectionNotifyEvent*>(&ev)->owner != None)
        due = std::chrono::steady_clock::now() + kSettle;
      if (due && std::chrono::steady_clock::now() >= *due) {
        due.reset();
        copy();
      }
    }
  }

  Display* dpy_;
  Window win_;
  int fixes_event_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> copied_;
  std::thread thread_;
};

// On failure returns a marker that matches no expected text, so a polling caller simply tries
// again. The timeout keeps an owner that doesn't answer from blocking the test.
std::string primary_text() {
  int status = -1;
  std::string text = sh("timeout 20 xclip -o -selection primary 2>/dev/null", &status);
  return status == 0 ? text : "<xclip failed>";
}

class PasteDesktop : public ::testing::Test {
 public:
  // Replaces the output hooks with recorders, so tests can check notices and health figures, then
  // installs a platform made of real X11 ports. A failed ASSERT here makes gtest skip the test
  // body.
  void SetUp() override {
    reset_output_hooks();
    output_hooks().emit_overlay_error = [this](shell::AppHandle&, const std::string& m) { notices.push_back(m); };
    output_hooks().record_paste_health = [this](shell::AppHandle&, AppState&, const diagnostics::PasteHealth& h) {
      health.push_back(h);
    };
    auto clipboard = platform::x11::X11Clipboard::open();
    ASSERT_TRUE(clipboard.ok()) << clipboard.error();
    auto keys = platform::x11::X11KeyInjector::open();
    ASSERT_TRUE(keys.ok()) << keys.error();
    platform = std::make_shared<paste::Platform>();
    platform->pasteboard = std::shared_ptr<platform::PasteboardPort>(std::move(clipboard.value()));
    platform->keys = std::shared_ptr<platform::KeyInjectionPort>(std::move(keys.value()));
    platform->focus = std::make_shared<platform::x11::X11AppFocus>();
    platform->activation = std::make_shared<platform::x11::X11AppActivator>();
    platform->on_main_thread = paste::main_thread_runner([this](std::function<void()> j) { loop.post(std::move(j)); },
                                                         loop.id());
    paste::install_platform(platform);
  }
  void TearDown() override {
    // Runs while the fixture's members still exist, so the platform is uninstalled before the loop
    // it posts to goes away.
    paste::install_platform(nullptr);
    reset_output_hooks();
  }

  // Declared before platform and therefore destroyed after it: the platform's main-thread runner
  // posts to this loop through the captured fixture pointer.
  MainLoop loop;
  std::shared_ptr<paste::Platform> platform;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  test::TestApp app{state};
  std::vector<std::string> notices;
  std::vector<diagnostics::PasteHealth> health;
};

struct Case {
  TargetKind kind;
  const char* clip_target;  // what xclip put on the clipboard before
  std::size_t size;         // 0: a short text
};

class IntoEachTarget : public PasteDesktop, public ::testing::WithParamInterface<Case> {};

TEST_P(IntoEachTarget, TextArrivesAndTheClipboardIsAsBefore) {
  const Case& c = GetParam();
  const std::string before = c.size ? png_like(c.size) : std::string("the user's own text ✂");
  desktop::write_file(tmp("before"), before);
  Target t = start_target(c.kind, "into");
  ASSERT_NE(t.window, 0u);
  // The pid is read from the window instead of from t.child, because the process that was started
  // need not be the one that owns the window.
  const pid_t pid = std::stoi(sh("xdotool getwindowpid " + std::to_string(t.window)));
  {
    // The owner's scope ends when the insertion has returned, so the clipboard reads below take
    // place after it has been destroyed.
    Child owner = desktop::xclip_owner(tmp("before"), c.clip_target);
    insert_output_text(app, *state, kText, InsertionTarget::app(pid));
  }
  EXPECT_TRUE(desktop::wait_until([&] { return t.contents() == kText; }, 90s)) << "got: " << t.contents();
  EXPECT_TRUE(notices.empty());
  ASSERT_EQ(health.size(), 1u);
  EXPECT_TRUE(pasted(health[0])) << health[0].outcome;
  EXPECT_NE(sh("xclip -o -selection clipboard -t TARGETS").find(c.clip_target), std::string::npos);
  std::string after = desktop::xclip_read(c.clip_target);
  // Compared inside EXPECT_TRUE so that a failure prints two sizes and not up to 300,000 bytes of
  // binary data.
  EXPECT_TRUE(after == before) << "clipboard differs: " << after.size() << " of " << before.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(
    Targets, IntoEachTarget,
    ::testing::Values(Case{TargetKind::Gtk, "UTF8_STRING", 0}, Case{TargetKind::Gtk, "image/png", 300 * 1000},
                      Case{TargetKind::Chromium, "UTF8_STRING", 0}, Case{TargetKind::Chromium, "image/png", 4096},
                      Case{TargetKind::Xterm, "UTF8_STRING", 0}, Case{TargetKind::Xterm, "image/png", 4096}),
    [](const auto& info) {
      // gtest requires these names to be unique. A second image size for the same target kind
      // would produce the same name, such as two ending in "_Image", and would need a different
      // suffix.
      return std::string(desktop::kind_name(info.param.kind)) + (info.param.size ? "_Image" : "_Text");
    });

// Putting the old clipboard back before the slow target has read it would make "old clipboard"
// arrive in the entry, so the contents check covers the wait and the xclip read covers the
// restore.
TEST_F(PasteDesktop, ALateReaderStillGetsTheNewTextAndTheOldClipboardComesBack) {
  desktop::write_file(tmp("old"), "old clipboard");
  Target t = start_target(TargetKind::Gtk, "late", {"--late-paste", "300"});
  ASSERT_NE(t.window, 0u);
  Child owner = desktop::xclip_owner(tmp("old"), "UTF8_STRING");
  insert_output_text(app, *state, kText, InsertionTarget::app(t.child.pid()));
  EXPECT_TRUE(desktop::wait_until([&] { return t.contents() == kText; }, 30s)) << "got: " << t.contents();
  EXPECT_EQ(desktop::xclip_read("UTF8_STRING"), "old clipboard");
}

// The manager reads our text about 40 ms after the owner changes, well before the target does. If
// the first read of the text were taken for the target's, the old clipboard would come back too
// early and be pasted instead.
TEST_F(PasteDesktop, AClipboardManagerCopyingOurTextDoesNotEndTheWaitForALateTarget) {
  desktop::write_file(tmp("old"), "old clipboard");
  Target t = start_target(TargetKind::Gtk, "manager", {"--late-paste", "300"});
  ASSERT_NE(t.window, 0u);
  Child owner = desktop::xclip_owner(tmp("old"), "UTF8_STRING");
  ClipboardManagerStandIn manager;
  insert_output_text(app, *state, kText, InsertionTarget::app(t.child.pid()));
  // Waits for anything to arrive and compares afterwards, so a wrong paste is reported at once
  // with its text instead of after 30 s.
  ASSERT_TRUE(desktop::wait_until([&] { return !t.contents().empty(); }, 30s));
  EXPECT_EQ(t.contents(), kText);
  const auto copied = manager.copied();
  // Without this the test could pass although the manager never read the text, and so prove
  // nothing.
  EXPECT_NE(std::find(copied.begin(), copied.end(), kText), copied.end()) << "the manager read our text too";
  EXPECT_EQ(desktop::xclip_read("UTF8_STRING"), "old clipboard");
}

TEST_F(PasteDesktop, AStockXtermGetsTheTextAndBothSelectionsComeBack) {
  desktop::write_file(tmp("old"), "old clipboard");
  desktop::write_file(tmp("selected"), "old selection");
  Target t = start_target(TargetKind::Xterm, "stock");
  ASSERT_NE(t.window, 0u);
  Child owner = desktop::xclip_owner(tmp("old"), "UTF8_STRING");
  // With -quiet xclip stays in the foreground, so the Child is the process that serves the
  // selection.
  Child selection({"xclip", "-quiet", "-selection", "primary", "-i", tmp("selected")});
  // The insertion may start only once PRIMARY is really being served; otherwise there might be no
  // old selection for it to bring back.
  ASSERT_TRUE(desktop::wait_until([] { return primary_text() == "old selection"; }, 30s));
  insert_output_text(app, *state, kText, InsertionTarget::app(t.child.pid()));
  EXPECT_TRUE(desktop::wait_until([&] { return t.contents() == kText; }, 30s)) << "got: " << t.contents();
  ASSERT_EQ(health.size(), 1u);
  EXPECT_TRUE(pasted(health[0])) << health[0].outcome;
  EXPECT_EQ(desktop::xclip_read("UTF8_STRING"), "old clipboard");
  EXPECT_EQ(primary_text(), "old selection");
}

// The copy lands while the insertion waits for a target that pastes late. Putting "old clipboard"
// back regardless would destroy it. The entry's contents are left unchecked, since a target that
// reads after the copy may get the user's text.
TEST_F(PasteDesktop, AUserCopyDuringTheWaitIsKept) {
  desktop::write_file(tmp("old"), "old clipboard");
  desktop::write_file(tmp("user"), "copied by the user");
  Target t = start_target(TargetKind::Gtk, "usercopy", {"--late-paste", "400"});
  ASSERT_NE(t.window, 0u);
  Child owner = desktop::xclip_owner(tmp("old"), "UTF8_STRING");
  std::thread user([&] {
    std::this_thread::sleep_for(150ms);
    // xclip stays behind to serve the selection: it must not hold our pipe.
    sh("xclip -selection clipboard -i " + desktop::quote(tmp("user")) + " >/dev/null 2>&1 </dev/null");
  });
  insert_output_text(app, *state, kText, InsertionTarget::app(t.child.pid()));
  // The user's copy must be finished before the clipboard is read.
  user.join();
  EXPECT_EQ(desktop::xclip_read("UTF8_STRING"), "copied by the user");
  ASSERT_EQ(health.size(), 1u);
  EXPECT_TRUE(pasted(health[0])) << health[0].outcome << ": the paste still counts as pasted";
}

TEST_F(PasteDesktop, UnreachableTargetsLeaveTheTextOnTheClipboard) {
  Target t = start_target(TargetKind::Gtk, "gone");
  ASSERT_NE(t.window, 0u);
  const pid_t gone = t.child.pid();
  t.child.stop();
  // A process with no window at all: running, but nothing to activate.
  Child windowless({"sleep", "60"});
  // Gives the desktop a window that can take the focus, so that a chord sent by mistake would show
  // up in its contents at the end.
  Target other = start_target(TargetKind::Gtk, "other");
  ASSERT_NE(other.window, 0u);

  struct Row {
    const char* name;
    std::int32_t pid;
    const char* code;
  };
  for (const Row& r : {Row{"target gone", gone, "target_exited"},
                       Row{"target not frontmost", windowless.pid(), "target_lost_focus"},
                       Row{"target unknown", 0, "target_unknown"}}) {
    SCOPED_TRACE(r.name);
    notices.clear();
    health.clear();
    // The row's name makes each text different, so text left on the clipboard by the previous row
    // can't satisfy this row's check.
    insert_output_text(app, *state, kText + " " + r.name, InsertionTarget::app(r.pid));
    EXPECT_EQ(notices, std::vector<std::string>{kCopiedToClipboardNotice});
    ASSERT_EQ(health.size(), 1u);
    EXPECT_EQ(health[0].reason_code, r.code);
    EXPECT_EQ(desktop::xclip_read("UTF8_STRING"), kText + " " + r.name);
  }
  EXPECT_EQ(other.contents(), "") << "nothing was typed into the window that had the focus";
}

// The xterm is started second so that it covers the target and has the focus; its empty contents
// at the end show that the chord didn't go there.
TEST_F(PasteDesktop, ATargetThatIsNotFrontmostIsActivatedFirst) {
  Target t = start_target(TargetKind::Gtk, "behind");
  ASSERT_NE(t.window, 0u);
  Target front = start_target(TargetKind::Xterm, "front");
  ASSERT_NE(front.window, 0u);
  insert_output_text(app, *state, kText, InsertionTarget::app(t.child.pid()));
  EXPECT_TRUE(desktop::wait_until([&] { return t.contents() == kText; }, 30s)) << "got: " << t.contents();
  EXPECT_EQ(sh("xdotool getactivewindow"), std::to_string(t.window));
  EXPECT_EQ(front.contents(), "");
}

TEST_F(PasteDesktop, CancelledBeforeTheChordPutsTheClipboardBack) {
  desktop::write_file(tmp("old"), "old clipboard");
  Target t = start_target(TargetKind::Gtk, "cancel");
  ASSERT_NE(t.window, 0u);
  Child owner = desktop::xclip_owner(tmp("old"), "UTF8_STRING");
  std::atomic<bool> cancel{false};
  // The cancel lands while the key job waits for the main thread.
  paste::Platform p = *platform;
  // Taken before on_main_thread is replaced, since the replacement calls it; p is a copy, so the
  // installed platform stays as it was.
  auto runner = p.on_main_thread;
  p.on_main_thread = [&](const std::function<void()>& job) {
    cancel = true;
    return runner(job);
  };
  // Called directly and not through insert_output_text, because the test supplies its own platform
  // and cancel flag.
  auto r = paste::paste_text_if_frontmost(p, kText, t.child.pid(), cancel);
  EXPECT_EQ(r.kind, paste::FrontmostPasteResult::Kind::Cancelled);
  // Gives a chord sent in spite of the cancel time to reach the entry; without the pause, empty
  // contents would prove little.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(t.contents(), "");
  EXPECT_EQ(desktop::xclip_read("UTF8_STRING"), "old clipboard");
}

// The user presses the key that happens to be the dictation hotkey just as
// our chord goes out; the guard keeps the chord, and the hotkey the injector
// lifts and presses again around it, from starting a dictation.
class UserPressesSuperFirst final : public platform::KeyInjectionPort {
 public:
  UserPressesSuperFirst(std::shared_ptr<platform::KeyInjectionPort> real, std::shared_ptr<hotkey::KeyMonitor> monitor)
      : real_(std::move(real)), monitor_(std::move(monitor)) {}
  // Holds Super down with a real key event and leaves it down, so the caller must release it. If
  // the monitor doesn't report the key within 30 s, the chord is sent anyway.
  Result<void> post_shortcut(platform::Shortcut s) override {
    sh("xdotool keydown super");
    // The chord goes out once the key monitor has seen the key go down.
    desktop::wait_until([&] { return monitor_->physical_state({hotkey::find_key("MetaLeft")->key_code}) != 0; }, 30s);
    return real_->post_shortcut(s);
  }

 private:
  std::shared_ptr<platform::KeyInjectionPort> real_;
  std::shared_ptr<hotkey::KeyMonitor> monitor_;
};

TEST_F(PasteDesktop, TheGuardKeepsOurChordAndTheHeldHotkeyFromTheMachine) {
  state->hotkey.key_monitor = std::make_shared<hotkey::KeyMonitor>();
  state->hotkey.key_monitor->set_key_state_query(platform::x11::x11_key_state_query());
  auto listener = platform::x11::X11KeyListener::start(state->hotkey.key_monitor);
  ASSERT_TRUE(listener.ok()) << listener.error();
  state->hotkey.dictation.set(*hotkey::HotkeyBinding::from_tokens({"MetaLeft"}));
  state->hotkey.recording_mode_enabled = false;
  (void)dictation::step(*state, dictation::event::ModelState::ready());
  std::mutex mu;
  std::vector<std::string> effects;
  // Only records the effects' names, so no capture is started. The hook is called while the
  // polling thread runs and the test reads the list from its own thread, hence the mutex.
  hotkey::polling_hooks().run_effects = [&](shell::AppHandle&, AppState&, dictation::Step step) {
    std::lock_guard lock(mu);
    for (const auto& e : step.effects) effects.emplace_back(dictation::effect_name(e));
  };
  auto started = [&] {
    std::lock_guard lock(mu);
    return std::count(effects.begin(), effects.end(), "begin_capture");
  };
  Target t = start_target(TargetKind::Gtk, "guard");
  ASSERT_NE(t.window, 0u);
  // Only the key port differs: it wraps the fixture's real injector, so the chord still reaches
  // the target.
  auto p = std::make_shared<paste::Platform>(*platform);
  p->keys = std::make_shared<UserPressesSuperFirst>(platform->keys, state->hotkey.key_monitor);
  paste::install_platform(p);
  {
    // The block ends the polling thread before the hooks are reset below and before the captured
    // mu and effects go out of scope.
    hotkey::PollingThread polling(app, state);
    insert_output_text(app, *state, kText, InsertionTarget::app(t.child.pid()));
    EXPECT_TRUE(desktop::wait_until([&] { return t.contents() == kText; }, 30s)) << "got: " << t.contents();
    // The machine has Super held in its samples, and it is held well past
    // the hold time of a single modifier.
    auto hotkey_held = [&] { return state->machine.lock_take_over()->last_physical() != 0; };
    // Makes sure the held key has reached the machine; a count of zero would otherwise only show
    // that it had not been sampled yet.
    EXPECT_TRUE(desktop::wait_until(hotkey_held, 30s));
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(started(), 0) << "the chord or the held Super started a dictation";
    sh("xdotool keyup super");
    // The machine must see the release before the next press, or both would look like one long
    // hold.
    EXPECT_TRUE(desktop::wait_until([&] { return !hotkey_held(); }, 30s));
    // Released once: the next press is the user's again.
    sh("xdotool keydown super");
    // The counterpart to the zero above: the same key, now pressed without a chord, starts exactly
    // one dictation, which shows that the setup could have started one earlier.
    EXPECT_TRUE(desktop::wait_until([&] { return started() == 1; }, 30s));
    sh("xdotool keyup super");
    EXPECT_TRUE(desktop::wait_until([&] { return !hotkey_held(); }, 30s));
  }
  // The hooks outlive this test, while run_effects refers to its local variables.
  hotkey::polling_hooks() = {};
}

}  // namespace
}  // namespace quor::dictation_pipeline

// The session has to be ready before the tests run, since XOpenDisplay(nullptr), xclip and xdotool
// find the display through the environment.
int main(int argc, char** argv) {
  quor::desktop::init_in_session(argc, argv, {});
  return RUN_ALL_TESTS();
}
