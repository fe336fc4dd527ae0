// Links handed to the application (its own scheme, from the browser or the
// desktop) and the paths a page may request from the page server.
#include <brotli/encode.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "core/deep_link/auth_deeplink.h"
#include "core/deep_link/url.h"
#include "core/util/utf8.h"
#include "expand.h"
#include "shell/assets.h"
#include "shell/context.h"
#include "shell/page_server.h"

using namespace quor;

namespace {

// Feeds one input to the link parsers, the form and percent decoders and the page server, and
// traps when a result breaks its promise. The input is first expanded, so a few bytes can stand
// for a long text. Pages holds a small set of Brotli-compressed pages with the server over them,
// built once and reused by all later inputs.
std::string brotli(const std::string& in) {
  std::size_t n = BrotliEncoderMaxCompressedSize(in.size()) + 16;
  std::string out(n, '\0');
  if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const std::uint8_t*>(in.data()), &n,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    __builtin_trap();
  out.resize(n);
  return out;
}

struct Pages {
  // A deque because entries keeps raw pointers into these strings: push_back on a deque leaves
  // existing elements where they are, while a growing vector would move them and leave the
  // pointers dangling.
  std::deque<std::string> blobs;
  std::vector<shell::AssetEntry> entries;
  std::shared_ptr<const shell::PageAssets> assets;
  std::unique_ptr<shell::PageServer> server;
  shell::SecurityPolicy policy{{{"default-src", {"'self'"}}, {"script-src", {"'self'"}}}};
  Pages() {
    for (const char* key : {"/index.html", "/overlay.html", "/docs/index.html", "/assets/main-A1.js",
                            "/assets/caf\xc3\xa9.txt"}) {
      blobs.push_back(brotli(std::string("<html>") + key + "</html>"));
      entries.push_back({key, reinterpret_cast<const std::uint8_t*>(blobs.back().data()), blobs.back().size()});
    }
    assets = std::make_shared<shell::PageAssets>(entries, std::vector<std::string>{"'sha256-A'"},
                                                 std::map<std::string, std::vector<std::string>>{});
    server = std::make_unique<shell::PageServer>(assets, &policy);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Static, so the pages are compressed on the first input only.
  static Pages pages;
  const std::string text = quor::fuzz::expand(data, size);

  if (auto url = deep_link::parse_url(text); url.ok()) {
    if (url->query) (void)deep_link::form_pairs(*url->query);
  }
  (void)deep_link::form_pairs(text);
  // Parsing can succeed and still yield no link, so both the result and the optional inside it are
  // checked before the variant is opened.
  if (auto link = auth_deeplink::parse_auth_deeplink(text); link.ok() && *link) {
    if (auto* cb = std::get_if<auth_deeplink::AuthCallback>(&**link)) {
      if (!utf8::valid(cb->code) || !utf8::valid(cb->state)) __builtin_trap();
    }
  }

  if (!utf8::valid(shell::percent_decode_lossy(text))) __builtin_trap();
  (void)shell::is_app_origin(text);
  if (auto r = pages.server->serve(text); r.ok()) {
    // Whatever was asked, only an asset of the page folder answers.
    if (!pages.assets->read(r->key)) __builtin_trap();
  }
  return 0;
}
