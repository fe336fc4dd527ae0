/*
 * Sends the shell commands that title windows, turn some into panels and set their chrome. For
 * chrome, a page sends a mode as a string, the decoder turns it into an enum value, chrome_spec
 * maps that to a record, and apply_chrome sends the record to the calling window. Titling and
 * panel conversion skip windows that do not exist, whereas apply_chrome leaves that case to the
 * shell command.
 */
#include <sys/prctl.h>

#include <spdlog/spdlog.h>

#include "ui/windows/windows.h"

namespace quor::windows {

namespace {

Result<void> set_title(shell::AppHandle& app, std::string_view label, const char* title) {
  if (!app.has_window(label)) return ok();
  auto r = app.window_command(label, "set_title", json::Json{{"title", title}});
  if (!r) return err(r.error());
  return ok();
}

}  // namespace

void set_process_name(std::string_view name) {
  // c_str() would end at the first NUL and set a shortened name. PR_SET_NAME names the calling
  // thread, so the process name changes only when this runs on the main thread. The 17-byte
  // kProductName is kept as "Vantor Vuzoz Be".
  if (name.find('\0') != std::string_view::npos) return;
  // The kernel keeps 15 bytes; the GLib program name (the window class the
  // desktop groups by) is the shell's.
  std::string copy(name);
  ::prctl(PR_SET_NAME, copy.c_str(), 0, 0, 0);
}

Result<void> brand(shell::AppHandle& app) {
  set_process_name(kProductName);
  // A failure here returns before the onboarding title is tried; a missing main window counts as
  // success and does not stop it.
  if (auto r = set_title(app, "main", kProductName); !r) return r;
  return set_title(app, "onboarding", kOnboardingTitle);
}

void adopt_all_spaces_panels(shell::AppHandle& app) {
  struct Panel {
    const char* label;
    bool key;
  };
  for (const Panel& p : {Panel{"overlay", false}, Panel{"transform-preview", false}, Panel{"agent-reply", true}}) {
    // Each panel stands alone: a missing or failed one does not keep the later ones from being
    // converted.
    if (!app.has_window(p.label)) continue;
    auto r = app.window_command(p.label, "adopt_panel", json::Json{{"key", p.key}});
    if (!r) spdlog::warn("failed to resolve the native window for '{}' panel conversion: {}", p.label, r.error());
  }
}

ChromeSpec chrome_spec(WindowChromeMode mode) {
  switch (mode) {
    case WindowChromeMode::New:
      return ChromeSpec{false, true, true, 248, 247, 244, 255};
    case WindowChromeMode::Draft:
      return ChromeSpec{true, true, false, 17, 34, 44, 255};
    case WindowChromeMode::Clear:
      break;
  }
  // Clear shares this fully transparent record with values outside the enum.
  return ChromeSpec{false, false, false, 0, 0, 0, 0};
}

Result<void> apply_chrome(shell::AppHandle& app, std::string_view label, const ChromeSpec& s) {
  json::Json args{{"dark", s.dark},
                  {"transparent_titlebar", s.transparent_titlebar},
                  {"opaque", s.opaque},
                  {"background", {s.r, s.g, s.b, s.a}}};
  auto r = app.window_command(label, "set_chrome", args);
  if (!r) return err(r.error());
  return ok();
}

}  // namespace quor::windows

namespace quor::windows {
struct ChromeModeArg {
  static constexpr const char* kTsName = "WindowChromeMode";
  WindowChromeMode mode = WindowChromeMode::Clear;
};
}  // namespace quor::windows

template <>
struct quor::json::Decoder<quor::windows::ChromeModeArg> {
  static windows::ChromeModeArg decode(const Json& v) {
    if (!v.is_string()) invalid_type(v, expected());
    const auto& s = v.get_ref<const std::string&>();
    // Matching is exact and case-sensitive, so "New" is refused. A new mode needs a branch here, a
    // case in chrome_spec and an entry in the type text that ipc() registers.
    if (s == "new") return {windows::WindowChromeMode::New};
    if (s == "draft") return {windows::WindowChromeMode::Draft};
    if (s == "clear") return {windows::WindowChromeMode::Clear};
    throw DecodeError(fmt::format("unknown variant `{}`, expected one of `new`, `draft`, `clear`", s));
  }
  static std::string expected() { return "a WindowChromeMode"; }
};

namespace quor::windows {

ipc::FeatureIpc ipc() {
  ipc::BundleBuilder b;
  b.type("WindowChromeMode", "\"new\" | \"draft\" | \"clear\"");
  b.type("MainNavigate", "string");
  b.command<ChromeModeArg>("set_window_chrome", {"mode"}, "null", [](ipc::Call& c, ChromeModeArg m) -> Result<json::Json> {
    // The caller's own window, never one the page names.
    if (auto r = apply_chrome(c.app(), c.window(), chrome_spec(m.mode)); !r) return err(r.error());
    return ipc::null();
  });
  b.event("main-navigate", "MainNavigate");
  return b.build();
}

}  // namespace quor::windows
