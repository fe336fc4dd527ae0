#pragma once
// How a thread that is not joined reaches the application handle: through a
// link that the exit cuts before the handle goes, after which the thread's
// emissions and main-thread jobs do nothing. One link per handle. Emission
// and posting never wait for the main thread, so a holder of the link's lock
// cannot keep the exit's cut waiting for long. Holders share the link: some
// of them change the tray or the overlay, which waits for the main thread,
// and the main thread itself reaches for the link (an account change
// announcing itself); one holder at a time froze both.
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "shell/app_handle.h"

namespace quor::shell {

class AppLink {
 public:
  explicit AppLink(AppHandle* app) : app_(app) {}
  // Runs f with the handle unless the link was cut; whether it ran.
  template <typename F>
  bool with(F&& f) {
    std::shared_lock<std::shared_mutex> lk(mu_);
    if (!app_) return false;
    f(*app_);
    return true;
  }

  // The link of this handle, made on first use.
  static std::shared_ptr<AppLink> of(AppHandle& app) {
    std::lock_guard<std::mutex> lk(registry().mu);
    auto& l = registry().links[&app];
    if (!l) l = std::make_shared<AppLink>(&app);
    return l;
  }
  // The handle is going away: its link is cut (waiting for a holder to let
  // go) and forgotten, so a later handle at the same address gets a new one.
  static void cut(AppHandle& app) {
    std::shared_ptr<AppLink> l;
    {
      std::lock_guard<std::mutex> lk(registry().mu);
      auto it = registry().links.find(&app);
      if (it == registry().links.end()) return;
      l = std::move(it->second);
      registry().links.erase(it);
    }
    std::unique_lock<std::shared_mutex> lk(l->mu_);
    l->app_ = nullptr;
  }

 private:
  struct Registry {
    std::mutex mu;
    std::map<AppHandle*, std::shared_ptr<AppLink>> links;
  };
  static Registry& registry() {
    static Registry* r = new Registry;
    return *r;
  }
  std::shared_mutex mu_;
  AppHandle* app_;
};

}  // namespace quor::shell
