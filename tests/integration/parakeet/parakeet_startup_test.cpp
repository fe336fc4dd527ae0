// The application started with the Parakeet model selected, against a
// loopback model repository serving the generated archive under a test row:
// download, install, load in the engine child, ready; then a second start
// that finds the model installed.
#include "support/build_paths.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/run.h"
#include "core/app_state.h"
#include "speech/model_files/files.h"
#include "speech/model_files/sha256.h"
#include "speech/model_loader/loader.h"
#include "speech/model_residency/residency.h"
#include "speech/speech_engine/engine_backend.h"
#include "speech/transcriber/loaded_backend.h"
#include "speech/transcriber_parakeet/model_dir.h"
#include "support/peers/http_peer.h"
#include "support/speech_engine/tiny_transducer.h"
#include "support/speech_engine/tiny_whisper.h"
#include "support/temp_dir.h"
#include "support/test_shell.h"
#include "support/wait.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Json;

// With a crowded machine's room (support/wait.h).
template <typename P>
bool eventually(P pred, std::chrono::milliseconds limit) {
  // Looks every 5 ms and returns false if the condition did not come true in time, so callers have
  // to check the result.
  return test::wait_until(pred, limit, 5ms);
}

// What one run of the application showed. It is filled while the application runs and compared by
// the test after it has ended.
struct StartUp {
  std::vector<std::string> phases;  // consecutive repeats folded
  // Each downloading report is kept here, including those that phases folds into one entry.
  std::vector<Json> downloads;
  std::string status_answer;
  // Holds the text, or "error: " with the reason, so a failed decode explains itself in the
  // comparison. It stays empty when there was no backend.
  std::string decoded;
  std::string backend_model;
};

// Runs the application once from start to exit. The checks sit in during_run, which is called
// while app::run is active and writes into out by reference.
StartUp run_application() {
  StartUp out;
  auto shell = std::make_unique<TestShell>();
  // The shell is moved into app::run, so the callback reaches it through this plain pointer, valid
  // as long as the run keeps the shell.
  auto* sh = shell.get();
  sh->during_run = [&](TestApp& app) {
    auto state = app.state();
    // An error phase ends the wait too, so a failed start is reported with its payload and not as
    // a timeout. ASSERT leaves only this callback; the run itself still goes on to its end.
    ASSERT_TRUE(eventually(
        [&] {
          for (const auto& e : app.events())
            if (e.event == "model-status" && (e.payload["phase"] == "ready" || e.payload["phase"] == "error"))
              return true;
          return false;
        },
        90s));
    for (const auto& e : app.events()) {
      if (e.event != "model-status") continue;
      std::string phase = e.payload["phase"];
      // Records the failure without returning, so the remaining phases are still collected.
      if (phase == "error") ADD_FAILURE() << e.payload.dump();
      if (phase == "downloading") out.downloads.push_back(e.payload);
      // Adjacent repeats fold: loading, downloading, downloading, ready becomes loading,
      // downloading, ready. A phase that comes back later is listed again.
      if (out.phases.empty() || out.phases.back() != phase) out.phases.push_back(phase);
    }
    auto r = app.invoke(sh->config.invoke_handler, "get_model_status");
    ASSERT_TRUE(r->wait());
    out.status_answer = r->text();
    if (auto backend = model_loader::dictation_backend(*state)) {
      out.backend_model = backend->model_id();
      transcriber::Samples audio(32000);
      for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.1f * std::sin(static_cast<float>(i) * 0.05f);
      auto text = backend->decode([&](const transcriber::TranscriberBackend& b) {
        return b.transcribe_request(audio, {"en", std::nullopt});
      });
      out.decoded = text.ok() ? *text : "error: " + text.error();
    }
  };
  EXPECT_EQ(app::run(std::move(shell)), 0);
  model_residency::stop();
  return out;
}

TEST(ParakeetStartUp, DownloadsInstallsLoadsAndAnnouncesThenFindsTheInstall) {
  speech_engine::set_engine_program(QUOR_EXECUTABLE);
  const std::string archive = read_file(tiny_transducer_archive());
  model_files::Sha256 h;
  h.update(archive.data(), archive.size());
  // The expected digest and size are taken from the generated archive, so the download is checked
  // against the file the peer really serves. The row must be in place before the first start.
  parakeet::set_test_archive_row({h.hex_digest(), archive.size()});

  // Both start-ups share this home, which is how the second finds what the first installed.
  TempHome home;
  TempDir repo;
  write_file((repo / std::string(parakeet::kArchiveName)).string(), archive);
  // Alive for the whole test, two start-ups included, also on a slow machine.
  HttpPeer peer(repo.path(), 230);
  peer.set_default({{"rate", 8'000}});  // a few progress reports
  ScopedEnv host("QUOR_MODEL_HOST", peer.base());
  fs::create_directories(home.data_dir());
  // Written before the first start, so the application comes up with this model already selected.
  std::ofstream(home.data_dir() / "settings.json") << R"({"schema_version": 20, "model": "parakeet-tdt-v3-int8"})";

  StartUp first = run_application();
  EXPECT_EQ(first.phases, (std::vector<std::string>{"loading", "checking_cache", "downloading", "initializing", "ready"}));
  // At least two reports show that progress was announced during the download and not just once;
  // the last must have reached the full size.
  ASSERT_GE(first.downloads.size(), 2u);
  EXPECT_EQ(first.downloads.back()["downloaded_bytes"], archive.size());
  EXPECT_EQ(first.downloads.back()["total_bytes"], archive.size());
  EXPECT_EQ(first.status_answer, R"({"phase":"ready","model":"parakeet-tdt-v3-int8"})");
  EXPECT_EQ(first.backend_model, "parakeet-tdt-v3-int8");
  EXPECT_EQ(first.decoded, kTinyTransducerText);
  const fs::path cache = model_files::model_cache_dir();
  EXPECT_TRUE(parakeet::has_required_files(cache / "parakeet-tdt-v3-int8"));
  EXPECT_TRUE(fs::exists(cache / std::string(parakeet::kArchiveName))) << "the archive is kept";

  // From here the log holds the second start's requests alone, so an empty log at the end shows
  // that nothing was fetched again.
  peer.reset();
  StartUp second = run_application();
  EXPECT_EQ(second.phases, (std::vector<std::string>{"loading", "checking_cache", "initializing", "ready"}));
  EXPECT_EQ(second.decoded, kTinyTransducerText);
  EXPECT_TRUE(peer.log().empty()) << peer.log().dump();
}

}  // namespace
}  // namespace quor::test
