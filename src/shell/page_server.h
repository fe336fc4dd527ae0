#pragma once
// Answers requests of the application origin from the embedded pages, with
// the security policy and its script digests on every HTML page.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/result.h"
#include "shell/assets.h"
#include "shell/context.h"

namespace quor::shell {

// The application origin: pages of this origin alone reach the bridge.
inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppOrigin = "app://localhost";

struct PageResponse {
  std::string key;  // the asset that answered ("/index.html")
  std::string mime;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class PageServer {
 public:
  // `policy` may be null: no policy header is sent then.
  PageServer(std::shared_ptr<const PageAssets> assets, const SecurityPolicy* policy);

  // The path as requested ("/", "/overlay", "/assets/x.js"); an error when
  // not even the main page exists.
  Result<PageResponse> serve(std::string_view path) const;

 private:
  std::shared_ptr<const PageAssets> assets_;
  std::optional<SecurityPolicy> policy_;
};

// Percent-decodes, replacing invalid UTF-8 with U+FFFD.
std::string percent_decode_lossy(std::string_view in);
std::string mime_type_for(std::string_view key);
// Whether a URI belongs to the application origin.
bool is_app_origin(std::string_view uri);

}  // namespace quor::shell
