// A page message as WebKit hands it to the shell: whatever arrives from the
// application's pages, the bridge answers exactly once, with an answer the
// page can parse, and other pages get no answer; and the
// same text taken as a "new-url" delivery of deep links is decoded and
// routed without harm.
#include <cstddef>
#include <cstdint>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <filesystem>

#include "core/app_state.h"
#include "core/deep_link/deep_link.h"
#include "core/ipc/ipc.h"
#include "core/store/kv_store.h"
#include "core/util/json.h"
#include "expand.h"
#include "shell/shell_core.h"
#include "temp_home.h"

namespace fs = std::filesystem;
using namespace quor;

namespace {

// No display: jobs for the main thread run on the fuzzing thread between
// inputs' steps.
class QuietBackend : public shell::Backend {
 public:
  void post_to_main(std::function<void()> job) override {
    std::lock_guard lk(mu);
    jobs.push_back(std::move(job));
  }
  void deliver_events(const std::string&, const std::vector<std::string>&) override {}
  Result<json::Json> window_op(std::string_view, std::string_view, const json::Json&) override { return json::Json(true); }
  Result<std::optional<shell::DialogSelection>> save_file_dialog(const shell::FileDialogRequest&) override {
    return std::optional<shell::DialogSelection>{};
  }
  Result<std::optional<shell::DialogSelection>> open_file_dialog(const shell::FileDialogRequest&) override {
    return std::optional<shell::DialogSelection>{};
  }
  Result<bool> message_dialog(const shell::MessageDialogOptions&) override { return false; }
  void request_exit(int) override {}
  void request_restart() override {}
  shell::DeepLinkFacility* deep_links() override { return nullptr; }
  void drain() {
    for (;;) {
      std::function<void()> j;
      {
        std::lock_guard lk(mu);
        if (jobs.empty()) return;
        j = std::move(jobs.front());
        jobs.pop_front();
      }
      j();
    }
  }
  std::mutex mu;
  std::deque<std::function<void()>> jobs;
};

struct Fixture {
  Fixture() {
    std::vector<ipc::FeatureIpc> bundles;
    ipc::BundleBuilder b;
    b.command<std::string, bool>("echo", {"textValue", "flag"}, "string",
                                 [](ipc::Call&, std::string t, bool) -> Result<json::Json> { return json::Json(t); });
    b.command<>("fails", {}, "null", [](ipc::Call&) -> Result<json::Json> { return err("it failed"); });
    bundles.push_back(b.build());
    registry = ipc::Ipc::create(std::move(bundles));
    shell::ShellConfig cfg;
    cfg.invoke_handler = registry.invoke_handler();
    core = std::make_unique<shell::ShellCore>(std::move(cfg), shell::build_application_context(nullptr), backend, 1);
    core->bind_main_thread();
    for (const auto& w : core->context().windows) core->add_window(w.label);
  }
  ipc::Ipc registry;
  QuietBackend backend;
  std::unique_ptr<shell::ShellCore> core;
};

Fixture* g_fixture = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quor::fuzz::use_temp_home("envelope");
  g_fixture = new Fixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = quor::fuzz::expand(data, size);
  const json::Json msg = json::parse_message(text);
  auto& f = *g_fixture;
  struct Answer {
    std::mutex mu;
    int count = 0;
    std::string text;
  };
  auto answer = std::make_shared<Answer>();
  const char* windows[] = {"main", "overlay"};
  const char* origins[] = {"app://localhost/index.html", "https://example.com/"};
  const std::size_t pick = size ? data[size - 1] % 2 : 0;
  // A page outside the application's origin is never answered at all.
  const bool local = (size / 2) % 2 == 0;
  f.core->dispatch(windows[pick], origins[local ? 0 : 1], msg, [answer](bool ok, json::OrderedJson v) {
    json::OrderedJson wrapped = json::OrderedJson::object();
    wrapped["ok"] = ok;
    wrapped[ok ? "value" : "error"] = std::move(v);
    std::lock_guard lk(answer->mu);
    ++answer->count;
    answer->text = json::dump_compact(wrapped);
  });
  // Commands of the pool answer from its thread through the main loop.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    f.backend.drain();
    {
      std::lock_guard lk(answer->mu);
      if (!local || answer->count > 0 || std::chrono::steady_clock::now() > until) break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  f.backend.drain();
  {
    std::lock_guard lk(answer->mu);
    if (answer->count != (local ? 1 : 0)) __builtin_trap();
    if (local && json::parse_bounded(answer->text).is_discarded()) __builtin_trap();
  }

  if (auto urls = deep_link::decode_new_url_payload(msg)) {
    std::size_t routed = 0;
    deep_link::handle(*f.core, std::make_shared<AppState>(), *urls,
                      [&](shell::AppHandle&, std::shared_ptr<AppState>, const auth_deeplink::AuthDeepLink&) { ++routed; });
    if (routed > urls->size()) __builtin_trap();
  }
  return 0;
}
