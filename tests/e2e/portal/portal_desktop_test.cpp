// The desktop-portal layer against the real portal service, routed to the
// tests' backend: shortcuts bound and pressed, the remote-desktop consent
// asked once per session, the keys of the paste chord and of typed text.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/linux/desktop_portal.h"
#include "platform/linux/portal_hotkeys.h"
#include "support/desktop/portal_stand_in.h"
#include "support/desktop/session_main.h"

namespace quor::platform::portal {
namespace {

using namespace std::chrono_literals;
using desktop::PortalStandIn;
using desktop::wait_until;
using Keys = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Letters need no constants of their own in the expected lists: a printable ASCII character has
// its own code as its keysym, so 'v' stands for itself there.
constexpr std::uint32_t kCtrl = 0xffe3, kShift = 0xffe1;

// Keeps the edges in the order they arrive. The lock lets the handler append from another thread
// while the test polls.
struct Edges {
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> seen;
  // The handler keeps a bare pointer to this object, so an Edges must outlive the shortcuts it is
  // given to. The test declares it first, so it is destroyed last.
  GlobalShortcuts::EdgeHandler handler() {
    return [this](const std::string& id, bool pressed) {
      std::lock_guard lock(mu);
      seen.emplace_back(id, pressed);
    };
  }
  // Returns a copy, so the caller compares it without holding the lock.
  std::vector<std::pair<std::string, bool>> get() {
    std::lock_guard lock(mu);
    return seen;
  }
};

TEST(PortalShortcuts, BoundShortcutsReportPressAndReleaseAndARebindReplacesTheSession) {
  PortalStandIn stand_in;
  ASSERT_TRUE(stand_in.ready());
  auto portal = DesktopPortal::connect();
  ASSERT_TRUE(portal);
  ASSERT_TRUE(portal->version("org.freedesktop.portal.GlobalShortcuts"));
  Edges edges;
  auto shortcuts = GlobalShortcuts::open(portal, edges.handler(), nullptr, 10s);
  ASSERT_TRUE(shortcuts.ok()) << shortcuts.error();
  // The second shortcut asks for no trigger. It must still be bound, and is listed below as
  // "unassigned".
  auto bound = shortcuts.value()->bind({{"dictation", "Dictate", "ALT_R"}, {"transform", "Transform", ""}});
  ASSERT_TRUE(bound.ok()) << bound.error();
  // Fatal, because the next lines index into the list.
  ASSERT_EQ(bound.value().size(), 2u);
  EXPECT_EQ(bound.value()[0].id, "dictation");
  EXPECT_EQ(bound.value()[0].trigger_description, "ALT_R");
  // Asked again, the desktop lists the same triggers.
  auto listed = shortcuts.value()->list();
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed.value().size(), 2u);
  EXPECT_EQ(listed.value()[1].id, "transform");
  EXPECT_EQ(listed.value()[1].trigger_description, "unassigned");

  stand_in.activate("dictation");
  stand_in.deactivate("dictation");
  // The signals arrive some time after the calls. Waiting for two and then comparing the whole
  // list checks the order as well as the ids.
  ASSERT_TRUE(wait_until([&] { return edges.get().size() >= 2; }, 10s));
  EXPECT_EQ(edges.get(), (std::vector<std::pair<std::string, bool>>{{"dictation", true}, {"dictation", false}}));

  // A changed shortcut binds on a new session; the old one's bindings are gone.
  auto again = shortcuts.value()->bind({{"dictation", "Dictate", "CTRL+SHIFT+D"}});
  ASSERT_TRUE(again.ok()) << again.error();
  // "transform" was left out of the second bind, so its absence here shows that the list was
  // replaced and not added to.
  EXPECT_EQ(stand_in.bound(), (std::vector<std::pair<std::string, std::string>>{{"dictation", "CTRL+SHIFT+D"}}));
  stand_in.activate("dictation");
  // The edges are not cleared in between: two from the first binding plus this press make three.
  ASSERT_TRUE(wait_until([&] { return edges.get().size() >= 3; }, 10s));
  EXPECT_EQ(edges.get().back(), (std::pair<std::string, bool>{"dictation", true}));
}

TEST(PortalRemoteDesktop, OneConsentPerSessionThenChordsAndTextAreSentAsKeysyms) {
  PortalStandIn stand_in;
  ASSERT_TRUE(stand_in.ready());
  auto portal = DesktopPortal::connect();
  ASSERT_TRUE(portal);
  const std::string token = desktop::session_dir() + "/remote-desktop-token";
  auto session = RemoteDesktop::open(portal, token, true, 10s);
  ASSERT_TRUE(session.ok()) << session.error();
  // A reference into the result, so it is valid only as long as session is.
  auto& rd = *session.value();
  ASSERT_EQ(rd.consent(), Consent::Granted);
  EXPECT_FALSE(rd.clipboard_enabled());  // Debian's portal service has no clipboard

  ASSERT_TRUE(rd.post_shortcut(Shortcut::Paste).ok());
  bool terminal = true;
  // Set between the two chords, so one test covers both forms: the paste before it goes out as
  // plain Ctrl+V, the copy after it with Shift added.
  rd.set_terminal_predicate([&] { return terminal; });
  ASSERT_TRUE(rd.post_shortcut(Shortcut::Copy).ok());
  // The frontend hands each key on after it answered the call.
  ASSERT_TRUE(wait_until([&] { return stand_in.keys().size() >= 10; }, 30s));
  // Four events for the paste and six for the copy make the ten waited for. Modifiers are released
  // in the reverse order of their presses, after the letter is up.
  EXPECT_EQ(stand_in.keys(), (Keys{{kCtrl, 1}, {'v', 1}, {'v', 0}, {kCtrl, 0},
                                   {kCtrl, 1}, {kShift, 1}, {'c', 1}, {'c', 0}, {kShift, 0}, {kCtrl, 0}}));
  // Two chords were sent, yet the user was asked once.
  EXPECT_EQ(stand_in.consents(), 1u);

  // All ten earlier events have been seen by now, so none can arrive late and mix with those of
  // the text.
  stand_in.clear_keys();
  ASSERT_TRUE(rd.type_text("Hé €\n").ok());
  ASSERT_TRUE(wait_until([&] { return stand_in.keys().size() >= 10; }, 30s));
  // Five characters, each a press and a release, make ten events. é (U+00E9) keeps its code, €
  // (U+20AC) becomes 0x01000000 + 0x20ac, and the newline is sent as Return, 0xff0d.
  EXPECT_EQ(stand_in.keys(), (Keys{{'H', 1}, {'H', 0}, {0xe9, 1}, {0xe9, 0}, {' ', 1}, {' ', 0},
                                   {0x010020ac, 1}, {0x010020ac, 0}, {0xff0d, 1}, {0xff0d, 0}}));
  // Debian's service speaks version 1: nothing to persist.
  EXPECT_FALSE(desktop::read_file(token));
}

TEST(PortalRemoteDesktop, ARefusedConsentFailsEveryChordWithoutSendingKeys) {
  PortalStandIn stand_in;
  ASSERT_TRUE(stand_in.ready());
  // Must come before the open below, which already returns with the user's answer.
  stand_in.set_consent(false);
  auto portal = DesktopPortal::connect();
  ASSERT_TRUE(portal);
  auto session = RemoteDesktop::open(portal, desktop::session_dir() + "/token", false, 10s);
  // A refusal is not a failure to open: the session is there and carries the answer.
  ASSERT_TRUE(session.ok()) << session.error();
  EXPECT_EQ(session.value()->consent(), Consent::Refused);
  // The desktop then closes the refused session, and its signal comes
  // before or after the answer; either way the user's answer stands.
  ASSERT_TRUE(wait_until([&] { return stand_in.sessions_closed() >= 1; }, 10s));
  // Reads the answer every 20 ms for half a second, so a closing signal handled late would be
  // caught if it changed Refused into something else.
  for (auto end = std::chrono::steady_clock::now() + 500ms; std::chrono::steady_clock::now() < end;) {
    ASSERT_EQ(session.value()->consent(), Consent::Refused);
    std::this_thread::sleep_for(20ms);
  }
  auto paste = session.value()->post_shortcut(Shortcut::Paste);
  ASSERT_FALSE(paste.ok());
  EXPECT_EQ(paste.error(), "keyboard control was refused on the desktop");
  EXPECT_FALSE(session.value()->type_text("x").ok());
  EXPECT_TRUE(stand_in.keys().empty());
}

TEST(PortalHotkeys, TheDesktopsPressAndReleaseHoldTheBindingsKeysInTheKeyMonitor) {
  PortalStandIn stand_in;
  ASSERT_TRUE(stand_in.ready());
  // Passed to the hotkeys by reference, so it is declared before them and outlives them.
  hotkey::KeyMonitor monitor;
  auto hotkeys = PortalHotkeys::open(DesktopPortal::connect(), monitor, 10s);
  ASSERT_TRUE(hotkeys);
  const auto dictation = hotkey::HotkeyBinding::default_right_option();
  const auto transform = hotkey::HotkeyBinding::default_transform();
  auto bound = hotkeys->bind({{"dictation", "Dictate", dictation}, {"transform", "Transform", transform}});
  ASSERT_TRUE(bound.ok()) << bound.error();
  // The lone right Alt goes out as a keysym name, the combination as modifiers and a key joined
  // with "+".
  EXPECT_EQ(stand_in.bound(), (std::vector<std::pair<std::string, std::string>>{
                                  {"dictation", "Alt_R"}, {"transform", "CTRL+SHIFT+F12"}}));
  EXPECT_TRUE(monitor.active());

  stand_in.activate("transform");
  // The state reads 3 while the shortcut is down and 0 once it is released. Dictation must stay at
  // 0 meanwhile, since each shortcut drives only its own keys.
  ASSERT_TRUE(wait_until([&] { return monitor.physical_state(transform.key_codes()) == 3; }, 10s));
  EXPECT_EQ(monitor.physical_state(dictation.key_codes()), 0);
  stand_in.deactivate("transform");
  ASSERT_TRUE(wait_until([&] { return monitor.physical_state(transform.key_codes()) == 0; }, 10s));

  // The same list again does not bind again (the desktop would ask again).
  ASSERT_TRUE(hotkeys->bind({{"dictation", "Dictate", dictation}, {"transform", "Transform", transform}}).ok());
  // The shortcut must still work after the repeated bind.
  stand_in.activate("dictation");
  ASSERT_TRUE(wait_until([&] { return monitor.physical_state(dictation.key_codes()) == 3; }, 10s));
}

TEST(PortalTriggers, BindingsTakeTheShortcutsSpecificationsForm) {
  // A modifier alone keeps its side and takes its keysym name, so AltRight gives Alt_R. In a
  // combination the side is dropped: ControlRight with AltLeft gives CTRL+ALT. Meta is then
  // written LOGO, and a letter key in lower case.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"AltRight"}, "Alt_R"},
      {{"MetaLeft"}, "Super_L"},
      {{"ControlLeft", "ShiftLeft", "F12"}, "CTRL+SHIFT+F12"},
      {{"MetaLeft", "KeyD"}, "LOGO+d"},
      {{"AltLeft", "Digit5"}, "ALT+5"},
      {{"ControlRight", "AltLeft"}, "CTRL+ALT"}};
  for (const auto& [tokens, trigger] : cases) {
    auto binding = hotkey::HotkeyBinding::from_tokens(tokens);
    ASSERT_TRUE(binding.ok()) << binding.error();
    EXPECT_EQ(preferred_trigger(binding.value()), trigger);
  }
}

TEST(PortalKeysyms, CodePointsMapToLatinOrUnicodeKeysyms) {
  // Codes such as 'a' and 0xff stay as they are. From 0x100 on, 0x01000000 is added, so 0x1f600
  // gives 0x0101f600. Newline and tab have keysyms of their own, and 0x7f takes the added form
  // although it is below 0x100.
  const std::vector<std::pair<char32_t, std::uint32_t>> cases = {
      {'a', 'a'}, {'~', '~'}, {0xa0, 0xa0}, {0xff, 0xff}, {0x100, 0x01000100}, {0x1f600, 0x0101f600},
      {'\n', 0xff0d}, {'\t', 0xff09}, {0x7f, 0x0100007f}};
  // The cast makes a failure print the code point as a number.
  for (auto [cp, sym] : cases) EXPECT_EQ(keysym_for(cp), sym) << static_cast<std::uint32_t>(cp);
}

}  // namespace
}  // namespace quor::platform::portal

int main(int argc, char** argv) {
  quor::desktop::init_in_session(argc, argv, {});
  return RUN_ALL_TESTS();
}
