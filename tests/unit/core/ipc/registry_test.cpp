/*
 * Checks how feature bundles become one command registry and what a page gets back from it. A
 * BundleBuilder collects commands and events, build() turns them into a bundle, and Ipc::create()
 * joins the bundles by command name. The invoke handler then decodes the arguments by their
 * declared keys, runs the command and settles a responder with its value or error. Names
 * registered twice end in a Panic. The last test holds the application's own bundles against a
 * reference table.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "app/run.h"
#include "core/ipc/ipc.h"
#include "support/ipc_table.h"
#include "support/test_shell.h"

using namespace quor;
using ipc::BundleBuilder;
using ipc::Json;
using ipc::Mode;

namespace {

ipc::FeatureIpc history_like() {
  BundleBuilder b;
  b.command<std::int64_t>("delete_history_before", {"cutoffMs"}, "null",
                          [](ipc::Call&, std::int64_t cutoff) -> Result<Json> { return Json(cutoff); });
  // The template types pair with the key names by position, and a std::optional type is what lets
  // its key be absent or null.
  b.command<std::string, std::optional<std::string>>(
      "export_history_entries", {"ids", "suggestedName"}, "string | null",
      [](ipc::Call&, std::string a, std::optional<std::string> b) -> Result<Json> {
        return Json::array({a, b ? Json(*b) : Json()});
      },
      Mode::Async);
  b.command<>("clear_history", {}, "null", [](ipc::Call&) -> Result<Json> { return err("Failed to clear"); });
  b.event("history-updated", "null");
  return b.build();
}

ipc::FeatureIpc settings_like() {
  BundleBuilder b;
  b.command<>("get_settings", {}, "AppSettings", [](ipc::Call&) -> Result<Json> { return Json("settings"); });
  return b.build();
}

}  // namespace

TEST(Registry, DispatchesByExactNameAndReportsUnknown) {
  std::vector<ipc::FeatureIpc> bundles;
  bundles.push_back(settings_like());
  bundles.push_back(history_like());
  auto reg = ipc::Ipc::create(std::move(bundles));
  // One command from the first bundle and three from the second; the event is not counted.
  EXPECT_EQ(reg.size(), 4u);
  test::TestApp app;
  auto h = reg.invoke_handler();

  auto r = app.invoke(h, "get_settings");
  ASSERT_TRUE(r->wait());
  EXPECT_TRUE(r->resolved());
  EXPECT_EQ(r->value(), Json("settings"));

  // Near misses: a letter short, other capitals, a trailing space. Names are neither trimmed nor
  // folded, and the message repeats the name as it came.
  for (const char* name : {"get_setting", "Get_Settings", "GET_SETTINGS", "get_settings "}) {
    auto miss = app.invoke(h, name);
    ASSERT_TRUE(miss->wait());
    EXPECT_FALSE(miss->resolved());
    EXPECT_EQ(miss->value(), Json(std::string("Command ") + name + " not found"));
  }
}

TEST(Registry, ArgumentDecodingErrors) {
  std::vector<ipc::FeatureIpc> bundles;
  bundles.push_back(history_like());
  auto reg = ipc::Ipc::create(std::move(bundles));
  auto h = reg.invoke_handler();
  test::TestApp app;

  // expected holds the value of a success and the error text of a failure alike, and ok tells
  // which one is meant.
  struct Case {
    std::string cmd;
    Json args;
    bool ok;
    Json expected;
  };
  // Keys match exactly, so cutoff_ms does not stand for cutoffMs, and a number with a fraction is
  // refused rather than rounded.
  std::vector<Case> cases = {
      {"delete_history_before", {{"cutoffMs", 42}}, true, Json(42)},
      {"delete_history_before", {{"cutoff_ms", 42}}, false,
       Json("command delete_history_before missing required key cutoffMs")},
      {"delete_history_before", Json::object(), false,
       Json("command delete_history_before missing required key cutoffMs")},
      {"delete_history_before", {{"cutoffMs", "soon"}}, false,
       Json("invalid args `cutoffMs` for command `delete_history_before`: invalid type: string \"soon\", "
            "expected i64")},
      {"delete_history_before", {{"cutoffMs", 1.5}}, false,
       Json("invalid args `cutoffMs` for command `delete_history_before`: invalid type: floating point `1.5`, "
            "expected i64")},
      // Optional parameters may be absent or null.
      {"export_history_entries", {{"ids", "a"}}, true, Json::array({"a", nullptr})},
      {"export_history_entries", {{"ids", "a"}, {"suggestedName", "x.json"}}, true, Json::array({"a", "x.json"})},
      // The first key in declaration order is the one reported.
      {"export_history_entries", {{"suggestedName", 3}}, false,
       Json("command export_history_entries missing required key ids")},
      {"clear_history", Json::object(), false, Json("Failed to clear")},
      // Text that is not UTF-8, as a value or as a member name inside one.
      {"export_history_entries", {{"ids", "caf\xC3"}}, false,
       Json("invalid args `ids` for command `export_history_entries`: invalid unicode code point")},
      {"delete_history_before", {{"cutoffMs", {{"\xFF", 1}}}}, false,
       Json("invalid args `cutoffMs` for command `delete_history_before`: invalid unicode code point")},
  };
  // A page message nested past the limit arrives cut, and the argument that
  // held the nesting is the one refused; an argument that, with the message's
  // own two levels, stays within the limit passes the door.
  auto nested = [](std::size_t depth) {
    // Puts depth nested lists in the argument's place. The message object and its args object add
    // two levels around them.
    return R"({"cmd":"delete_history_before","args":{"cutoffMs":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}}";
  };
  // At 60000 the argument exceeds the limit and is refused for its depth. At kMaxDepth - 2 the two
  // outer levels bring it exactly to the limit, so it decodes and fails only because a list is no
  // integer.
  for (std::size_t depth : {std::size_t{60000}, json::kMaxDepth - 2}) {
    Json msg = json::parse_message(nested(depth));
    ASSERT_TRUE(msg.is_object());
    cases.push_back({"delete_history_before", msg["args"], false,
                     Json(depth > json::kMaxDepth
                              ? "invalid args `cutoffMs` for command `delete_history_before`: recursion limit exceeded"
                              : "invalid args `cutoffMs` for command `delete_history_before`: invalid type: "
                                "sequence, expected i64")});
  }
  for (const auto& c : cases) {
    auto r = app.invoke(h, c.cmd, c.args);
    // Waits for the responder, since export_history_entries runs asynchronously.
    ASSERT_TRUE(r->wait()) << c.cmd;
    EXPECT_EQ(r->resolved(), c.ok) << c.cmd << " " << json::dump_compact(c.args);
    EXPECT_EQ(r->value(), c.expected) << c.cmd << " " << json::dump_compact(c.args);
  }
}

TEST(Registry, DuplicateCommandAcrossBundlesIsFatal) {
  std::vector<ipc::FeatureIpc> bundles;
  bundles.push_back(settings_like());
  bundles.push_back(history_like());
  // The same bundle again with another in between, so the check must span all bundles and not just
  // neighbours.
  bundles.push_back(settings_like());
  try {
    (void)ipc::Ipc::create(std::move(bundles));
    FAIL() << "expected a panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "IPC command `get_settings` is registered by more than one feature");
  }
}

TEST(Registry, DuplicateEventInBundleIsFatal) {
  BundleBuilder b;
  b.event("history-updated", "null");
  try {
    // A repeated event is caught by the second event() call itself, before build(), whereas a
    // command shared by two bundles shows up only in Ipc::create().
    b.event("history-updated", "null");
    FAIL() << "expected a panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "Another event with name history-updated is already registered!");
  }
}

TEST(Registry, ConcurrentDispatchFromTwoWindowsTakesNoLock) {
  // Two handlers that each wait for the other to have started: a registry
  // lock held across a dispatch would deadlock here (bounded by a time-out).
  std::atomic<int> started{0};
  // Answers true only if both handlers were running at once. If dispatches took turns, the first
  // would wait out its five seconds with started at 1 and answer false.
  auto rendezvous = [&started](ipc::Call&) -> Result<Json> {
    started.fetch_add(1);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (started.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return Json(started.load() >= 2);
  };
  BundleBuilder a, b;
  a.command<>("one", {}, "boolean", rendezvous);
  b.command<>("two", {}, "boolean", rendezvous);
  std::vector<ipc::FeatureIpc> bundles;
  bundles.push_back(a.build());
  bundles.push_back(b.build());
  auto reg = ipc::Ipc::create(std::move(bundles));
  auto h = reg.invoke_handler();
  test::TestApp app;
  std::shared_ptr<test::RecordingResponder> r1, r2;
  std::thread t1([&] { r1 = app.invoke(h, "one", Json::object(), "main"); });
  std::thread t2([&] { r2 = app.invoke(h, "two", Json::object(), "overlay"); });
  // r1 and r2 are written by the threads, so they are read only after both have ended.
  t1.join();
  t2.join();
  EXPECT_EQ(r1->value(), Json(true));
  EXPECT_EQ(r2->value(), Json(true));
}

TEST(Registry, RegisteredBundlesMatchTheTargetTable) {
  // Every bundle registered so far must sit at its place in the table with
  // the same commands, keys, async flags and events.
  auto bundles = app::feature_bundles();
  const auto& table = test::ipc_table();
  // The totals are taken from the table alone, so a row added or lost shows even when no bundle
  // uses it.
  std::size_t commands = 0, events = 0, async = 0;
  for (const auto& t : table) {
    commands += t.commands.size();
    events += t.events.size();
    for (const auto& c : t.commands) async += c.is_async;
  }
  EXPECT_EQ(table.size(), 22u);
  EXPECT_EQ(commands, 81u);
  // The table's events and "permissions-changed", which brings the change
  // of a permission the checks learn of after they answered.
  EXPECT_EQ(events, 29u);
  EXPECT_EQ(async, 7u);

  // Only moves forward: rows without a bundle are skipped, but a bundle out of table order finds
  // no row. One that fails to match runs ti to the end, so every later bundle fails as well.
  std::size_t ti = 0;
  std::set<std::string> registered;
  for (const auto& b : bundles) {
    ipc::TypeCollection tc;
    auto sigs = (*b.commands.describe)(tc);
    // Find the table row this bundle matches, keeping table order.
    bool matched = false;
    while (ti < table.size() && !matched) {
      const auto& row = table[ti++];
      std::vector<std::string> row_events = row.events;
      // The bundle's events are expected in name order, so a copy of the row's is sorted to match;
      // commands keep the order they were declared in.
      std::sort(row_events.begin(), row_events.end());
      std::vector<std::string> got_events;
      for (const auto& [n, _] : b.events) got_events.push_back(n);
      // Equal sizes are settled here, which keeps row.commands[i] in range below.
      if (sigs.size() != row.commands.size() || got_events != row_events) continue;
      bool same = true;
      for (std::size_t i = 0; i < sigs.size(); ++i) {
        std::vector<std::string> keys;
        for (const auto& a : sigs[i].args) keys.push_back(a.key);
        same = same && sigs[i].name == row.commands[i].name && keys == row.commands[i].keys &&
               sigs[i].is_async == row.commands[i].is_async;
      }
      matched = same;
    }
    EXPECT_TRUE(matched) << "a registered bundle does not match the table in order";
    for (const auto& s : sigs) registered.insert(s.name);
  }
  // Moves the bundles away, so it has to come after the loop that reads them.
  auto reg = ipc::Ipc::create(std::move(bundles));
  // The set holds each name once, so equal sizes mean that the registry has neither lost nor
  // gained a command.
  EXPECT_EQ(reg.size(), registered.size());
}
