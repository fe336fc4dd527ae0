// What a download server or a redirect hands back: header lines, Retry-After,
// Content-Range, an error body and redirect targets.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/http/http.h"
#include "core/util/utf8.h"
#include "speech/model_files/transfer.h"

using namespace quor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);

  const std::string body = model_files::sanitize_body(in);
  // At most 200 bytes of text plus the "..." of a cut body.
  if (!utf8::valid(body) || body.size() > 203) __builtin_trap();
  for (char c : body)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) __builtin_trap();
  if (auto ms = model_files::parse_retry_after(in); ms && *ms > 30'000) __builtin_trap();
  (void)model_files::content_range_start(in);

  const http::HeaderLine line = http::parse_header_line(in);
  if (line.kind == http::HeaderLine::Kind::Field) {
    (void)model_files::parse_retry_after(line.value);
    (void)model_files::content_range_start(line.value);
  }

  // Three URLs, one a line: the original, the current and the redirect target.
  std::vector<std::string> urls;
  for (std::size_t at = 0; urls.size() < 3;) {
    auto nl = in.find('\n', at);
    urls.push_back(in.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  while (urls.size() < 3) urls.push_back(urls.back());
  (void)http::parse_url(urls[0]);
  (void)http::refuse_url(urls[0]);
  const bool refused = http::refuse_redirect(urls[0], urls[1], urls[2]).has_value();
  (void)http::same_origin(urls[1], urls[2]);
  // A redirect is followed only to where a request could go in the first place.
  if (!refused && http::refuse_url(urls[2])) __builtin_trap();
  return 0;
}
