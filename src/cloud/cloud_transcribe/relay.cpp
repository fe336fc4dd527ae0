/*
 * Connects to the relay over WebSocket, moves audio frames, control messages and JSON replies
 * across it, and turns trouble on the way into short codes and then into CloudTranscribeFailure
 * values. A connection goes through URL parsing, name resolution and then, address by address,
 * TCP, a consent check, TLS where the scheme asks for it, and the upgrade; the first address that
 * gets through is returned wrapped in a RelaySocket. The ready message has to be read before
 * polling during audio starts, because the poll treats an arriving message as an error.
 * Asynchronous Asio steps run on the calling thread, inside waits with a deadline, so the socket
 * has no lock and must be used by one thread at a time.
 */
#include "cloud/cloud_transcribe/relay.h"

#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/x509v3.h>
#include <spdlog/spdlog.h>

#include "cloud/account/api.h"
#include "core/deep_link/url.h"

namespace quor::cloud_transcribe {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Cap for one address, so that a silent one cannot use up the whole setup time: with 12 s left,
// the first address may take 10 s and the next still has about 2 s.
constexpr auto kConnectCap = std::chrono::seconds(10);
constexpr auto kUpgradeTimeout = std::chrono::seconds(10);
constexpr auto kWriteTimeout = std::chrono::seconds(10);
// Used while audio is streaming: a poll that finds nothing costs about a millisecond and hardly
// delays the next frame.
constexpr auto kStreamReadTimeout = std::chrono::milliseconds(1);
// Upper bound only; a drain returns as soon as the aborted handler has run.
constexpr auto kDrainLimit = std::chrono::seconds(2);

// Runs handlers until `done` is set or the deadline passes.
bool run_until(asio::io_context& ioc, const bool& done, RelayDeadline deadline) {
  // `done` is a plain bool because the handler that sets it runs inside run_one_for on this same
  // thread. It is tested before the clock, so a step that has already finished counts as success
  // even when the deadline is past.
  while (!done) {
    const auto now = RelayClock::now();
    if (now >= deadline) return false;
    // An io_context that runs out of work marks itself stopped and would then return at once
    // without running handlers queued later; restart clears that mark.
    if (ioc.stopped()) ioc.restart();
    ioc.run_one_for(deadline - now);
  }
  return true;
}

// After a cancel or close, lets the aborted handlers run so nothing that
// they refer to is left behind.
void drain(asio::io_context& ioc, const bool& done) { (void)run_until(ioc, done, RelayClock::now() + kDrainLimit); }

// Runs one asynchronous step of the connection to its end; past the deadline
// the socket is closed, which ends the step too. Nothing: it timed out.
template <typename Socket, typename Start>
std::optional<beast::error_code> run_step(asio::io_context& ioc, Socket& lowest, RelayDeadline deadline, Start start) {
  // The handler writes to these two locals by reference, so it must have run before this function
  // returns. That is why the timeout path closes the socket, which aborts the step, and then
  // drains.
  bool done = false;
  beast::error_code ec;
  start([&](beast::error_code e, auto&&...) {
    ec = e;
    done = true;
  });
  // The result has three cases: no value for a timeout, a set error code for a failed step, and an
  // empty error code for success. Callers therefore test both the optional and the code inside it.
  if (run_until(ioc, done, deadline)) return ec;
  beast::error_code ignored;
  lowest.close(ignored);
  drain(ioc, done);
  return std::nullopt;
}

// Gives a blocking interface with deadlines over an asynchronous stream, the same for plain and
// TLS connections. At most one read is outstanding; it may outlive the read_until call that
// started it and complete during a later read or write. The object must not move, since the
// pending read's handler holds `this`.
template <typename Ws>
class BeastRelaySocket final : public RelaySocket {
 public:
  BeastRelaySocket(std::unique_ptr<asio::io_context> ioc, std::unique_ptr<asio::ssl::context> tls,
                   std::unique_ptr<Ws> ws)
      : ioc_(std::move(ioc)), tls_(std::move(tls)), ws_(std::move(ws)) {}
  // close() drains the pending read, whose handler would otherwise refer to a destroyed object.
  ~BeastRelaySocket() override { close(); }

  Read read_until(RelayDeadline deadline) override {
    Read r;
    if (!open_) return r;
    // A read left over from an earlier timeout is taken up again instead of starting a second one,
    // which the stream does not allow at the same time.
    if (!reading_) start_read();
    // On a timeout the read is left running, not cancelled, so a message that has arrived in part
    // is not lost. For example, a poll gives up after 1 ms, the rest of the message comes in
    // during the next write, and the following read_until returns it at once.
    if (!run_until(*ioc_, read_done_, deadline)) {
      r.status = ReadStatus::TimedOut;
      return r;
    }
    reading_ = false;
    const beast::error_code ec = read_ec_;
    // A close from the peer is reported as a message of kind Close, not as a failed read;
    // relay_payload_from_message then turns it into "malformed_event".
    if (ec == websocket::error::closed) {
      r.status = ReadStatus::Message;
      r.message.kind = RelayMessage::Kind::Close;
      return r;
    }
    // Only the flag is passed on, without the data, so the payload reader can reject the message
    // as malformed.
    if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
      r.status = ReadStatus::Message;
      r.message.oversize = true;
      return r;
    }
    if (ec) {
      spdlog::debug("[cloud-realtime] relay read failed error={}", ec.message());
      return r;
    }
    r.status = ReadStatus::Message;
    r.message.kind = ws_->got_text() ? RelayMessage::Kind::Text : RelayMessage::Kind::Binary;
    // The bytes are copied out before the buffer is emptied, so the returned message does not
    // depend on the next read.
    r.message.data = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    return r;
  }

  void set_stream_read_timeout(std::chrono::milliseconds t) override { stream_timeout_ = t; }
  std::chrono::milliseconds stream_read_timeout() const override { return stream_timeout_; }

  bool send_binary(std::span<const std::uint8_t> bytes) override {
    return write(asio::const_buffer(bytes.data(), bytes.size()), false);
  }
  bool send_text(std::string_view text) override { return write(asio::const_buffer(text.data(), text.size()), true); }

  void close() override {
    if (!open_) return;
    // Cleared first, so a second call, such as the one from the destructor after an explicit
    // close, does nothing.
    open_ = false;
    beast::error_code ignored;
    // Ends the TCP connection directly, without a WebSocket close frame or a TLS shutdown, so
    // closing does not wait for the peer to answer.
    beast::get_lowest_layer(*ws_).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*ws_).close(ignored);
    // The closed socket aborts the pending read, but its handler still has to run while `this` and
    // the buffer exist.
    if (reading_) {
      drain(*ioc_, read_done_);
      reading_ = false;
    }
  }
  bool open() const override { return open_; }

 private:
  void start_read() {
    reading_ = true;
    read_done_ = false;
    // Drops what an earlier read that ended in an error may have left, so that the buffer holds
    // one message only.
    buffer_.consume(buffer_.size());
    ws_->async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      read_ec_ = ec;
      read_done_ = true;
    });
  }

  bool write(asio::const_buffer data, bool text) {
    if (!open_) return false;
    // The stream keeps this setting between messages, so it is set before each write: binary for
    // audio, text for control messages.
    ws_->text(text);
    bool done = false;
    beast::error_code ec;
    // Running the io_context for this write can also complete the pending read; its result then
    // waits in read_done_ and read_ec_ for the next read_until.
    ws_->async_write(data, [&](beast::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    if (!run_until(*ioc_, done, RelayClock::now() + kWriteTimeout)) {
      spdlog::debug("[cloud-realtime] relay write timed out");
      // The order matters: closing aborts the write, and the drain after it lets the handler run
      // while `done` and `ec`, which it refers to, are still on the stack. The socket stays closed
      // after a write timeout.
      close();
      drain(*ioc_, done);
      return false;
    }
    if (ec) {
      spdlog::debug("[cloud-realtime] relay write failed error={}", ec.message());
      return false;
    }
    return true;
  }

  // Members are destroyed in reverse order, so the stream goes before the TLS context and the
  // io_context it was built on. Keep ws_ declared after both.
  std::unique_ptr<asio::io_context> ioc_;
  std::unique_ptr<asio::ssl::context> tls_;
  std::unique_ptr<Ws> ws_;
  beast::flat_buffer buffer_;
  bool open_ = true;
  bool reading_ = false;
  bool read_done_ = false;
  beast::error_code read_ec_;
  std::chrono::milliseconds stream_timeout_{1000};
};

// Rejects control characters except tab, so a value holding CR or LF cannot end its header line
// and begin another. The unsigned type matters: with a signed char, bytes from 0x80 up would be
// negative and be rejected as below 0x20.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != 0x09) || c == 0x7f) return false;
  return true;
}

struct Target {
  std::string scheme;
  std::string host;  // without brackets
  std::uint16_t port = 0;
  std::string path;  // with the query
};

std::variant<Target, std::string> relay_target(const std::string& url) {
  auto parsed = deep_link::parse_url(url);
  if (!parsed.ok()) return std::string("invalid_relay_url");
  const auto& u = parsed.value();
  if (!u.host || u.host->empty()) return std::string("invalid_provider_url");
  Target t;
  t.scheme = u.scheme;
  t.host = *u.host;
  // The resolver and the certificate check need a bare IPv6 address, "::1" instead of "[::1]"; the
  // brackets are put back when the Host header is built.
  if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
  if (u.port) {
    t.port = *u.port;
  } else if (u.scheme == "wss" || u.scheme == "https") {
    t.port = 443;
  } else if (u.scheme == "ws" || u.scheme == "http") {
    t.port = 80;
  } else if (u.scheme == "ftp") {
    t.port = 21;
  } else {
    return std::string("invalid_provider_url");
  }
  t.path = u.path.empty() ? "/" : u.path;
  if (u.query) t.path += "?" + *u.query;
  return t;
}

// The system resolver on a thread of its own, so that a resolver that hangs
// cannot hold the session past its setup deadline; the thread finishes on
// its own and its late answer is dropped.
std::optional<std::vector<tcp::endpoint>> resolve_until(const std::string& host, std::uint16_t port,
                                                        RelayDeadline deadline) {
  // Shared by the caller and the detached thread, so whichever finishes last frees it. The thread
  // also has its own copy of the host, and so touches nothing of a caller that has already given
  // up.
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<std::vector<tcp::endpoint>> result;
  };
  auto pending = std::make_shared<Pending>();
  try {
    std::thread([pending, host, port] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      // Without a socket type the resolver may list the same address once for each type, and the
      // connect loop would then try it several times.
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      std::optional<std::vector<tcp::endpoint>> out;
      if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) == 0) {
        out.emplace();
        for (addrinfo* a = found; a; a = a->ai_next) {
          tcp::endpoint ep;
          // An address too large for the endpoint's storage is skipped, so the raw copy below
          // stays within bounds; resize then records the real length.
          if (a->ai_addrlen > ep.capacity()) continue;
          std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
          ep.resize(a->ai_addrlen);
          out->push_back(ep);
        }
        ::freeaddrinfo(found);
      }
      std::lock_guard<std::mutex> lk(pending->mu);
      pending->result = std::move(out);
      pending->done = true;
      pending->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  std::unique_lock<std::mutex> lk(pending->mu);
  // Empty both when the deadline passes and when the lookup itself fails, since the thread leaves
  // its result unset in that case. The predicate covers an answer that came before the wait began,
  // as well as spurious wakeups.
  if (!pending->cv.wait_until(lk, deadline, [&] { return pending->done; })) return std::nullopt;
  return std::move(pending->result);
}

bool is_ip_literal(const std::string& host) {
  beast::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<beast::ssl_stream<tcp::socket>>;

// Sets what has to be in place before the handshake. The size limit makes an oversized message end
// the read with an error instead of filling memory, and turning off automatic fragmentation sends
// each message as a single frame. The decorator keeps its own copy of the headers because it runs
// later, when the request is built.
template <typename Ws>
void prepare(Ws& ws, const HeaderList& headers) {
  ws.read_message_max(kMaxRelayMessageBytes);
  ws.auto_fragment(false);
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.insert(name, value);
  }));
}

// The upgrade; a status when the server answered it with an HTTP response
// other than the switch.
template <typename Ws>
std::variant<std::monostate, unsigned, std::string> upgrade(asio::io_context& ioc, Ws& ws, const std::string& host,
                                                            const std::string& path, RelayDeadline deadline) {
  // The handshake fills this in asynchronously; run_step does not return before the handler has
  // run or the drain limit is reached, so it can live on the stack.
  websocket::response_type res;
  auto step = run_step(ioc, beast::get_lowest_layer(ws), std::min(deadline, RelayClock::now() + kUpgradeTimeout),
                       [&](auto handler) { ws.async_handshake(res, host, path, std::move(handler)); });
  if (!step) return std::string("upgrade timed out");
  const beast::error_code ec = *step;
  // The server did answer, only not with a switch of protocols, so the HTTP status is kept:
  // realtime_handshake_failure reads more from it than from a general connection error.
  if (ec == websocket::error::upgrade_declined) return static_cast<unsigned>(res.result_int());
  if (ec) return ec.message();
  return std::monostate{};
}

}  // namespace

// Returns nothing on success. On a value that cannot go into a header it returns the error code
// and leaves the list unchanged.
std::optional<std::string> insert_realtime_header(HeaderList& headers, std::string name, std::string value) {
  if (!valid_header_value(value)) return std::string("invalid_relay_metadata");
  headers.emplace_back(std::move(name), std::move(value));
  return std::nullopt;
}

// The token is checked on its own so that a bad one gives "invalid_access_token" and not the
// general metadata code. The key terms header is left out altogether when there are none. The
// first invalid value ends the build with its code.
std::variant<HeaderList, std::string> realtime_upgrade_headers(const RealtimeHandshake& h) {
  HeaderList headers;
  std::string bearer = "Bearer " + h.access_token;
  if (!valid_header_value(bearer)) return std::string("invalid_access_token");
  headers.emplace_back("authorization", std::move(bearer));
  const std::pair<const char*, std::string> rest[] = {{"x-request-id", h.request_id},
                                                      {"x-language", h.language},
                                                      {"x-sample-rate", "16000"},
                                                      {"x-app-version", h.app_version},
                                                      {"x-contract-version", std::string(account::kContractVersion)}};
  for (const auto& [name, value] : rest)
    if (auto code = insert_realtime_header(headers, name, value)) return *code;
  if (h.keyterms)
    if (auto code = insert_realtime_header(headers, "x-keyterms", *h.keyterms)) return *code;
  return headers;
}

// Tries the resolved addresses in order. A transport failure is remembered and the next address is
// tried; any other failure is returned at once, since another address would not change it. For
// example, a 503 on the first address moves on to the second, while a 401 ends the attempt. The
// last remembered failure is returned when no address is left.
ConnectOutcome connect_realtime_socket(AppState& state, const std::string& url, const RealtimeHandshake& handshake,
                                       RelayDeadline deadline, const RelayTls& tls) {
  auto target = relay_target(url);
  if (auto* code = std::get_if<std::string>(&target)) return realtime_failure(*code);
  const Target& t = std::get<Target>(target);
  const bool secure = t.scheme == "wss" || t.scheme == "https";

  auto addresses = resolve_until(t.host, t.port, deadline);
  if (!addresses) {
    spdlog::warn("[cloud-realtime] relay address could not be resolved in time");
    return realtime_failure("connect_failed");
  }
  std::optional<CloudTranscribeFailure> last;
  for (const auto& address : *addresses) {
    const auto now = RelayClock::now();
    if (now >= deadline) return realtime_failure("connect_failed");
    // Each address gets a fresh io_context, so nothing left from a failed attempt reaches the next
    // one. It is held by pointer because the socket refers to it, and its address must stay the
    // same when ownership passes to the BeastRelaySocket.
    auto ioc = std::make_unique<asio::io_context>();
    tcp::socket sock(*ioc);
    auto connected = run_step(*ioc, sock, std::min(deadline, now + kConnectCap),
                              [&](auto handler) { sock.async_connect(address, std::move(handler)); });
    if (!connected || *connected) {
      if (connected) spdlog::debug("[cloud-realtime] relay connect failed error={}", connected->message());
      last = realtime_failure("connect_failed");
      continue;
    }
    // Asked again after each TCP connection, which may have taken seconds, and before the access
    // token or any other header goes out.
    if (auto f = ensure_cloud_voice_consent(state)) return *f;
    beast::error_code ec;
    // Turns off Nagle's algorithm, so small audio frames and control messages are not held back to
    // be joined with later data.
    sock.set_option(tcp::no_delay(true), ec);
    if (ec) {
      last = realtime_failure("connect_failed");
      continue;
    }
    auto headers = realtime_upgrade_headers(handshake);
    if (auto* code = std::get_if<std::string>(&headers)) return realtime_failure(*code);
    // IPv6 hosts get their brackets back, and the port is named only when it is not the scheme's
    // default: "::1" on port 8443 becomes "[::1]:8443", while "relay.test" on 443 with TLS stays
    // "relay.test".
    const std::string host_header =
        (t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host) +
        ((secure && t.port == 443) || (!secure && t.port == 80) ? "" : ":" + std::to_string(t.port));

    std::unique_ptr<RelaySocket> socket;
    std::variant<std::monostate, unsigned, std::string> upgraded;
    if (secure) {
      auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
      // Leaves TLS 1.2 and later.
      ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
      ctx->set_verify_mode(asio::ssl::verify_peer);
      // A given CA file takes the place of the system's trust store; it is not added to it.
      if (tls.ca_file)
        ctx->load_verify_file(*tls.ca_file, ec);
      else
        ctx->set_default_verify_paths(ec);
      if (ec) {
        spdlog::warn("[cloud-realtime] trust store unavailable error={}", ec.message());
        last = realtime_failure("connect_failed");
        continue;
      }
      auto ws = std::make_unique<TlsWs>(std::move(sock), *ctx);
      SSL* ssl = ws->next_layer().native_handle();
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      // Verifying the peer only proves that the chain leads to a trusted root, so the expected
      // name must be set as well, or a valid certificate for another host would pass. An IP
      // address is matched against the certificate's IP entries and sent without SNI, which
      // carries host names only. If the name cannot be set, the address is given up before the
      // handshake.
      bool named;
      if (is_ip_literal(t.host)) {
        named = X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str()) == 1;
      } else {
        named = SSL_set_tlsext_host_name(ssl, t.host.c_str()) == 1 &&
                X509_VERIFY_PARAM_set1_host(param, t.host.c_str(), t.host.size()) == 1;
      }
      if (!named) {
        last = realtime_failure("connect_failed");
        continue;
      }
      auto secured = run_step(*ioc, beast::get_lowest_layer(*ws),
                              std::min(deadline, RelayClock::now() + kUpgradeTimeout), [&](auto handler) {
                                ws->next_layer().async_handshake(asio::ssl::stream_base::client, std::move(handler));
                              });
      if (!secured || *secured) {
        if (secured) spdlog::warn("[cloud-realtime] relay TLS handshake failed error={}", secured->message());
        last = realtime_failure("connect_failed");
        continue;
      }
      prepare(*ws, std::get<HeaderList>(headers));
      upgraded = upgrade(*ioc, *ws, host_header, t.path, RelayClock::now() + kUpgradeTimeout);
      // Ownership of the io_context, TLS context and stream moves only after a successful upgrade;
      // otherwise `socket` stays null and they are released at the end of this round.
      if (std::holds_alternative<std::monostate>(upgraded))
        socket = std::make_unique<BeastRelaySocket<TlsWs>>(std::move(ioc), std::move(ctx), std::move(ws));
    } else {
      auto ws = std::make_unique<PlainWs>(std::move(sock));
      prepare(*ws, std::get<HeaderList>(headers));
      upgraded = upgrade(*ioc, *ws, host_header, t.path, RelayClock::now() + kUpgradeTimeout);
      if (std::holds_alternative<std::monostate>(upgraded))
        socket = std::make_unique<BeastRelaySocket<PlainWs>>(std::move(ioc), nullptr, std::move(ws));
    }
    if (socket) {
      // Stays at 10 s for the start of the session, until set_realtime_read_timeout lowers it to 1
      // ms for streaming.
      socket->set_stream_read_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(kUpgradeTimeout));
      return socket;
    }
    CloudTranscribeFailure failure;
    if (auto* status = std::get_if<unsigned>(&upgraded)) {
      spdlog::warn("[cloud-realtime] relay refused the upgrade status={}", *status);
      failure = realtime_handshake_failure(*status);
    } else {
      spdlog::debug("[cloud-realtime] relay upgrade failed error={}", std::get<std::string>(upgraded));
      failure = realtime_failure("connect_failed");
    }
    if (!failure.transport) return failure;
    last = std::move(failure);
  }
  // No failure is recorded if the resolver succeeded but gave no usable address.
  return last ? *last : realtime_failure("connect_failed");
}

// Accepts only complete text messages within the size limit. Parsing runs without exceptions, so
// bad JSON comes back as a code. Any valid JSON passes, including arrays and numbers, so callers
// check for an object before looking up fields.
RelayPayload relay_payload_from_message(const RelayMessage& m) {
  if (m.kind != RelayMessage::Kind::Text || m.oversize || m.data.size() > kMaxRelayMessageBytes)
    return std::string("malformed_event");
  auto parsed = json::Json::parse(m.data, nullptr, false);
  if (parsed.is_discarded()) return std::string("malformed_event");
  return parsed;
}

// The caller chooses the code for a timeout, so the same read can report different waits. If the
// deadline has already passed, the socket is not read at all.
RelayPayload read_relay_payload_until(RelaySocket& socket, RelayDeadline deadline, const std::string& timeout_code) {
  while (RelayClock::now() < deadline) {
    auto r = socket.read_until(deadline);
    if (r.status == RelaySocket::ReadStatus::TimedOut) return timeout_code;
    if (r.status == RelaySocket::ReadStatus::Failed) return std::string("receive_failed");
    return relay_payload_from_message(r.message);
  }
  return timeout_code;
}

// Nothing means the relay is ready. The message must be an object of type "ready" that carries
// this session's request id; an id that is absent, not a string or different gives
// "malformed_ready". A timeout is reported with the same code as a failed read.
std::optional<std::string> receive_relay_ready(RelaySocket& socket, const std::string& request_id,
                                               RelayDeadline deadline) {
  auto payload = read_relay_payload_until(socket, deadline, "receive_failed");
  if (auto* code = std::get_if<std::string>(&payload)) return *code;
  const auto& p = std::get<json::Json>(payload);
  if (!p.is_object()) return std::string("malformed_ready");
  auto type = p.find("type");
  if (type != p.end() && *type == "error") return relay_error_reason(p, request_id, "malformed_ready");
  auto id = p.find("request_id");
  if (type != p.end() && *type == "ready" && id != p.end() && id->is_string() && *id == request_id)
    return std::nullopt;
  return std::string("malformed_ready");
}

std::optional<std::string> set_realtime_read_timeout(RelaySocket& socket) {
  if (!socket.open()) return std::string("receive_failed");
  socket.set_stream_read_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(kStreamReadTimeout));
  return std::nullopt;
}

// Nothing means that streaming can go on. While audio is being sent the relay is expected to stay
// silent, so even a well-formed message ends the session: an error event gives its own reason,
// anything else "malformed_event".
std::optional<std::string> poll_relay_during_audio(RelaySocket& socket, const std::string& request_id) {
  // Pings and pongs are answered and skipped inside the read, so one read
  // that comes back empty covers any run of them.
  for (int i = 0; i < kPollReadsPerFrame; ++i) {
    auto r = socket.read_until(RelayClock::now() + socket.stream_read_timeout());
    if (r.status == RelaySocket::ReadStatus::TimedOut) return std::nullopt;
    if (r.status == RelaySocket::ReadStatus::Failed) return std::string("receive_failed");
    auto payload = relay_payload_from_message(r.message);
    if (auto* code = std::get_if<std::string>(&payload)) return *code;
    const auto& p = std::get<json::Json>(payload);
    // The presence check comes first because operator[] on a const JSON object requires the key to
    // exist.
    if (p.is_object() && p.contains("type") && p["type"] == "error")
      return relay_error_reason(p, request_id, "malformed_event");
    return std::string("malformed_event");
  }
  return std::nullopt;
}

std::optional<std::string> send_relay_control(RelaySocket& socket, std::string_view kind) {
  json::Json control = {{"type", std::string(kind)}};
  if (!socket.send_text(control.dump())) return std::string("send_failed");
  return std::nullopt;
}

// The event's own code is trusted only if the type is "error" and the request id matches;
// otherwise the caller's default is returned. A matching event whose code is absent, not a string
// or unknown becomes "service_unavailable".
std::string relay_error_reason(const json::Json& payload, const std::string& request_id,
                               const std::string& default_code) {
  if (!payload.is_object()) return default_code;
  auto type = payload.find("type");
  auto id = payload.find("request_id");
  if (type == payload.end() || *type != "error" || id == payload.end() || !id->is_string() || *id != request_id)
    return default_code;
  auto code = payload.find("code");
  if (code == payload.end() || !code->is_string()) return "service_unavailable";
  if (auto reason = account::block_reason_from_code(code->get_ref<const std::string&>())) return std::string(*reason);
  return "service_unavailable";
}

// Maps a known block reason to the message for the user, or to a transport failure where the table
// has no text. For example, "timeout" becomes a transport failure and "rate_limited" a message; a
// reason not in the table gives the general "realtime_failed".
CloudTranscribeFailure platform_realtime_failure(std::string_view reason) {
  using F = CloudTranscribeFailure;
  struct Row {
    std::string_view reason;
    std::string_view text;  // empty: transport
  };
  static constexpr Row kRows[] = {
      {"auth_required", "Sign in to use cloud transcription."},
      {"rate_limited", "Cloud transcription is temporarily rate limited. Try again shortly."},
      {"invalid_request", "Cloud transcription rejected this recording. Try dictating again."},
      {"request_too_large", "This recording is too large for cloud transcription. Try a shorter one."},
      {"unsupported_language", "Cloud transcription isn't available for this language. Use a local model."},
      {"language_mismatch",
       "Cloud transcription detected a different language. Check your language setting and try again."},
      {"provider_unavailable", ""},
      {"service_unavailable", ""},
      {"timeout", ""},
      {"audio_too_long", "This dictation is longer than the 5-minute cloud limit. Try a shorter one."},
  };
  for (const auto& row : kRows) {
    if (row.reason != reason) continue;
    if (row.text.empty()) return F::transport_failure(std::string(reason));
    return F::failure(std::string(reason), std::string(row.text));
  }
  return F::failure("realtime_failed", "Realtime cloud transcription stopped. Use a local model and try again.");
}

// Turns a code from this connection layer or from the worker into a failure. Block reasons are
// looked up first and so win over the lists below. Configuration codes are merged into one
// "client_configuration_error", while transport codes keep their own name. A new code must be
// added to a list here, or it ends as "realtime_failed", which is not a transport failure.
CloudTranscribeFailure realtime_failure(std::string_view code) {
  using F = CloudTranscribeFailure;
  if (auto reason = account::block_reason_from_code(code)) return platform_realtime_failure(*reason);
  if (code == "cancelled") return F::failure("cancelled", "Dictation was cancelled.");
  if (code == "consent_required")
    return F::failure("consent_required",
                      "Cloud voice consent is required. Enable it in Settings before using cloud transcription.");
  if (code == "audio_overflow")
    return F::failure("audio_overflow", "This recording could not be processed safely. Try dictating again.");
  if (code == "delivery_gate_timeout")
    return F::failure("delivery_gate_timeout", "Cloud dictation took too long to finish. Please try again.");
  for (std::string_view c : {"invalid_relay_url", "invalid_provider_url", "invalid_access_token",
                             "invalid_relay_metadata"})
    if (code == c)
      return F::failure("client_configuration_error",
                        "Cloud transcription isn't configured correctly. Use a local model and try again later.");
  for (std::string_view c : {"auth_failed", "send_failed", "network_error", "connect_failed", "receive_failed",
                             "result_timeout", "worker_stopped", "malformed_event", "malformed_ready",
                             "receive_timeout", "malformed_response"})
    if (code == c) return F::transport_failure(std::string(code));
  return F::failure("realtime_failed", "Realtime cloud transcription stopped. Use a local model and try again.");
}

// The single statuses are tested before the ranges that contain them, so 408 and 429 do not count
// as a rejection. For example, 403 gives "realtime_rejected", 503 the transport failure
// "service_unavailable", and a redirect such as 302 falls through to "connect_failed".
CloudTranscribeFailure realtime_handshake_failure(unsigned status) {
  using F = CloudTranscribeFailure;
  if (status == 401) return F::failure("auth_required", "Sign in to use cloud transcription.");
  if (status == 408 || status == 504) return F::transport_failure("timeout");
  if (status == 429)
    return F::failure("rate_limited", "Cloud transcription is temporarily rate limited. Try again shortly.");
  if (status >= 400 && status <= 499)
    return F::failure("realtime_rejected",
                      "Cloud transcription rejected this session. Sign in again or use a local model.");
  if (status >= 500 && status <= 599) return F::transport_failure("service_unavailable");
  return F::transport_failure("connect_failed");
}

}  // namespace quor::cloud_transcribe
