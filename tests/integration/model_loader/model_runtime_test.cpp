// The model runtime as the application runs it: start-up against a loopback
// model repository serving the generated tiny Whisper model under a test row,
// the real speech-engine child, and the residency manager releasing and
// restoring that child on an injected clock.
#include "support/build_paths.h"
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/run.h"
#include "core/app_state.h"
#include "speech/model_files/catalogue.h"
#include "speech/model_files/files.h"
#include "speech/model_files/sha256.h"
#include "speech/model_loader/loader.h"
#include "speech/model_residency/residency.h"
#include "speech/speech_engine/engine_backend.h"
#include "speech/transcriber/loaded_backend.h"
#include "support/fake_clock.h"
#include "support/peers/http_peer.h"
#include "support/speech_engine/tiny_whisper.h"
#include "support/temp_dir.h"
#include "support/test_shell.h"
#include "support/wait.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Json;
using model_status::ModelStatusPayload;
using Level = platform::MemoryPressureSource::Level;

// With a crowded machine's room (support/wait.h).
template <typename P>
bool eventually(P pred, std::chrono::milliseconds limit) {
  return test::wait_until(pred, limit, 5ms);
}

// Our own engine children, from /proc (the loopback peer is a child too).
std::vector<pid_t> children() {
  static const fs::path engine = fs::canonical(QUOR_EXECUTABLE);
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    auto rp = line.rfind(')');
    char state = 0;
    long ppid = 0;
    if (rp != std::string::npos && std::sscanf(line.c_str() + rp + 1, " %c %ld", &state, &ppid) == 2 &&
        ppid == ::getpid()) {
      std::error_code ec;
      // A zombie has no executable left: it is still ours until reaped.
      auto exe = fs::read_symlink(std::string("/proc/") + e->d_name + "/exe", ec);
      if (state == 'Z' || exe == engine) out.push_back(static_cast<pid_t>(pid));
    }
  }
  if (d) ::closedir(d);
  return out;
}

std::string sha256_of(const std::string& bytes) {
  model_files::Sha256 h;
  h.update(bytes.data(), bytes.size());
  return h.hex_digest();
}

transcriber::Samples tone(std::size_t n) {
  transcriber::Samples s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = 0.1f * std::sin(static_cast<float>(i) * 0.05f);
  return s;
}

std::string decode(transcriber::LoadedBackend& b) {
  auto r = b.decode([](const transcriber::TranscriberBackend& t) {
    return t.transcribe_request(tone(16000), {"en", std::nullopt});
  });
  return r.ok() ? *r : "error: " + r.error();
}

class ModelRuntime : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    speech_engine::set_engine_program(QUOR_EXECUTABLE);
    model_path = tiny_whisper_model();
    model_bytes = read_file(model_path);
    // The generated model stands in for "tiny" in this process only.
    model_files::add_test_row("tiny", "ggml-tiny.bin", sha256_of(model_bytes), model_bytes.size());
  }
  static std::string model_path, model_bytes;
};
std::string ModelRuntime::model_path, ModelRuntime::model_bytes;

// What the pages saw of one run of the application, and what they asked.
struct StartUp {
  std::vector<std::string> phases;  // consecutive repeats folded
  std::vector<Json> downloads;
  std::string status_answer;
  std::string decoded;
};

StartUp run_application() {
  StartUp out;
  auto shell = std::make_unique<TestShell>();
  auto* sh = shell.get();
  sh->during_run = [&](TestApp& app) {
    auto state = app.state();
    ASSERT_TRUE(eventually(
        [&] {
          for (const auto& e : app.events())
            if (e.event == "model-status" && (e.payload["phase"] == "ready" || e.payload["phase"] == "error"))
              return true;
          return false;
        },
        60s));
    for (const auto& e : app.events()) {
      if (e.event != "model-status") continue;
      EXPECT_EQ(e.target, "*");
      std::string phase = e.payload["phase"];
      if (phase == "downloading") out.downloads.push_back(e.payload);
      if (out.phases.empty() || out.phases.back() != phase) out.phases.push_back(phase);
    }
    auto r = app.invoke(sh->config.invoke_handler, "get_model_status");
    ASSERT_TRUE(r->wait());
    out.status_answer = r->text();
    if (auto backend = model_loader::dictation_backend(*state)) out.decoded = decode(*backend);
  };
  EXPECT_EQ(app::run(std::move(shell)), 0);
  // The manager is one per process; the next run starts its own.
  model_residency::stop();
  return out;
}

TEST_F(ModelRuntime, StartUpDownloadsLoadsAndAnnouncesThenReusesTheCache) {
  TempHome home;
  TempDir repo;
  std::ofstream(repo / "ggml-tiny.bin", std::ios::binary) << model_bytes;
  // Alive for the whole test, two start-ups included, also on a slow machine.
  HttpPeer peer(repo.path(), 230);
  peer.set_default({{"rate", 3'000'000}});  // a few progress reports
  ScopedEnv host("QUOR_MODEL_HOST", peer.base());
  fs::create_directories(home.data_dir());
  std::ofstream(home.data_dir() / "settings.json") << R"({"schema_version": 20, "model": "tiny"})";

  StartUp first = run_application();
  EXPECT_EQ(first.phases, (std::vector<std::string>{"loading", "checking_cache", "downloading", "initializing", "ready"}));
  ASSERT_GE(first.downloads.size(), 2u);
  EXPECT_EQ(first.downloads.front()["downloaded_bytes"], 0);
  EXPECT_EQ(first.downloads.back()["downloaded_bytes"], model_bytes.size());
  EXPECT_EQ(first.downloads.back()["total_bytes"], model_bytes.size());
  EXPECT_EQ(first.status_answer, R"({"phase":"ready","model":"tiny"})");
  EXPECT_EQ(first.decoded, "Hi");
  EXPECT_TRUE(fs::exists(model_files::model_cache_dir() / "ggml-tiny.bin"));
  EXPECT_TRUE(eventually([] { return children().empty(); }, 5s)) << "the engine child ends at exit";

  peer.reset();
  StartUp second = run_application();
  EXPECT_EQ(second.phases, (std::vector<std::string>{"loading", "checking_cache", "initializing", "ready"}));
  EXPECT_EQ(second.decoded, "Hi");
  EXPECT_TRUE(peer.log().empty()) << peer.log().dump();
  EXPECT_TRUE(eventually([] { return children().empty(); }, 5s));
}

class FakePressure : public platform::MemoryPressureSource {
 public:
  explicit FakePressure(std::function<void(Level)>* out) : out_(out) {}
  Result<void> start(std::function<void(Level)> handler) override {
    *out_ = std::move(handler);
    return ok();
  }

 private:
  std::function<void(Level)>* out_;
};

TEST_F(ModelRuntime, ResidencyEndsTheIdleChildAndTheNextDecodeRestoresIt) {
  auto clock = std::make_shared<FakeClock>();
  set_default_clock(clock);
  auto state = std::make_shared<AppState>();
  state->machine.lock()->handle(dictation::event::ModelState::ready());
  auto started = speech_engine::EngineBackend::start("tiny", {speech_engine::ModelLocation::Kind::Whisper, model_path});
  ASSERT_TRUE(started.ok()) << started.error();
  auto backend = transcriber::LoadedBackend::create(std::move(*started));
  *state->model.slot.lock() = backend;
  ASSERT_EQ(children().size(), 1u);
  std::function<void(Level)> pressure;
  model_residency::Options o;
  o.pressure = std::make_unique<FakePressure>(&pressure);
  model_residency::start(state, std::move(o));

  auto pass = [&](Clock::Duration d) {
    clock->advance(d);
    auto p = model_residency::passes();
    model_residency::wake();
    ASSERT_TRUE(eventually([&] { return model_residency::passes() > p; }, 5s));
  };
  // The time-out follows the restore cost the child's start recorded (on a
  // quiet machine the 60 s floor; a loaded one may take longer to start).
  auto cost = backend->try_with_backend([](const transcriber::TranscriberBackend& b) { return b.restore_cost(); });
  ASSERT_TRUE(cost && *cost) << "the engine records what its start cost";
  const Clock::Duration timeout = model_residency::base_timeout(*cost);
  pass(timeout - 1s);
  EXPECT_EQ(model_residency::last_timeout(), timeout);
  EXPECT_EQ(children().size(), 1u);
  pass(2s);
  EXPECT_TRUE(eventually([] { return children().empty(); }, 5s)) << "no engine process left";
  EXPECT_EQ(decode(*backend), "Hi") << "the next decode starts the child again";
  EXPECT_EQ(children().size(), 1u);

  // Under memory pressure five idle seconds suffice.
  pressure(Level::Warning);
  ASSERT_TRUE(eventually([] { return model_residency::memory_pressure(); }, 5s));
  pass(6s);
  EXPECT_TRUE(eventually([] { return children().empty(); }, 5s));
  EXPECT_EQ(decode(*backend), "Hi");
  pressure(Level::Normal);

  model_residency::stop();
  state->model.slot.lock()->reset();
  backend.reset();
  set_default_clock(nullptr);
  EXPECT_TRUE(children().empty());
}

}  // namespace
}  // namespace quor::test
