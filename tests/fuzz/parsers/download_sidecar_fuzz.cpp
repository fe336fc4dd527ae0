// The sidecar a download leaves beside its partial file is read back at the
// next attempt, whatever a crash or another program left in it: what parses
// must write out and read back to the same record.
#include <cstddef>
#include <cstdint>

#include "expand.h"
#include "speech/model_files/download.h"

using namespace quor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = quor::fuzz::expand(data, size);
  auto parsed = model_files::parse_sidecar(text);
  if (!parsed.ok()) return 0;
  const std::string once = model_files::serialize_sidecar(*parsed);
  auto again = model_files::parse_sidecar(once);
  if (!again.ok() || model_files::serialize_sidecar(*again) != once) __builtin_trap();
  return 0;
}
