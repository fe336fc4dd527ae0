#pragma once
// Small text helpers shared by the settings rules.
#include <string>
#include <string_view>

#include "core/util/utf8.h"

namespace quor::settings {

// ASCII A-Z to lower case; every other byte unchanged.
std::string ascii_lower(std::string_view s);

}  // namespace quor::settings
