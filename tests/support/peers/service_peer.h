#pragma once
// Starts tests/peers/service_peer.py (the loopback stand-in of the Vantor
// service) on a free port and talks to its control side. The peer is killed
// when this object goes away and ends by itself after its lifetime anyway.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/process/process.h"

namespace quor::test {

class ServicePeer {
 public:
  explicit ServicePeer(int lifetime_s = 120);
  // With a certificate and key the relay is served over TLS as well.
  ServicePeer(int lifetime_s, const std::string& tls_cert, const std::string& tls_key);
  int port() const { return port_; }
  int tls_port() const { return tls_port_; }
  // "http://127.0.0.1:<port>"
  std::string base() const;
  void config(const nlohmann::json& values);
  void script(const nlohmann::json& behaviours);
  void reset();
  // The requests seen (control requests excluded), in arrival order.
  nlohmann::json log();
  // The tokens issued so far: {"access": [...], "refresh": [...]}.
  nlohmann::json issued();
  // Scripts for the next realtime relay sessions, one each.
  void relay(const nlohmann::json& sessions);
  // One entry a relay session.
  nlohmann::json relay_log();

 private:
  void start(std::vector<std::string> argv);
  void post(const std::string& path, const std::string& body);
  nlohmann::json get(const std::string& path);
  process::OwnedChild child_;
  int port_ = 0;
  int tls_port_ = 0;
};

}  // namespace quor::test
