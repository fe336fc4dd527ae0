#pragma once
// The update feed: one JSON document at the configured address naming the
// newest version, its notes and publication date, and per platform the
// artefact's address and signature:
//   {"version": "0.9.0", "notes": "...", "pub_date": "2026-12-01T10:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}
#include <optional>
#include <string>
#include <string_view>

#include "core/util/result.h"
#include "shell/context.h"

namespace quor::updater {

struct Release {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;
};

// "linux-x86_64" for this build.
std::string platform_key();

// Every refusal reads "could not fetch a valid release: ...".
Result<Release> parse_feed(std::string_view body, std::string_view platform);

// Semantic-version precedence (pre-releases before their release, numeric
// identifiers by value); -1, 0 or 1.
int compare_versions(const shell::SemVer& a, const shell::SemVer& b);
std::optional<shell::SemVer> parse_version(const std::string& text);

}  // namespace quor::updater
