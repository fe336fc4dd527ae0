/*
 * Cuts single fields out of a stat line by their number and converts them to a letter or an
 * integer. A line that is too short, or a field that does not convert, gives nullopt.
 */
#include "platform/linux/proc_stat.h"

#include <charconv>

namespace quor::platform::linux_desktop {

namespace {

// Field `n` (counting from 1) of the line, for n >= 3.
std::optional<std::string_view> field(std::string_view stat, int n) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // The first word after the parenthesis is field 3. For "7 (a b) S 1" the rest is " S 1": n = 3
  // gives "S", n = 4 gives "1", and n = 5 runs out and gives nullopt.
  for (int i = 3;; ++i) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest = rest.substr(start);
    const auto end = rest.find(' ');
    if (i == n) return rest.substr(0, end == std::string_view::npos ? rest.size() : end);
    if (end == std::string_view::npos) return std::nullopt;
    rest = rest.substr(end);
  }
}

}  // namespace

std::optional<char> stat_state(std::string_view stat) {
  auto f = field(stat, 3);
  if (!f || f->size() != 1) return std::nullopt;
  return (*f)[0];
}

std::optional<int> stat_parent(std::string_view stat) {
  auto f = field(stat, 4);
  int v = 0;
  if (!f || std::from_chars(f->data(), f->data() + f->size(), v).ec != std::errc()) return std::nullopt;
  return v;
}

std::optional<unsigned long long> stat_start_ticks(std::string_view stat) {
  auto f = field(stat, 22);
  if (!f) return std::nullopt;
  unsigned long long v = 0;
  auto [end, ec] = std::from_chars(f->data(), f->data() + f->size(), v);
  // The whole field must be a number: "12x" parses as 12 but stops early and is refused.
  if (ec != std::errc() || end != f->data() + f->size()) return std::nullopt;
  return v;
}

}  // namespace quor::platform::linux_desktop
