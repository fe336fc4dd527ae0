/*
 * Checks which leftover temporary files the first open of a store deletes, by planting files named
 * after a dead writer, live writers and other stores, then opening settings.json.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "core/store/kv_store.h"
#include "support/temp_dir.h"

using namespace quor;

TEST(JsonStore, FirstOpenRemovesTemporariesOfDeadWriters) {
  test::TempHome home;
  auto dir = home.data_dir();
  std::filesystem::create_directories(dir);
  // A child that has exited and been waited for leaves a pid that no longer names a process.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  auto name = [](long pid, const char* file) { return fmt::format(".{}.tmp-{}-3", file, pid); };
  std::vector<std::string> gone = {name(dead, "settings.json")};
  // Kept in turn: two live writers, another store's temporary, a non-numeric pid and the store
  // itself.
  std::vector<std::string> kept = {name(::getpid(), "settings.json"), name(1, "settings.json"),
                                   name(dead, "other.json"), ".settings.json.tmp-x-1", "settings.json"};
  for (const auto& n : gone) std::ofstream(dir / n) << "{";
  for (const auto& n : kept) std::ofstream(dir / n) << "{}";
  ASSERT_TRUE(store::JsonStore::open("settings.json").ok());
  for (const auto& n : gone) EXPECT_FALSE(std::filesystem::exists(dir / n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(std::filesystem::exists(dir / n)) << n;
}
