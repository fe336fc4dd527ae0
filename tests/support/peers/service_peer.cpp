/*
 * Both constructors build a command line and hand it to start, which spawns the Python server and
 * blocks until it prints its ports. After that, post sends control messages and get fetches JSON,
 * and the public methods are thin wrappers that pick a path. Process and request failures are
 * thrown as std::runtime_error.
 */
#include "support/peers/service_peer.h"

#include <poll.h>
#include <unistd.h>

#include <stdexcept>

#include "core/http/http.h"
#include "support/build_paths.h"

namespace quor::test {

ServicePeer::ServicePeer(int lifetime_s) {
  start({"/usr/bin/python3", std::string(QUOR_SOURCE_DIR) + "/tests/peers/service_peer.py", "--lifetime",
         std::to_string(lifetime_s)});
}

ServicePeer::ServicePeer(int lifetime_s, const std::string& tls_cert, const std::string& tls_key) {
  start({"/usr/bin/python3", std::string(QUOR_SOURCE_DIR) + "/tests/peers/service_peer.py", "--lifetime",
         std::to_string(lifetime_s), "--tls-cert", tls_cert, "--tls-key", tls_key});
}

void ServicePeer::start(std::vector<std::string> argv) {
  process::SpawnOptions opts;
  opts.pipe_stdout = true;
  auto child = process::OwnedChild::spawn(argv, opts);
  if (!child.ok()) throw std::runtime_error("cannot start service peer: " + child.error());
  // Moved into the member first so that the descriptor polled below belongs to a child this object
  // owns, also when the handshake throws.
  child_ = std::move(child).value();
  std::string line;
  char c;
  pollfd p{child_.stdout_fd(), POLLIN, 0};
  while (line.find('\n') == std::string::npos) {
    if (poll(&p, 1, 60'000) <= 0) throw std::runtime_error("service peer did not report its port");
    // Reads single bytes so that nothing after the newline is taken from the pipe. A result other
    // than 1 means end of output or a read error.
    if (::read(child_.stdout_fd(), &c, 1) != 1) throw std::runtime_error("service peer ended early");
    line.push_back(c);
  }
  if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("service peer said: " + line);
  port_ = std::stoi(line.substr(5));
  // For "PORT 8123 TLS 8124\n" the first stoi stops at the space and gives 8123, and the text
  // after " TLS " gives 8124. Without that part tls_port_ stays 0.
  if (auto tls = line.find(" TLS "); tls != std::string::npos) tls_port_ = std::stoi(line.substr(tls + 5));
}

// Uses the plain HTTP port even when a TLS port was reported, so control traffic never needs the
// certificate.
std::string ServicePeer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ServicePeer::post(const std::string& path, const std::string& body) {
  http::Request r;
  r.method = "POST";
  r.url = base() + path;
  r.body = http::body_of(body);
  r.headers = {{"Content-Type", "application/json"}};
  auto f = http::platform_agent().fetch(r);
  if (!f.ok() || f.reply->status != 200) throw std::runtime_error("service peer control failed: " + f.error.message);
}

// Checks only that the fetch succeeded, not the status; a body that is not JSON makes parse throw.
nlohmann::json ServicePeer::get(const std::string& path) {
  http::Request r;
  r.url = base() + path;
  auto f = http::platform_agent().fetch(r);
  if (!f.ok()) throw std::runtime_error("service peer query failed: " + f.error.message);
  return nlohmann::json::parse(f.reply->body);
}

void ServicePeer::config(const nlohmann::json& v) { post("/_control/config", v.dump()); }
void ServicePeer::script(const nlohmann::json& b) { post("/_control/script", b.dump()); }
void ServicePeer::reset() { post("/_control/reset", "{}"); }
nlohmann::json ServicePeer::log() { return get("/_log"); }
nlohmann::json ServicePeer::issued() { return get("/_state"); }
void ServicePeer::relay(const nlohmann::json& sessions) { post("/_control/relay", sessions.dump()); }
nlohmann::json ServicePeer::relay_log() { return get("/_relay_log"); }

}  // namespace quor::test
