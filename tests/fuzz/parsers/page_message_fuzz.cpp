// A page message as the bridge receives it: whatever parses, the argument
// check must answer without recursing, and an accepted value must survive the
// trip to text and back unchanged.
#include <cstddef>
#include <cstdint>

#include "core/util/json.h"
#include "expand.h"

using namespace quor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = quor::fuzz::expand(data, size);
  json::Json msg = json::parse_message(text);
  if (msg.is_discarded()) return 0;
  const json::Json* args = &msg;
  if (msg.is_object()) {
    auto it = msg.find("args");
    if (it != msg.end()) args = &*it;
    (void)json::dump_compact(msg);
  }
  if (!json::refuse_argument(*args)) {
    const std::string dumped = args->dump();
    json::Json back = json::parse_bounded(dumped);
    if (back.is_discarded() || back != *args) __builtin_trap();
  }
  // The stores' parser takes the same text whole or not at all.
  json::OrderedJson stored = json::parse_bounded_ordered(text);
  if (!stored.is_discarded()) (void)json::dump_compact(stored);
  return 0;
}
