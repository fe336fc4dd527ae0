#pragma once
// The identity of the running build: its commit and whether the checkout had
// uncommitted changes, fixed when the program was built.
#include "core/util/json.h"

namespace quor::build_info {

struct BuildInfo {
  const char* git_sha;  // 40 lower-case hex digits, or "unknown"
  bool git_dirty;
  // {"git_sha":..,"git_dirty":..} in that order.
  json::OrderedJson to_json() const;
};

extern const BuildInfo BUILD_STAMP;

}  // namespace quor::build_info
