#pragma once
// Fields of a process's /proc/<pid>/stat line. The command name in its
// parentheses may hold spaces and parentheses itself, so fields are counted
// from the last ')'.
#include <optional>
#include <string_view>

namespace quor::platform::linux_desktop {

// Field 3: the state letter ('R', 'S', 'Z', ...).
std::optional<char> stat_state(std::string_view stat);
// Field 4: the parent's process id.
std::optional<int> stat_parent(std::string_view stat);
// Field 22: when the process started, in clock ticks since boot.
std::optional<unsigned long long> stat_start_ticks(std::string_view stat);

}  // namespace quor::platform::linux_desktop
