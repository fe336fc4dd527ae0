#pragma once
// Base64 in its standard alphabet, padded: the texts that carry bytes (update
// keys and signatures, a file a page hands to the shell).
#include <optional>
#include <string>
#include <string_view>

namespace quor::base64 {

std::string encode(std::string_view bytes);
// The bytes of a text, blanks and line breaks in it skipped; nullopt when
// anything else in it is not Base64.
std::optional<std::string> decode(std::string_view text);

}  // namespace quor::base64
