#pragma once
// Helpers shared by several text stages; not part of the library's interface.
#include <string>
#include <string_view>

namespace quor::text {

// An ASCII letter, or a character from U+00AA on with the Alphabetic property.
bool is_letter(char32_t c);
// The first letter (is_letter) replaced by its full upper-case mapping; the
// text is unchanged when it has no letter.
std::string upper_first_letter(std::string_view text);
// The first letter upper-cased when no letter or digit comes before it:
// punctuation and symbols in front are skipped, a digit first leaves the text
// as it is.
std::string upper_sentence_start(std::string_view text);
// Tokens re-joined with single spaces, each standalone "i" (and its
// contractions) written as "I".
std::string normalize_standalone_i(std::string_view text);

}  // namespace quor::text
