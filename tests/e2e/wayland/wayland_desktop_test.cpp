// The Wayland ports against independent programs under a real compositor
// (tests/support/desktop/session.sh --wayland: headless sway): wl-copy and
// wl-paste on the clipboard, a native GTK window and foot as paste targets,
// sway's window tree for the focus, and sway's own key bindings running the
// executable's hotkey entry point.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "platform/linux/hotkey_bus.h"
#include "platform/linux/session_ports.h"
#include "platform/linux/wayland_clipboard.h"
#include "platform/linux/wayland_display.h"
#include "platform/linux/wayland_input.h"
#include "support/build_paths.h"
#include "support/desktop/desktop_helpers.h"
#include "support/desktop/session_main.h"
#include "support/desktop/targets.h"
#include "support/desktop/wayland_targets.h"

namespace quor::platform::wayland {
namespace {

using namespace std::chrono_literals;
using desktop::Child;
using desktop::quote;
using desktop::sh;
using desktop::tmp;
namespace wl = desktop::wl;

const std::string kUnicodeText = "Grüße, naïve café ✓ — 日本語";
const std::string kNote("note\0with nul", 13);

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> s(n);
  std::mt19937 rng(seed);
  for (auto& c : s) c = static_cast<std::uint8_t>(rng());
  const char sig[] = "\x89PNG\r\n\x1a\n";
  std::copy(sig, sig + 8, s.begin());
  return s;
}

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }
std::string text(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

const ClipboardRepresentation* find_rep(const ClipboardSnapshot& s, const std::string& type) {
  for (const auto& item : s.items)
    for (const auto& r : item.representations)
      if (r.pasteboard_type == type) return &r;
  return nullptr;
}

bool offered(const std::string& type) {
  auto types = wl::wl_types();
  return std::find(types.begin(), types.end(), type) != types.end();
}

std::unique_ptr<WaylandClipboard> open_clipboard() {
  auto cb = WaylandClipboard::open();
  EXPECT_TRUE(cb.ok()) << cb.error();
  return cb.ok() ? std::move(cb.value()) : nullptr;
}

TEST(Session, TheCompositorsRegistryChoosesTheWaylandPorts) {
  EXPECT_EQ(linux_desktop::session_kind(), linux_desktop::SessionKind::Wayland);
  auto offer = linux_desktop::wayland_offer();
  EXPECT_TRUE(offer.clipboard && offer.keys && offer.windows && offer.layer_shell);
  auto ports = linux_desktop::open_text_insertion_ports();
  EXPECT_NE(dynamic_cast<WaylandClipboard*>(ports.pasteboard.get()), nullptr) << ports.pasteboard_error;
  EXPECT_NE(dynamic_cast<WaylandKeyInjector*>(ports.keys.get()), nullptr) << ports.keys_error;
  EXPECT_NE(dynamic_cast<WaylandAppFocus*>(ports.focus.get()), nullptr);
  // What is missing is said by name: here nothing is.
  EXPECT_EQ(linux_desktop::describe_session(linux_desktop::SessionKind::Wayland, offer).find("missing"),
            std::string::npos);
  offer.clipboard = false;
  EXPECT_NE(linux_desktop::describe_session(linux_desktop::SessionKind::Wayland, offer)
                .find("missing: no clipboard control on this compositor"),
            std::string::npos);
}

TEST(Clipboard, SnapshotAndRestoreKeepEveryTypeOfAnotherProgramByteForByte) {
  // Another program offers three types, one of them 20 MB.
  const auto image = random_bytes(20 * 1000 * 1000, 7);
  auto other = open_clipboard();
  ASSERT_TRUE(other);
  ClipboardSnapshot theirs{{ClipboardItemSnapshot{{{"text/plain;charset=utf-8", bytes(kUnicodeText)},
                                                   {"image/png", image},
                                                   {"application/x-quor-note", bytes(kNote)}}}}};
  ASSERT_TRUE(other->restore(theirs).ok());
  ASSERT_TRUE(desktop::wait_until([] { return offered("image/png"); }, 10s));

  auto cb = open_clipboard();
  ASSERT_TRUE(cb);
  auto snap = cb->snapshot();
  ASSERT_TRUE(snap.ok()) << snap.error();
  for (const auto& want : theirs.items[0].representations) {
    const auto* got = find_rep(*snap, want.pasteboard_type);
    ASSERT_NE(got, nullptr) << want.pasteboard_type;
    EXPECT_TRUE(got->data == want.data) << want.pasteboard_type << ": " << got->data.size() << " bytes";
  }
  // The other program goes away: its contents live on only in our copy.
  other.reset();
  const auto before = cb->change_count();
  ASSERT_TRUE(cb->stage_text("dictated text ✓"));
  EXPECT_GT(*cb->change_count(), *before);
  EXPECT_EQ(wl::wl_paste("text/plain;charset=utf-8"), "dictated text ✓");
  EXPECT_EQ(*cb->read_text(), "dictated text ✓");

  const std::uint64_t served = *cb->served_requests();
  ASSERT_TRUE(cb->restore(std::move(*snap)).ok());
  EXPECT_TRUE(offered("application/x-quor-note"));
  EXPECT_EQ(wl::wl_paste("text/plain;charset=utf-8"), kUnicodeText);
  EXPECT_TRUE(bytes(wl::wl_paste("image/png")) == image) << "the 20 MB image came back changed";
  EXPECT_EQ(wl::wl_paste("application/x-quor-note"), kNote);
  EXPECT_EQ(*cb->served_requests(), served + 3) << "each complete read counts once";

  // An empty snapshot leaves the clipboard empty.
  ASSERT_TRUE(cb->restore(ClipboardSnapshot{}).ok());
  EXPECT_TRUE(wl::wl_types().empty());
  EXPECT_EQ(cb->read_text().error(), kNoPlainText);
}

TEST(Clipboard, ReadsWlCopyAndCountsEveryChangeOfOwner) {
  auto cb = open_clipboard();
  ASSERT_TRUE(cb);
  desktop::write_file(tmp("unicode"), kUnicodeText);
  const auto c0 = *cb->change_count();
  Child owner = wl::wl_copy(tmp("unicode"), "text/plain;charset=utf-8");
  ASSERT_TRUE(desktop::wait_until([&] { return *cb->change_count() > c0; }, 30s));
  EXPECT_EQ(*cb->read_text(), kUnicodeText);
  const auto c1 = *cb->change_count();
  desktop::write_file(tmp("png"), "\x89PNG only");
  Child image = wl::wl_copy(tmp("png"), "image/png");
  ASSERT_TRUE(desktop::wait_until([&] { return *cb->change_count() > c1; }, 30s));
  EXPECT_EQ(cb->read_text().error(), kNoPlainText);
  // A reader that never finishes (a large snapshot that nobody reads to the
  // end) does not hold the next reads up.
  std::string big(8 * 1000 * 1000, 'x');
  ClipboardSnapshot large{{ClipboardItemSnapshot{{{"text/plain;charset=utf-8", bytes(big)}}}}};
  ASSERT_TRUE(cb->restore(large).ok());
  Child stalled({"sh", "-c", "wl-paste --type text/plain\\;charset=utf-8 | sleep 30"});
  EXPECT_EQ(wl::wl_paste("text/plain;charset=utf-8").size(), big.size());
}

class Paste : public ::testing::TestWithParam<wl::Kind> {};

TEST_P(Paste, TheChordPastesOurClipboardIntoTheFocusedWindow) {
  auto cb = open_clipboard();
  ASSERT_TRUE(cb);
  auto focus = WaylandAppFocus::open();
  ASSERT_TRUE(focus.ok()) << focus.error();
  auto& f = *focus.value();
  auto keys = WaylandKeyInjector::open([&f] {
    auto top = f.activated();
    return top ? top->app_id : std::string();
  });
  ASSERT_TRUE(keys.ok()) << keys.error();
  wl::Target t = wl::start_target(GetParam(), "paste");
  ASSERT_TRUE(t.ready) << "the target's window never had the focus";
  ASSERT_TRUE(cb->stage_text(kUnicodeText));
  const auto served = *cb->served_requests();
  ASSERT_TRUE(keys.value()->post_shortcut(Shortcut::Paste).ok());
  EXPECT_TRUE(desktop::wait_until([&] { return t.contents() == kUnicodeText; }, 10s)) << "got: " << t.contents();
  // The target's read is what the restore waits for; it counts once the
  // reader has taken the last byte, which may be after the text shows.
  EXPECT_TRUE(desktop::wait_until([&] { return *cb->served_requests() > served; }, 10s))
      << *cb->served_requests() << " requests served, " << served << " before the chord";
}

INSTANTIATE_TEST_SUITE_P(Targets, Paste, ::testing::Values(wl::Kind::Gtk, wl::Kind::Foot),
                         [](const auto& info) { return std::string(wl::kind_name(info.param)); });

// A busy application asks for our text and reads it only later, while the
// clipboard changes back (as after a paste): it still gets the text it asked
// for (a toolkit cancels a read when the selection changes under it), and
// the read counts once the text is all taken.
TEST(SlowReader, GetsTheTextItAskedForThoughTheClipboardChangesBeforeItReads) {
  auto cb = open_clipboard();
  ASSERT_TRUE(cb);
  auto focus = WaylandAppFocus::open();
  ASSERT_TRUE(focus.ok()) << focus.error();
  auto& f = *focus.value();
  auto keys = WaylandKeyInjector::open([&f] {
    auto top = f.activated();
    return top ? top->app_id : std::string();
  });
  ASSERT_TRUE(keys.ok()) << keys.error();
  wl::Target t = wl::start_target(wl::Kind::Gtk, "slow", {"--slow-read", "1500"});
  ASSERT_TRUE(t.ready) << "the target's window never had the focus";
  auto user = cb->snapshot();
  ASSERT_TRUE(user.ok()) << user.error();
  ASSERT_TRUE(cb->restore(ClipboardSnapshot{{ClipboardItemSnapshot{{{"text/plain;charset=utf-8",
                                                                      bytes("the user's clipboard")}}}}})
                  .ok());
  user = cb->snapshot();
  ASSERT_TRUE(user.ok()) << user.error();
  ASSERT_TRUE(cb->stage_text(kUnicodeText));
  const auto served = *cb->served_requests();
  ASSERT_TRUE(keys.value()->post_shortcut(Shortcut::Paste).ok());
  ASSERT_TRUE(desktop::wait_until([&] { return desktop::read_file(tmp(t.title) + ".asked").has_value(); }, 30s));
  EXPECT_EQ(*cb->served_requests(), served) << "counted as read before the target took the text";
  ASSERT_TRUE(cb->restore(std::move(*user)).ok());
  EXPECT_TRUE(desktop::wait_until([&] { return t.contents() == kUnicodeText; }, 30s)) << "got: " << t.contents();
  EXPECT_TRUE(desktop::wait_until([&] { return *cb->served_requests() > served; }, 10s));
  EXPECT_EQ(wl::wl_paste("text/plain;charset=utf-8"), "the user's clipboard");
}

// The window list names the activated window; its process comes from the
// accessibility bus for the GTK window (whose app id no process name gives)
// and from the program's name for foot (which is not on the bus).
TEST(Frontmost, TheActivatedWindowGivesItsAppIdAndProcessAndActivationMovesTheFocus) {
  auto focus = WaylandAppFocus::open();
  ASSERT_TRUE(focus.ok()) << focus.error();
  auto& f = *focus.value();
  EXPECT_TRUE(f.has_window_list());
  EXPECT_EQ(f.frontmost_app().pid, -1) << "nothing has the focus yet";
  // A program that does not own its app id on the session bus: only the
  // accessibility bus names its process.
  wl::Target gtk = wl::start_target(wl::Kind::Gtk, "front", {wl::kNoBusName});
  wl::Target foot = wl::start_target(wl::Kind::Foot, "front");
  ASSERT_TRUE(gtk.ready && foot.ready);
  // The window list hears of an activation after the compositor made it, so
  // each read waits for the window the compositor says has the focus.
  auto frontmost_is = [&](int pid, const std::string& name) {
    FrontmostApp seen;
    const bool ok = desktop::wait_until(
        [&] {
          seen = f.frontmost_app();
          return seen.pid == pid && seen.name == name;
        },
        10s);
    EXPECT_TRUE(ok) << "frontmost " << seen.pid << " " << seen.name << ", wanted " << pid << " " << name;
    return ok;
  };
  frontmost_is(foot.child.pid(), "foot");
  ASSERT_TRUE(f.activate(gtk.child.pid()));
  EXPECT_TRUE(desktop::wait_until([&] { return wl::focused_title() == gtk.title; }, 10s));
  frontmost_is(gtk.child.pid(), wl::kGtkAppId);
  // A loaded window may not answer the bus in time (here it is stopped): the
  // process the bus named before still names it.
  ASSERT_EQ(::kill(gtk.child.pid(), SIGSTOP), 0);
  const FrontmostApp stopped = f.frontmost_app();
  ASSERT_EQ(::kill(gtk.child.pid(), SIGCONT), 0);
  EXPECT_EQ(stopped.pid, gtk.child.pid());
  EXPECT_EQ(stopped.name, wl::kGtkAppId);
  ASSERT_TRUE(f.activate(foot.child.pid()));
  frontmost_is(foot.child.pid(), "foot");
  EXPECT_FALSE(f.activate(999999));

  // A window that has never answered the accessibility bus (its program is
  // stopped from the start of our reading) but whose program owns its app id
  // on the session bus: the bus daemon names it.
  wl::Target named = wl::start_target(wl::Kind::Gtk, "named");
  ASSERT_TRUE(named.ready);
  ASSERT_TRUE(desktop::wait_until([&] { return wl::focused_title() == named.title; }, 10s));
  auto fresh = WaylandAppFocus::open();
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  ASSERT_EQ(::kill(named.child.pid(), SIGSTOP), 0);
  const FrontmostApp never_answered = fresh.value()->frontmost_app();
  ASSERT_EQ(::kill(named.child.pid(), SIGCONT), 0);
  EXPECT_EQ(never_answered.pid, named.child.pid());
  EXPECT_EQ(never_answered.name, wl::kGtkAppId);
}

// A compositor without the window list (the filter hides it from us): the
// accessibility bus alone says which window is active, its process and its
// application's name; a program that is not on the bus is never frontmost.
TEST(Frontmost, WithoutTheWindowListTheAccessibilityBusTellsTheFrontmostApplication) {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  const char* display = std::getenv("WAYLAND_DISPLAY");
  ASSERT_TRUE(run && display);
  const std::string name = "wayland-no-window-list";
  const std::string listen = std::string(run) + "/" + name;
  Child filter({"/usr/bin/python3", std::string(QUOR_SOURCE_DIR) + "/tests/peers/wayland_filter.py", "--upstream",
                std::string(run) + "/" + display, "--listen", listen, "--hide", "zwlr_foreign_toplevel_manager_v1"});
  ASSERT_TRUE(desktop::wait_until([&] { return std::filesystem::exists(listen); }, 30s)) << "the filter never listened";
  const auto globals = announced_globals(name.c_str());
  EXPECT_EQ(globals.count("zwlr_foreign_toplevel_manager_v1"), 0u);
  EXPECT_EQ(globals.count("zwp_virtual_keyboard_manager_v1"), 1u) << "the filter hides only the window list";
  auto focus = WaylandAppFocus::open(name.c_str());
  ASSERT_TRUE(focus.ok()) << focus.error();
  auto& f = *focus.value();
  EXPECT_FALSE(f.has_window_list());
  wl::Target gtk = wl::start_target(wl::Kind::Gtk, "bare");
  ASSERT_TRUE(gtk.ready);
  FrontmostApp seen;
  EXPECT_TRUE(desktop::wait_until(
      [&] {
        seen = f.frontmost_app();
        return seen.pid == gtk.child.pid();
      },
      10s))
      << "frontmost " << seen.pid;
  EXPECT_EQ(seen.name, wl::kGtkAppId);
  wl::Target foot = wl::start_target(wl::Kind::Foot, "bare");
  ASSERT_TRUE(foot.ready);
  EXPECT_TRUE(desktop::wait_until([&] { return f.frontmost_app().pid == -1; }, 10s))
      << "frontmost " << f.frontmost_app().pid << " while foot has the focus";
  EXPECT_FALSE(f.activate(gtk.child.pid())) << "there is no window list to activate through";
  ASSERT_TRUE(wl::focus(gtk.title));
  EXPECT_TRUE(desktop::wait_until([&] { return f.frontmost_app().pid == gtk.child.pid(); }, 10s));
}

// Each edge's process may reach us after the next one's: the stamps, taken
// when sway started the process, give the order the bindings ran in, and
// each comes before its edge arrived.
TEST(Hotkeys, SwayBindingsHandTheEdgesToTheRunningInstanceStampedWhenTheyRan) {
  using linux_desktop::HotkeyEdge;
  using linux_desktop::HotkeyKind;
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, std::string>> seen;
  auto now_ns = [] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  };
  auto bus = linux_desktop::HotkeyBus::start([&](const HotkeyEdge& e) {
    const std::uint64_t arrived = now_ns();
    std::lock_guard lk(mu);
    seen.emplace_back(e.stamp_ns, std::string(e.key == HotkeyKind::Dictation ? "dictation" : "transform") +
                                      (e.pressed ? "+" : "-"));
    EXPECT_LE(e.stamp_ns, arrived) << "stamped after it arrived";
  });
  ASSERT_TRUE(bus.ok()) << bus.error();
  // A second instance cannot take the keys of this session.
  EXPECT_FALSE(linux_desktop::HotkeyBus::start([](const HotkeyEdge&) {}).ok());
  const std::string exe = quote(QUOR_EXECUTABLE);
  for (const auto& [key, flag] : {std::pair{"F9", "--hotkey"}, std::pair{"F10", "--transform-hotkey"}}) {
    sh("swaymsg " + quote(std::string("bindsym --no-repeat ") + key + " exec " + exe + " " + flag + " press"));
    sh("swaymsg " + quote(std::string("bindsym --release ") + key + " exec " + exe + " " + flag + " release"));
  }
  auto count = [&] {
    std::lock_guard lk(mu);
    return seen.size();
  };
  const std::uint64_t before = now_ns();
  sh("wtype -P F9 -s 50 -p F9 -s 50 -P F10 -s 50 -p F10");
  ASSERT_TRUE(desktop::wait_until([&] { return count() == 4; }, 20s));
  std::lock_guard lk(mu);
  std::sort(seen.begin(), seen.end());
  std::vector<std::string> order;
  for (const auto& [stamp, what] : seen) {
    EXPECT_GE(stamp, before) << what << " stamped before its key moved";
    order.push_back(what);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"dictation+", "dictation-", "transform+", "transform-"}));
}

TEST(Hotkeys, TheEntryPointSaysWhyAnEdgeDidNotArrive) {
  int status = 0;
  const std::string exe = quote(QUOR_EXECUTABLE);
  std::string out = sh(exe + " --hotkey press 2>&1", &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "vantor-vuzoz: Vantor Vuzoz is not running");
  out = sh(exe + " --hotkey down 2>&1", &status);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(out, "vantor-vuzoz: usage: vantor-vuzoz --hotkey press|release");
}

}  // namespace
}  // namespace quor::platform::wayland

int main(int argc, char** argv) {
  quor::desktop::init_in_session(argc, argv, {"--wayland"});
  return RUN_ALL_TESTS();
}
