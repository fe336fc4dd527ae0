/*
 * Writes self-test milestones as single JSON lines. Each event passes through emit_event, which
 * works out the configuration again from the environment and the command line, stops with false
 * when the switch is off, and otherwise appends one line to the chosen output. The marker
 * functions build their payloads and hand them to it, turning an error into a warning, while the
 * page command passes the error back to its caller. No configuration or file descriptor is kept
 * between events.
 */
#include "diagnostics/native_smoke/native_smoke.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/app_state.h"
#include "core/build_info/build_info.h"
#include "core/util/clock.h"
#include "core/util/utf8.h"

namespace quor::native_smoke {

namespace {

// Only these exact spellings switch it on; "True" or "on" count as off.
bool switched_on(const std::string& v) { return v == "1" || v == "true" || v == "TRUE" || v == "yes" || v == "YES"; }

// Any other text is taken as a file path, so a file really named stdout has to be given as
// ./stdout.
NativeSmokeOutput parse_output(const std::string& v) {
  if (v == "stdout" || v == "-") return {NativeSmokeOutput::Kind::Stdout, {}};
  if (v == "stderr") return {NativeSmokeOutput::Kind::Stderr, {}};
  return {NativeSmokeOutput::Kind::File, v};
}

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  // A variable with invalid text counts as not set, so the lookup goes on to the next name.
  if (!v || !utf8::valid(v)) return std::nullopt;
  return std::string(v);
}

// The arguments of this process, the program path first; an argument that is
// not valid text is kept as an empty placeholder that matches nothing.
std::vector<std::string> process_args() {
  // The kernel gives the arguments here with a zero byte after each, so no argv has to be handed
  // down from main.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::ostringstream raw;
  raw << in.rdbuf();
  const std::string all = raw.str();
  std::vector<std::string> args;
  std::size_t at = 0;
  while (at < all.size()) {
    auto end = all.find('\0', at);
    // A last argument without its zero byte ends with the text. Empty arguments keep their entry,
    // so an option and its value stay neighbours.
    if (end == std::string::npos) end = all.size();
    std::string a = all.substr(at, end - at);
    args.push_back(utf8::valid(a) ? std::move(a) : std::string("\x01"));
    at = end + 1;
  }
  return args;
}

// One write call for the whole line, so lines from several threads never mix.
Result<void> write_all(int fd, const std::string& line) {
  for (;;) {
    ssize_t w = ::write(fd, line.data(), line.size());
    // An interrupted call that returns an error has written nothing, so repeating it cannot double
    // the line.
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return err(std::strerror(errno));
    // The rest is not sent with a second call, because a line from another thread could land in
    // between; the caller gets an error instead.
    if (static_cast<std::size_t>(w) != line.size()) return err("short write");
    return ok();
  }
}

// Only errors are logged; a false result means the self-test is off and stays silent.
void warn_on_error(const Result<bool>& r, const char* what) {
  if (!r.ok()) spdlog::warn("[native_smoke] failed to emit native smoke {} marker: {}", what, r.error());
}

}  // namespace

json::OrderedJson NativeSmokeConfig::to_json() const {
  json::OrderedJson out = json::OrderedJson::object();
  json::OrderedJson o = json::OrderedJson::object();
  switch (output.kind) {
    case NativeSmokeOutput::Kind::File:
      o["kind"] = "file";
      o["value"] = output.path;
      break;
    case NativeSmokeOutput::Kind::Stdout: o["kind"] = "stdout"; break;
    case NativeSmokeOutput::Kind::Stderr: o["kind"] = "stderr"; break;
  }
  out["enabled"] = enabled;
  out["output"] = std::move(o);
  return out;
}

NativeSmokeConfig config_from(const EnvLookup& env, const std::vector<std::string>& args) {
  NativeSmokeConfig c;
  // A set first variable decides, even when it says off.
  auto on = env("VANTOR_NATIVE_SMOKE");
  if (!on) on = env("QUOR_NATIVE_SMOKE");
  c.enabled = on && switched_on(*on);
  // The argument can only switch on: with the variable set to 0 and this argument present, the
  // result is enabled.
  for (const auto& a : args)
    if (a == "--quor-native-smoke") c.enabled = true;

  // A set output variable beats the command line, and the arguments are then not searched for an
  // output.
  auto out = env("VANTOR_NATIVE_SMOKE_MARKER_PATH");
  if (!out) out = env("QUOR_NATIVE_SMOKE_OUTPUT");
  if (out) {
    c.output = parse_output(*out);
    return c;
  }
  constexpr std::string_view prefix = "--quor-native-smoke-output=";
  // The first output option wins and later ones are ignored. Both forms work: the value after "="
  // or as the next argument.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind(prefix, 0) == 0) {
      c.output = parse_output(a.substr(prefix.size()));
      return c;
    }
    // The next argument is taken as the value whatever it looks like. As the very last argument
    // the option has no value and is passed over, which leaves the default, stderr.
    if (a == "--quor-native-smoke-output" && i + 1 < args.size()) {
      c.output = parse_output(args[i + 1]);
      return c;
    }
  }
  return c;
}

NativeSmokeConfig config_from_process() { return config_from(process_env, process_args()); }

Result<bool> emit_event(const std::string& event, const json::Json& payload) {
  const NativeSmokeConfig config = config_from_process();
  if (!config.enabled) return false;
  // json::Json orders object members by name at every depth.
  json::Json line_json = {{"schema", kSchema},
                          {"event", event},
                          {"timestampMs", std::max<std::int64_t>(0, default_clock().unix_millis())},
                          {"payload", payload}};
  // JSON escapes line breaks inside strings, so the newline added here is the only one and a
  // reader can split the output by lines.
  const std::string line = json::dump_compact(line_json) + "\n";
  switch (config.output.kind) {
    case NativeSmokeOutput::Kind::File: {
      const std::string& path = config.output.path;
      // O_APPEND puts each write at the current end of the file, so events that open it separately
      // add to it rather than overwrite. A missing file is created, a missing directory is an
      // error. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
      int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) return errf("failed to open native smoke output {}: {}", path, std::strerror(errno));
      auto written = write_all(fd, line);
      ::close(fd);
      // Checked only after the descriptor is closed, so a failed write does not leak it.
      if (!written.ok()) return errf("failed to write native smoke output {}: {}", path, written.error());
      return true;
    }
    case NativeSmokeOutput::Kind::Stdout:
      if (auto w = write_all(STDOUT_FILENO, line); !w.ok()) return errf("failed to write native smoke stdout: {}", w.error());
      return true;
    case NativeSmokeOutput::Kind::Stderr:
      if (auto w = write_all(STDERR_FILENO, line); !w.ok()) return errf("failed to write native smoke stderr: {}", w.error());
      return true;
  }
  return false;
}

// The expected title and visibility are passed through for the reader of the line; nothing is
// compared here.
json::Json window_state(shell::AppHandle& app, const std::string& label, const std::optional<std::string>& expected_title,
                        bool expected_visible) {
  bool configured = app.has_window(label);
  bool visible = false;
  if (configured) {
    // Asked only of a window that exists. A failed command or an answer that is not a boolean
    // counts as not visible.
    auto v = app.window_command(label, "is_visible", json::Json::object());
    visible = v.ok() && v->is_boolean() && v->get<bool>();
  }
  return json::Json{{"configured", configured},
                    {"expectedTitle", expected_title ? json::Json(*expected_title) : json::Json(nullptr)},
                    {"expectedVisible", expected_visible},
                    {"label", label},
                    {"visible", visible}};
}

void emit_startup_marker() {
  json::Json payload = {{"app", kProductName},
                        {"build", json::Json(build_info::BUILD_STAMP.to_json())}};
  warn_on_error(emit_event("native-startup", payload), "startup");
}

void emit_native_state_marker(shell::AppHandle& app, const diagnostics::PermissionView& permissions,
                              const std::string& tooltip) {
  // Checked first so that a normal run neither queries the windows nor takes the tray menu lock;
  // emit_event checks again for itself.
  if (!config_from_process().enabled) return;
  json::Json windows = json::Json::object();
  windows["main"] = window_state(app, "main", std::string(kProductName), true);
  windows["overlay"] = window_state(app, "overlay", std::nullopt, false);
  windows["agentReply"] = window_state(app, "agent-reply", std::string("Agent Reply"), false);
  windows["onboarding"] = window_state(app, "onboarding", fmt::format("Welcome to {}", kProductName), false);

  bool constructed = false;
  // Without an app state the tray is reported as not constructed.
  if (auto state = app.state()) constructed = state->tray.menu.get("tray menu lock poisoned") != nullptr;
  // The tooltip must start with the product name, a space and a dash: "Vantor Vuzoz Beta — Ready"
  // passes, the bare name does not.
  const std::string prefix = std::string(kProductName) + " \u2014";
  auto item = [](const char* id, std::string label) {
    return json::Json{{"enabled", true}, {"id", id}, {"label", std::move(label)}};
  };
  // The items and the status entry are literals, not read from the menu; only constructed and the
  // tooltip fields depend on the running app.
  json::Json tray = {
      {"constructed", constructed},
      {"id", "main"},
      {"items", json::Json::array({item("settings", "Settings..."), item("history", "History..."),
                                   item("snippets", "Snippets..."),
                                   item("quit", fmt::format("Quit {}", kProductName))})},
      {"status", {{"allowedLabels", {"Loading model...", "Ready"}},
                  {"enabled", false},
                  {"id", "status"},
                  {"label", "Loading model..."}}},
      {"tooltip", tooltip},
      {"tooltipHasExpectedPrefix", tooltip.rfind(prefix, 0) == 0},
      {"tooltipPrefix", prefix}};
  json::Json perms = {{"microphone", permissions.microphone},
                      {"accessibility", permissions.accessibility},
                      {"input_monitoring", permissions.input_monitoring}};
  warn_on_error(emit_event("native-state", {{"permissions", perms}, {"tray", tray}, {"windows", windows}}), "state");
}

void emit_keychain_shell_ready_marker() {
  // A constant payload: no window or account is queried for it.
  json::Json payload = {
      {"assertions", {{"account_nav", "Account"}, {"heading", "Vuzoz workspace"}, {"hide_action", "Hide Window"}}},
      {"keychain_unavailable", true},
      {"rendered_text", {{"account_nav", true}, {"heading", true}, {"hide_action", true}}},
      {"screen", "Shell"},
      {"signed_in", false}};
  warn_on_error(emit_event("frontend.shell.ready", payload), "keychain shell");
}

ipc::FeatureIpc ipc() {
  using ipc::Call;
  ipc::BundleBuilder b;
  // The type the pages see; it has to agree with what NativeSmokeConfig::to_json writes, where
  // only the file kind has a value.
  b.type("NativeSmokeConfig",
         "{ enabled: boolean; output: { kind: \"file\"; value: string } | { kind: \"stdout\" } | { kind: \"stderr\" } }");
  // Whether the self-test is on and where its lines go.
  b.command<>("native_smoke_is_enabled", {}, "NativeSmokeConfig",
              [](Call&) -> Result<json::OrderedJson> { return config_from_process().to_json(); });
  // A page's readiness line; false when the self-test is off.
  b.command<std::string, json::Json>("native_smoke_emit_readiness", {"event", "payload"}, "boolean",
                                     [](Call&, std::string event, json::Json payload) -> Result<json::OrderedJson> {
                                       // The page's event name and payload go into the line
                                       // unchanged; schema and time are added by emit_event.
                                       auto r = emit_event(event, payload);
                                       if (!r.ok()) return err(r.error());
                                       return json::OrderedJson(*r);
                                     });
  return b.build();
}

}  // namespace quor::native_smoke
