#pragma once
// Which window's page may call which of the shell's own operations. The
// application's commands carry no grants; only "plugin:" calls are checked.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/result.h"

namespace quor::shell {

struct Grant {
  bool local = true;                 // only pages the application serves
  std::vector<std::string> windows;  // label patterns, written out in full
};

class GrantTable {
 public:
  // Operation key ("window|show", "store|get") → grants.
  std::map<std::string, std::vector<Grant>> entries;

  void grant(const std::string& key, const std::string& window);
  // Success, or "Command {} not allowed by ACL" with the operation key.
  Result<void> check(std::string_view key, std::string_view window, bool page_is_local) const;
  bool allows(std::string_view key, std::string_view window, bool page_is_local) const;
};

// The table of the five windows.
GrantTable build_grant_table();

// The shell's default core permissions (granted to every window but
// "transform-preview").
const std::vector<std::string>& base_operation_keys();

}  // namespace quor::shell
