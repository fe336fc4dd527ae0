// Dictation by the global hotkey on a virtual desktop, the whole application
// in this process: xdotool is the user's keyboard (the physical right Alt
// key), speech goes into the virtual microphone, and the text lands in a GTK
// window of another process that has the focus. A hold dictates while the
// key is down; a double tap locks a hands-free dictation, which in live mode
// pastes each utterance while the user still speaks. A chord bound to a
// custom Transform through the Transforms page's commands starts that
// Transform and is kept from the focused window from the moment it is bound,
// without a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/app_state.h"
#include "dictation/flow/dictation.h"
#include "dictation/hotkey/binding.h"
#include "dictation/hotkey/key_monitor.h"
#include "platform/linux/x11_key_monitor.h"
#include "support/desktop/app_session.h"
#include "support/desktop/desktop_helpers.h"
#include "support/desktop/targets.h"

namespace quor {
namespace {

using json::Json;
using namespace std::chrono_literals;
using namespace desktop::app;

// The physical right Alt key by its keycode: xdotool given the keysym Alt_R
// also presses the left Alt key to make the modifier state it wants.
std::string ralt() {
  return std::to_string(*platform::x11::KeyMap().keycode(hotkey::find_key("AltRight")->key_code));
}

void xdotool(const std::string& args) {
  int status = 0;
  desktop::sh("xdotool " + args, &status);
  ASSERT_EQ(status, 0) << args;
}

// Taps as long as a person's: the polling loop samples the keys.
unsigned ralt_code() { return static_cast<unsigned>(std::stoul(ralt())); }

void double_tap() {
  const unsigned k = ralt_code();
  desktop::play_keys({{k, true}, {k, false, 80ms}, {k, true, 100ms}, {k, false, 80ms}});
}

// The machine has taken in a press of Right Alt after `before` and its
// release: every sample with the key down is behind us.
bool press_taken(const std::optional<Clock::TimePoint>& before) {
  auto m = handle().state()->machine.lock_take_over();
  return m->last_tap() && m->last_tap() != before && !m->trigger_down();
}
std::optional<Clock::TimePoint> last_tap() { return handle().state()->machine.lock_take_over()->last_tap(); }

bool recording(bool locked) {
  auto m = handle().state()->machine.lock_take_over();
  auto* r = std::get_if<dictation::Machine::Recording>(&m->phase());
  return r && r->locked == locked;
}

// Words the steered model wrote, however the text pipeline joined them.
std::size_t count_of(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  for (std::size_t p = text.find(word); p != std::string::npos; p = text.find(word, p + 1)) ++n;
  return n;
}

class HotkeyDictation : public ::testing::Test {
 protected:
  void SetUp() override {
    state = handle().state();
    ASSERT_TRUE(wait_phase<dictation::phase::Idle>(10s)) << "the model never became ready";
    watch_events({"dictation-error", "audio-cue", "dictation-segment-inserted", "overlay-error"});
    clear_events();
    // The machine forgets the last tap of the case before.
    std::this_thread::sleep_for(600ms);
  }
  void TearDown() override {
    wait_phase<dictation::phase::Idle>(30s);
    state->dictation.insertion_mode.set(InsertionMode::Batch);
  }
  std::shared_ptr<AppState> state;
};

TEST_F(HotkeyDictation, HoldingRightAltDictatesIntoTheFocusedWindowAShortHoldOrAChordStartsNothing) {
  desktop::Target target = desktop::start_target(desktop::TargetKind::Gtk, "hold");
  ASSERT_NE(target.window, 0u);
  const std::size_t entries_before = history_entries().size();
  xdotool("keydown " + ralt());
  ASSERT_TRUE(desktop::wait_until([] { return recording(false); }, 30s)) << "the hold started no dictation";
  play(fixtures() + "/speech.wav");
  EXPECT_TRUE(recording(false)) << "the dictation ended while the key was still down";
  xdotool("keyup " + ralt());
  ASSERT_TRUE(wait_phase<dictation::phase::Idle>(60s));
  EXPECT_EQ(seen("audio-cue", "kind"), (std::vector<std::string>{"start", "stop"}));
  EXPECT_TRUE(seen("dictation-error", "reason").empty()) << seen_events().dump();
  EXPECT_TRUE(desktop::wait_until([&] { return target.contents() == "So it was great."; }, 10s))
      << "got: " << target.contents();
  EXPECT_EQ(history_entries().size(), entries_before + 1);

  // 200 ms is a tap, not a hold; Right Alt with Q is a shortcut.
  clear_events();
  std::this_thread::sleep_for(600ms);
  const auto generation = [] { return handle().state()->machine.lock_take_over()->generation(); };
  const std::uint64_t dictations = generation();
  auto before = last_tap();
  desktop::play_keys({{ralt_code(), true}, {ralt_code(), false, 200ms}});
  ASSERT_TRUE(desktop::wait_until([&] { return press_taken(before); }, 30s));
  // Further apart than a double tap's presses.
  std::this_thread::sleep_for(800ms);
  before = last_tap();
  desktop::play_keys({{ralt_code(), true}, {24, true, 100ms}, {24, false, 400ms}, {ralt_code(), false}});
  ASSERT_TRUE(desktop::wait_until([&] { return press_taken(before); }, 30s));
  EXPECT_EQ(generation(), dictations) << "a dictation started";
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(seen("audio-cue", "kind").empty()) << seen_events().dump();
  EXPECT_TRUE(wait_phase<dictation::phase::Idle>(1s));
  EXPECT_EQ(history_entries().size(), entries_before + 1);
}

TEST_F(HotkeyDictation, ADoubleTapLocksTheDictationAndAnotherDoubleTapDeliversIt) {
  desktop::Target target = desktop::start_target(desktop::TargetKind::Gtk, "tap");
  ASSERT_NE(target.window, 0u);
  double_tap();
  ASSERT_TRUE(desktop::wait_until([] { return recording(true); }, 30s)) << "the double tap locked no dictation";
  play(fixtures() + "/speech.wav");
  // Hands-free: no key is down and it still records; nothing is pasted yet.
  EXPECT_TRUE(recording(true));
  EXPECT_EQ(target.contents(), "");
  double_tap();
  ASSERT_TRUE(wait_phase<dictation::phase::Idle>(60s));
  EXPECT_TRUE(seen("dictation-error", "reason").empty()) << seen_events().dump();
  EXPECT_TRUE(seen("dictation-segment-inserted", "").empty()) << "a batch dictation has no segments";
  EXPECT_TRUE(desktop::wait_until([&] { return target.contents() == "So it was great."; }, 10s))
      << "got: " << target.contents();
}

TEST_F(HotkeyDictation, ALiveDictationPastesEachUtteranceWhileTheUserStillSpeaks) {
  state->dictation.insertion_mode.set(InsertionMode::Live);
  desktop::Target target = desktop::start_target(desktop::TargetKind::Gtk, "live");
  ASSERT_NE(target.window, 0u);
  const std::size_t entries_before = history_entries().size();
  double_tap();
  ASSERT_TRUE(desktop::wait_until([] { return recording(true); }, 30s));
  // Three utterances, 1.5 s apart: the first two are cut at their pauses and
  // pasted before the recording ends.
  play(fixtures() + "/pauses.wav");
  EXPECT_TRUE(desktop::wait_until([&] { return count_of(target.contents(), "great") >= 2; }, 20s))
      << "got: " << target.contents();
  EXPECT_TRUE(recording(true)) << "the segments arrived only after the stop";
  const std::string while_recording = target.contents();
  double_tap();
  ASSERT_TRUE(wait_phase<dictation::phase::Idle>(60s));
  EXPECT_TRUE(seen("dictation-error", "reason").empty()) << seen_events().dump();
  // The rest arrives at the stop, appended to what was pasted, in order;
  // each segment's closing mark waited for the next one.
  ASSERT_TRUE(desktop::wait_until([&] { return count_of(target.contents(), "great") == 3; }, 15s))
      << "got: " << target.contents();
  const std::string text = target.contents();
  EXPECT_EQ(text.rfind(while_recording, 0), 0u) << "pasted text was replaced: " << text;
  EXPECT_EQ(count_of(text, "great."), 1u) << text;
  EXPECT_EQ(text.substr(text.size() - 6), "great.") << text;
  EXPECT_GE(seen("dictation-segment-inserted", "").size(), 2u) << seen_events().dump();
  ASSERT_TRUE(desktop::wait_until([&] { return history_entries().size() == entries_before + 1; }, 10s));
  EXPECT_EQ(history_entries().front()["text"], text);
}

TEST_F(HotkeyDictation, InLiveModeAHeldDictationIsStillPastedOnceAtTheEnd) {
  state->dictation.insertion_mode.set(InsertionMode::Live);
  desktop::Target target = desktop::start_target(desktop::TargetKind::Gtk, "live-hold");
  ASSERT_NE(target.window, 0u);
  xdotool("keydown " + ralt());
  ASSERT_TRUE(desktop::wait_until([] { return recording(false); }, 30s));
  play(fixtures() + "/pauses.wav");
  // Pauses the live worker would have cut at, yet nothing arrived (and no
  // segment was pasted, checked once the dictation has ended).
  EXPECT_EQ(target.contents(), "");
  xdotool("keyup " + ralt());
  ASSERT_TRUE(wait_phase<dictation::phase::Idle>(60s));
  EXPECT_TRUE(seen("dictation-error", "reason").empty()) << seen_events().dump();
  EXPECT_TRUE(desktop::wait_until([&] { return !target.contents().empty(); }, 10s));
  EXPECT_TRUE(seen("dictation-segment-inserted", "").empty()) << seen_events().dump();
  EXPECT_EQ(target.contents().substr(0, 3), "So ") << target.contents();
}

TEST_F(HotkeyDictation, AFocusSwitchDuringALiveDictationBuffersTheRestToTheClipboard) {
  state->dictation.insertion_mode.set(InsertionMode::Live);
  desktop::Target first = desktop::start_target(desktop::TargetKind::Gtk, "live-first");
  desktop::Target second = desktop::start_target(desktop::TargetKind::Gtk, "live-second");
  ASSERT_TRUE(desktop::activate(first.window));
  double_tap();
  ASSERT_TRUE(desktop::wait_until([] { return recording(true); }, 30s));
  play(fixtures() + "/speech.wav");
  play(fixtures() + "/silence.wav");
  ASSERT_TRUE(desktop::wait_until([&] { return count_of(first.contents(), "great") == 1; }, 20s))
      << "got: " << first.contents();
  // The user moves to another window and goes on speaking.
  ASSERT_TRUE(desktop::activate(second.window));
  play(fixtures() + "/speech.wav");
  play(fixtures() + "/silence.wav");
  play(fixtures() + "/speech.wav");
  double_tap();
  ASSERT_TRUE(wait_phase<dictation::phase::Idle>(60s));
  ASSERT_TRUE(desktop::wait_until([] { return !seen("overlay-error", "").empty(); }, 10s)) << seen_events().dump();
  EXPECT_EQ(seen("overlay-error", ""),
            std::vector<std::string>{Json("Target app changed. Remaining text copied to clipboard.").dump()});
  EXPECT_TRUE(seen("dictation-error", "reason").empty()) << seen_events().dump();
  // Nothing went to the other window; the first kept only its own segment:
  // one paste in all, as the dictation reported its pastes before it ended.
  EXPECT_EQ(seen("dictation-segment-inserted", "").size(), 1u) << seen_events().dump();
  EXPECT_EQ(second.contents(), "");
  EXPECT_EQ(count_of(first.contents(), "great"), 1u) << first.contents();
  const std::string clip = desktop::xclip_read("UTF8_STRING");
  EXPECT_EQ(count_of(clip, "great"), 2u) << "clipboard: " << clip;
}

// The chord's key-down is kept from the target while the key listener has
// it in force among the chords it swallows; a chord it does not hold
// reaches the target.
bool swallowing(const std::vector<std::string>& tokens) {
  const auto codes = hotkey::HotkeyBinding::from_tokens(tokens)->key_codes();
  for (const auto& b : handle().state()->hotkey.key_monitor->swallow_in_force())
    if (b == codes) return true;
  return false;
}

// A Transform started without the text-cloud consent waits for it.
bool waits_for_consent(const std::string& id) {
  auto role = handle().state()->transform.pending_consent_role.get();
  return role && role->custom_record() && role->custom_record()->id == id;
}

// Which of Alt+K and Alt+L the target was given, pressed in that order and
// followed by a "z" that shows the keys have all arrived. Other keys (the
// modifiers, a Transform's own copy chord) are left out.
std::vector<std::string> keys_given(const std::string& keys_file) {
  desktop::write_file(keys_file, "");
  auto given = [&] {
    std::vector<std::string> out;
    std::string text = desktop::read_file(keys_file).value_or("");
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string key = text.substr(start, nl - start);
      if (key == "alt+k" || key == "alt+l" || key == "z") out.push_back(key);
    }
    return out;
  };
  xdotool("key alt+k alt+l z");
  desktop::wait_until([&] { auto g = given(); return !g.empty() && g.back() == "z"; }, 30s);
  return given();
}

TEST(CustomTransformShortcut, ABoundChordIsKeptFromTheFocusedWindowUntilMovedOrDeleted) {
  desktop::Target target = desktop::start_target(desktop::TargetKind::Gtk, "chord", {"--keys"});
  ASSERT_NE(target.window, 0u);
  const std::string keys = desktop::tmp("gtk-chord.keys");
  ASSERT_TRUE(wait_for_page("main"));
  EXPECT_EQ(keys_given(keys), (std::vector<std::string>{"alt+k", "alt+l", "z"}));

  Json made = invoke_from("main", "create_custom_transform",
                          {{"name", "Shorter"}, {"instruction", "Make it shorter."}, {"shortcut", {"AltLeft", "KeyK"}}});
  ASSERT_EQ(made["ok"], true) << made.dump();
  const std::string id = made["value"]["id"];
  ASSERT_TRUE(desktop::wait_until([] { return swallowing({"AltLeft", "KeyK"}); }, 30s))
      << "the hotkey thread never took the new chord";
  ASSERT_TRUE(desktop::activate(target.window));
  EXPECT_EQ(keys_given(keys), (std::vector<std::string>{"alt+l", "z"}));
  // The press ran that Transform, which waits for the cloud consent.
  EXPECT_TRUE(desktop::wait_until([&] { return waits_for_consent(id); }, 30s));
  invoke_from("overlay", "dismiss_transform_cloud_consent");

  // Moved to another chord: the old one is the window's again.
  Json moved = invoke_from("main", "set_custom_transform_shortcut", {{"id", id}, {"keys", {"AltLeft", "KeyL"}}});
  ASSERT_EQ(moved["ok"], true) << moved.dump();
  ASSERT_TRUE(desktop::wait_until([] { return swallowing({"AltLeft", "KeyL"}) && !swallowing({"AltLeft", "KeyK"}); }, 30s));
  ASSERT_TRUE(desktop::activate(target.window));
  EXPECT_EQ(keys_given(keys), (std::vector<std::string>{"alt+k", "z"}));
  EXPECT_TRUE(desktop::wait_until([&] { return waits_for_consent(id); }, 30s));
  invoke_from("overlay", "dismiss_transform_cloud_consent");

  Json gone = invoke_from("main", "delete_custom_transform", {{"id", id}});
  ASSERT_EQ(gone["ok"], true) << gone.dump();
  ASSERT_TRUE(desktop::wait_until([] { return !swallowing({"AltLeft", "KeyL"}); }, 30s));
  ASSERT_TRUE(desktop::activate(target.window));
  EXPECT_EQ(keys_given(keys), (std::vector<std::string>{"alt+k", "alt+l", "z"}));
}

}  // namespace
}  // namespace quor

int main(int argc, char** argv) { return quor::desktop::app::run_tests(argc, argv); }
