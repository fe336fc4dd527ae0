// A store file and the history file as they might be found on disk: opening,
// copying, saving and re-reading must neither crash nor lose the next write.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "core/store/kv_store.h"
#include "expand.h"
#include "settings/history/history.h"
#include "temp_home.h"

namespace fs = std::filesystem;
using namespace quor;

namespace {
// The stream is a temporary, so it is flushed and closed when the statement ends, and the bytes
// are on disk before a store opens the file.
void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quor::fuzz::use_temp_home("store");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = quor::fuzz::expand(data, size);
  const fs::path dir = quor::fuzz::fresh_data_dir();
  write_file(dir / "settings.json", text);
  write_file(dir / history::kStoreName, text);
  // Has to stand between writing the files and the first open, so that a store kept from the
  // previous input cannot answer for these bytes.
  store::JsonStore::reset_registry();

  // A file that will not open is an accepted outcome; the history half below still runs on the
  // same bytes.
  if (auto s = store::JsonStore::open("settings.json"); s.ok()) {
    // Taken before the set and dumped after the reload, so the copy must outlive the store's later
    // changes.
    auto copy = (*s)->entries();
    (*s)->set("fuzz", json::Json(1));
    // The short-circuit order matters: the value is compared after save and reload, so it has to
    // have made the trip through the file.
    if (!(*s)->save().ok() || !(*s)->reload().ok() || (*s)->get("fuzz") != json::Json(1)) __builtin_trap();
    (void)copy.dump();
  }

  (void)history::list_entries();
  history::NewHistoryEntry entry;
  entry.text = "fuzz";
  entry.target_app_name = "app";
  entry.model = "small";
  entry.language = "en";
  // A refused append passes, but one that reports success must show up as the first entry of the
  // list.
  if (history::append_entry(entry).ok()) {
    auto list = history::list_entries();
    if (!list.ok() || list->empty() || list->front().text != "fuzz") __builtin_trap();
  }
  return 0;
}
