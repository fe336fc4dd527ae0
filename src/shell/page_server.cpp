/*
 * Turns a request path on the application origin into a body, MIME type and headers. serve decodes
 * the path, tries it as an asset key, falls back to the main page, and adds the policy header to
 * HTML; the free functions decode, type and match addresses for it and for other callers.
 */
#include "shell/page_server.h"

#include <spdlog/spdlog.h>

#include "core/util/url.h"
#include "core/util/utf8.h"

namespace quor::shell {

// Here rather than with the rest of the context: the page server is what
// sends it, and it stays usable without the embedded pages.
std::string SecurityPolicy::header(const std::vector<std::string>& extra_script_src) const {
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) out += " " + s;
    // The extra sources join script-src only; a policy without that directive sends none of them.
    if (name == "script-src")
      for (const auto& s : extra_script_src) out += " " + s;
  }
  return out;
}

std::string percent_decode_lossy(std::string_view in) { return utf8::to_valid(url::percent_decode(in)); }

std::string mime_type_for(std::string_view key) {
  // The last dot decides and case counts: "x.min.js" is a script, "x.PNG" is a plain byte stream.
  auto dot = key.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : key.substr(dot + 1);
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "json") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "ico") return "image/vnd.microsoft.icon";
  if (ext == "woff2") return "font/woff2";
  if (ext == "woff") return "font/woff";
  if (ext == "wasm") return "application/wasm";
  if (ext == "txt") return "text/plain";
  return "application/octet-stream";
}

bool is_app_origin(std::string_view uri) {
  if (uri.substr(0, kAppOrigin.size()) != kAppOrigin) return false;
  return uri.size() == kAppOrigin.size() || uri[kAppOrigin.size()] == '/';
}

PageServer::PageServer(std::shared_ptr<const PageAssets> assets, const SecurityPolicy* policy)
    : assets_(std::move(assets)) {
  if (policy) policy_ = *policy;
}

Result<PageResponse> PageServer::serve(std::string_view request_path) const {
  std::string path = percent_decode_lossy(request_path);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";

  PageResponse r;
  std::optional<std::string> body;
  // "/overlay" is tried as overlay, overlay.html and overlay/index.html, in that order.
  for (const std::string& candidate : {path, path + ".html", path + "/index.html"}) {
    if ((body = assets_ ? assets_->read("/" + candidate) : std::nullopt)) {
      r.key = "/" + candidate;
      break;
    }
  }
  if (!body) {
    spdlog::debug("[shell] Asset `{}` not found; fallback to index.html", path);
    body = assets_ ? assets_->read("/index.html") : std::nullopt;
    if (!body) return errf("asset {} not found and no index.html to fall back to", path);
    r.key = "/index.html";
  }
  // The type follows the asset that answered: a missing "/x.png" answered by index.html is sent as
  // HTML.
  r.mime = mime_type_for(r.key);
  r.body = std::move(*body);
  if (r.mime == "text/html" && policy_)
    r.headers.emplace_back("Content-Security-Policy", policy_->header(assets_->digests_for(r.key)));
  return r;
}

}  // namespace quor::shell
