/*
 * Walks a client through the whole sign-in: begin it, let the opener script visit the page the
 * host was asked to open, read back the callback link, and complete with its code and state. The
 * ASSERT macros return from the function at the first failure, so later steps can rely on earlier
 * ones.
 */
#include "support/peers/peer_sign_in.h"

#include <gtest/gtest.h>

#include "cloud/account/account.h"
#include "core/deep_link/auth_deeplink.h"
#include "support/account/fakes.h"
#include "support/build_paths.h"
#include "support/desktop/desktop_helpers.h"

namespace quor::test {

void sign_in_through_peer(account::AccountClient& client, const std::filesystem::path& scratch) {
  RecordingHost host;
  ASSERT_TRUE(client.begin_sign_in(host).ok());
  std::string record = (scratch / "links").string();
  desktop::sh("QUOR_BROWSER_RECORD=" + desktop::quote(record) + " /usr/bin/python3 " +
              desktop::quote(std::string(QUOR_SOURCE_DIR) + "/tests/peers/browser_opener.py") + " " +
              desktop::quote(host.opened.at(0)));
  auto link = desktop::read_file(record).value_or("");
  // Drops trailing newlines. With nothing else in the text, npos + 1 wraps to 0 and the whole
  // string is erased.
  link.erase(link.find_last_not_of('\n') + 1);
  auto parsed = auth_deeplink::parse_auth_deeplink(link);
  ASSERT_TRUE(parsed.ok() && parsed.value()) << link;
  auto& cb = std::get<auth_deeplink::AuthCallback>(*parsed.value());
  client.complete_sign_in(host, cb.code, cb.state);
  ASSERT_TRUE(client.payload().signed_in);
}

std::string decode_base64(const std::string& s) {
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // bits is the shift for the next byte, negative until 8 bits are in. "TQ==" gives 19, then 19 *
  // 64 + 16 = 1232 with bits at 4, and 1232 >> 4 is 77, "M"; the "=" then ends the loop.
  int val = 0, bits = -8;
  for (char c : s) {
    auto pos = chars.find(c);
    if (pos == std::string::npos) break;
    val = (val << 6) + static_cast<int>(pos);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xff));
      bits -= 8;
    }
  }
  return out;
}

}  // namespace quor::test
