#pragma once
// Crash-report set-up. init() answers a guard that start-up holds for the life
// of the application, or nothing when crash reports cannot be sent (no
// endpoint in this build, or one that does not parse).
//
// Reports come only from fatal errors: a thread that ends on a panic, a fatal
// exit, and fatal signals. A failed job of the main loop, which goes on, is
// none: its log record is a breadcrumb like any other. A signal's report is
// written to the cache folder by an async-signal-safe handler, scrubbed of
// the home folder and the user's name, and sent by the next start that has
// an endpoint (a build without one keeps it); the others are sent at once. Every log record travels as a
// breadcrumb. Every report and breadcrumb
// passes the scrubber (scrub.h) first, and nothing is sent while the user's
// switch is off.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/crash_reporting/scrub.h"

namespace quor::crash_reporting {

inline constexpr const char* kRelease = "vantor-voice@0.8.0-beta.137.1";
inline constexpr const char* kEnvironment = "production";
inline constexpr std::size_t kBreadcrumbLimit = 30;

// The protocol's endpoint form: scheme://public_key@host[:port][/path]/project.
struct Endpoint {
  std::string scheme;
  std::string public_key;
  std::string host;
  int port = 0;  // 0: the scheme's default
  std::string path;  // between host and project, without slashes at either end
  std::string project;
  std::string store_url() const;
  std::string auth_header() const;
  // scheme://host[:port], as a page's connect-src names it.
  std::string origin() const;
};

std::optional<Endpoint> parse_endpoint(std::string_view text);

// The endpoint of this build; a test may point a loopback endpoint at its
// sink through QUOR_CRASH_REPORT_ENDPOINT (other hosts are ignored there, so
// the environment cannot send reports elsewhere).
std::string configured_endpoint();

// The user's stored choice, read straight from settings.json before anything
// may be sent: false only when the file holds "crash_reports.enabled": false.
bool stored_switch(const std::filesystem::path& settings_file);

// Where fatal-signal reports wait for the next start.
std::filesystem::path report_dir();

class Client;

class Guard {
 public:
  explicit Guard(std::shared_ptr<Client> client);
  Guard(Guard&&) noexcept;
  Guard& operator=(Guard&&) noexcept;
  ~Guard();  // waits a bounded time for reports still being sent

 private:
  std::shared_ptr<Client> client_;
};

std::optional<Guard> init();

// Kept (after the scrubber) in a ring of the last kBreadcrumbLimit; travels
// with the next report.
void add_breadcrumb(std::string_view category, std::string_view message, std::string_view level = "info");

}  // namespace quor::crash_reporting
