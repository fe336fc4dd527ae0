#pragma once
// A permission probe that talks to the desktop's services, run on a thread
// of its own: every answer is the last reading, given at once, and every
// question also asks for a new reading, so a check called again (the
// onboarding page polls) sees what changed. A sound server, accessibility
// bus or display that is slow to answer holds only that thread, never the
// caller; the main thread asks these questions on every routing decision and
// every poll of the onboarding page.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/ports/permissions.h"

namespace quor::permissions {

class ProbeMonitor final : public platform::PermissionsPort {
 public:
  // Starts the thread, which makes the first reading at once. Until that
  // first reading exists, a question waits for it.
  explicit ProbeMonitor(std::shared_ptr<platform::PermissionsPort> probe);
  ~ProbeMonitor() override;
  ProbeMonitor(const ProbeMonitor&) = delete;
  ProbeMonitor& operator=(const ProbeMonitor&) = delete;

  platform::ProbeAnswer microphone() override { return answer().microphone; }
  platform::ProbeAnswer accessibility() override { return answer().accessibility; }
  platform::ProbeAnswer input_monitoring() override { return answer().input_monitoring; }
  // The probe's own, on the caller's thread; a new reading follows.
  bool enable_accessibility(std::string* error) override;
  bool ask_desktop_again(const std::string& permission) override;
  bool desktop_asks() override { return probe_->desktop_asks(); }
  // Runs on the monitor's thread, after the reading that changed.
  void on_change(std::function<void(const platform::ProbeReading&)> listener) override;

 private:
  platform::ProbeReading answer();
  void run();

  std::shared_ptr<platform::PermissionsPort> probe_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool wanted_ = true;
  bool stopping_ = false;
  bool have_ = false;
  platform::ProbeReading last_;
  std::function<void(const platform::ProbeReading&)> listener_;
  std::thread thread_;
};

}  // namespace quor::permissions
