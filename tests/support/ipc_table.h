#pragma once
// The target IPC surface: 22 bundles, 80 commands (7 async), 29 events.
#include <string>
#include <vector>

namespace quor::test {

struct TableCommand {
  std::string name;
  std::vector<std::string> keys;
  bool is_async = false;
};

struct TableBundle {
  std::string bundle;
  std::vector<TableCommand> commands;
  std::vector<std::string> events;
};

const std::vector<TableBundle>& ipc_table();

}  // namespace quor::test
