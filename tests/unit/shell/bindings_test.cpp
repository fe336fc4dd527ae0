/*
 * Checks the TypeScript text that generate_bindings writes, first for a small bundle built by hand
 * and then for the application's own feature bundles. The hand-built case pins the shape of the
 * generated lines and their order. The second case compares the whole text with the copy kept in
 * the source tree, so a change to a registered command, type or event has to come with regenerated
 * bindings.
 */
#include "support/build_paths.h"
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/run.h"
#include "shell/bindings.h"

namespace quor::shell {
namespace {

TEST(Bindings, CommandsInOrderWithTheirKeysAndEventsByName) {
  ipc::BundleBuilder b;
  b.type("Thing", "{ id: string }");
  b.command<std::int64_t>("delete_history_before", {"cutoffMs"}, "null",
                          [](ipc::Call&, std::int64_t) -> Result<json::Json> { return ipc::null(); });
  b.command<>("get_settings", {}, "Thing", [](ipc::Call&) -> Result<json::Json> { return ipc::null(); });
  // Declared ahead of history-updated, against the alphabet, so the position check at the end can
  // tell name order from declaration order.
  b.event("settings-updated", "null");
  b.event("history-updated", "null");
  std::vector<ipc::FeatureIpc> bundles;
  bundles.push_back(b.build());
  std::string ts = generate_bindings(bundles);
  EXPECT_NE(ts.find("export type Thing = { id: string };"), std::string::npos) << ts;
  auto del = ts.find(R"(deleteHistoryBefore: (cutoffMs: number): Promise<null> => invoke<null>("delete_history_before", { "cutoffMs": cutoffMs }),)");
  auto get = ts.find(R"(getSettings: (): Promise<Thing> => invoke<Thing>("get_settings"),)");
  ASSERT_NE(del, std::string::npos) << ts;
  ASSERT_NE(get, std::string::npos) << ts;
  EXPECT_LT(del, get) << "declaration order";
  auto hist = ts.find(R"(historyUpdated: event<null>("history-updated"),)");
  auto settings = ts.find(R"(settingsUpdated: event<null>("settings-updated"),)");
  ASSERT_NE(hist, std::string::npos);
  EXPECT_LT(hist, settings) << "name order";
}

TEST(Bindings, CheckedInBindingsMatchTheRegistry) {
  // Binary mode keeps the comparison byte for byte; a file that cannot be opened reads as empty
  // text.
  std::ifstream in(std::string(QUOR_SOURCE_DIR) + "/web/src/generated/bindings.ts", std::ios::binary);
  std::stringstream checked_in;
  checked_in << in.rdbuf();
  EXPECT_EQ(checked_in.str(), generate_bindings(app::feature_bundles()))
      << "web/src/generated/bindings.ts is stale: regenerate it with "
         "build/<dir>/src/shell/quor_gen_bindings web/src/generated/bindings.ts";
}

}  // namespace
}  // namespace quor::shell
