/*
 * Lowers ASCII letters byte by byte, so multi-byte UTF-8 characters pass through intact.
 */
#include "settings/preferences/text.h"

namespace quor::settings {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

}  // namespace quor::settings
