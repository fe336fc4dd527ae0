#pragma once
// The Secret Service (gnome-keyring, KWallet, ...) through libsecret.
#include <memory>

#include "platform/ports/secret_store.h"

namespace quor::platform::linux_secret {

std::unique_ptr<SecretStorePort> make_secret_service_store();

}  // namespace quor::platform::linux_secret
