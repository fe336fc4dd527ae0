#pragma once
// Starts tests/peers/http_peer.py on a free loopback port and talks to its
// control endpoints. The peer is killed when this object goes away and ends
// by itself after its lifetime in any case.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/process/process.h"

namespace quor::test {

class HttpPeer {
 public:
  explicit HttpPeer(const std::filesystem::path& root = {}, int lifetime_s = 60);
  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base() const;
  void set_default(const nlohmann::json& behaviour);
  void script(const nlohmann::json& behaviours);
  void reset();
  // Requests seen so far (control requests excluded).
  nlohmann::json log();

 private:
  void post(const std::string& path, const std::string& body);
  process::OwnedChild child_;
  int port_ = 0;
};

}  // namespace quor::test
