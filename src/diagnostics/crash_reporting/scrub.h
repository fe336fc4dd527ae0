#pragma once
// The privacy scrubber that every crash report and breadcrumb passes before it
// leaves the process: dictation content, the user and request records, the
// host name and the home-directory path never reach the crash-report service.
#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/json.h"

namespace quor::crash_reporting {

// True at process start so that a crash before the settings load can still be
// reported once the stored choice allows it; the settings write it at load and
// on every change.
extern std::atomic<bool> CRASH_REPORTING_ENABLED;

inline constexpr const char* kRedacted = "[redacted]";
inline constexpr int kMaxDepth = 8;

using Event = json::OrderedJson;

std::string normalize_field_name(std::string_view text);
bool is_forbidden_key(std::string_view name);
// The home folder as $HOME names it and as the system resolves it (without
// its symbolic links) becomes "~"; the user's name becomes "[redacted]" where
// it stands alone as a path component.
std::string redact_home_paths(std::string_view text);

// What redact_home_paths looks for. Each text may be empty (not looked for).
struct HomeNeedles {
  std::string_view home;      // $HOME as it is set
  std::string_view resolved;  // the same folder without symbolic links
  std::string_view user;      // the user's login name
};

// The needles as the environment and the system give them now; none when
// $HOME (else USERPROFILE) is unset, not valid text or blank.
struct CurrentHome {
  std::string home, resolved, user;
  HomeNeedles needles() const { return {home, resolved, user}; }
};
std::optional<CurrentHome> current_home();

// The rule of redact_home_paths for given needles, handing the result to
// out(const char*, std::size_t) piece by piece. It neither allocates nor
// locks, so the fatal-signal handler runs it too.
template <typename Out>
void redact_home_paths_with(std::string_view text, const HomeNeedles& n, Out&& out) {
  auto name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '@' || c == '$';
  };
  std::size_t plain = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t skip = 0;
    const char* with = nullptr;
    if (!n.home.empty() && text.substr(i, n.home.size()) == n.home) {
      skip = n.home.size();
      with = "~";
    } else if (!n.resolved.empty() && text.substr(i, n.resolved.size()) == n.resolved) {
      skip = n.resolved.size();
      with = "~";
    } else if (!n.user.empty() && i > 0 && text[i - 1] == '/' && text.substr(i, n.user.size()) == n.user &&
               (i + n.user.size() == text.size() || !name_char(text[i + n.user.size()]))) {
      skip = n.user.size();
      with = kRedacted;
    }
    if (!with) {
      ++i;
      continue;
    }
    if (i > plain) out(text.data() + plain, i - plain);
    std::size_t len = 0;
    while (with[len] != '\0') ++len;
    out(with, len);
    i += skip;
    plain = i;
  }
  if (text.size() > plain) out(text.data() + plain, text.size() - plain);
}

void redact_value(Event& value, int depth);
void redact_value_map(Event& map);
void scrub_stacktrace(Event& stacktrace);
void scrub_contexts(Event& contexts);
void scrub_breadcrumb_inner(Event& breadcrumb);

std::optional<Event> scrub_breadcrumb(Event breadcrumb);
std::optional<Event> scrub_event(Event event);

}  // namespace quor::crash_reporting
