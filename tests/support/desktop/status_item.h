#pragma once
// A panel's side of the tray on the test's session bus: the registered
// StatusNotifier item, its properties and menu read and clicked through
// tests/e2e/tray/sni_probe.py (over D-Bus, apart from the application).
#include <chrono>
#include <string>
#include <utility>

#include "core/util/json.h"

namespace quor::desktop {

// The probe's answer; null when it failed (its exit status in *status).
json::Json sni_probe(const std::string& args, int* status = nullptr);

// The first menu entry (at any depth) with the label, or nullptr.
const json::Json* find_menu_label(const json::Json& node, const std::string& label);

// The bus name and object path of the first item the watcher stand-in
// recorded in its file; empty when none registered in time.
std::pair<std::string, std::string> registered_status_item(const std::string& items_file,
                                                           std::chrono::milliseconds timeout);

}  // namespace quor::desktop
