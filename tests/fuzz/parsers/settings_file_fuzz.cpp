// settings.json as it might be found on disk, loaded at start-up: migrations,
// the read of every key into its runtime copy and the repairs written back
// must neither crash nor leave a file the next start cannot read.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/app_state.h"
#include "core/store/kv_store.h"
#include "core/util/json.h"
#include "expand.h"
#include "settings/preferences/loader.h"
#include "temp_home.h"

namespace fs = std::filesystem;
using namespace quor;

namespace {
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quor::fuzz::use_temp_home("settings");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = quor::fuzz::expand(data, size);
  const fs::path dir = quor::fuzz::fresh_data_dir();
  const fs::path file = dir / "settings.json";
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
  store::JsonStore::reset_registry();

  auto s = store::JsonStore::open("settings.json");
  if (!s.ok()) return 0;
  AppState state;
  settings::load_settings_store(state, **s);
  // Whatever the load wrote back is a JSON object the next start reads whole.
  const std::string after = read_all(file);
  if (after != text) {
    json::OrderedJson back = json::parse_bounded_ordered(after);
    if (back.is_discarded() || !back.is_object()) __builtin_trap();
  }
  return 0;
}
