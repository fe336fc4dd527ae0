/*
 * Shows a test the tray item from outside the application: it waits for the item's bus name and
 * path in a file, runs the probe script and parses its JSON, and searches the menu tree.
 */
#include "support/desktop/status_item.h"

#include <sstream>

#include "support/build_paths.h"
#include "support/desktop/desktop_helpers.h"

namespace quor::desktop {

using json::Json;

Json sni_probe(const std::string& args, int* status) {
  int st = 0;
  std::string out =
      sh("/usr/bin/python3 " + std::string(QUOR_SOURCE_DIR) + "/tests/e2e/tray/sni_probe.py " + args, &st);
  if (status) *status = st;
  return st == 0 && !out.empty() ? Json::parse(out, nullptr, false) : Json();
}

const Json* find_menu_label(const Json& node, const std::string& label) {
  // Each node searched needs a children member, since a const lookup cannot add one. The result
  // points into the caller's tree and lasts only as long as it.
  for (const auto& c : node["children"]) {
    if (c.value("label", "") == label) return &c;
    if (const Json* f = find_menu_label(c, label)) return f;
  }
  return nullptr;
}

std::pair<std::string, std::string> registered_status_item(const std::string& items_file,
                                                           std::chrono::milliseconds timeout) {
  std::string name, path;
  wait_until(
      [&] {
        std::istringstream in(read_file(items_file).value_or(""));
        for (std::string line; std::getline(in, line);)
          if (auto sp = line.find(' '); sp != std::string::npos) {
            // Splits at the first space: ":1.42 /Item" gives ":1.42" and "/Item".
            name = line.substr(0, sp);
            path = line.substr(sp + 1);
            return true;
          }
        return false;
      },
      timeout);
  return {name, path};
}

}  // namespace quor::desktop
