#pragma once
// Record ids. One process-wide counter is shared by history, dictionary and
// snippet ids, so two ids made within the same clock tick still differ.
#include <cstdint>
#include <string>
#include <string_view>

namespace quor::ids {

// Next value of the shared counter (starts at 0, wraps never in practice).
std::uint64_t next_counter();

// "<prefix>-<unix nanos>-<counter>", prefix "tx", "dw" or "sn"; a time
// before 1970 is written as 0.
std::string record_id(std::string_view prefix, std::int64_t unix_nanos);
// record_id("tx", ...)
std::string history_id(std::int64_t unix_nanos);

// Random UUID version 4 in lower-case hex with hyphens; throws
// std::runtime_error("secure randomness unavailable: ...") when the system's
// random source fails.
std::string uuid_v4();

}  // namespace quor::ids
