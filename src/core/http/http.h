#pragma once
// The two process-wide HTTP clients: one for model downloads (no overall
// time-out, long bodies streamed by the caller) and one for the service API
// (10 s per request unless the request brings its own deadline).
//
// Redirects are followed here rather than by libcurl so that the rules that
// keep a token and the transport safe are ours: at most 5 hops, HTTPS only,
// never from https to http, no Authorization header sent to a host other
// than the one it was meant for, and no request body re-sent (307, 308) to
// another origin: such a hop ends the request with a transport error. Plain http is accepted only for loopback
// addresses (the original URL and every hop), which is what lets the loopback
// test peers exercise the real code path; TLS verification is always on.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quor::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A request body, shared rather than copied: a recording is megabytes, and
// the transfer reads the bytes where they lie for as long as it runs.
using Body = std::shared_ptr<const std::string>;
// A body of these bytes, moved in.
inline Body body_of(std::string bytes) { return std::make_shared<const std::string>(std::move(bytes)); }

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  Body body;  // none: an empty body
  // Overall time-out for this request (connect, send, headers and body),
  // replacing the agent's own.
  std::optional<std::chrono::milliseconds> timeout;
  // Polled at least every 100 ms while the request waits on the network; when
  // it answers true the request ends with an interrupted error.
  std::function<bool()> interrupted;
};

// A failure without a usable response: connection, name resolution, TLS,
// time-out, a refused redirect, or an interruption by the caller.
struct TransportError {
  std::string message;
  bool timed_out = false;
  bool interrupted = false;
};

struct ReadResult {
  std::size_t bytes = 0;  // 0 with no error: the body has ended
  std::optional<TransportError> error;
};

// A response whose status and headers have arrived; the body is pulled by the
// caller. Statuses of 400 and above are responses too: `failed()` tells them.
class Response {
 public:
  struct Impl;
  explicit Response(std::unique_ptr<Impl> impl);
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  long status() const;
  bool failed() const { return status() >= 400; }
  // The last value of a header, names compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
  const Headers& headers() const;
  // The URL that answered, after redirects.
  const std::string& url() const;

  ReadResult read(char* buffer, std::size_t capacity);
  // The rest of the body; bytes beyond `limit` are read and dropped.
  ReadResult read_to_string(std::string& out, std::size_t limit);

 private:
  std::unique_ptr<Impl> impl_;
};

struct Sent {
  std::unique_ptr<Response> response;  // set when a response arrived
  TransportError error;                // meaningful when response is null
  bool ok() const { return response != nullptr; }
};

// A whole small reply (service API requests).
struct Reply {
  long status = 0;
  Headers headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};

struct Fetched {
  std::optional<Reply> reply;
  TransportError error;
  bool ok() const { return reply.has_value(); }
};

struct AgentConfig {
  std::chrono::milliseconds connect_timeout{30'000};
  int max_redirects = 5;
  std::optional<std::chrono::milliseconds> overall_timeout;  // none: no overall limit
};

class Agent {
 public:
  explicit Agent(AgentConfig config);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Sends the request and waits for the status and headers of the final
  // response (after redirects). Safe from any number of threads.
  Sent send(const Request& request);
  // Sends and reads the whole body (up to body_limit bytes).
  Fetched fetch(const Request& request, std::size_t body_limit = 16 * 1024 * 1024);

  const AgentConfig& config() const { return config_; }

  struct Shared;

 private:
  AgentConfig config_;
  std::unique_ptr<Shared> shared_;
};

// The model-download client: 30 s connect time-out, 5 redirects, no overall time-out.
Agent& download_agent();
// The service-API client: as the download client plus 10 s overall per request.
Agent& platform_agent();

// One line of a response head as the transfer hands it over.
struct HeaderLine {
  enum class Kind { Status, Field, End, Other } kind = Kind::Other;
  long status = 0;  // Status: the code (0 when there is none)
  std::string name, value;  // Field: both trimmed
};
HeaderLine parse_header_line(std::string_view line);

// Redirect and scheme rules, exposed for tests.
bool is_loopback_host(std::string_view host);
struct UrlParts {
  std::string scheme;  // lowercase
  std::string host;    // lowercase, without brackets
  long port = 0;       // explicit or the scheme's default
};
std::optional<UrlParts> parse_url(const std::string& url);
// Whether the original URL may be requested at all (https, or http to loopback).
std::optional<std::string> refuse_url(const std::string& url);
// Whether a redirect from `from` to `to` may be followed; the reason when not.
std::optional<std::string> refuse_redirect(const std::string& original, const std::string& from,
                                           const std::string& to);
// Whether credentials meant for `from` may travel to `to` (same scheme, host and port).
bool same_origin(const std::string& from, const std::string& to);

}  // namespace quor::http
