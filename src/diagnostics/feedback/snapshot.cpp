/*
 * Builds one diagnostics snapshot and turns it into JSON for the page. Capture pulls from separate
 * sources in turn (permissions, model status, the last paste, the account, the os-release file)
 * and copies each into a plain struct, so to_json works on values alone and takes no lock on the
 * captured state. The helpers for os-release text reduce the file to one version string or
 * nothing.
 */
#include "diagnostics/feedback/snapshot.h"

#include <fstream>
#include <sstream>

#include "cloud/account/account.h"
#include "cloud/account/api.h"
#include "core/app_state.h"
#include "core/build_info/build_info.h"
#include "core/util/utf8.h"
#include "speech/model_status/status.h"

namespace quor::feedback {

namespace {
// One value of the file's shell-like syntax: double or single quotes around
// it, backslash escapes inside double quotes.
std::string unquote(std::string_view v) {
  // Single quotes keep their content literally, so a backslash inside stays. The size check keeps
  // a lone quote from counting as both ends.
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    std::string out;
    v = v.substr(1, v.size() - 2);
    for (std::size_t i = 0; i < v.size(); ++i) {
      // The backslash is dropped and the next character kept as it is: "24\.04" gives 24.04. A
      // backslash with nothing after it stays.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}
}  // namespace

std::optional<std::string> os_version_from(std::string_view text) {
  std::optional<std::string> found;
  std::size_t at = 0;
  // The value size + 1 marks the end, so a last line without a newline is still read.
  while (at <= text.size()) {
    auto nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    constexpr std::string_view key = "VERSION_ID=";
    // The key must start the line, and a later line replaces an earlier one, as an assignment in a
    // shell would.
    if (line.substr(0, key.size()) == key) found = unquote(line.substr(key.size()));
  }
  if (!found) return std::nullopt;
  std::string value(utf8::trim(utf8::to_valid(*found)));
  if (value.empty()) return std::nullopt;
  return value;
}

std::optional<std::string> read_os_version() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    // The first file that opens decides: if it has no VERSION_ID, the second is not tried.
    return os_version_from(text.str());
  }
  return std::nullopt;
}

DiagnosticsSnapshot DiagnosticsSnapshot::capture(shell::AppHandle& app, AppState& state) {
  (void)app;
  DiagnosticsSnapshot s;
  // One lock at a time, each only for its copy.
  s.permissions = diagnostics::read_permissions();
  s.model = model_status::get_model_status(state).to_json();
  s.paste = state.diagnostics.paste_health.get("diagnostics state lock poisoned");
  // Without an account both flags keep their default, false.
  if (state.account) {
    auto payload = state.account->payload();
    s.signed_in = payload.signed_in;
    s.keychain_unavailable = payload.keychain_unavailable;
  }
  s.app_version = std::string(account::kAppVersion);
  s.os_version = read_os_version();
  // Derived from the permission read above, so it must come after it; no audio device is opened.
  s.input_available = s.permissions.microphone == "granted";
  return s;
}

json::OrderedJson DiagnosticsSnapshot::to_json() const {
  // Ordered JSON keeps insertion order, so the order of the assignments below is the contract
  // order.
  json::OrderedJson o = json::OrderedJson::object();
  o["app_version"] = app_version;
  o["build"] = build_info::BUILD_STAMP.to_json();
  o["os"] = os;
  o["os_version"] = os_version ? json::OrderedJson(*os_version) : json::OrderedJson(nullptr);
  json::OrderedJson p = json::OrderedJson::object();
  p["microphone"] = permissions.microphone;
  p["accessibility"] = permissions.accessibility;
  p["input_monitoring"] = permissions.input_monitoring;
  o["permissions"] = std::move(p);
  o["model"] = model;
  o["audio"] = json::OrderedJson{{"input_available", input_available}};
  o["paste"] = paste.to_json();
  json::OrderedJson a = json::OrderedJson::object();
  a["signed_in"] = signed_in;
  a["keychain_unavailable"] = keychain_unavailable;
  o["account"] = std::move(a);
  return o;
}

}  // namespace quor::feedback
