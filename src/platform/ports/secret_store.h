#pragma once
// The desktop's secret store (what macOS calls the keychain): one generic
// password per (service, account) pair. Errors carry the store's own text for
// the caller to log or replace; a missing item is not an error.
#include <optional>
#include <string>

#include "core/util/result.h"

namespace quor::platform {

class SecretStorePort {
 public:
  virtual ~SecretStorePort() = default;
  // The secret, nullopt when no such item exists.
  virtual Result<std::optional<std::string>> lookup(const std::string& service, const std::string& account) = 0;
  // Creates or replaces the item.
  virtual Result<void> store(const std::string& service, const std::string& account, const std::string& label,
                             const std::string& secret) = 0;
  // Removes the item; true when one was removed, false when there was none.
  virtual Result<bool> clear(const std::string& service, const std::string& account) = 0;
};

}  // namespace quor::platform
