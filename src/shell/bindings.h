#pragma once
// The pages' typed bindings, generated from the registry's typed description:
// one function per command (camelCase of its name, its page arguments in
// order) and one listener object per event (in name order).
#include <string>
#include <vector>

#include "core/ipc/ipc.h"

namespace quor::shell {

std::string generate_bindings(const std::vector<ipc::FeatureIpc>& bundles);
// "set_hotkey" → "setHotkey", "settings-updated" → "settingsUpdated".
std::string camel_case(const std::string& name);

}  // namespace quor::shell
