/*
 * Sends HTTP requests through libcurl and hands back either a whole reply or a response that is
 * read piece by piece. Agent::send checks the URL, starts one transfer per hop and drives it until
 * the headers are complete, following redirects under its own rules; Agent::fetch then reads the
 * body into a string. Each hop has its own handles in a Response::Impl, whose step runs libcurl on
 * the caller's thread, so the body advances only while someone reads. The hops and requests of one
 * Agent share connections, DNS entries and TLS sessions.
 */
#include "core/http/http.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace quor::http {

namespace {

// Unread bytes at which on_body pauses the transfer. The test comes before a chunk is added, so
// the buffer can exceed this by one chunk.
constexpr std::size_t kPauseThreshold = 1024 * 1024;
// Longest single wait for the socket, which also bounds how long a silent connection delays the
// next look at the interrupted callback.
constexpr int kWaitSliceMs = 100;

// Has to run before other libcurl calls. Both parse_url and the Agent constructor come through
// here, and call_once lets only the first caller do the work, also when threads race.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

HeaderLine parse_header_line(std::string_view line) {
  HeaderLine out;
  if (line.substr(0, 5) == "HTTP/") {
    out.kind = HeaderLine::Kind::Status;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // Three digits after the version, as the status line has them.
      auto code = line.substr(sp + 1, 3);
      long v = 0;
      for (char c : code) {
        if (c < '0' || c > '9') break;
        v = v * 10 + (c - '0');
      }
      out.status = v;
    }
    return out;
  }
  if (trim(line).empty()) {
    out.kind = HeaderLine::Kind::End;
    return out;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return out;
  out.kind = HeaderLine::Kind::Field;
  out.name = trim(line.substr(0, colon));
  out.value = trim(line.substr(colon + 1));
  return out;
}

namespace {

// Names compare without regard to case. The loop does not stop at a match, so of several headers
// with the same name the last one counts.
std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  std::optional<std::string> found;
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), name.size()) == 0) found = v;
  }
  return found;
}

// One end time for the whole request: each redirect hop gets what is left, not a fresh allowance.
struct Deadline {
  std::optional<std::chrono::steady_clock::time_point> at;
  // Milliseconds left (at least 1 so libcurl still applies a limit), or 0 for none.
  long remaining_ms() const {
    if (!at) return 0;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*at - std::chrono::steady_clock::now()).count();
    return static_cast<long>(std::max<long long>(left, 1));
  }
  bool passed() const { return at && std::chrono::steady_clock::now() >= *at; }
};

}  // namespace

// ---------------------------------------------------------------------------
// URL rules

bool is_loopback_host(std::string_view host_in) {
  std::string host = lower(std::string(host_in));
  if (!host.empty() && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 in dotted form.
  int parts = 0;
  std::size_t pos = 0;
  int first = -1;
  while (pos <= host.size()) {
    auto dot = host.find('.', pos);
    auto piece = host.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    // The limit of three digits keeps stoi in range. An empty piece, as in "127..0.1" or after a
    // trailing dot, is refused.
    if (piece.empty() || piece.size() > 3 || !std::all_of(piece.begin(), piece.end(), ::isdigit)) return false;
    int v = std::stoi(piece);
    if (v > 255) return false;
    if (parts == 0) first = v;
    ++parts;
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  return parts == 4 && first == 127;
}

std::optional<UrlParts> parse_url(const std::string& url) {
  global_init();
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<UrlParts> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      UrlParts p;
      p.scheme = lower(scheme);
      p.host = lower(host);
      // Without its brackets an IPv6 host such as "[::1]" compares as plain "::1".
      if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']')
        p.host = p.host.substr(1, p.host.size() - 2);
      p.port = std::strtol(port, nullptr, 10);
      out = p;
    }
    // These texts were allocated by libcurl and must go back through curl_free; parts that were
    // not fetched are still null, which it accepts.
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

// Gives the reason for a refusal, so nullopt means the URL may be used.
std::optional<std::string> refuse_url(const std::string& url) {
  auto p = parse_url(url);
  if (!p) return fmt::format("Invalid URL: {}", url);
  if (p->scheme == "https") return std::nullopt;
  if (p->scheme == "http" && is_loopback_host(p->host)) return std::nullopt;
  if (p->scheme == "http") return fmt::format("Refusing plain http to {}", p->host);
  return fmt::format("Unsupported URL scheme: {}", p->scheme);
}

std::optional<std::string> refuse_redirect(const std::string& original, const std::string& from,
                                           const std::string& to) {
  auto o = parse_url(original);
  auto f = parse_url(from);
  auto t = parse_url(to);
  if (!o || !f || !t) return fmt::format("Invalid redirect target: {}", to);
  if (t->scheme == "https") return std::nullopt;
  if (t->scheme != "http") return fmt::format("Refusing redirect to scheme {}", t->scheme);
  if (f->scheme == "https") return fmt::format("Refusing redirect from https to http: {}", to);
  // Plain http stays possible only inside loopback, where the request began.
  if (o->scheme == "http" && is_loopback_host(o->host) && is_loopback_host(t->host)) return std::nullopt;
  return fmt::format("Refusing redirect to plain http: {}", t->host);
}

// A URL that cannot be parsed has no origin in common with anything, itself included.
bool same_origin(const std::string& from, const std::string& to) {
  auto f = parse_url(from);
  auto t = parse_url(to);
  return f && t && f->scheme == t->scheme && f->host == t->host && f->port == t->port;
}

// ---------------------------------------------------------------------------
// Agent internals

struct Agent::Shared {
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data; libcurl names the kind and lock picks the mutex at
  // that index.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Shared() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    // libcurl hands this address back to lock and unlock, so the object must not move; the Agent
    // keeps it on the heap.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // Responses must be gone before their Agent, as curl_share_cleanup fails while an easy handle
  // still uses the share.
  ~Shared() { curl_share_cleanup(share); }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
  }
};

struct Response::Impl {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* header_list = nullptr;
  // libcurl writes here during the transfer, so the buffer has to live as long as the easy handle.
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::function<bool()> interrupted;

  long status = 0;
  Headers headers;
  bool headers_done = false;
  std::string url;
  // What the transfer sends from, held until the transfer is gone.
  Body body;

  // Body bytes received but not yet read. pending_pos counts those already handed out, so a
  // partial read need not shift the rest.
  std::string pending;
  std::size_t pending_pos = 0;
  // While a read waits, body bytes go straight into the reader's buffer.
  char* target = nullptr;
  std::size_t target_cap = 0;
  std::size_t target_len = 0;
  // Set when on_body has refused a chunk; read lifts the pause once pending is used up.
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;

  // The easy handle leaves the multi handle before either is cleaned up, and the header list
  // outlives the easy handle that refers to it. The body member is destroyed after all of them.
  ~Impl() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (header_list) curl_slist_free_all(header_list);
  }

  static size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<Impl*>(user);
    HeaderLine parsed = parse_header_line(std::string_view(data, size * n));
    switch (parsed.kind) {
      case HeaderLine::Kind::Status:
        // Each status line opens a new block, so fields of an interim response do not mix with
        // those of the final one.
        self->headers.clear();
        self->headers_done = false;
        self->status = parsed.status;
        break;
      case HeaderLine::Kind::End:
        // Interim (1xx) blocks are followed by the real one.
        if (self->status >= 200) self->headers_done = true;
        break;
      case HeaderLine::Kind::Field:
        self->headers.emplace_back(std::move(parsed.name), std::move(parsed.value));
        break;
      case HeaderLine::Kind::Other:
        break;
    }
    // Returning any other count would make libcurl abort the transfer.
    return size * n;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<Impl*>(user);
    self->headers_done = true;
    std::size_t total = size * n;
    // The direct path is taken only with nothing pending, or newer bytes would overtake older
    // ones. With room for 16384 bytes, a chunk of 20000 puts 16384 into the reader's buffer and
    // 3616 into pending.
    if (self->target && !self->has_data() && self->target_len < self->target_cap) {
      std::size_t direct = std::min(total, self->target_cap - self->target_len);
      std::memcpy(self->target + self->target_len, data, direct);
      self->target_len += direct;
      if (direct == total) return total;
      data += direct;
      self->pending.append(data, total - direct);
      return total;
    }
    // A refused chunk is not consumed: libcurl delivers the same bytes again after the pause, so
    // none of them may be stored here.
    if (self->pending.size() - self->pending_pos >= kPauseThreshold) {
      self->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (self->pending_pos > 0 && self->pending_pos == self->pending.size()) {
      self->pending.clear();
      self->pending_pos = 0;
    }
    self->pending.append(data, size * n);
    return size * n;
  }

  // Gives nullopt while result is CURLE_OK, which it also is before the end, so done has to be
  // checked first. The text in errbuf is preferred to the general one for the code.
  std::optional<TransportError> transfer_error() const {
    if (result == CURLE_OK) return std::nullopt;
    TransportError e;
    e.message = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    e.timed_out = result == CURLE_OPERATION_TIMEDOUT;
    return e;
  }

  // One round of work: run the transfer, then wait up to 100 ms for the
  // socket. Returns an interruption when the caller asked for one.
  std::optional<TransportError> step() {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == easy) {
        done = true;
        result = m->data.result;
      }
    }
    // With bytes pending or the transfer over there is nothing to wait for.
    if (done || has_data()) return std::nullopt;
    curl_multi_poll(multi, nullptr, 0, kWaitSliceMs, nullptr);
    if (interrupted && interrupted()) return TransportError{"Request interrupted", false, true};
    return std::nullopt;
  }

  // Zero bytes without an error mean the end of the body, so the capacity must be above 0. Pending
  // bytes are served before a transfer error is reported.
  ReadResult read(char* buffer, std::size_t capacity) {
    for (;;) {
      if (has_data()) {
        std::size_t n = std::min(capacity, pending.size() - pending_pos);
        std::memcpy(buffer, pending.data() + pending_pos, n);
        pending_pos += n;
        if (pending_pos == pending.size()) {
          pending.clear();
          pending_pos = 0;
        }
        return {n, std::nullopt};
      }
      if (paused) {
        // Cleared before the call because curl_easy_pause may deliver the held chunk at once, and
        // on_body may then set the flag again.
        paused = false;
        curl_easy_pause(easy, CURLPAUSE_CONT);
        continue;
      }
      if (done) return {0, transfer_error()};
      if (interrupted && interrupted()) return {0, TransportError{"Request interrupted", false, true}};
      target = buffer;
      target_cap = capacity;
      target_len = 0;
      auto e = step();
      // The buffer belongs to the caller, so no later delivery may write to it.
      target = nullptr;
      // Bytes already in the buffer go out ahead of an interruption; dropping them would leave a
      // gap in the body.
      if (target_len > 0) return {target_len, std::nullopt};
      if (e) return {0, e};
    }
  }

  bool has_data() const { return pending_pos < pending.size(); }
};

Response::Response(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Response::~Response() = default;
long Response::status() const { return impl_->status; }
std::optional<std::string> Response::header(std::string_view name) const { return find_header(impl_->headers, name); }
const Headers& Response::headers() const { return impl_->headers; }
const std::string& Response::url() const { return impl_->url; }

ReadResult Response::read(char* buffer, std::size_t capacity) { return impl_->read(buffer, capacity); }

ReadResult Response::read_to_string(std::string& out, std::size_t limit) {
  char buf[16384];
  std::size_t total = 0;
  for (;;) {
    auto r = read(buf, sizeof buf);
    if (r.error || r.bytes == 0) {
      r.bytes = total;
      return r;
    }
    // Beyond the limit, bytes are still read and counted but not kept. With a limit of 10 and 8
    // bytes in out, a chunk of 5 adds 2 to out and 5 to the total.
    if (out.size() < limit) out.append(buf, std::min(r.bytes, limit - out.size()));
    total += r.bytes;
  }
}

std::optional<std::string> Reply::header(std::string_view name) const { return find_header(headers, name); }

Agent::Agent(AgentConfig config) : config_(config) {
  // Must precede Shared, whose constructor already calls libcurl.
  global_init();
  shared_ = std::make_unique<Shared>();
}
Agent::~Agent() = default;

namespace {

// Sets up one hop and adds it to its multi handle; the transfer itself runs only when step is
// called. A null body pointer means that no body is sent at all.
std::unique_ptr<Response::Impl> start_one(CURLSH* share, const AgentConfig& config, const std::string& method,
                                          const std::string& url, const Headers& headers, const Body* body,
                                          const Deadline& deadline, const std::function<bool()>& interrupted) {
  auto s = std::make_unique<Response::Impl>();
  s->easy = curl_easy_init();
  s->multi = curl_multi_init();
  s->interrupted = interrupted;
  s->url = url;
  CURL* e = s->easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, share);
  // Keeps libcurl from using signals for timeouts, which do not suit a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // send follows redirects itself, so that its rules see each target before anything is sent
  // there.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, deadline.remaining_ms());
  // Large receive buffers: a model file is hundreds of megabytes, and fewer
  // socket reads are what keeps up with the line on fast links.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Response::Impl::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, s.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Response::Impl::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, s.get());
  for (const auto& [k, v] : headers) {
    s->header_list = curl_slist_append(s->header_list, (k + ": " + v).c_str());
  }
  // An empty Expect keeps uploads from waiting a second for "100 Continue".
  s->header_list = curl_slist_append(s->header_list, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, s->header_list);
  if (method == "HEAD") {
    // Without this libcurl would wait for a body that a HEAD response never has.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (body && method != "GET" && method != "HEAD") {
    // Sent from where the caller's bytes lie, not from a copy of them.
    static const Body kEmpty = body_of({});
    // An unset body still goes out as an upload of length 0. CURLOPT_POSTFIELDS does not copy, so
    // this member keeps the bytes in place, and the explicit size lets them contain zeros.
    s->body = *body ? *body : kEmpty;
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s->body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, s->body->data());
  }
  curl_multi_add_handle(s->multi, e);
  return s;
}

}  // namespace

// On success the headers are complete and the body is still unread. A status such as 404 is a
// response here, not an error.
Sent Agent::send(const Request& request) {
  Sent out;
  if (auto refused = refuse_url(request.url)) {
    out.error.message = *refused;
    return out;
  }
  Deadline deadline;
  // The request's own timeout takes precedence over the agent's; with neither, the deadline stays
  // unset and there is no overall limit.
  auto overall = request.timeout ? request.timeout : config_.overall_timeout;
  if (overall) deadline.at = std::chrono::steady_clock::now() + *overall;

  std::string method = request.method;
  std::string url = request.url;
  Headers headers = request.headers;
  bool send_body = true;

  for (int hop = 0;; ++hop) {
    auto s = start_one(shared_->share, config_, method, url, headers, send_body ? &request.body : nullptr, deadline,
                       request.interrupted);
    while (!s->headers_done && !s->done) {
      if (auto e = s->step()) {
        out.error = *e;
        return out;
      }
    }
    if (s->done && s->result != CURLE_OK && !s->headers_done) {
      out.error = *s->transfer_error();
      return out;
    }
    long st = s->status;
    bool redirect = st == 301 || st == 302 || st == 303 || st == 307 || st == 308;
    // A redirect status without a Location goes to the caller as an ordinary response.
    if (!redirect || !find_header(s->headers, "Location")) {
      out.response = std::make_unique<Response>(std::move(s));
      return out;
    }
    // Drain the (small) redirect body so the connection can be reused.
    char sink[16384];
    for (;;) {
      auto r = s->read(sink, sizeof sink);
      if (r.error && (r.error->interrupted || r.error->timed_out)) {
        out.error = *r.error;
        return out;
      }
      // Other errors only end the draining, as this body is not needed.
      if (r.error || r.bytes == 0) break;
    }
    char* target = nullptr;
    // libcurl resolves a relative Location against the current URL. The text belongs to the easy
    // handle, so it is copied before that goes away.
    curl_easy_getinfo(s->easy, CURLINFO_REDIRECT_URL, &target);
    std::string next = target ? target : "";
    if (next.empty()) {
      out.error.message = "Redirect without a usable Location";
      return out;
    }
    // If the limit were 5, hops 0 to 4 could each be redirected and a redirect from hop 5 would
    // fail.
    if (hop + 1 > config_.max_redirects) {
      out.error.message = fmt::format("Too many redirects (more than {})", config_.max_redirects);
      return out;
    }
    if (auto refused = refuse_redirect(request.url, url, next)) {
      out.error.message = *refused;
      return out;
    }
    // After a 303, or a 301 or 302 to a POST, the request goes on as a GET without its body, while
    // HEAD stays HEAD. In the other cases, 307 and 308 among them, method and body are kept.
    if (st == 303 || ((st == 301 || st == 302) && method == "POST")) {
      if (method != "HEAD") method = "GET";
      send_body = false;
    }
    // A body (a refresh token, a sign-in code and its verifier, a recording)
    // is meant for the origin it was sent to: a hop that would carry it
    // elsewhere ends the request, as a network failure would.
    if (send_body && request.body && !request.body->empty() && !same_origin(request.url, next)) {
      out.error.message = fmt::format("Refusing to send the request body to another origin: {}", next);
      return out;
    }
    if (!same_origin(url, next)) {
      // Credentials stay with the origin they were meant for. The erased headers do not come back
      // on later hops, even if one returns to the first origin.
      headers.erase(std::remove_if(headers.begin(), headers.end(),
                                   [](const auto& h) {
                                     return strcasecmp(h.first.c_str(), "Authorization") == 0 ||
                                            strcasecmp(h.first.c_str(), "Cookie") == 0;
                                   }),
                    headers.end());
    }
    url = next;
    // remaining_ms never falls below 1, so without this check a request past its deadline would
    // still start another hop.
    if (deadline.passed()) {
      out.error = TransportError{"Operation timed out during redirects", true, false};
      return out;
    }
  }
}

// An error in the middle of the body discards the partial reply, while a body longer than
// body_limit is cut to that length without an error.
Fetched Agent::fetch(const Request& request, std::size_t body_limit) {
  Fetched out;
  auto sent = send(request);
  if (!sent.ok()) {
    out.error = sent.error;
    return out;
  }
  Reply reply;
  reply.status = sent.response->status();
  reply.headers = sent.response->headers();
  auto r = sent.response->read_to_string(reply.body, body_limit);
  if (r.error) {
    out.error = *r.error;
    return out;
  }
  out.reply = std::move(reply);
  return out;
}

// Created on first use and shared by all callers, so they also share its connections.
Agent& download_agent() {
  static Agent agent(AgentConfig{});
  return agent;
}

Agent& platform_agent() {
  static Agent agent([] {
    AgentConfig c;
    // Ten seconds for the whole request, redirects and body included, unless the request brings
    // its own timeout.
    c.overall_timeout = std::chrono::milliseconds(10'000);
    return c;
  }());
  return agent;
}

}  // namespace quor::http
