// Download throughput from the loopback repository: download_model (hashing
// while it writes, then the verified rename) against the curl command-line
// tool fetching the same URL, in the same run. Prints the ratio of the
// throughputs (ours / curl); the goal is at least 0.9.
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "core/process/process.h"
#include "speech/model_files/download.h"
#include "speech/model_files/sha256.h"
#include "support/peers/http_peer.h"

namespace fs = std::filesystem;
namespace mf = quor::model_files;
using Clock = std::chrono::steady_clock;

namespace {

// Writes a pseudo-random file, serves it from a local HTTP peer and fetches it in alternating
// rounds with curl and download_model, keeping the fastest time of each. The digest taken while
// the file is written goes into the download spec. A failed fetch throws, so it can't pass for a
// fast one, and the exit code says whether the goal was met.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double run_curl(const std::string& url, const fs::path& out) {
  fs::remove(out);
  auto t = Clock::now();
  // With -f curl exits non-zero on an HTTP error instead of saving the error page as a success.
  auto child = quor::process::OwnedChild::spawn({"/usr/bin/curl", "-s", "-f", "-o", out.string(), url});
  if (!child.ok()) throw std::runtime_error(child.error());
  int status = 0;
  while (!child->try_wait(&status)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  double s = seconds_since(t);
  // The exit code only has meaning after a normal exit, so death by a signal is tested first.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("curl failed");
  return s;
}

double run_ours(const mf::DownloadSpec& spec) {
  fs::remove(spec.destination);
  // The .sha256 file beside the destination goes too, so each round starts without results of the
  // last.
  fs::remove(fs::path(spec.destination.string() + ".sha256"));
  auto t = Clock::now();
  auto r = mf::download_model(spec, nullptr, {});
  double s = seconds_since(t);
  if (!r) throw std::runtime_error(r.error());
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size = 200ull * 1024 * 1024;
  int rounds = 6;
  // The argument is in MiB: 50 gives 52428800 bytes.
  if (argc > 1) size = std::stoull(argv[1]) * 1024 * 1024;
  auto dir = fs::temp_directory_path() / ("quor-bench-download-" + std::to_string(::getpid()));
  fs::create_directories(dir / "repo");
  fs::create_directories(dir / "cache");
  std::string block(1 << 20, '\0');
  // The fixed seed gives the same bytes in every run.
  std::mt19937_64 rng(42);
  mf::Sha256 h;
  {
    std::ofstream out(dir / "repo" / "ggml-bench.bin", std::ios::binary);
    for (std::uint64_t left = size; left > 0;) {
      for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
        auto v = rng();
        std::memcpy(&block[i], &v, 8);
      }
      // Capping at what is left keeps the unsigned subtraction below from wrapping.
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
      out.write(block.data(), static_cast<std::streamsize>(n));
      h.update(block.data(), n);
      left -= n;
    }
  }
  int rc = 0;
  {
    // The peer lives in this scope, so it is gone before its folder is deleted.
    quor::test::HttpPeer peer(dir / "repo", 600);
    auto url = peer.base() + "/bench/resolve/main/ggml-bench.bin";
    mf::DownloadSpec spec{url, dir / "cache" / "ggml-bench.bin", h.hex_digest(), "bench", size, true};
    double best_curl = 1e9, best_ours = 1e9;
    // Alternate who goes first: the page cache's write-back of the previous
    // 200 MB file slows whoever follows it.
    for (int i = 0; i < rounds; ++i) {
      if (i % 2 == 0) {
        best_curl = std::min(best_curl, run_curl(url, dir / "cache" / "curl.bin"));
        best_ours = std::min(best_ours, run_ours(spec));
      } else {
        best_ours = std::min(best_ours, run_ours(spec));
        best_curl = std::min(best_curl, run_curl(url, dir / "cache" / "curl.bin"));
      }
    }
    double mb = static_cast<double>(size) / (1024.0 * 1024.0);
    std::printf("file            %.0f MiB\n", mb);
    std::printf("curl            %.3f s  %.0f MiB/s (best of %d)\n", best_curl, mb / best_curl, rounds);
    std::printf("download_model  %.3f s  %.0f MiB/s (best of %d, SHA-256 while downloading)\n", best_ours,
                mb / best_ours, rounds);
    // The size cancels out, so the times are divided the other way round: curl 2.0 s and ours 2.5
    // s give 0.80, which exits with 1.
    double ratio = best_curl / best_ours;
    std::printf("throughput ratio ours/curl = %.2f (goal >= 0.90)\n", ratio);
    rc = ratio >= 0.9 ? 0 : 1;
  }
  std::error_code ec;
  // With an error code the removal doesn't throw, so failed cleanup leaves the result unchanged.
  fs::remove_all(dir, ec);
  return rc;
}
