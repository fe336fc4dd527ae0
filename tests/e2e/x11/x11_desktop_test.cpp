// The X11 ports against independent programs in a private desktop session
// (tests/support/desktop/session.sh): xclip, xdotool, a GTK window, Debian's
// chromium and xterm play "the other application".
#include "support/build_paths.h"
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>

#include <chrono>
#include <atomic>
#include <random>
#include <thread>

#include "platform/linux/atspi_context.h"
#include "platform/linux/x11_clipboard.h"
#include "platform/linux/x11_input.h"
#include "support/desktop/desktop_helpers.h"
#include "support/desktop/session_main.h"
#include "support/desktop/targets.h"

namespace quor::platform::x11 {
namespace {

using namespace std::chrono_literals;
using desktop::Child;
using desktop::quote;
using desktop::sh;
using desktop::tmp;
using desktop::xclip_owner;
using desktop::xclip_read;

// Runs the X11 clipboard, key injection, focus and caret-context code in a live X session and
// checks the results against what separate programs see. The clipboard tests let xclip own the
// selection, snapshot it, stage text of their own, restore, and read back through xclip;
// ClipboardManagerPeer stands in for a clipboard manager on its own thread and X connection. The
// later tests start a target window first, then ask which window is frontmost, paste into it, or
// capture the text around its caret. What another process does arrives at its own pace, so such
// results are polled with wait_until. main sets up the session before gtest runs a test.
const std::string kUnicodeText = "Grüße, naïve café ✓ — 日本語";

// Fills from a seeded generator, so the same n and seed give the same bytes in each run. n must be
// at least 8, because the signature is written over the front without a length check.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : s) c = static_cast<char>(rng());
  // A PNG signature in front, so it passes for an image where anyone looks.
  const char sig[] = "\x89PNG\r\n\x1a\n";
  // Copies 8 bytes and not the whole array, which also holds the literal's terminating zero.
  std::copy(sig, sig + 8, s.begin());
  return s;
}

// Returns the first match across all items, or null. The pointer leads into the snapshot and is
// good only while that snapshot lives and has not been moved from.
const ClipboardRepresentation* find_rep(const ClipboardSnapshot& s, const std::string& type) {
  for (const auto& item : s.items)
    for (const auto& r : item.representations)
      if (r.pasteboard_type == type) return &r;
  return nullptr;
}

std::string as_string(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// ---------------------------------------------------------------------------

struct ClipboardCase {
  const char* name;
  // Serves both as the target xclip offers and as the pasteboard_type looked up in the snapshot,
  // so the two must be spelled alike.
  const char* target;
  std::size_t size;  // 0: the Unicode text
};
// Test names carry the printed value: the case's name, not its bytes.
void PrintTo(const ClipboardCase& c, std::ostream* os) { *os << c.name; }

class ClipboardRoundTrip : public ::testing::TestWithParam<ClipboardCase> {};

TEST_P(ClipboardRoundTrip, SurvivesSnapshotOwnWriteAndRestoreByteForByte) {
  const auto& c = GetParam();
  const std::string content = c.size ? random_bytes(c.size, 7) : kUnicodeText;
  const std::string file = tmp("content");
  desktop::write_file(file, content);
  auto cb = X11Clipboard::open();
  ASSERT_TRUE(cb.ok()) << cb.error();
  auto& clipboard = **cb;

  // xclip is started before n0 is read, so n0 is the baseline that our own write further down has
  // to exceed.
  Child owner = xclip_owner(file, c.target);
  auto n0 = clipboard.change_count();
  ASSERT_TRUE(n0.ok());

  auto snap = clipboard.snapshot();
  ASSERT_TRUE(snap.ok()) << snap.error();
  ASSERT_EQ(snap->items.size(), 1u);
  const auto* rep = find_rep(*snap, c.target);
  ASSERT_NE(rep, nullptr);
  // Compares inside EXPECT_TRUE, here and for the restored contents, because EXPECT_EQ would print
  // both values on a mismatch, up to 20 MB of binary data.
  EXPECT_TRUE(as_string(rep->data) == content) << "snapshot differs, " << rep->data.size() << " bytes";
  // These targets belong to the selection protocol and are not contents. Asking for DELETE would
  // even tell the owner to drop what is selected, so a snapshot must leave them out.
  for (const char* meta : {"TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS", "DELETE"}) {
    EXPECT_EQ(find_rep(*snap, meta), nullptr) << meta;
  }

  // Our own text replaces it, readable by others under every text target.
  ASSERT_TRUE(clipboard.stage_text(kUnicodeText));
  auto n1 = clipboard.change_count();
  ASSERT_TRUE(n1.ok());
  EXPECT_GT(*n1, *n0);
  EXPECT_EQ(xclip_read("UTF8_STRING"), kUnicodeText);
  EXPECT_EQ(xclip_read("text/plain;charset=utf-8"), kUnicodeText);
  // STRING is Latin-1: ü, ß, ï and é become one byte each (FC, DF, EF, E9), while the check mark,
  // the dash and the three Japanese characters turn into one question mark apiece. The literal is
  // split after \xdf because the following "e" would otherwise be read as another hex digit.
  EXPECT_EQ(xclip_read("STRING"), "Gr\xfc\xdf" "e, na\xefve caf\xe9 ? ? ???");
  auto text = clipboard.read_text();
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, kUnicodeText);

  // xclip gave the selection up; the restore serves the old contents again.
  ASSERT_TRUE(desktop::wait_until([&] { return !owner.running(); }, 30s));
  // The move gives the snapshot away; rep points into it and must not be used after this line.
  ASSERT_TRUE(clipboard.restore(std::move(*snap)).ok());
  auto n2 = clipboard.change_count();
  ASSERT_TRUE(n2.ok());
  EXPECT_GT(*n2, *n1);
  std::string back = xclip_read(c.target);
  EXPECT_TRUE(back == content) << "restored contents differ: " << back.size() << " of " << content.size() << " bytes";
}

// The sizes pick different transfers: 65,536 bytes fit into one X request, whereas 20,000,000
// exceed the roughly 16 MB an X.Org server accepts by default and have to travel in pieces.
INSTANTIATE_TEST_SUITE_P(Contents, ClipboardRoundTrip,
                         ::testing::Values(ClipboardCase{"Text", "UTF8_STRING", 0},
                                           ClipboardCase{"SmallImage", "image/png", 64 * 1024},
                                           ClipboardCase{"LargeImageIncr", "image/png", 20 * 1000 * 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Clipboard, ChangeCountRisesOnEveryOwnerChange) {
  auto cb = X11Clipboard::open();
  ASSERT_TRUE(cb.ok()) << cb.error();
  auto& clipboard = **cb;
  const std::string file = tmp("small");
  desktop::write_file(file, "from xclip");
  auto count = [&] {
    auto n = clipboard.change_count();
    EXPECT_TRUE(n.ok());
    // A failed read yields -1, so besides the recorded failure it cannot pass as a rise over a
    // non-negative last.
    return n.ok() ? *n : -1;
  };
  std::int64_t last = count();
  // Waits for the count to pass last, then reads it again so that the next step is measured from
  // the newest value.
  auto rises = [&](const char* step) {
    // Another client's change reaches us asynchronously.
    bool rose = desktop::wait_until([&] { return count() > last; }, 30s);
    EXPECT_TRUE(rose) << step;
    last = count();
  };
  {
    Child a = xclip_owner(file, "UTF8_STRING");
    rises("xclip took the clipboard");
    ASSERT_TRUE(clipboard.stage_text("ours"));
    // No polling here, unlike the steps made by xclip: the count must already be higher when
    // stage_text returns.
    EXPECT_GT(count(), last) << "our own write counts at once";
    last = count();
    Child b = xclip_owner(file, "UTF8_STRING");
    rises("xclip took it back");
    // When the owning client goes away the X server leaves the selection without an owner. Nobody
    // has taken it over, yet this must count as a change too.
    b.stop();
    rises("the owner went away");
  }
  // A snapshot without items is a valid request to clear, not an error.
  ASSERT_TRUE(clipboard.restore(ClipboardSnapshot{}).ok());
  EXPECT_GT(count(), last) << "an empty restore clears the clipboard";
  // The order of the redirections matters: stderr goes into the pipe first, then stdout is
  // dropped. Any output is therefore xclip's complaint that nobody offers the clipboard.
  EXPECT_EQ(sh("xclip -o -selection clipboard 2>&1 >/dev/null | head -c 40").empty(), false);
  auto text = clipboard.read_text();
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), kNoPlainText);
}

TEST(Clipboard, ImageOnlyHasNoPlainTextAndUnknownTypesStillRestore) {
  auto cb = X11Clipboard::open();
  ASSERT_TRUE(cb.ok()) << cb.error();
  auto& clipboard = **cb;
  const std::string file = tmp("img");
  desktop::write_file(file, random_bytes(1000, 3));
  Child owner = xclip_owner(file, "image/png");
  auto text = clipboard.read_text();
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), kNoPlainText);

  ClipboardSnapshot snap;
  // Three cases in one item: a type with no bytes, an ordinary one, and a stored TARGETS entry
  // whose bytes {1, 2} must not displace the real target list.
  snap.items.push_back({{{"application/x-quor-test", {}}, {"text/html", {'<', 'b', '>'}}, {"TARGETS", {1, 2}}}});
  ASSERT_TRUE(clipboard.restore(std::move(snap)).ok());
  std::string targets = sh("xclip -o -selection clipboard -t TARGETS");
  EXPECT_NE(targets.find("application/x-quor-test"), std::string::npos) << targets;
  EXPECT_EQ(xclip_read("text/html"), "<b>");
  // An empty value reads back as an empty string, which alone proves little; the TARGETS listing
  // above is what shows that the type is offered.
  EXPECT_EQ(xclip_read("application/x-quor-test"), "");

  ClipboardSnapshot unusable;
  // One byte of data under an empty type name: there is no target it could be offered as, so
  // nothing is left to restore. This fails, whereas a snapshot with no items at all succeeds by
  // clearing.
  unusable.items.push_back({{{"", {1}}}});
  auto r = clipboard.restore(std::move(unusable));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kNothingRestored);
}


// A clipboard manager after the freedesktop convention, as an independent
// peer: it owns CLIPBOARD_MANAGER, and on SAVE_TARGETS copies the listed
// targets from the clipboard's owner, takes the clipboard over and serves the
// copies itself.
class ClipboardManagerPeer {
 public:
  // The window is never mapped; it exists to own selections and to receive converted data. XSync
  // makes sure the server has processed the ownership before the constructor returns, so a test
  // can call keep_after_exit right away.
  ClipboardManagerPeer() : dpy_(XOpenDisplay(nullptr)) {
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(dpy_, win_, PropertyChangeMask);
    XSetSelectionOwner(dpy_, atom("CLIPBOARD_MANAGER"), win_, CurrentTime);
    XSync(dpy_, False);
    // Started in the body and not in the initialiser list, because stop_, saves_ and saved_ are
    // declared after thread_ and would not exist yet. From here until the join only this thread
    // uses dpy_.
    thread_ = std::thread([this] { loop(); });
  }
  ~ClipboardManagerPeer() {
    // The order is fixed: the flag ends the loop, the join waits for its last use of dpy_, and
    // only then may the connection close. Closing it also gives up the selections the window owns.
    stop_ = true;
    thread_.join();
    XCloseDisplay(dpy_);
  }
  int saves() const { return saves_; }

 private:
  Atom atom(const char* n) { return XInternAtom(dpy_, n, False); }

  // Polls with XPending because a blocking XNextEvent would notice neither the deadline nor stop_.
  // On false, ev holds no new event and must not be looked at.
  bool next(XEvent& ev, std::chrono::milliseconds within) {
    auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end && !stop_) {
      if (XPending(dpy_)) {
        XNextEvent(dpy_, &ev);
        return true;
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // Runs on the loop's thread in the middle of a SAVE_TARGETS request and reads from the same
  // event queue. Gives nullopt when the owner refuses, when no event comes for 2 s, or when the
  // peer is being stopped.
  std::optional<std::pair<Atom, std::string>> fetch(Atom target) {
    Atom prop = atom("PEER_DATA");
    XConvertSelection(dpy_, atom("CLIPBOARD"), target, prop, win_, CurrentTime);
    XFlush(dpy_);
    XEvent ev;
    while (next(ev, 2000ms)) {
      if (ev.type != SelectionNotify || ev.xselection.target != target) continue;
      // A notification without a property is how an owner refuses a conversion.
      if (ev.xselection.property == None) return std::nullopt;
      Atom type;
      int format;
      unsigned long n, after;
      unsigned char* data = nullptr;
      // The length counts 32-bit units, so 1 << 24 allows 64 MB in one read. Passing True deletes
      // the property once read, leaving PEER_DATA clear for the next target.
      XGetWindowProperty(dpy_, win_, prop, 0, 1 << 24, True, AnyPropertyType, &type, &format, &n, &after, &data);
      std::string bytes(reinterpret_cast<char*>(data), n * (format / 8));
      XFree(data);
      return std::pair{type, bytes};
    }
    return std::nullopt;
  }

  // Must come after the data has been written to the requestor's property, because the
  // notification tells the requestor to go and read it. A property of None refuses the request.
  void reply(const XSelectionRequestEvent& req, Atom property) {
    XSelectionEvent r{};
    r.type = SelectionNotify;
    r.requestor = req.requestor;
    r.selection = req.selection;
    r.target = req.target;
    r.property = property;
    r.time = req.time;
    XSendEvent(dpy_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&r));
    XFlush(dpy_);
  }

  // Waits in slices of 50 ms and answers one request at a time. A request for a selection or
  // target it does not serve is still answered, with a refusal, so the requestor need not wait for
  // a time-out.
  void loop() {
    XEvent ev;
    while (!stop_) {
      if (!next(ev, 50ms) || ev.type != SelectionRequest) continue;
      const XSelectionRequestEvent req = ev.xselectionrequest;
      if (req.selection == atom("CLIPBOARD_MANAGER") && req.target == atom("SAVE_TARGETS")) {
        Atom type;
        int format;
        unsigned long n = 0, after;
        unsigned char* data = nullptr;
        std::vector<Atom> wanted;
        // The requestor lists the targets to save in this property, as atoms. Without a readable
        // list, wanted stays empty and the request is refused at the end.
        if (req.property != None &&
            XGetWindowProperty(dpy_, req.requestor, req.property, 0, 4096, False, XA_ATOM, &type, &format, &n, &after,
                               &data) == Success && data) {
          // Xlib returns 32-bit items as an array of long, which is 8 bytes wide on 64-bit Linux,
          // so reading them as 32-bit integers would give wrong atoms.
          for (unsigned long i = 0; i < n; ++i) wanted.push_back(reinterpret_cast<unsigned long*>(data)[i]);
          XFree(data);
        }
        saved_.clear();
        for (Atom t : wanted)
          if (auto got = fetch(t)) saved_.push_back({t, got->first, got->second});
        // Taken only after all copies are fetched: once this window owns CLIPBOARD, a conversion
        // would be sent back to it and no longer to the owner that has the data.
        XSetSelectionOwner(dpy_, atom("CLIPBOARD"), win_, CurrentTime);
        // Counted before the reply, so a caller released by that reply already sees the new
        // number.
        ++saves_;
        reply(req, saved_.empty() ? None : req.property);
      } else if (req.selection == atom("CLIPBOARD")) {
        // Older clients may leave the property out; the convention is then to use the target's
        // atom as the property name.
        Atom prop = req.property == None ? req.target : req.property;
        if (req.target == atom("TARGETS")) {
          // Elements are long for the same reason as above: Xlib expects that layout for format
          // 32.
          std::vector<long> list{static_cast<long>(atom("TARGETS"))};
          for (auto& s : saved_) list.push_back(static_cast<long>(s.target));
          XChangeProperty(dpy_, req.requestor, prop, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
          reply(req, prop);
          continue;
        }
        bool served = false;
        for (auto& s : saved_) {
          if (s.target != req.target) continue;
          XChangeProperty(dpy_, req.requestor, prop, s.type, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(s.bytes.data()), static_cast<int>(s.bytes.size()));
          served = true;
        }
        reply(req, served ? prop : None);
      } else {
        reply(req, None);
      }
    }
  }

  struct Saved {
    // The type is the one the owner answered with. It can differ from the target asked for, so it
    // is kept and handed on with the bytes.
    Atom target, type;
    std::string bytes;
  };
  Display* dpy_;
  Window win_;
  std::thread thread_;
  // stop_ and saves_ cross between the test's thread and the peer's, hence atomic; saved_ is
  // touched by the peer's thread alone and needs no lock.
  std::atomic<bool> stop_{false};
  std::atomic<int> saves_{0};
  std::vector<Saved> saved_;
};

TEST(Clipboard, OurContentsOutliveUsThroughTheClipboardManager) {
  const std::string image = random_bytes(200 * 1000, 5);
  {
    auto cb = X11Clipboard::open();
    ASSERT_TRUE(cb.ok()) << cb.error();
    ClipboardSnapshot snap;
    snap.items.push_back({{{"image/png", std::vector<std::uint8_t>(image.begin(), image.end())},
                           {"UTF8_STRING", {'k', 0xc3, 0xa4, 'p', 't'}}}});
    ASSERT_TRUE((*cb)->restore(std::move(snap)).ok());
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE((*cb)->keep_after_exit()) << "no clipboard manager runs yet";
    // With nobody owning CLIPBOARD_MANAGER there is nothing to wait for, so the refusal must come
    // quickly and not after a time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    // Declared in this block so that it outlives the reset below: it has to serve both reads, and
    // is gone before the second half starts its own peer.
    ClipboardManagerPeer manager;
    EXPECT_TRUE((*cb)->keep_after_exit());
    EXPECT_EQ(manager.saves(), 1);
    // Destroys the clipboard object inside the result, so that from here on the peer's copies are
    // the only source for the reads.
    cb->reset();  // we are gone
    EXPECT_EQ(xclip_read("UTF8_STRING"), "k\xc3\xa4pt");
    EXPECT_TRUE(xclip_read("image/png") == image);
  }
  // Nothing of ours on the clipboard: nothing to hand over.
  desktop::write_file(tmp("theirs"), "theirs");
  Child owner = xclip_owner(tmp("theirs"), "UTF8_STRING");
  auto cb = X11Clipboard::open();
  ASSERT_TRUE(cb.ok());
  ClipboardManagerPeer manager;
  EXPECT_FALSE((*cb)->keep_after_exit());
  // Shows that the refusal came from our side: a manager was running but was never made to save
  // xclip's contents.
  EXPECT_EQ(manager.saves(), 0);
}

TEST(Clipboard, AnOwnerThatStopsAnsweringTimesOutAndLeavesUsUsable) {
  // The short 300 ms limit keeps the test quick; giving up is checked against a generous 2 s to
  // allow for a busy machine.
  auto cb = X11Clipboard::open(nullptr, X11Clipboard::Options{std::chrono::milliseconds(300), 1 << 20});
  ASSERT_TRUE(cb.ok()) << cb.error();
  auto& clipboard = **cb;
  const std::string file = tmp("frozen");
  desktop::write_file(file, "frozen owner");
  Child owner = xclip_owner(file, "UTF8_STRING");
  // A stopped process keeps its X connection and so stays the owner, but answers nothing. Killing
  // it would instead leave the selection without an owner, which is a different case.
  kill(owner.pid(), SIGSTOP);
  auto start = std::chrono::steady_clock::now();
  auto snap = clipboard.snapshot();
  EXPECT_FALSE(snap.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(clipboard.read_text().ok());
  kill(owner.pid(), SIGCONT);
  // Once continued, the owner also works through requests queued while it was frozen. A late reply
  // to one of those must not spoil this new read.
  auto text = clipboard.read_text();
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "frozen owner");
  ASSERT_TRUE(clipboard.stage_text("after"));
  EXPECT_EQ(xclip_read("UTF8_STRING"), "after");
}

// ---------------------------------------------------------------------------
// The three kinds of target window.

using Kind = desktop::TargetKind;
using desktop::kind_name;
using desktop::start_target;
using desktop::Target;

TEST(Frontmost, MatchesXdotoolAndProcForEachTarget) {
  X11AppFocus focus;
  // Has to be checked before the first target starts, while no window has the focus.
  EXPECT_EQ(focus.frontmost_pid(), -1) << "nothing has the focus yet";
  EXPECT_EQ(focus.frontmost_app().name, "unknown");
  for (Kind k : {Kind::Gtk, Kind::Xterm, Kind::Chromium}) {
    SCOPED_TRACE(kind_name(k));
    Target t = start_target(k, "focus");
    ASSERT_NE(t.window, 0u);
    std::string w = std::to_string(t.window);
    // Asks xdotool first, so that our own answer is compared only after the window has really
    // become active.
    ASSERT_TRUE(desktop::wait_until([&] { return sh("xdotool getactivewindow") == w; }, 30s));
    FrontmostApp app = focus.frontmost_app();
    EXPECT_EQ(std::to_string(app.pid), sh("xdotool getwindowpid " + w));
    EXPECT_EQ(focus.frontmost_pid(), app.pid);
    // WM_CLASS(STRING) = "name", "Class"
    std::string cls = sh("xprop -id " + w + " WM_CLASS | sed 's/.*, \"\\(.*\\)\"$/\\1/'");
    EXPECT_EQ(app.name, cls);
    EXPECT_EQ(get_frontmost_app().pid, app.pid);
    std::string comm = desktop::read_file("/proc/" + std::to_string(app.pid) + "/comm").value_or("");
    const char* want = k == Kind::Gtk ? "python3" : k == Kind::Xterm ? "xterm" : "chromium";
    // The comm file ends in a newline, which is cut off before comparing. The GTK target shows up
    // as python3 because its process is the interpreter.
    EXPECT_EQ(comm.substr(0, comm.find('\n')), want);
  }
}

class Paste : public ::testing::TestWithParam<Kind> {};

TEST_P(Paste, ChordPastesOurClipboardAlsoWhileAltIsHeld) {
  auto cb = X11Clipboard::open();
  ASSERT_TRUE(cb.ok()) << cb.error();
  auto keys = X11KeyInjector::open();
  ASSERT_TRUE(keys.ok()) << keys.error();
  Target t = start_target(GetParam(), "paste");
  ASSERT_NE(t.window, 0u);

  std::atomic<int> fetches{0};
  (*cb)->set_fetch_observer([&](const std::string&) { fetches++; });
  // The chord the focused window pastes with; a stock xterm takes the text
  // from the primary selection.
  auto chord = [&] {
    if ((*keys)->paste_source() == PasteSource::Clipboard) return Shortcut::Paste;
    EXPECT_TRUE((*cb)->lend_primary());
    return Shortcut::PastePrimary;
  };
  // Asked while the target has the focus, since the answer depends on the focused window: primary
  // for xterm, the clipboard for the other two.
  EXPECT_EQ((*keys)->paste_source(), GetParam() == Kind::Xterm ? PasteSource::Primary : PasteSource::Clipboard);
  ASSERT_TRUE((*cb)->stage_text(kUnicodeText));
  ASSERT_TRUE((*keys)->post_shortcut(chord()).ok());
  EXPECT_TRUE(desktop::wait_until([&] { return t.contents() == kUnicodeText; }, 30s)) << "got: " << t.contents();
  // At least one request reached our selection, so the pasted text was fetched from us.
  EXPECT_GT(fetches.load(), 0);

  // A push-to-talk key still held must not turn the chord into Ctrl+Alt+V
  // (or Shift+Alt+Insert).
  sh("xdotool keydown alt");
  // Differs from the first text, so pasting the old contents once more could not produce the
  // expected sum of both.
  const std::string second = " ✓ß";
  ASSERT_TRUE((*cb)->stage_text(second));
  // chord() is evaluated anew for each paste, after staging, so that for xterm the primary
  // selection is lent again with the new text in place.
  ASSERT_TRUE((*keys)->post_shortcut(chord()).ok());
  EXPECT_TRUE(desktop::wait_until([&] { return t.contents() == kUnicodeText + second; }, 30s))
      << "got: " << t.contents();
  // The key is held in the X server and not in this process, so without the release Alt would stay
  // down for the tests that follow.
  sh("xdotool keyup alt");
}

INSTANTIATE_TEST_SUITE_P(Targets, Paste, ::testing::Values(Kind::Gtk, Kind::Chromium, Kind::Xterm),
                         [](const auto& info) { return std::string(kind_name(info.param)); });

// ---------------------------------------------------------------------------

TEST(CaretContext, ReadsTheGtkEntryAroundTheCaret) {
  Target t = start_target(Kind::Gtk, "context", {"--entry-text", "héllo wörld", "--caret", "5"});
  ASSERT_NE(t.window, 0u);
  AtspiInsertionContextProvider provider;
  // Assigned inside the polled condition, so the checks below look at the very capture that ended
  // the wait.
  std::optional<InsertionContext> ctx;
  // The window joins the accessibility bus shortly after it appears.
  ASSERT_TRUE(desktop::wait_until([&] { return (ctx = provider.capture(t.child.pid())).has_value(); }, 10s));
  // The caret offset counts characters, not bytes: "héllo" is 5 characters but 6 bytes in UTF-8.
  EXPECT_EQ(ctx->before_text, "héllo");
  EXPECT_EQ(ctx->after_text, " wörld");
  EXPECT_FALSE(provider.capture(t.child.pid() + 100000).has_value()) << "another pid has no context";
}

TEST(CaretContext, FoundInAWindowWithAThousandElements) {
  // 1000 labels come before the entry in the window's tree.
  Target t = start_target(Kind::Gtk, "large", {"--many", "1000", "--entry-text", "abc def", "--caret", "3"});
  ASSERT_NE(t.window, 0u);
  AtspiInsertionContextProvider provider;
  std::optional<InsertionContext> ctx;
  ASSERT_TRUE(desktop::wait_until([&] { return (ctx = provider.capture(t.child.pid())).has_value(); }, 15s));
  // Caret 3 lies between "c" and the space, so the space belongs to the text after it.
  EXPECT_EQ(ctx->before_text, "abc");
  EXPECT_EQ(ctx->after_text, " def");
}

TEST(CaretContext, SelectionBoundsBothSidesAndLongTextIsCut) {
  // 300 letters, a selected "XY", 100 letters: the sides are cut to 256 and
  // 64 grapheme clusters, measured from the selection's ends.
  std::string text;
  for (int i = 0; i < 300; ++i) text += "ä";
  text += "XY";
  for (int i = 0; i < 100; ++i) text += "b";
  Target t = start_target(Kind::Gtk, "selection", {"--entry-text", text, "--select", "300:302"});
  ASSERT_NE(t.window, 0u);
  AtspiInsertionContextProvider provider;
  std::optional<InsertionContext> ctx;
  // The size check skips captures that do not yet show the selection's end. Each "b" is one byte,
  // so 64 bytes are also 64 clusters; the && keeps an empty ctx from being dereferenced.
  ASSERT_TRUE(desktop::wait_until(
      [&] { return (ctx = provider.capture(t.child.pid())) && ctx->after_text.size() == 64; }, 10s));
  std::string before;
  // Of the 300 letters before the selection the nearest 256 remain, which is 512 bytes since "ä"
  // takes two. A cut measured in bytes would keep half as many.
  for (int i = 0; i < 256; ++i) before += "ä";
  EXPECT_EQ(ctx->before_text, before);
  EXPECT_EQ(ctx->after_text, std::string(64, 'b'));
}

TEST(CaretContext, PasswordEntryGivesNone) {
  // Starts with the focus in the text view, because a context seen there first proves that the
  // later absence is due to the password entry and not to a window that never joined the bus.
  Target t = start_target(Kind::Gtk, "password", {"--password", "--entry-text", "secret", "--focus-view"});
  ASSERT_NE(t.window, 0u);
  AtspiInsertionContextProvider provider;
  // With the text view focused the context is there...
  ASSERT_TRUE(desktop::wait_until([&] { return provider.capture(t.child.pid()).has_value(); }, 10s));
  // ...and once the password entry has the focus it is not.
  sh("xdotool key shift+Tab");
  ASSERT_TRUE(desktop::wait_until([&] { return !provider.capture(t.child.pid()).has_value(); }, 30s));
  // Repeated so that a single capture failing by chance during the focus change cannot pass for a
  // lasting refusal.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(provider.capture(t.child.pid()).has_value());
}

TEST(CaretContext, WindowWithoutAccessibilityGivesNoneWithinTheTimeout) {
  AtspiInsertionContextProvider provider;
  // NO_AT_BRIDGE=1 keeps GTK from connecting to the accessibility bus, giving a window that has
  // text but exposes none of it.
  Target plain = start_target(Kind::Gtk, "plain", {"--entry-text", "abc"}, {"NO_AT_BRIDGE=1"});
  Target term = start_target(Kind::Xterm, "plain");
  ASSERT_NE(plain.window, 0u);
  ASSERT_NE(term.window, 0u);
  std::this_thread::sleep_for(300ms);  // time to join the bus, had they wanted to
  for (pid_t pid : {plain.child.pid(), term.child.pid()}) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(provider.capture(pid).has_value());
    // Each request is bounded by its own time-out: the whole stays far below
    // the 25 s a request left to the bus's default would wait.
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 15s);
  }
}

}  // namespace
}  // namespace quor::platform::x11

int main(int argc, char** argv) {
  // Comes before RUN_ALL_TESTS because the tests open displays and start programs that need the
  // session.
  quor::desktop::init_in_session(argc, argv, {"--a11y"});
  return RUN_ALL_TESTS();
}
