// Frames and headers from an untrusted peer: read, decode, and what decodes
// must encode and decode again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "speech/speech_engine/io.h"
#include "speech/speech_engine/protocol.h"

using namespace quor::speech_engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemoryReader in(std::string_view(reinterpret_cast<const char*>(data), size));
  for (int i = 0; i < 8; ++i) {
    FrameRead f = read_frame(in);
    if (f.status != FrameRead::Status::Frame) break;
    if (auto q = decode_request(f.frame.header); q.ok()) {
      auto enc = encode_request(*q);
      if (!enc.ok()) __builtin_trap();
      auto again = decode_request(*enc);
      if (!again.ok() || *encode_request(*again) != *enc) __builtin_trap();
    }
    if (auto r = decode_response(f.frame.header); r.ok()) {
      std::string enc = encode_response(*r);
      auto again = decode_response(enc);
      if (!again.ok() || encode_response(*again) != enc) __builtin_trap();
    }
  }
  return 0;
}
