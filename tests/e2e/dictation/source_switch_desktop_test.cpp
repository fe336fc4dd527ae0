// The transcription source switched to the cloud from the tray while a
// dictation records, then a save and the tray's Quit, the whole application
// in this process (app::run with the GTK shell, the engine child decoding
// with the tiny model). A panel's side of the tray is a StatusNotifier
// watcher stand-in and a probe clicking the menu over D-Bus; the settings
// are read from their file.
//
// The cloud choice waits until the dictation has ended; the reconcile then
// releases the local model. The saves after it and the exit must not wait
// on it: the quit is given 30 s, though the application means to be gone
// within 5 s, so that only an exit that hangs fails here, not a slow one on
// a crowded machine.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/app_state.h"
#include "core/util/paths.h"
#include "dictation/flow/dictation.h"
#include "speech/model_status/payload.h"
#include "support/build_paths.h"
#include "support/desktop/app_session.h"
#include "support/desktop/desktop_helpers.h"
#include "support/desktop/status_item.h"
#include "support/desktop/targets.h"

namespace quor {
namespace {

using json::Json;
using namespace std::chrono_literals;
using namespace desktop::app;

std::string items_file() { return desktop::session_dir() + "/items"; }

std::string stored_source() {
  auto text = desktop::read_file((paths::data_dir() / "settings.json").string());
  Json s = text ? Json::parse(*text, nullptr, false) : Json();
  return s.is_object() ? s.value("transcription.source", "") : "";
}

bool recording() {
  auto m = handle().state()->machine.lock_take_over();
  return std::holds_alternative<dictation::Machine::Recording>(m->phase());
}

// The tray's menu as a panel sees it, its entries clicked by label.
class TrayMenu {
 public:
  TrayMenu() {
    std::tie(name_, path_) = desktop::registered_status_item(items_file(), 30s);
    if (name_.empty()) return;
    menu_ = desktop::sni_probe("props " + name_ + " " + path_).value("Menu", "");
    if (!menu_.empty()) layout_ = desktop::sni_probe("layout " + name_ + " " + menu_);
  }
  bool ready() const { return layout_.is_object(); }
  std::string describe() const { return name_ + " " + path_ + " " + menu_ + " " + layout_.dump(); }
  bool click(const std::string& label) {
    const Json* item = desktop::find_menu_label(layout_, label);
    if (!item) return false;
    int status = 1;
    desktop::sni_probe("click " + name_ + " " + menu_ + " " + std::to_string((*item)["id"].get<int>()), &status);
    return status == 0;
  }

 private:
  std::string name_, path_, menu_;
  Json layout_;
};

TEST(SourceSwitch, CloudChosenInTheTrayDuringADictationLeavesSavesWorkingAndTheQuitEnds) {
  auto state = handle().state();
  TrayMenu tray;
  ASSERT_TRUE(tray.ready()) << "the tray item did not register: " << tray.describe();
  desktop::Target target = desktop::start_target(desktop::TargetKind::Gtk, "switch");
  ASSERT_NE(target.window, 0u);

  ASSERT_TRUE(toggle_recording());
  ASSERT_TRUE(desktop::wait_until(recording, 10s));
  ASSERT_TRUE(tray.click("Cloud")) << tray.describe();
  ASSERT_TRUE(desktop::wait_until([] { return stored_source() == "cloud"; }, 30s)) << log_text();
  EXPECT_TRUE(recording()) << "the switch ended the dictation";
  play(fixtures() + "/speech.wav");
  confirm_recording();
  ASSERT_TRUE(wait_phase<dictation::phase::Idle>(60s));
  // The dictation that started on this computer is decoded here.
  EXPECT_TRUE(desktop::wait_until([&] { return target.contents() == "So it was great."; }, 20s))
      << "got: " << target.contents();
  // Once it has ended, the cloud choice takes the local model away.
  ASSERT_TRUE(desktop::wait_until(
      [&] {
        auto s = state->model.current_status.get("status lock poisoned");
        return s.phase == model_status::ModelStatusPayload::Phase::NotLoaded;
      },
      30s))
      << log_text();

  // A save after it: the tray's own switch back to this computer.
  ASSERT_TRUE(tray.click("On this computer"));
  EXPECT_TRUE(desktop::wait_until([] { return stored_source() == "local_model"; }, 30s))
      << "the save never came through\n"
      << log_text();

  ASSERT_TRUE(tray.click("Quit Vantor Vuzoz Beta"));
  int status = -1;
  ASSERT_TRUE(wait_for_exit(30s, &status)) << "still running 30 s after Quit";
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace quor

int main(int argc, char** argv) {
  using namespace quor;
  desktop::app::Options options;
  // Cloud transcription needs the consent and a language the service takes.
  options.settings_json = R"({"schema_version": 20, "model": "tiny", "language": "en",
      "transcription.cloud_audio_consent": true})";
  options.before_start = [] {
    // A panel's StatusNotifier host stand-in, there before the tray installs.
    static desktop::Child watcher(
        {"/usr/bin/python3", std::string(QUOR_SOURCE_DIR) + "/tests/e2e/tray/sni_watcher.py", items_file()});
    if (!desktop::wait_until(
            [] { return desktop::read_file(items_file()).value_or("").find("ready") != std::string::npos; }, 10s))
      std::fprintf(stderr, "the StatusNotifier watcher stand-in did not start\n");
  };
  return desktop::app::run_tests(argc, argv, options);
}
