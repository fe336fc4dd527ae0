// Output insertion into a GTK entry in a private desktop session: how long
// the caller is blocked per paste and how long until the text is in the
// target, each split into the fixed waits of a paste (slept through the
// platform's clock) and our own work. Prints medians and the share of our
// own work in the blocked time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "core/app_state.h"
#include "dictation/dictation_pipeline/output.h"
#include "dictation/paste/paste.h"
#include "platform/linux/x11_clipboard.h"
#include "platform/linux/x11_input.h"
#include "support/desktop/desktop_helpers.h"
#include "support/desktop/targets.h"
#include "support/test_shell.h"

using namespace quor;
using namespace std::chrono;

namespace {

// The system clock, counting what the paste sleeps.
class CountingClock final : public Clock {
 public:
  TimePoint now() override { return real_.now(); }
  std::int64_t unix_nanos() override { return real_.unix_nanos(); }
  void sleep_for(Duration d) override {
    slept_ += d;
    real_.sleep_for(d);
  }
  Duration take() { return std::exchange(slept_, Duration{}); }

 private:
  SystemClock real_;
  Duration slept_{};
};

double ms(Clock::Duration d) { return duration<double, std::milli>(d).count(); }
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  desktop::reexec_in_session(argc, argv, {});
  CountingClock clock;
  auto p = std::make_shared<paste::Platform>();
  auto cb = platform::x11::X11Clipboard::open();
  auto keys = platform::x11::X11KeyInjector::open();
  if (!cb.ok() || !keys.ok()) {
    std::fprintf(stderr, "no X11 ports\n");
    return 1;
  }
  p->pasteboard = std::shared_ptr<platform::PasteboardPort>(std::move(cb.value()));
  p->keys = std::shared_ptr<platform::KeyInjectionPort>(std::move(keys.value()));
  p->focus = std::make_shared<platform::x11::X11AppFocus>();
  p->activation = std::make_shared<platform::x11::X11AppActivator>();
  p->clock = &clock;
  paste::install_platform(p);
  dictation_pipeline::output_hooks().record_paste_health = [](auto&, auto&, const auto&) {};

  auto state = std::make_shared<AppState>();
  test::TestApp app{state};
  desktop::Target t = desktop::start_target(desktop::TargetKind::Gtk, "bench");
  if (!t.window) return 1;
  std::vector<double> blocked, blocked_own, present;
  std::string expected;
  for (int i = 0; i < 15; ++i) {
    const std::string piece = "Grüße " + std::to_string(i) + " ";
    expected += piece;
    clock.take();
    const auto start = steady_clock::now();
    std::optional<steady_clock::time_point> arrived;
    std::thread watch([&] {
      while (!arrived && steady_clock::now() - start < 5s) {
        if (t.contents() == expected) arrived = steady_clock::now();
        std::this_thread::sleep_for(1ms);
      }
    });
    dictation_pipeline::insert_output_text(app, *state, piece, dictation_pipeline::InsertionTarget::app(t.child.pid()));
    const auto returned = steady_clock::now();
    const auto waits = clock.take();
    watch.join();
    if (!arrived) {
      std::fprintf(stderr, "paste %d did not arrive\n", i);
      return 1;
    }
    blocked.push_back(ms(returned - start));
    blocked_own.push_back(ms(returned - start - waits));
    present.push_back(ms(*arrived - start));
  }
  std::printf("paste into a GTK entry, 15 runs (medians)\n");
  std::printf("  caller blocked     %7.1f ms  (fixed waits %.1f ms, own work %.2f ms)\n", median(blocked),
              median(blocked) - median(blocked_own), median(blocked_own));
  // No fixed wait lies before the chord when the target is frontmost.
  std::printf("  text in the target %7.1f ms  (the target's own reading included)\n", median(present));
  std::printf("  own work / blocked time: %.4f (goal: own work under 5 ms)\n", median(blocked_own) / median(blocked));
  paste::install_platform(nullptr);
  return 0;
}
