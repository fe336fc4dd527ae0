#pragma once
// Signing an account client in through the service stand-in's sign-in page,
// with the stand-in browser opener playing the browser's part; and the
// stand-in's Base64 log fields read back.
#include <filesystem>
#include <string>

namespace quor::account {
class AccountClient;
}

namespace quor::test {

// Adds a gtest failure when the sign-in does not complete. `scratch` is a
// folder for the opener's record of the callback link.
void sign_in_through_peer(account::AccountClient& client, const std::filesystem::path& scratch);

std::string decode_base64(const std::string& text);

}  // namespace quor::test
