#pragma once
// The rules that bring a stored or submitted setting value into its canonical
// form. Plain functions: no state, no locks, no files.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_types.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace quor::settings {

// The twelve supported dictation languages, in display order.
extern const std::vector<std::string> kSupportedLanguages;

std::optional<std::string> normalize_language(std::string_view code);
std::vector<std::string> normalize_language_favorites(const std::optional<std::vector<std::string>>& favorites,
                                                      std::string_view language);
InsertionMode normalize_insertion_mode(const std::optional<json::Json>& value);
std::string normalize_overlay_bar_color(const std::optional<std::string>& value);
std::string normalize_audio_feedback_preset(const std::optional<std::string>& value);
Result<std::optional<FormattingProfile>> parse_formatting_profile_option(const std::optional<std::string>& value);
Result<std::map<std::string, FormattingProfile>> parse_custom_mappings(const std::optional<json::Json>& value);

}  // namespace quor::settings
