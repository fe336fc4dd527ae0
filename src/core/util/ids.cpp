/*
 * Builds identifiers in two ways: readable record ids from a prefix, a time and a shared counter,
 * and random UUIDs from OpenSSL.
 */
#include "core/util/ids.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <atomic>
#include <stdexcept>

#include <fmt/format.h>

namespace quor::ids {

namespace {
std::atomic<std::uint64_t> g_counter{0};
}

// Relaxed order is enough: the atomic add alone gives each caller a different value, and no other
// data depends on it.
std::uint64_t next_counter() { return g_counter.fetch_add(1, std::memory_order_relaxed); }

std::string record_id(std::string_view prefix, std::int64_t unix_nanos) {
  // For example, prefix "dw", time 1500 and counter 7 give "dw-1500-7".
  return fmt::format("{}-{}-{}", prefix, unix_nanos < 0 ? 0 : unix_nanos, next_counter());
}

std::string history_id(std::int64_t unix_nanos) { return record_id("tx", unix_nanos); }

std::string uuid_v4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // This text stays when OpenSSL has queued no error of its own.
    char reason[256] = "the random source gave no bytes";
    if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, reason, sizeof reason);
    ERR_clear_error();
    throw std::runtime_error(fmt::format("secure randomness unavailable: {}", reason));
  }
  // Sets the version and variant bits: 0xab becomes 0x4b here, and 0xff becomes 0xbf in the byte
  // below.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                     b[14], b[15]);
}

}  // namespace quor::ids
