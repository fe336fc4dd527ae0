#pragma once
// The token pair in the desktop's secret store: one item, service
// "com.vantor-voice.beta", account "platform-tokens", secret the compact JSON
// of the tokens. Error texts name the service only, never the store's own
// error (which goes nowhere) and never the tokens.
#include <memory>

#include "cloud/account/account.h"
#include "platform/ports/secret_store.h"

namespace quor::account {

inline constexpr const char* kKeychainService = "com.vantor-voice.beta";
inline constexpr const char* kKeychainAccount = "platform-tokens";

class KeyringTokenStore final : public TokenStore {
 public:
  // A null port stands for a secret store that cannot be opened.
  explicit KeyringTokenStore(std::shared_ptr<platform::SecretStorePort> port) : port_(std::move(port)) {}
  Result<std::optional<StoredTokens>> load() override;
  Result<void> save(const StoredTokens& tokens) override;
  Result<void> remove() override;

 private:
  std::shared_ptr<platform::SecretStorePort> port_;
};

}  // namespace quor::account
