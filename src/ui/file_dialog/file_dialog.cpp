/*
 * Turns untrusted text into something a file dialog can use: a suggested name is cut down to one
 * usable component, and a dialog's answer becomes a local path. Both functions work on their
 * arguments alone and share no state. The first has no error case and answers with its fallback,
 * while the second keeps cancelling (success without a path) apart from an answer it cannot turn
 * into a path (an error).
 */
#include "ui/file_dialog/file_dialog.h"

#include <cctype>
#include <vector>

#include "core/util/url.h"
#include "core/util/utf8.h"

namespace quor::file_dialog {

std::string suggested_file_name(std::string_view suggested, std::string_view fallback) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // "<=" lets the scan run once more after a trailing slash; that last part is empty and dropped.
  // "a/b/./" leaves "a" and "b", so "b" is proposed.
  while (start <= suggested.size()) {
    auto slash = suggested.find('/', start);
    auto part = suggested.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // ".." stays in the list on purpose: "a/.." gives the fallback, not "a".
  if (!parts.empty() && parts.back() != ".." && utf8::valid(parts.back())) {
    for (char c : parts.back())
      if (!std::isspace(static_cast<unsigned char>(c))) return std::string(parts.back());
  }
  return std::string(fallback);
}

Result<std::optional<std::string>> dialog_selection_path(const std::optional<shell::DialogSelection>& selection) {
  if (!selection) return std::optional<std::string>{};
  if (selection->path) return std::optional<std::string>(*selection->path);
  // With neither path nor URL the text is empty, has no colon and fails below.
  const std::string& url = selection->url.value_or("");
  const auto fail = err("Unsupported file selection: URL is not a valid path");
  auto colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return fail;
  std::string_view rest = std::string_view(url).substr(colon + 1);
  if (rest.substr(0, 2) != "//") return fail;  // no hierarchical path
  rest.remove_prefix(2);
  auto slash = rest.find('/');
  std::string_view host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return fail;
  if (slash == std::string_view::npos) return fail;
  std::string_view path = rest.substr(slash);
  // Cut before decoding, so an encoded "%3F" stays part of the name: "/a%3Fb?x" gives "/a?b".
  if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && url::hex_digit(path[i + 1]) >= 0 && url::hex_digit(path[i + 2]) >= 0) {
      char c = static_cast<char>(url::hex_digit(path[i + 1]) * 16 + url::hex_digit(path[i + 2]));
      if (c == '/' || c == '\0') return fail;  // would change which file is meant
      out += c;
      i += 2;
    } else {
      out += path[i];
    }
  }
  return std::optional<std::string>(out);
}

}  // namespace quor::file_dialog
