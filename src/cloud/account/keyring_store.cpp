/*
 * Keeps the account's token pair as one text secret, reached through a port that may be null. Each
 * operation checks the port first and swaps the store's error for a text naming the service.
 */
#include "cloud/account/keyring_store.h"

#include <openssl/crypto.h>
#include <spdlog/spdlog.h>

namespace quor::account {

namespace {
Error unavailable() { return errf("keychain entry unavailable for service {}", kKeychainService); }
void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}
}  // namespace

Result<std::optional<StoredTokens>> KeyringTokenStore::load() {
  if (!port_) return unavailable();
  auto r = port_->lookup(kKeychainService, kKeychainAccount);
  if (!r.ok()) return errf("keychain read failed for service {}", kKeychainService);
  // A missing item is a success with no tokens, so callers can tell signed out from a failed read.
  if (!r.value()) return std::optional<StoredTokens>{};
  auto tokens = parse_tokens(*r.value());
  wipe(*r.value());
  if (!tokens) {
    spdlog::warn("[account] stored keychain tokens unreadable; treating as signed out");
    return std::optional<StoredTokens>{};
  }
  return tokens;
}

Result<void> KeyringTokenStore::save(const StoredTokens& tokens) {
  if (!port_) return unavailable();
  std::string text = serialize_tokens(tokens);
  auto r = port_->store(kKeychainService, kKeychainAccount, "Vantor Vuzoz Beta sign-in", text);
  // Wiped before the result is checked, so the failure return leaves no plaintext in this buffer
  // either.
  wipe(text);
  if (!r.ok()) return errf("keychain write failed for service {}", kKeychainService);
  return {};
}

Result<void> KeyringTokenStore::remove() {
  if (!port_) return unavailable();
  auto r = port_->clear(kKeychainService, kKeychainAccount);
  if (!r.ok()) return errf("keychain delete failed for service {}", kKeychainService);
  return {};
}

}  // namespace quor::account
