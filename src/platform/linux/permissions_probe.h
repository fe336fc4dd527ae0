#pragma once
// The permission probes of a Linux desktop session (see ports/permissions.h).
#include <memory>

#include "platform/ports/permissions.h"

namespace quor::platform::linux_desktop {

std::shared_ptr<PermissionsPort> make_permissions_probe();

}  // namespace quor::platform::linux_desktop
