#pragma once
// The speech-engine protocol: each message is a little-endian u32 header
// length, a compact JSON header, a u32 sample count and that many f32 samples.
// One request, then exactly one response; never more than one in flight.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/util/result.h"
#include "speech/speech_engine/io.h"
#include "speech/transcriber/backend.h"

namespace quor::speech_engine {

inline constexpr std::uint32_t kProtocolVersion = 1;
inline constexpr std::uint32_t kMaxHeaderBytes = 0x1000000;   // 16 MiB, inclusive
inline constexpr std::uint32_t kMaxSampleCount = 0x4000000;   // 64 Mi samples, inclusive

using transcriber::TimedWord;

enum class Mode { Plain, Scored, Timed };
const char* to_string(Mode m);

struct ModelLocation {
  enum class Kind { Whisper, Parakeet };
  Kind kind = Kind::Whisper;
  std::string path;
  bool operator==(const ModelLocation&) const = default;
};

struct LoadRequest {
  std::uint32_t protocol = kProtocolVersion;
  std::string model;
  ModelLocation location;
};
struct WarmUpRequest {};
struct TranscribeOp {
  Mode mode = Mode::Plain;
  std::string language;
  std::optional<std::string> initial_prompt;
};
using Request = std::variant<LoadRequest, WarmUpRequest, TranscribeOp>;

struct Response {
  std::optional<std::string> error;
  std::optional<std::string> text;
  std::optional<float> avg_logprob;
  std::optional<std::vector<TimedWord>> words;

  static Response failure(std::string e) {
    Response r;
    r.error = std::move(e);
    return r;
  }
};

// Header JSON. Encoding fails only for a path that is not valid UTF-8.
Result<std::string> encode_request(const Request& request);
std::string encode_response(const Response& response);
// Parse failures carry the JSON reader's text.
Result<Request> decode_request(const std::string& header);
Result<Response> decode_response(const std::string& header);

struct Frame {
  std::string header;
  std::vector<float> samples;
};

struct FrameRead {
  enum class Status { Frame, End, Error };
  Status status = Status::Error;
  Frame frame;
  std::string error;  // Status::Error
};

// Reads one whole frame. End: the input ended before the 4-byte header length
// was complete (also after part of it); every other shortfall is an Error.
FrameRead read_frame(ByteReader& in);

// Writes one frame and flushes.
Result<void> write_frame(ByteWriter& out, const std::string& header, const float* samples, std::size_t count);

}  // namespace quor::speech_engine
