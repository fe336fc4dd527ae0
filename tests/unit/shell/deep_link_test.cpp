/*
 * Checks how sign-in links are parsed, delivered and logged, from a single URL up to registration
 * with the shell. A table drives the parser alone; the fixture then sends whole batches through
 * handle() and collects what the link handler receives. The fixture also swaps the default logger
 * for one that writes to a string, so the tests can prove that no URL or code ends up in the log.
 * Registration runs against a fake facility, which shows that launch URLs are handed on first and
 * the listener is installed only after they were read.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "core/deep_link/auth_deeplink.h"
#include "core/deep_link/deep_link.h"
#include "support/test_shell.h"

namespace quor::deep_link {
namespace {

using auth_deeplink::AuthCallback;
using auth_deeplink::AuthDeepLink;
using auth_deeplink::Open;
using auth_deeplink::parse_auth_deeplink;

// Error is a failed result, Agent is a successful result that holds no link, and Open and Callback
// are successful results that hold the link.
enum class Kind { Open, Callback, Agent, Error };
// Rows for Open and Agent leave out both texts, since their branches below read neither.
struct Case {
  const char* url;
  Kind kind;
  const char* a = "";  // code, or the error text
  const char* b = "";  // state
};

TEST(ParseAuthDeeplink, Cases) {
  // The first of two code parameters wins, so code=a&code=b gives "a". Decoding comes before
  // trimming: "a+b%21" becomes "a b!", and "%20x%20" becomes " x " and then "x". The scheme
  // matches in either case but the route does not, so OPEN is taken for an agent link.
  const Case cases[] = {
      {"vantor-beta://auth-callback?code=abc&state=xyz", Kind::Callback, "abc", "xyz"},
      {"vantor-beta:auth-callback?code=abc&state=xyz", Kind::Callback, "abc", "xyz"},
      {"vantor-beta:///auth-callback?code=abc&state=xyz", Kind::Callback, "abc", "xyz"},
      {"vantor-beta://auth-callback?code=a&code=b&state=s", Kind::Callback, "a", "s"},
      {"vantor-beta://auth-callback?code=a+b%21&state=%20x%20", Kind::Callback, "a b!", "x"},
      {"vantor-beta://auth-callback?code=%09abc%0A&state=+x+y+", Kind::Callback, "abc", "x y"},
      {"VANTOR-BETA://open", Kind::Open},
      {"vantor-beta://open/anything?x=1", Kind::Open},
      {"vantor-beta://OPEN", Kind::Agent},
      {"vantor-beta://", Kind::Agent},
      {"vantor-beta://agent/session/1", Kind::Agent},
      {"vantor-beta://auth-callback?state=xyz", Kind::Error, "auth-callback missing code"},
      {"vantor-beta://auth-callback?code=%20&state=xyz", Kind::Error, "auth-callback missing code"},
      {"vantor-beta://auth-callback?code=abc", Kind::Error, "auth-callback missing state"},
      {"vantor-beta://auth-callback?code=abc&state=", Kind::Error, "auth-callback missing state"},
      {"https://open", Kind::Error, "unsupported deeplink scheme"},
      {"other://open", Kind::Error, "unsupported deeplink scheme"},
      {"three words here", Kind::Error, "invalid deeplink URL: relative URL without a base"},
      {"vantor-beta://bad host/x", Kind::Error, "invalid deeplink URL: invalid domain character"},
      {"vantor-beta://open:99999", Kind::Error, "invalid deeplink URL: invalid port number"},
      // A port or a user name without a host is no URL, whatever the path says.
      {"vantor-beta://:80/auth-callback?code=abc&state=xyz", Kind::Error, "invalid deeplink URL: empty host"},
      {"vantor-beta://user@/open", Kind::Error, "invalid deeplink URL: empty host"},
      {"vantor-beta://user@open", Kind::Open},
      // "." and ".." segments of a hierarchical path are resolved before the
      // route is read; an opaque path keeps them.
      {"vantor-beta:///./auth-callback?code=abc&state=xyz", Kind::Callback, "abc", "xyz"},
      {"vantor-beta:///x/../open", Kind::Open},
      {"vantor-beta:/%2E/open", Kind::Open},
      {"vantor-beta:./open", Kind::Agent},
      // White space beyond ASCII counts as blank; bytes that are not UTF-8 are
      // replaced, so the code can travel on as JSON text.
      {"vantor-beta://auth-callback?code=%C2%A0%E3%80%80&state=xyz", Kind::Error, "auth-callback missing code"},
      {"vantor-beta://auth-callback?code=abc&state=%E2%80%83", Kind::Error, "auth-callback missing state"},
      {"vantor-beta://auth-callback?code=a%FFb&state=%C3%A9", Kind::Callback, "a\xEF\xBF\xBD" "b", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    // Names the URL in a failure message, since rows of one kind share the same assertions.
    SCOPED_TRACE(c.url);
    auto r = parse_auth_deeplink(c.url);
    switch (c.kind) {
      case Kind::Error:
        // An ASSERT leaves the whole test, so error() is not read from a success, and the rows
        // after a failing one do not run.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.a);
        break;
      case Kind::Agent:
        ASSERT_TRUE(r);
        // A link with the right scheme but another route is no error; the empty optional lets the
        // caller tell it from a malformed one.
        EXPECT_FALSE(r.value().has_value());
        break;
      case Kind::Open:
        ASSERT_TRUE(r);
        // The result and the optional inside it are checked one after the other, because the next
        // line dereferences both.
        ASSERT_TRUE(r.value());
        EXPECT_EQ(*r.value(), AuthDeepLink(Open{}));
        break;
      case Kind::Callback:
        ASSERT_TRUE(r);
        ASSERT_TRUE(r.value());
        EXPECT_EQ(*r.value(), AuthDeepLink(AuthCallback{c.a, c.b}));
        break;
    }
  }
}

// Collects delivered links in got and log lines in log. TearDown must put the old logger back
// before the members go, as the sink writes into log by reference.
class Handle : public ::testing::Test {
 protected:
  void SetUp() override {
    sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
    previous = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("quor", sink);
    // The default level of a new spdlog logger is info; debug lets a URL leaked in a debug line
    // show up too.
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
  }
  void TearDown() override { spdlog::set_default_logger(previous); }

  AuthLinkHandler recorder() {
    // Captures the fixture, so the handler may not outlive the test. The link comes by reference
    // and is copied into got.
    return [this](shell::AppHandle&, std::shared_ptr<AppState>, const AuthDeepLink& l) { got.push_back(l); };
  }

  // Declared before the sink that refers to it, so it is destroyed after the fixture's own hold on
  // that sink.
  std::ostringstream log;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink;
  std::shared_ptr<spdlog::logger> previous;
  std::vector<AuthDeepLink> got;
  test::TestApp app;
};

TEST_F(Handle, MalformedAndAgentLinksAreLoggedWithoutTheirUrls) {
  // Four of the five links carry the word "secret", in the path, the token, the code or the state,
  // so one search of the log covers them all. Bad links stand first and last to show that they do
  // not stop the good ones between.
  handle(app, nullptr,
         {"not a url secret-1", "vantor-beta://agent/x?token=secret-2", "vantor-beta://auth-callback?code=secret-3&state=s4",
          "vantor-beta://open", "vantor-beta://auth-callback?state=secret-5"},
         recorder());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], AuthDeepLink(AuthCallback{"secret-3", "s4"}));
  EXPECT_EQ(got[1], AuthDeepLink(Open{}));
  std::string text = log.str();
  EXPECT_NE(text.find("ignoring malformed deep link: invalid deeplink URL: relative URL without a base"), std::string::npos);
  EXPECT_NE(text.find("ignoring malformed deep link: auth-callback missing code"), std::string::npos);
  EXPECT_NE(text.find("ignored agent deeplink: agent companion is unavailable in the beta build"), std::string::npos);
  // The agent warning comes after every link of the delivery was handled.
  EXPECT_GT(text.find("ignored agent deeplink"), text.find("auth-callback missing code"));
  // Even the callback that was delivered must leave no trace of its code. The text is printed on
  // failure to show the offending line.
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("vantor-beta:"), std::string::npos) << text;
}

TEST_F(Handle, NewUrlPayloadsAreDecodedUrlByUrl) {
  // Only an array counts as a payload; a bare string is refused even when it is a good link.
  EXPECT_FALSE(decode_new_url_payload(json::Json("vantor-beta://open")));
  EXPECT_FALSE(decode_new_url_payload(json::Json::object()));
  auto urls = decode_new_url_payload(json::Json{"::bad::", 7, "vantor-beta://auth-callback?code=a&state=b"});
  ASSERT_TRUE(urls);
  handle(app, nullptr, *urls, recorder());
  ASSERT_EQ(got.size(), 1u) << "a malformed URL beside a sign-in callback must not drop it";
  EXPECT_EQ(got[0], AuthDeepLink(AuthCallback{"a", "b"}));
}

// A facility that records its listener, as the shell's is driven by the OS.
struct FakeLinks : shell::DeepLinkFacility {
  // Starts as a success without a list, meaning no launch URLs.
  Result<std::optional<std::vector<std::string>>> current = std::optional<std::vector<std::string>>{};
  // Stays empty until on_new_url is called, which shows whether registration got that far.
  std::function<void(const json::Json&)> listener;
  Result<std::optional<std::vector<std::string>>> get_current() override { return current; }
  void on_new_url(std::function<void(const json::Json&)> l) override { listener = std::move(l); }
};

// Hands out its own facility; the plain TestApp has none, which the last check of the registration
// test relies on.
struct LinkApp : test::TestApp {
  FakeLinks links;
  shell::DeepLinkFacility* deep_links() override { return &links; }
};

TEST_F(Handle, RegisterHandsOnLaunchUrlsThenListens) {
  LinkApp linked;
  linked.links.current = std::optional<std::vector<std::string>>{{"vantor-beta://open"}};
  ASSERT_TRUE(register_deep_links(linked, nullptr, recorder()));
  // The launch link has arrived although the listener was not yet called.
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(linked.links.listener);
  // Braces make a one-element array here, while the parentheses on the next call make a plain
  // string, which adds no link.
  linked.links.listener(json::Json{"vantor-beta://auth-callback?code=c&state=d"});
  linked.links.listener(json::Json("not an array"));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], AuthDeepLink(AuthCallback{"c", "d"}));

  LinkApp failing;
  failing.links.current = err("launch URLs unreadable");
  auto r = register_deep_links(failing, nullptr, recorder());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "launch URLs unreadable");
  // A failed read of the launch URLs ends registration before a listener is installed.
  EXPECT_FALSE(failing.links.listener);

  EXPECT_FALSE(register_deep_links(app, nullptr, recorder())) << "no facility";
}

}  // namespace
}  // namespace quor::deep_link
