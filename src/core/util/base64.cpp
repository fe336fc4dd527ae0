/*
 * Converts between raw bytes and padded standard Base64 through libsodium, sizing each buffer for
 * the largest result and trimming it afterwards.
 */
#include "core/util/base64.h"

#include <sodium.h>

#include <cstring>

namespace quor::base64 {

std::string encode(std::string_view bytes) {
  // The length includes a terminating zero: 3 bytes need 4 characters plus 1, and the resize below
  // drops that last one.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::optional<std::string> decode(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  // Given an end pointer, libsodium can stop at a foreign character and still report success, so
  // the end must also match the text's.
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \r\n\t",
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

}  // namespace quor::base64
