/*
 * Splits an absolute URL into its parts and decodes form queries. parse_url works from left to
 * right on a shrinking view: it cleans the text, cuts off the scheme, then the authority with its
 * port and host, then the path, and last the query and fragment. Whether the scheme is special
 * decides along the way which separators count, how the host is checked and whether it may be
 * empty. Only form_pairs decodes percent escapes.
 */
#include "core/deep_link/url.h"

#include <algorithm>
#include <cctype>

#include "core/util/url.h"
#include "shell/page_server.h"

namespace quor::deep_link {

namespace {

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

bool forbidden_host(char c, bool opaque) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    case '%':
      // An opaque host may carry percent escapes, which stay as they are; in a domain a '%' is
      // refused.
      return !opaque;
    default:
      return false;
  }
}

using url::hex_digit;

// A bracketed host has its characters checked and keeps its brackets. Other hosts are lower-cased
// only for special schemes, so "Open" stays "Open" under the application's own scheme.
Result<std::string> parse_host(std::string_view host, bool special) {
  if (host.size() >= 2 && host.front() == '[') {
    if (host.back() != ']') return err("invalid IPv6 address");
    for (char c : host.substr(1, host.size() - 2))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return err("invalid IPv6 address");
    return std::string(host);
  }
  if (special && host.empty()) return err("empty host");
  std::string out;
  for (char c : host) {
    if (forbidden_host(c, !special)) return err("invalid domain character");
    out += special ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : c;
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

// A hierarchical path ("/a/./b/../c") with its "." and ".." segments
// resolved, as the standard's path state does ("/a/c").
std::string resolve_dot_segments(std::string_view path, bool special) {
  // One entry per kept segment, so popping the last entry is what ".." means. For "/a/./b/../c"
  // the list goes a; a, b; a; a, c.
  std::vector<std::string_view> segments;
  // Drops the leading separator, so the path must not be empty; the caller checks that.
  std::string_view rest = path.substr(1);
  const char* separators = special ? "/\\" : "/";
  while (true) {
    std::size_t end = rest.find_first_of(separators);
    std::string_view seg = rest.substr(0, end);
    bool last = end == std::string_view::npos;
    if (double_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end leaves an empty one, which keeps the trailing slash: "/a/b/.."
      // becomes "/a/".
      if (last) segments.emplace_back();
    } else if (single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(seg);
    }
    if (last) break;
    rest.remove_prefix(end + 1);
  }
  std::string out;
  for (auto seg : segments) {
    out += '/';
    out += seg;
  }
  return out;
}

}  // namespace

Result<Url> parse_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines inside
  // are removed, as the standard does.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string in;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') in += c;

  std::size_t colon = in.find(':');
  // Requiring a letter first also rules out a colon at position 0, so the scheme is never empty.
  if (in.empty() || !std::isalpha(static_cast<unsigned char>(in[0])) || colon == std::string::npos)
    return err("relative URL without a base");
  for (std::size_t i = 1; i < colon; ++i) {
    char c = in[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return err("relative URL without a base");
  }
  Url url;
  url.scheme = in.substr(0, colon);
  std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  bool special = is_special(url.scheme);
  std::string_view rest = std::string_view(in).substr(colon + 1);

  bool has_authority = rest.rfind("//", 0) == 0;
  if (special && !has_authority && url.scheme != "file") {
    // Special schemes take the authority also without its slashes.
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    has_authority = true;
  } else if (has_authority) {
    rest.remove_prefix(2);
  }
  if (has_authority) {
    // For "//host:80/p?q" the authority is "host:80" and rest goes on as "/p?q".
    std::size_t end = rest.find_first_of(special ? "/?#\\" : "/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    bool credentials = false;
    // The last '@' ends the credentials, so an earlier one cannot shift the host. Their text is
    // dropped and only their presence remembered.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
      credentials = true;
    }
    std::string_view host = authority;
    std::optional<std::string_view> port;
    if (!(authority.size() && authority.front() == '[')) {
      if (auto c = authority.rfind(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
      }
    } else if (auto close = authority.find(']'); close != std::string_view::npos && close + 1 < authority.size()) {
      // Only a port may follow the bracket: "[::1]:80" gives host "[::1]" and port "80". The
      // colons inside the brackets are not taken for a port separator.
      if (authority[close + 1] != ':') return err("invalid domain character");
      host = authority.substr(0, close + 1);
      port = authority.substr(close + 2);
    }
    // An empty port, as in "host:", is accepted and leaves url.port unset.
    if (port && !port->empty()) {
      unsigned long value = 0;
      for (char c : *port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return err("invalid port number");
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Tested after each digit, so value never exceeds 655359 and cannot overflow, however long
        // the port text is.
        if (value > 65535) return err("invalid port number");
      }
      url.port = static_cast<std::uint16_t>(value);
    }
    // A user name or a port needs a host to belong to.
    if (host.empty() && (credentials || port) && url.scheme != "file") return err("empty host");
    if (url.scheme == "file" && host.empty()) {
      url.host = std::string();
    } else {
      auto h = parse_host(host, special);
      if (!h) return std::move(h).take_error();
      url.host = std::move(h.value());
    }
  }
  // Whichever comes first ends the path; a '?' after a '#' belongs to the fragment.
  std::size_t q = rest.find_first_of("?#");
  url.path = std::string(rest.substr(0, q));
  // Paths after an authority or starting with "/" are hierarchical; only an
  // opaque path ("scheme:text") keeps its dots.
  if (!url.path.empty() && (url.path.front() == '/' || (special && url.path.front() == '\\')))
    url.path = resolve_dot_segments(url.path, special);
  if (q != std::string_view::npos) {
    rest.remove_prefix(q);
    if (rest.front() == '?') {
      std::size_t hash = rest.find('#');
      // Here rest begins with '?', so for "?a=1#x" hash is 4 and the three characters from
      // position 1 give "a=1".
      url.query = std::string(rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1));
      rest = hash == std::string_view::npos ? std::string_view{} : rest.substr(hash);
    }
    if (!rest.empty() && rest.front() == '#') url.fragment = std::string(rest.substr(1));
  }
  return url;
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  // pos equals the size for an empty query or after a trailing '&'; the part is then empty and
  // adds no pair.
  while (pos <= query.size()) {
    std::size_t amp = query.find('&', pos);
    std::string_view part = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (!part.empty()) {
      std::string plus(part);
      // Done before decoding, so that an escaped plus (%2B) survives as '+'. The split at '=' also
      // comes first: "a=b%3Dc" gives "a" and "b=c".
      std::replace(plus.begin(), plus.end(), '+', ' ');
      std::size_t eq = plus.find('=');
      // Decoded bytes that are not UTF-8 become U+FFFD: the values travel on
      // as text (JSON), which cannot carry them.
      std::string name = shell::percent_decode_lossy(std::string_view(plus).substr(0, eq));
      std::string value =
          eq == std::string::npos ? std::string() : shell::percent_decode_lossy(std::string_view(plus).substr(eq + 1));
      out.emplace_back(std::move(name), std::move(value));
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

}  // namespace quor::deep_link
