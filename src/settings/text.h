#pragma once
// Small text helpers shared by the settings rules.
#include <string>
#include <string_view>

namespace quor::settings {

// Removes Unicode white space (the White_Space property: ASCII blanks and
// controls, NEL, no-break spaces, the U+2000 block, line/paragraph
// separators, ideographic space) from both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view s);
// ASCII A-Z to lower case; every other byte unchanged.
std::string ascii_lower(std::string_view s);

}  // namespace quor::settings
