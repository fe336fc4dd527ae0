#pragma once
// Record ids. One process-wide counter is shared by history, dictionary and
// snippet ids, so two ids made within the same clock tick still differ.
#include <cstdint>
#include <string>
#include <string_view>

namespace quor::ids {

// Next value of the shared counter (starts at 0, wraps never in practice).
std::uint64_t next_counter();

// "tx-<unix nanos>-<counter>"
std::string history_id(std::int64_t unix_nanos);
// "<prefix><unix millis>-<counter>", prefix "dw-" or "sn-".
std::string millis_id(std::string_view prefix, std::int64_t unix_millis);

// Random UUID version 4 in lower-case hex with hyphens.
std::string uuid_v4();

}  // namespace quor::ids
