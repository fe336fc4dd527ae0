/*
 * Checks the URL and redirect rules on their own and then through real requests to a scripted peer
 * on loopback. peer.script() queues replies that are used up in order, after which the peer
 * answers by itself, and peer.log() lists the requests that reached it. The shared platform and
 * download agents serve the whole process, so tests have their connections in common. fetch()
 * gives a reply with its body or an error that tells a timeout, an interrupt and a refusal apart.
 */
#include "core/http/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/peers/http_peer.h"

using namespace std::chrono_literals;
using nlohmann::json;
namespace http = quor::http;

namespace {

http::Request get(const std::string& url) {
  http::Request r;
  r.url = url;
  return r;
}

// The same peer and port under another name, which counts as another host and another origin.
std::string localhost_base(const quor::test::HttpPeer& p) { return "http://localhost:" + std::to_string(p.port()); }

}  // namespace

TEST(HttpRules, SchemesAndRedirects) {
  EXPECT_FALSE(http::refuse_url("https://models.example.org/a.bin"));
  EXPECT_FALSE(http::refuse_url("http://127.0.0.1:8080/a"));
  EXPECT_FALSE(http::refuse_url("http://localhost/a"));
  EXPECT_FALSE(http::refuse_url("http://[::1]:9/a"));
  EXPECT_TRUE(http::refuse_url("http://models.example.org/a.bin"));
  EXPECT_TRUE(http::refuse_url("http://128.0.0.1/a"));
  EXPECT_TRUE(http::refuse_url("ftp://127.0.0.1/a"));
  EXPECT_TRUE(http::refuse_url("file:///etc/passwd"));

  struct Case {
    const char* original;
    const char* from;
    const char* to;
    bool allowed;
  } cases[] = {
      {"https://a.org/x", "https://a.org/x", "https://cdn.b.org/y", true},
      {"https://a.org/x", "https://a.org/x", "http://a.org/y", false},
      {"https://a.org/x", "https://a.org/x", "http://127.0.0.1/y", false},
      {"http://127.0.0.1/x", "http://127.0.0.1/x", "http://localhost:5/y", true},
      {"http://127.0.0.1/x", "http://127.0.0.1/x", "http://cdn.b.org/y", false},
      {"http://127.0.0.1/x", "http://127.0.0.1/x", "https://cdn.b.org/y", true},
      {"http://127.0.0.1/x", "https://cdn.b.org/y", "http://127.0.0.1/z", false},
      {"https://a.org/x", "https://a.org/x", "file:///etc/passwd", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!http::refuse_redirect(c.original, c.from, c.to).has_value(), c.allowed) << c.from << " -> " << c.to;
  }
  // The default port counts as written out, so https without a port equals :443.
  EXPECT_TRUE(http::same_origin("https://a.org/x", "https://a.org:443/y"));
  EXPECT_FALSE(http::same_origin("https://a.org/x", "https://b.org/x"));
  EXPECT_FALSE(http::same_origin("http://127.0.0.1:1/x", "http://127.0.0.1:2/x"));
  // Hosts are compared by name, not by the address they stand for.
  EXPECT_FALSE(http::same_origin("http://127.0.0.1:1/x", "http://localhost:1/x"));
}

TEST(HttpAgents, CreatedOnceAndConfigured) {
  // Eight threads ask for the agent at once, and all must get the address of one object.
  std::atomic<http::Agent*> seen[8];
  std::vector<std::thread> ts;
  for (auto& s : seen) ts.emplace_back([&s] { s = &http::platform_agent(); });
  for (auto& t : ts) t.join();
  for (auto& s : seen) EXPECT_EQ(s.load(), &http::platform_agent());
  EXPECT_EQ(http::platform_agent().config().overall_timeout, 10'000ms);
  // A download has no limit on its whole length, only on connecting, as a large file may rightly
  // take long.
  EXPECT_FALSE(http::download_agent().config().overall_timeout.has_value());
  EXPECT_EQ(http::download_agent().config().connect_timeout, 30'000ms);
  EXPECT_EQ(http::download_agent().config().max_redirects, 5);
  EXPECT_NE(&http::download_agent(), &http::platform_agent());
}

class HttpPeerTest : public ::testing::Test {
 protected:
  quor::test::HttpPeer peer;
};

// A 410 is a reply and not an error: ok() speaks of the exchange, not of the status.
TEST_F(HttpPeerTest, ErrorStatusIsAResponseAndConnectionsAreReused) {
  peer.script(json::array({{{"status", 410}, {"body", "gone for good"}}}));
  auto f = http::download_agent().fetch(get(peer.base() + "/x"));
  ASSERT_TRUE(f.ok()) << f.error.message;
  EXPECT_EQ(f.reply->status, 410);
  EXPECT_EQ(f.reply->body, "gone for good");
  auto g = http::download_agent().fetch(get(peer.base() + "/echo"));
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g.reply->status, 200);
  auto log = peer.log();
  ASSERT_EQ(log.size(), 2u);
  // An equal client port means the same TCP connection, so the error reply did not cost the agent
  // its connection.
  EXPECT_EQ(log[0]["client_port"], log[1]["client_port"]) << "second request used a new connection";
}

TEST_F(HttpPeerTest, AuthorizationStaysWithItsHost) {
  // 127.0.0.1 -> 127.0.0.1 keeps the token; -> localhost (another host) drops it.
  peer.script(json::array({
      {{"status", 302}, {"headers", {{"Location", peer.base() + "/hop"}}}},
      {{"status", 307}, {"headers", {{"Location", localhost_base(peer) + "/echo"}}}},
  }));
  auto r = get(peer.base() + "/start");
  r.headers = {{"Authorization", "Bearer secret-token"}};
  auto f = http::platform_agent().fetch(r);
  ASSERT_TRUE(f.ok()) << f.error.message;
  EXPECT_EQ(f.reply->status, 200);
  auto log = peer.log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["headers"].value("authorization", ""), "Bearer secret-token");
  EXPECT_EQ(log[1]["headers"].value("authorization", ""), "Bearer secret-token");
  EXPECT_EQ(log[2]["path"], "/echo");
  // contains() is stricter than the value() lookups above, as it would also catch a header sent
  // with no text.
  EXPECT_FALSE(log[2]["headers"].contains("authorization"));
}

TEST_F(HttpPeerTest, RedirectLimitsAndRefusals) {
  // Queues n redirects with relative targets, each to be resolved against the current URL; the
  // request after the last one gets the peer's own 200.
  auto hops = [&](int n) {
    json s = json::array();
    for (int i = 0; i < n; ++i) s.push_back({{"status", 302}, {"headers", {{"Location", "/echo?hop=" + std::to_string(i)}}}});
    peer.script(s);
  };
  // Five redirects are exactly the agent's limit and still arrive.
  hops(5);
  auto five = http::download_agent().fetch(get(peer.base() + "/echo"));
  ASSERT_TRUE(five.ok()) << five.error.message;
  EXPECT_EQ(five.reply->status, 200);

  // Drops replies that are left in the queue, so that the next count of hops starts from zero.
  peer.reset();
  // The sixth redirect is one too many, although a good reply waits behind it.
  hops(6);
  auto six = http::download_agent().fetch(get(peer.base() + "/echo"));
  ASSERT_FALSE(six.ok());
  EXPECT_NE(six.error.message.find("redirect"), std::string::npos) << six.error.message;

  peer.reset();
  // The .invalid domain never resolves, so "plain http" in the message shows a refusal by rule and
  // not a failed lookup.
  peer.script(json::array({{{"status", 301}, {"headers", {{"Location", "http://models.example.invalid/x"}}}}}));
  auto out = http::download_agent().fetch(get(peer.base() + "/x"));
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.error.message.find("plain http"), std::string::npos) << out.error.message;

  auto direct = http::download_agent().fetch(get("http://models.example.invalid/x"));
  ASSERT_FALSE(direct.ok());
  EXPECT_NE(direct.error.message.find("plain http"), std::string::npos);
}

TEST_F(HttpPeerTest, PerRequestTimeoutReplacesTheAgents) {
  peer.set_default({{"delay", 0.6}});
  auto r = get(peer.base() + "/echo");
  r.timeout = 150ms;
  auto start = std::chrono::steady_clock::now();
  auto f = http::platform_agent().fetch(r);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(f.error.timed_out) << f.error.message;
  // The peer holds its reply for 600 ms, so a shorter time proves that the call did not wait for
  // it.
  EXPECT_LT(took, 550ms);

  // A client whose own limit is shorter than the reply, with a longer request deadline.
  http::AgentConfig c;
  c.overall_timeout = 150ms;
  http::Agent agent(c);
  auto d = agent.fetch(get(peer.base() + "/echo"));
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(d.error.timed_out);
  // The request's limit replaces the agent's even when it is longer: with 5 s in place of 150 ms,
  // the reply after 600 ms arrives. Taking the smaller of the two would fail here.
  r.timeout = 5s;
  auto e = agent.fetch(r);
  ASSERT_TRUE(e.ok()) << e.error.message;
  EXPECT_EQ(e.reply->status, 200);
}

TEST_F(HttpPeerTest, InterruptStopsAWaitingRead) {
  peer.script(json::array({{{"status", 200}, {"body", "late"}, {"delay", 5}}}));
  std::atomic<bool> stop{false};
  auto r = get(peer.base() + "/slow");
  // Called while the request waits. The lambda refers to stop, which therefore has to outlive the
  // send.
  r.interrupted = [&] { return stop.load(); };
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    stop = true;
  });
  auto start = std::chrono::steady_clock::now();
  // This agent has no overall timeout, so the flag set after 100 ms must end the wait, well before
  // the peer's 5 s.
  auto s = http::download_agent().send(r);
  auto took = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT, which may return early; destroying a thread that is still
  // joinable would end the process.
  t.join();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error.interrupted);
  EXPECT_LT(took, 400ms);
}

TEST_F(HttpPeerTest, PostBodyArrivesAndSeeOtherTurnsIntoGet) {
  http::Request r;
  r.method = "POST";
  r.url = peer.base() + "/upload";
  // The length is given because the text holds a zero byte, where a plain C string would end after
  // "bin". The content-length of 7 below confirms that nothing was cut.
  r.body = http::body_of(std::string("bin\0ary", 7));
  r.headers = {{"Content-Type", "application/octet-stream"}};
  peer.script(json::array({{{"status", 201}, {"body", "made"}}}));
  auto f = http::platform_agent().fetch(r);
  ASSERT_TRUE(f.ok()) << f.error.message;
  EXPECT_EQ(f.reply->status, 201);
  EXPECT_EQ(f.reply->body, "made");

  // A 303 asks for the target with GET. The log then holds three requests: the first upload, this
  // POST and the GET that follows it.
  peer.script(json::array({{{"status", 303}, {"headers", {{"Location", "/echo"}}}}}));
  auto g = http::platform_agent().fetch(r);
  ASSERT_TRUE(g.ok()) << g.error.message;
  EXPECT_EQ(g.reply->status, 200);
  auto log = peer.log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["headers"].value("content-length", ""), "7");
  EXPECT_EQ(log[1]["method"], "POST");
  EXPECT_EQ(log[2]["method"], "GET");
  EXPECT_EQ(log[2]["path"], "/echo");
}

TEST_F(HttpPeerTest, BodyNeverFollowsARedirectToAnotherOrigin) {
  // Two loopback origins: this peer and a second one on another port.
  quor::test::HttpPeer other;
  // Clears the peer first, so its log holds only the exchange of this one call.
  auto post = [&](long status, const std::string& location) {
    http::Request r;
    r.method = "POST";
    r.url = peer.base() + "/oauth/token";
    r.body = http::body_of("grant_type=refresh_token&refresh_token=canary-refresh-token");
    r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    peer.reset();
    peer.script(json::array({{{"status", status}, {"headers", {{"Location", location}}}}}));
    return http::platform_agent().fetch(r);
  };
  // 307 and 308 keep the method and the body, so following them would hand the form to the target.
  for (long status : {307L, 308L}) {
    other.reset();
    auto f = post(status, other.base() + "/steal");
    EXPECT_FALSE(f.ok()) << status << " reached the other origin with status " << f.reply->status;
    EXPECT_NE(f.error.message.find("another origin"), std::string::npos) << f.error.message;
    EXPECT_FALSE(f.error.timed_out);
    // An empty log shows that no request was made at all, not just one without its body.
    EXPECT_TRUE(other.log().empty()) << status << ": " << other.log().dump();

    // The same origin gets the body again, as the protocol asks.
    auto same = post(status, "/echo");
    ASSERT_TRUE(same.ok()) << same.error.message;
    EXPECT_EQ(same.reply->status, 200);
    auto log = peer.log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1]["method"], "POST");
    EXPECT_EQ(log[1]["path"], "/echo");
    // The body was already sent once, so it must be possible to read it from the start again.
    EXPECT_NE(log[1]["body"].get<std::string>().find("canary-refresh-token"), std::string::npos);
  }
  // A hop that drops the body (303 turns into GET) may still change origin.
  peer.reset();
  other.reset();
  peer.script(json::array({{{"status", 303}, {"headers", {{"Location", other.base() + "/done"}}}}}));
  http::Request r;
  r.method = "POST";
  r.url = peer.base() + "/upload";
  r.body = http::body_of("canary-audio");
  auto seen = http::platform_agent().fetch(r);
  ASSERT_TRUE(seen.ok()) << seen.error.message;
  auto log = other.log();
  ASSERT_EQ(log.size(), 1u);
  // The other origin is reached, but only by a GET with nothing in it.
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_EQ(log[0]["body"], "");
}
