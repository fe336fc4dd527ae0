#pragma once
// The conversation with the service's realtime relay over a WebSocket: the
// connection within the session's setup deadline and its upgrade headers,
// reading relay messages with deadlines and without waiting, the control
// messages, and how every failure code of the realtime path becomes a
// CloudTranscribeFailure with its user text and transport flag.
//
// "ws" is used only for a loopback relay (the service address decides, see
// account::cloud_websocket_url); "wss" always verifies the certificate chain
// and the host name.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "cloud/cloud_transcribe/batch.h"
#include "core/util/json.h"

namespace quor {
struct AppState;
}

namespace quor::cloud_transcribe {

using RelayClock = std::chrono::steady_clock;
using RelayDeadline = RelayClock::time_point;

inline constexpr std::size_t kMaxRelayMessageBytes = 104'096;
inline constexpr int kPollReadsPerFrame = 8;

struct RealtimeHandshake {
  std::string access_token;
  std::string request_id;
  std::string language;
  std::string app_version;
  std::optional<std::string> keyterms;
};

// One message as it came off the wire.
struct RelayMessage {
  enum class Kind { Text, Binary, Close };
  Kind kind = Kind::Text;
  std::string data;
  bool oversize = false;  // a data message past the size limit (its content is not kept)
};

// The open connection. Only the realtime worker uses it.
class RelaySocket {
 public:
  enum class ReadStatus { Message, TimedOut, Failed };
  struct Read {
    ReadStatus status = ReadStatus::Failed;
    RelayMessage message;
  };

  virtual ~RelaySocket() = default;
  // Waits for the next data or close message until the deadline; pings are
  // answered and pongs skipped while it waits. A read that times out stays
  // pending, so no message is ever cut in half.
  virtual Read read_until(RelayDeadline deadline) = 0;
  // The read wait used by the poll while audio streams.
  virtual void set_stream_read_timeout(std::chrono::milliseconds timeout) = 0;
  virtual std::chrono::milliseconds stream_read_timeout() const = 0;
  virtual bool send_binary(std::span<const std::uint8_t> bytes) = 0;
  virtual bool send_text(std::string_view text) = 0;
  // Drops the connection without a closing handshake.
  virtual void close() = 0;
  virtual bool open() const = 0;
};

// Where "wss" certificates are checked against: the system's trust store,
// unless a test names its own CA file.
struct RelayTls {
  std::optional<std::string> ca_file;
};

using ConnectOutcome = std::variant<std::unique_ptr<RelaySocket>, CloudTranscribeFailure>;
// A JSON payload or a failure code.
using RelayPayload = std::variant<json::Json, std::string>;

ConnectOutcome connect_realtime_socket(AppState& state, const std::string& url, const RealtimeHandshake& handshake,
                                       RelayDeadline deadline, const RelayTls& tls = {});

// Adds a header to the upgrade request unless its value holds a control
// byte other than tab; the code "invalid_relay_metadata" then.
using HeaderList = std::vector<std::pair<std::string, std::string>>;
std::optional<std::string> insert_realtime_header(HeaderList& headers, std::string name, std::string value);
// The upgrade's extra headers, in order; a failure code when one is refused.
std::variant<HeaderList, std::string> realtime_upgrade_headers(const RealtimeHandshake& handshake);

std::optional<std::string> receive_relay_ready(RelaySocket& socket, const std::string& request_id,
                                               RelayDeadline deadline);
RelayPayload read_relay_payload_until(RelaySocket& socket, RelayDeadline deadline, const std::string& timeout_code);
RelayPayload relay_payload_from_message(const RelayMessage& message);
std::optional<std::string> set_realtime_read_timeout(RelaySocket& socket);
std::optional<std::string> poll_relay_during_audio(RelaySocket& socket, const std::string& request_id);
std::optional<std::string> send_relay_control(RelaySocket& socket, std::string_view kind);
std::string relay_error_reason(const json::Json& payload, const std::string& request_id,
                               const std::string& default_code);

CloudTranscribeFailure realtime_failure(std::string_view code);
CloudTranscribeFailure platform_realtime_failure(std::string_view reason);
CloudTranscribeFailure realtime_handshake_failure(unsigned status);

}  // namespace quor::cloud_transcribe
