// A live dictation on an X server without the XTEST extension
// (session.sh --no-xtest), the whole application in this process: no
// client can type the paste chord there. Each segment's paste fails with
// its text while the recording goes on, nothing reaches the focused window,
// and at the stop every segment is left on the clipboard, which xclip reads.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/app_state.h"
#include "dictation/flow/dictation.h"
#include "support/desktop/app_session.h"
#include "support/desktop/desktop_helpers.h"
#include "support/desktop/targets.h"

namespace quor {
namespace {

using json::Json;
using namespace std::chrono_literals;
using namespace desktop::app;

bool recording_locked() {
  auto m = handle().state()->machine.lock_take_over();
  auto* r = std::get_if<dictation::Machine::Recording>(&m->phase());
  return r && r->locked;
}

std::size_t count_of(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  for (std::size_t p = text.find(word); p != std::string::npos; p = text.find(word, p + 1)) ++n;
  return n;
}

TEST(NoXtest, ALiveSegmentsPasteFailsWithItsTextAndTheSegmentsAreOnTheClipboardAtStop) {
  ASSERT_EQ(desktop::sh("xdpyinfo | grep -c XTEST"), "0") << "the X server has XTEST";
  desktop::Target target = desktop::start_target(desktop::TargetKind::Gtk, "no-xtest");
  ASSERT_NE(target.window, 0u);
  watch_events({"dictation-error", "overlay-error", "dictation-segment-inserted"});
  const std::size_t log_at = log_text().size();

  // The overlay's button locks a hands-free dictation; no key can be faked.
  ASSERT_TRUE(toggle_recording());
  ASSERT_TRUE(desktop::wait_until(recording_locked, 10s));
  // Three utterances 1.5 s apart: the first is cut at its pause and its
  // paste tried while the user still speaks.
  play(fixtures() + "/pauses.wav");
  ASSERT_TRUE(desktop::wait_until(
      [&] {
        return log_text().find("segment paste failed segment_index=0 error=Could not create paste keyboard events.",
                               log_at) != std::string::npos;
      },
      30s))
      << "still recording: " << recording_locked() << "; events: " << seen_events().dump() << "\n"
      << log_text().substr(log_at);
  EXPECT_TRUE(recording_locked()) << "the failed paste ended the dictation";
  confirm_recording();
  ASSERT_TRUE(wait_phase<dictation::phase::Idle>(60s));

  ASSERT_TRUE(desktop::wait_until([] { return count_of(desktop::xclip_read("UTF8_STRING"), "great") == 3; }, 20s))
      << "clipboard: " << desktop::xclip_read("UTF8_STRING") << "\n"
      << log_text().substr(log_at);
  EXPECT_EQ(target.contents(), "");
  EXPECT_TRUE(seen("dictation-segment-inserted", "").empty()) << seen_events().dump();
  EXPECT_TRUE(seen("dictation-error", "reason").empty()) << seen_events().dump();
  EXPECT_EQ(seen("overlay-error", ""), std::vector<std::string>{Json("Could not paste text; copied to clipboard").dump()})
      << seen_events().dump();
  ASSERT_TRUE(desktop::wait_until([] { return history_entries().size() == 1; }, 10s));
  EXPECT_EQ(history_entries().front()["text"], desktop::xclip_read("UTF8_STRING"));
}

}  // namespace
}  // namespace quor

int main(int argc, char** argv) {
  quor::desktop::app::Options options;
  options.session_options = {"--pulse", "--keyring", "--no-xtest"};
  options.settings_json = R"({"schema_version": 20, "model": "tiny", "insertionMode": "live"})";
  return quor::desktop::app::run_tests(argc, argv, options);
}
