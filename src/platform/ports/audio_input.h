#pragma once
// Audio input: the default input device, the device list, a device's own
// configuration, and input streams of interleaved 32-bit float frames. A
// stream is closed by destroying it; that may block for a long time inside
// the sound system, so callers move the destruction off threads that must not
// wait.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/util/result.h"

namespace quor::platform {

struct InputConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

enum class StreamErrorKind {
  // Terminal: the stream will deliver nothing more.
  DeviceNotAvailable,
  StreamInvalidated,
  // Not terminal: the stream keeps running.
  BufferOverrun,
  BackendSpecific,
};

inline bool is_terminal(StreamErrorKind k) {
  return k == StreamErrorKind::DeviceNotAvailable || k == StreamErrorKind::StreamInvalidated;
}

inline const char* to_string(StreamErrorKind k) {
  switch (k) {
    case StreamErrorKind::DeviceNotAvailable: return "device_not_available";
    case StreamErrorKind::StreamInvalidated: return "stream_invalidated";
    case StreamErrorKind::BufferOverrun: return "buffer_overrun";
    case StreamErrorKind::BackendSpecific: return "backend_specific";
  }
  return "unknown";
}

struct StreamError {
  StreamErrorKind kind;
  std::string message;
};

// Called on the sound system's thread with interleaved frames; the pointer is
// valid only during the call.
using InputDataCallback = std::function<void(const float* data, std::size_t len)>;
// Called on the sound system's thread once per reported error.
using StreamErrorCallback = std::function<void(const StreamError&)>;

class AudioInputStream {
 public:
  virtual ~AudioInputStream() = default;  // closes the stream
  virtual Result<void> play() = 0;
};

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  // The human-readable name; nullopt when it cannot be read.
  virtual std::optional<std::string> name() = 0;
  virtual bool supports_input() = 0;
  virtual Result<InputConfig> default_input_config() = 0;
  // The stream runs at the given rate and channel count with the system's
  // default buffer size; it delivers nothing before play().
  virtual Result<std::unique_ptr<AudioInputStream>> build_input_stream(const InputConfig& config,
                                                                       InputDataCallback on_data,
                                                                       StreamErrorCallback on_error) = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  virtual std::shared_ptr<AudioDevice> default_input_device() = 0;
  virtual std::shared_ptr<AudioDevice> default_output_device() = 0;
  // Every device in the host's order, input-capable or not.
  virtual Result<std::vector<std::shared_ptr<AudioDevice>>> devices() = 0;
};

}  // namespace quor::platform
