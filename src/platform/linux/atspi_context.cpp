#include "platform/linux/atspi_context.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/linux/atspi_bus.h"
#include "text/rules/text.h"

namespace quor::platform::x11 {

using namespace atspi;

// Cut with the same grapheme rules the spacing stage uses.
std::string last_graphemes(std::string_view text, std::size_t n) { return text::trim_left_context(text, n); }

std::string first_graphemes(std::string_view text, std::size_t n) { return text::trim_right_context(text, n); }

AtspiInsertionContextProvider::AtspiInsertionContextProvider(Clock& clock, std::chrono::milliseconds request_timeout)
    : clock_(clock), timeout_(request_timeout) {}

AtspiInsertionContextProvider::~AtspiInsertionContextProvider() = default;

namespace {

// Depth-first search for the focused element below a node. Only showing
// parts of the tree are visited; containers that manage their descendants
// (huge tables, documents) are not enumerated.
std::optional<Node> find_focused(Session& s, const Node& start, int& budget) {
  std::vector<Node> stack{start};
  while (!stack.empty() && budget-- > 0 && !s.out_of_time()) {
    Node n = stack.back();
    stack.pop_back();
    auto st = s.states(n);
    if (!st) continue;
    if (*st & bit(ATSPI_STATE_FOCUSED)) return n;
    if (!(*st & bit(ATSPI_STATE_SHOWING)) || (*st & bit(ATSPI_STATE_MANAGES_DESCENDANTS))) continue;
    auto kids = s.children(n);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
  return std::nullopt;
}

}  // namespace

std::optional<InsertionContext> AtspiInsertionContextProvider::capture(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  std::lock_guard lock(mutex_);
  const int timeout_ms = static_cast<int>(timeout_.count());
  // The whole capture stays within a handful of request time-outs.
  const auto deadline = clock_.now() + timeout_ * 6;

  if (!bus_) bus_ = std::make_unique<BusConnection>();
  GDBusConnection* conn = bus_->get(timeout_ms);
  if (!conn) return std::nullopt;
  Session s(conn, timeout_ms, clock_, deadline);
  std::optional<Node> app;
  for (const auto& candidate : s.children(kRegistryRoot)) {
    if (s.out_of_time()) return std::nullopt;
    if (auto p = s.pid_of(candidate.name); p && static_cast<std::int32_t>(*p) == pid) {
      app = candidate;
      break;
    }
  }
  if (!app) return std::nullopt;

  // Look into the active window first.
  auto windows = s.children(*app);
  std::stable_partition(windows.begin(), windows.end(), [&](const Node& w) {
    auto st = s.states(w);
    return st && (*st & bit(ATSPI_STATE_ACTIVE));
  });
  // Each window answers for its own subtree in one request; only a window
  // that cannot search itself is walked, within a bounded budget.
  int budget = 400;
  std::optional<Node> focused;
  for (const auto& w : windows) {
    if (s.out_of_time()) return std::nullopt;
    if (auto searched = s.focused_below(w)) {
      if ((focused = *searched)) break;
      continue;
    }
    if ((focused = find_focused(s, w, budget))) break;
  }
  if (!focused) return std::nullopt;

  // The text around a password is never read.
  auto role = s.role(*focused);
  if (!role || *role == ATSPI_ROLE_PASSWORD_TEXT) return std::nullopt;

  auto caret = s.int_property(*focused, "org.a11y.atspi.Text", "CaretOffset");
  auto length = s.int_property(*focused, "org.a11y.atspi.Text", "CharacterCount");
  if (!caret || !length || *caret < 0 || *length < 0) return std::nullopt;
  auto sel = s.selection(*focused);
  if (!sel) return std::nullopt;
  gint32 start = *caret, end = *caret;
  if (sel->first >= 0 && sel->second >= sel->first) {
    start = sel->first;
    end = sel->second;
  }
  if (start > *length || end > *length) return std::nullopt;

  auto before = s.text(*focused, start - std::min(start, 257), start);
  if (!before) return std::nullopt;
  std::string after;
  for (gint32 units : {65, 32, 16, 8, 4, 2, 1}) {
    if (auto t = s.text(*focused, end, std::min<gint32>(end + units, *length))) {
      after = std::move(*t);
      break;
    }
  }
  return InsertionContext{last_graphemes(*before, kContextBeforeGraphemes),
                          first_graphemes(after, kContextAfterGraphemes)};
}

}  // namespace quor::platform::x11
