/*
 * Keeps one process-wide callback table as a function-local static, built empty on first use, and
 * turns stored flag objects into plain maps, dropping bad members one at a time.
 */
#include "settings/preferences/hooks.h"

#include <spdlog/spdlog.h>

namespace quor::settings {

Hooks& hooks() {
  static Hooks h;
  return h;
}

// Assigns into the existing table, so references from hooks() stay valid.
void reset_hooks() { hooks() = Hooks{}; }

std::map<std::string, bool> decode_builtin_flag_map(const std::optional<json::Json>& value) {
  std::map<std::string, bool> out;
  if (!value) return out;
  if (!value->is_object()) {
    spdlog::warn("[custom-transforms] Ignoring invalid builtin flag map: not an object");
    return out;
  }
  for (auto it = value->begin(); it != value->end(); ++it) {
    if (!it.value().is_boolean()) {
      spdlog::warn("[custom-transforms] Ignoring non-boolean builtin flag for {}", it.key());
      continue;
    }
    out.emplace(it.key(), it.value().get<bool>());
  }
  return out;
}

}  // namespace quor::settings
