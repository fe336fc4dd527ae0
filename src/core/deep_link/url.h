#pragma once
// The part of the WHATWG URL parser that deep links need: absolute URLs,
// scheme lower-cased, authority with an opaque (non-special) or domain
// (special) host, path, query and fragment. Error texts describe the fault
// without repeating the input.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/result.h"

namespace quor::deep_link {

struct Url {
  std::string scheme;               // lower case
  std::optional<std::string> host;  // absent without an authority; may be empty
  std::optional<std::uint16_t> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

Result<Url> parse_url(std::string_view text);

// application/x-www-form-urlencoded pairs, in order ("+" is a space).
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

}  // namespace quor::deep_link
