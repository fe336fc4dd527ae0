#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "shell/app_link.h"
#include "support/test_shell.h"

namespace quor::shell {
namespace {

using namespace std::chrono_literals;

// A holder that waits for the main thread (a tray or overlay change) while
// the main thread reaches for the link itself: the second holder gets in,
// and the exit's cut still waits for both to let go.
TEST(AppLink, HoldersShareTheLinkAndTheCutWaitsForThemThenRefusesEveryone) {
  test::TestApp app;
  auto link = AppLink::of(app);
  std::promise<void> first_in, second_done;
  auto second_done_f = second_done.get_future().share();
  std::thread first([&] {
    link->with([&](AppHandle&) {
      first_in.set_value();
      (void)second_done_f.wait_for(20s);  // gives up only if the second never gets in
    });
  });
  first_in.get_future().wait();
  auto second = std::async(std::launch::async, [&] {
    bool ran = link->with([](AppHandle&) {});
    second_done.set_value();
    return ran;
  });
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready) << "the second holder waited for the first";
  EXPECT_TRUE(second.get());
  first.join();

  std::promise<void> holder_in, let_go;
  std::thread holder([&] {
    link->with([&](AppHandle&) {
      holder_in.set_value();
      let_go.get_future().wait();
    });
  });
  holder_in.get_future().wait();
  auto cut = std::async(std::launch::async, [&] { AppLink::cut(app); });
  EXPECT_EQ(cut.wait_for(200ms), std::future_status::timeout) << "the cut went ahead of a holder";
  let_go.set_value();
  holder.join();
  cut.wait();
  EXPECT_FALSE(link->with([](AppHandle&) {})) << "a cut link still reached the handle";
}

}  // namespace
}  // namespace quor::shell
