/*
 * The constructor starts a Python server as a child process and waits for the line that names its
 * port; every later call is an HTTP request to that port. Control calls post JSON and log()
 * fetches and parses it. Failures are thrown as exceptions, so a constructed peer has already
 * reported its port.
 */
#include "support/build_paths.h"
#include "support/peers/http_peer.h"

#include <poll.h>
#include <unistd.h>

#include <stdexcept>

#include "core/http/http.h"

namespace quor::test {

HttpPeer::HttpPeer(const std::filesystem::path& root, int lifetime_s) {
  std::vector<std::string> argv = {"/usr/bin/python3", std::string(QUOR_SOURCE_DIR) + "/tests/peers/http_peer.py",
                                   "--lifetime", std::to_string(lifetime_s)};
  if (!root.empty()) {
    argv.push_back("--root");
    argv.push_back(root.string());
  }
  process::SpawnOptions opts;
  opts.pipe_stdout = true;
  auto child = process::OwnedChild::spawn(argv, opts);
  if (!child.ok()) throw std::runtime_error("cannot start http peer: " + child.error());
  // Stored in the member before the handshake, so if a later step throws, the member's destructor
  // still runs for the started child.
  child_ = std::move(child).value();
  std::string line;
  char c;
  pollfd p{child_.stdout_fd(), POLLIN, 0};
  while (line.find('\n') == std::string::npos) {
    // The 60 seconds apply to each wait for output, not to the whole line.
    if (poll(&p, 1, 60'000) <= 0) throw std::runtime_error("http peer did not report its port");
    if (::read(child_.stdout_fd(), &c, 1) != 1) throw std::runtime_error("http peer ended early");
    line.push_back(c);
  }
  if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("http peer said: " + line);
  // For "PORT 8123\n" the text from index 5 is "8123\n", and stoi stops at the newline.
  port_ = std::stoi(line.substr(5));
}

std::string HttpPeer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void HttpPeer::post(const std::string& path, const std::string& body) {
  http::Request r;
  r.method = "POST";
  r.url = base() + path;
  r.body = http::body_of(body);
  r.headers = {{"Content-Type", "application/json"}};
  auto f = http::platform_agent().fetch(r);
  // A reply other than 200 counts as failure too, so a rejected script stops the test here.
  if (!f.ok() || f.reply->status != 200) throw std::runtime_error("peer control failed: " + f.error.message);
}

void HttpPeer::set_default(const nlohmann::json& b) { post("/_control/default", b.dump()); }
void HttpPeer::script(const nlohmann::json& b) { post("/_control/script", b.dump()); }
void HttpPeer::reset() { post("/_control/reset", "{}"); }

nlohmann::json HttpPeer::log() {
  http::Request r;
  r.url = base() + "/_log";
  auto f = http::platform_agent().fetch(r);
  if (!f.ok()) throw std::runtime_error("peer log failed: " + f.error.message);
  return nlohmann::json::parse(f.reply->body);
}

}  // namespace quor::test
