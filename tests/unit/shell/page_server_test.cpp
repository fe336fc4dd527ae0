/*
 * Checks how the page server answers requests from compressed assets, and how the embedded pages
 * and their script digests fit together. The fixture compresses small pages in memory and builds
 * the assets from pointers into that memory, so it must outlive the server and the assets.
 * Requests then go through percent-decoding, lookup and fallback to a page, with a policy header
 * added to HTML. The last tests leave the fixture aside and examine the digest format and the
 * pages built into the program.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <algorithm>
#include <deque>

#include "shell/assets.h"
#include "shell/context.h"
#include "shell/page_server.h"

namespace quor::shell {
namespace {

// Compresses a text in one call. The size n goes in as the room available and comes back as the
// length written, so the final resize cuts off the unused zero bytes.
std::string brotli(const std::string& in) {
  std::size_t n = BrotliEncoderMaxCompressedSize(in.size()) + 16;
  std::string out(n, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                                    reinterpret_cast<const uint8_t*>(in.data()), &n,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(n);
  return out;
}

// A small page folder; the stored streams live as long as the fixture.
struct Fixture {
  // A deque does not move its elements on push_back, so the pointers kept in entries stay valid. A
  // growing vector would move the strings, and short ones keep their bytes inside the object
  // itself.
  std::deque<std::string> blobs;
  std::vector<AssetEntry> entries;
  // With compress off the bytes are stored as they are, which gives an entry that cannot be
  // decompressed.
  void add(const char* key, const std::string& content, bool compress = true) {
    blobs.push_back(compress ? brotli(content) : content);
    entries.push_back({key, reinterpret_cast<const uint8_t*>(blobs.back().data()), blobs.back().size()});
  }
  std::shared_ptr<PageAssets> build(bool with_index = true) {
    if (with_index) add("/index.html", "<html>main</html>");
    add("/overlay.html", "<html>overlay</html>");
    add("/docs/index.html", "<html>docs</html>");
    add("/assets/main-AAAAAAAA.js", "console.log(1)");
    add("/assets/main-BBBBBBBB.css", "body{}");
    add("/assets/caf\xc3\xa9.txt", "utf8 name");
    add("/broken.js", "not brotli at all", false);
    // Half of a real stream begins correctly but never ends, a different failure from the plain
    // text stored under /broken.js.
    std::string truncated = brotli(std::string(5000, 'x'));
    blobs.push_back(truncated.substr(0, truncated.size() / 2));
    entries.push_back({"/truncated.html", reinterpret_cast<const uint8_t*>(blobs.back().data()), blobs.back().size()});
    // Two digests are shared by all pages, and one belongs to /overlay.html alone.
    return std::make_shared<PageAssets>(entries, std::vector<std::string>{"'sha256-A'", "'sha256-B'"},
                                        std::map<std::string, std::vector<std::string>>{{"/overlay.html", {"'sha256-own'"}}});
  }
};

TEST(PageServer, LookupOrderAndFallbacks) {
  Fixture f;
  auto assets = f.build();
  ApplicationContext ctx = build_application_context(assets);
  PageServer server(assets, &ctx.csp);
  struct Case {
    const char* request;
    const char* key;
    const char* mime;
  };
  // A request can match a key as it stands, with ".html" added, or as a folder with an index page;
  // "/settings" matches none and gets the main page. The type follows the key that was found and
  // not the request, so "/broken.js" is answered as text/html.
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/overlay", "/overlay.html", "text/html"},
      {"/overlay.html", "/overlay.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/settings", "/index.html", "text/html"},
      {"/assets/main-AAAAAAAA.js", "/assets/main-AAAAAAAA.js", "text/javascript"},
      {"/assets/main-BBBBBBBB.css", "/assets/main-BBBBBBBB.css", "text/css"},
      {"/assets/caf%C3%A9.txt", "/assets/caf\xc3\xa9.txt", "text/plain"},
      {"/assets/main-AAAAAAAA%2ejs", "/assets/main-AAAAAAAA.js", "text/javascript"},
      {"/broken.js", "/index.html", "text/html"},       // a stream that does not decompress is absent
      {"/truncated.html", "/index.html", "text/html"},  // so is a cut-off stream
      {"/%FF%FE", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    auto r = server.serve(c.request);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->key, c.key) << c.request;
    EXPECT_EQ(r->mime, c.mime) << c.request;
  }
  // The body comes back decompressed.
  EXPECT_EQ(server.serve("/overlay")->body, "<html>overlay</html>");
}

TEST(PageServer, PolicyHeaderOnHtmlOnlyWithAllScriptDigests) {
  Fixture f;
  auto assets = f.build();
  ApplicationContext ctx = build_application_context(assets);
  PageServer server(assets, &ctx.csp);
  auto page = server.serve("/overlay");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->headers.size(), 1u);
  EXPECT_EQ(page->headers[0].first, "Content-Security-Policy");
  // Shared digests come first and the page's own last. The semicolon in the searched text proves
  // that the list ends there, so the main page below does not receive the overlay's digest.
  EXPECT_NE(page->headers[0].second.find("script-src 'self' 'sha256-A' 'sha256-B' 'sha256-own';"), std::string::npos);
  EXPECT_NE(server.serve("/")->headers[0].second.find("script-src 'self' 'sha256-A' 'sha256-B';"), std::string::npos);
  EXPECT_TRUE(server.serve("/assets/main-AAAAAAAA.js")->headers.empty());

  // Without a policy even HTML goes out with no header.
  PageServer no_policy(assets, nullptr);
  EXPECT_TRUE(no_policy.serve("/")->headers.empty());
}

TEST(PageServer, MissingMainPageFailsTheRequest) {
  Fixture f;
  // With no main page there is nothing to fall back to, while pages with a key of their own are
  // still served.
  auto assets = f.build(false);
  PageServer server(assets, nullptr);
  EXPECT_FALSE(server.serve("/settings"));
  EXPECT_TRUE(server.serve("/overlay"));
}

TEST(PageServer, PercentDecodingReplacesInvalidUtf8) {
  EXPECT_EQ(percent_decode_lossy("a%20b"), "a b");
  // "%zz" has no hex digits and "%4" is cut short, so both stay as written.
  EXPECT_EQ(percent_decode_lossy("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode_lossy("%C3%A9"), "\xc3\xa9");
  EXPECT_EQ(percent_decode_lossy("%FF"), "\xEF\xBF\xBD");
  // ED may not be followed by A0 in UTF-8, so each of the three bytes is replaced by itself and
  // nine bytes come out.
  EXPECT_EQ(percent_decode_lossy("%ED%A0%80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a lone surrogate
}

TEST(PageServer, AppOrigin) {
  EXPECT_TRUE(is_app_origin("app://localhost/index.html"));
  EXPECT_TRUE(is_app_origin("app://localhost"));
  // A match on the start of the text is not enough: the host must end at a slash or at the end of
  // the URL.
  EXPECT_FALSE(is_app_origin("app://localhost.evil/index.html"));
  EXPECT_FALSE(is_app_origin("http://localhost/"));
  EXPECT_FALSE(is_app_origin("about:blank"));
}

TEST(Assets, DigestForm) {
  std::string d = script_digest("console.log(1)");
  // Eight characters for the opening quote and "sha256-", 44 for 32 bytes in base64, and one
  // closing quote make 53.
  EXPECT_EQ(d.size(), 53u);
  EXPECT_EQ(d.rfind("'sha256-", 0), 0u);
  EXPECT_EQ(d.back(), '\'');
  EXPECT_EQ(script_digest(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

TEST(Assets, EmbeddedPagesCarryEveryPageAndOneSortedDigestPerScript) {
  auto pages = embedded_pages();
  ASSERT_TRUE(pages);
  auto keys = pages->keys();
  for (const char* page : {"/index.html", "/overlay.html", "/onboarding.html", "/transform-preview.html",
                           "/agent-reply.html"}) {
    EXPECT_NE(std::find(keys.begin(), keys.end(), page), keys.end()) << page;
    auto html = pages->read(page);
    ASSERT_TRUE(html) << page;
    // Looks for the bare tag only; a script tag with attributes, such as a src, does not match.
    EXPECT_EQ(html->find("<script>"), std::string::npos) << "no inline scripts in " << page;
  }
  std::vector<std::string> expected;
  // The size test keeps the subtraction from wrapping below zero on short keys.
  for (const auto& k : keys)
    if (k.size() > 3 && k.compare(k.size() - 3, 3, ".js") == 0) expected.push_back(script_digest(*pages->read(k)));
  std::sort(expected.begin(), expected.end());
  // Without this check two empty lists would compare equal and the test would prove nothing.
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(pages->script_digests(), expected);
  // A page without digests of its own gets just the shared list.
  EXPECT_EQ(pages->digests_for("/transform-preview.html"), expected);
}

}  // namespace
}  // namespace quor::shell
