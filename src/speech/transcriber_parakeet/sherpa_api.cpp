/*
 * Opens the sherpa-onnx library at run time and answers a table of its functions. The first api()
 * call runs open_library, which finds the folder through library_dir, binds the functions by name
 * and compares the version before the table is given out. That first outcome, good or bad, is kept
 * for the life of the process, so a test folder must be set earlier.
 */
#include "speech/transcriber_parakeet/sherpa_api.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <mutex>

#include "core/util/log.h"

namespace quor::parakeet::sherpa {

namespace {

// Looks up one function, so "GetVersionStr" is sought as "SherpaOnnxGetVersionStr". A miss leaves
// out unchanged and adds the name to the list, so that one error can name all missing functions.
template <typename F>
bool bind(void* lib, const char* name, F& out, std::string& missing) {
  // The exported names carry the library's prefix; ours drop it.
  std::string full = std::string("SherpaOnnx") + name;
  void* sym = ::dlsym(lib, full.c_str());
  if (!sym) {
    if (!missing.empty()) missing += ", ";
    missing += full;
    return false;
  }
  out = reinterpret_cast<F>(sym);
  return true;
}

// RTLD_NOW resolves the library's functions while opening, so an unresolved one fails here and not
// in the middle of a decode. RTLD_LOCAL keeps its symbols from serving libraries loaded later.
Result<const Api*> open_library() {
  const std::string path = library_dir() + "/libsherpa-onnx-c-api.so";
  // Never unloaded: ONNX Runtime keeps threads and static state for the
  // life of the child.
  void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    return errf("Cannot load sherpa-onnx from '{}': {}", path, why ? why : "unknown error");
  }
  // Static, because callers keep the pointer to it.
  static Api a{};
  std::string missing;
  // The cast in bind checks no types: each name must go with the member whose signature matches
  // it.
  bind(lib, "GetVersionStr", a.GetVersionStr, missing);
  bind(lib, "GetOnnxruntimeVersionStr", a.GetOnnxruntimeVersionStr, missing);
  bind(lib, "CreateOfflineRecognizer", a.CreateOfflineRecognizer, missing);
  bind(lib, "DestroyOfflineRecognizer", a.DestroyOfflineRecognizer, missing);
  bind(lib, "CreateOfflineStream", a.CreateOfflineStream, missing);
  bind(lib, "DestroyOfflineStream", a.DestroyOfflineStream, missing);
  bind(lib, "AcceptWaveformOffline", a.AcceptWaveformOffline, missing);
  bind(lib, "DecodeOfflineStream", a.DecodeOfflineStream, missing);
  bind(lib, "GetOfflineStreamResultAsJson", a.GetOfflineStreamResultAsJson, missing);
  bind(lib, "DestroyOfflineStreamResultJson", a.DestroyOfflineStreamResultJson, missing);
  if (!missing.empty()) return errf("sherpa-onnx at '{}' lacks {}", path, missing);
  // Our struct layouts hold for one version only: another one could read
  // them wrongly instead of failing.
  const char* version = a.GetVersionStr();
  if (!version || std::strcmp(version, kVersion) != 0)
    return errf("sherpa-onnx at '{}' is version {}, this build needs {}", path, version ? version : "?", kVersion);
  return &a;
}

std::mutex g_dir_mu;
std::string g_test_dir;

}  // namespace

void set_library_dir_for_tests(std::string dir) {
  std::lock_guard<std::mutex> lk(g_dir_mu);
  g_test_dir = std::move(dir);
}

std::string library_dir() {
  {
    std::lock_guard<std::mutex> lk(g_dir_mu);
    if (!g_test_dir.empty()) return g_test_dir;
  }
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length. A
  // program at /opt/app/quor gives /opt/app/sherpa-onnx; an unreadable link falls back to a folder
  // relative to the working directory.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "sherpa-onnx";
  std::string exe(buf, static_cast<std::size_t>(n));
  auto slash = exe.rfind('/');
  return (slash == std::string::npos ? std::string(".") : exe.substr(0, slash)) + "/sherpa-onnx";
}

Result<const Api*> api() {
  static std::once_flag once;
  static Result<const Api*> result = err("not loaded");
  // Threads that arrive during the first load wait here until result is set.
  std::call_once(once, [] {
    result = open_library();
    if (result.ok()) {
      spdlog::info("[transcriber] sherpa-onnx {} with ONNX Runtime {}", (*result)->GetVersionStr(),
                   (*result)->GetOnnxruntimeVersionStr());
    }
  });
  return result;
}

}  // namespace quor::parakeet::sherpa
