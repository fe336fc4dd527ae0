#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "ui/permissions/monitor.h"
#include "ui/permissions/permissions.h"

namespace quor {
namespace {

using A = platform::ProbeAnswer;
using namespace std::chrono_literals;

// A probe whose accessibility answer can be held until the test lets it go,
// as an accessibility bus that does not answer holds its caller.
class GatedProbe : public platform::PermissionsPort {
 public:
  A microphone() override { return A::Granted; }
  A accessibility() override {
    std::unique_lock lk(mu);
    ++asked;
    cv.notify_all();
    cv.wait(lk, [&] { return !held; });
    return a11y;
  }
  A input_monitoring() override { return A::Granted; }
  bool enable_accessibility(std::string*) override { return true; }

  void hold() {
    std::lock_guard lk(mu);
    held = true;
  }
  void release(A answer) {
    std::lock_guard lk(mu);
    a11y = answer;
    held = false;
    cv.notify_all();
  }
  bool wait_asked(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 30s, [&] { return asked >= n; });
  }

  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  int asked = 0;
  A a11y = A::Denied;
};

TEST(ProbeMonitor, AnswersTheLastReadingWhileTheProbeIsHeldAndAnnouncesTheChange) {
  auto probe = std::make_shared<GatedProbe>();
  auto monitor = std::make_shared<permissions::ProbeMonitor>(probe);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<platform::ProbeReading> announced;
  monitor->on_change([&](const platform::ProbeReading& r) {
    std::lock_guard lk(mu);
    announced.push_back(r);
    cv.notify_all();
  });
  permissions::set_probe(monitor);

  // The first question waits for the first reading.
  EXPECT_EQ(permissions::check_permissions().accessibility, permissions::PermissionState::Denied);
  // The second asks for a reading that the probe now holds...
  probe->hold();
  (void)permissions::check_permissions();
  ASSERT_TRUE(probe->wait_asked(2));
  // ...and a question meanwhile answers what was known, at once.
  EXPECT_EQ(permissions::to_json(permissions::check_permissions()).dump(),
            R"({"microphone":"granted","accessibility":"denied","input_monitoring":"granted"})");
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(announced.empty()) << "nothing changed yet";
  }
  probe->release(A::Granted);
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return !announced.empty(); }));
    EXPECT_EQ(announced.front(), (platform::ProbeReading{A::Granted, A::Granted, A::Granted}));
  }
  EXPECT_EQ(permissions::check_permissions().accessibility, permissions::PermissionState::Granted);
  permissions::set_probe(nullptr);
  monitor.reset();
  std::lock_guard lk(mu);
  EXPECT_EQ(announced.size(), 1u) << "the same reading again is no change";
}

}  // namespace
}  // namespace quor
