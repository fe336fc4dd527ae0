/*
 * Maps loosely typed setting values onto the forms the rest of the settings code works with. Most
 * functions cannot fail: they replace bad input with a default or drop it. The two parse functions
 * for formatting profiles return an error instead, leaving the caller to choose between refusing
 * and falling back. Only language codes are trimmed and matched without regard to case; the other
 * names must match exactly.
 */
#include "settings/preferences/normalize.h"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "settings/preferences/text.h"

namespace quor::settings {

// Entries must be two lowercase letters: normalize_language refuses other lengths and compares the
// lowered text, so a code like "pt-br" here could never match.
const std::vector<std::string> kSupportedLanguages = {"en", "cs", "de", "fr", "es", "it",
                                                      "pt", "nl", "ja", "zh", "ru", "uk"};

// " EN " gives "en", while "en-US" is refused for its length rather than cut to "en".
std::optional<std::string> normalize_language(std::string_view code) {
  auto t = utf8::trim(code);
  if (t.empty()) return std::nullopt;
  auto lowered = ascii_lower(t);
  if (lowered.size() != 2) return std::nullopt;
  if (std::find(kSupportedLanguages.begin(), kSupportedLanguages.end(), lowered) == kSupportedLanguages.end())
    return std::nullopt;
  return lowered;
}

// Keeps first-seen order: ["EN", "xx", "de", "en"] gives ["en", "de"]. Only when nothing valid
// remains is the language used, and the result is empty if that is unsupported too.
std::vector<std::string> normalize_language_favorites(const std::optional<std::vector<std::string>>& favorites,
                                                      std::string_view language) {
  std::vector<std::string> out;
  if (favorites) {
    for (const auto& f : *favorites) {
      auto code = normalize_language(f);
      if (!code) continue;
      if (std::find(out.begin(), out.end(), *code) != out.end()) continue;
      out.push_back(std::move(*code));
    }
  }
  if (!out.empty()) return out;
  if (auto code = normalize_language(language)) out.push_back(std::move(*code));
  return out;
}

// A missing value is a normal case and gives batch without a warning. "Live" with a capital is
// invalid and warns.
InsertionMode normalize_insertion_mode(const std::optional<json::Json>& value) {
  if (!value) return InsertionMode::Batch;
  if (value->is_string()) {
    const auto& s = value->get_ref<const std::string&>();
    if (s == "live") return InsertionMode::Live;
    if (s == "batch") return InsertionMode::Batch;
  }
  spdlog::warn("[settings] Invalid insertion mode; using batch");
  return InsertionMode::Batch;
}

namespace {
bool is_named_color(std::string_view v) {
  return v == "gray" || v == "blue" || v == "green" || v == "orange" || v == "pink" || v == "purple";
}
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
}  // namespace

std::string normalize_overlay_bar_color(const std::optional<std::string>& value) {
  if (!value) return "gray";
  if (is_named_color(*value)) return *value;
  // The length is tested first, which makes reading the first character valid on an empty string.
  // Short forms such as "#abc" fall through to gray, and "#A1B2C3" becomes "#a1b2c3".
  if (value->size() == 7 && (*value)[0] == '#' && std::all_of(value->begin() + 1, value->end(), is_hex)) {
    std::string out = *value;
    for (auto& c : out)
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  return "gray";
}

std::string normalize_audio_feedback_preset(const std::optional<std::string>& value) {
  if (value && (*value == "soft" || *value == "chime" || *value == "minimal")) return *value;
  return "soft";
}

// Absence and failure are distinct: no value succeeds with an empty option, while an unknown name
// is an error.
Result<std::optional<FormattingProfile>> parse_formatting_profile_option(const std::optional<std::string>& value) {
  if (!value) return std::optional<FormattingProfile>{};
  if (auto p = parse_formatting_profile(*value)) return std::optional<FormattingProfile>(*p);
  return errf("Unknown formatting profile: '{}'", *value);
}

// Stops at the first bad entry and returns no partial map. A missing or null value is a valid
// empty mapping.
Result<std::map<std::string, FormattingProfile>> parse_custom_mappings(const std::optional<json::Json>& value) {
  std::map<std::string, FormattingProfile> out;
  if (!value || value->is_null()) return out;
  if (!value->is_object()) return err("appFormattingCustomMappings must be a JSON object");
  // nlohmann's object keeps its members in ascending byte order of the keys.
  for (auto it = value->begin(); it != value->end(); ++it) {
    // Stays empty for a non-string value, so that case shares the error for unknown names.
    std::optional<FormattingProfile> p;
    if (it.value().is_string()) p = parse_formatting_profile(it.value().get_ref<const std::string&>());
    if (!p) return errf("Unknown formatting profile for app '{}': {}", it.key(), json::dump_compact(it.value()));
    out.emplace(it.key(), *p);
  }
  return out;
}

}  // namespace quor::settings
