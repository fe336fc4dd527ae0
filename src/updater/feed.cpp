/*
 * Turns the text of an update feed into a Release for one platform and orders versions by
 * precedence. parse_feed checks the document from the outside in: JSON object, version, platform
 * entry, address, signature. The first failed check ends it with an error that carries a shared
 * prefix. Nothing is fetched here, and the comparison with the installed version is left to the
 * caller through compare_versions.
 */
#include "updater/feed.h"

#include <vector>

#include <fmt/format.h>

#include "core/http/http.h"
#include "core/util/json.h"
#include "core/util/utf8.h"

namespace quor::updater {

namespace {

Error invalid(std::string_view why) { return errf("could not fetch a valid release: {}", why); }

// Keeps empty parts: "rc..1" gives "rc", "" and "1", and an empty text gives one empty part.
std::vector<std::string> split_dots(const std::string& s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  for (;;) {
    auto j = s.find('.', i);
    out.push_back(s.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return out;
}

bool numeric(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

}  // namespace

std::string platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  // An unlisted architecture still gets a key, so parse_feed reports a missing artefact unless the
  // feed has an entry of this name.
  return "linux-unknown";
#endif
}

std::optional<shell::SemVer> parse_version(const std::string& text) {
  try {
    return shell::SemVer::parse(text);
  } catch (...) {
    // The parser reports bad text by throwing; here that becomes an empty result, which parse_feed
    // tests.
    return std::nullopt;
  }
}

int compare_versions(const shell::SemVer& a, const shell::SemVer& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // An empty pre-release ranks higher: for 1.0.0 against 1.0.0-rc.1, cmp(true, false) gives 1.
  if (a.pre.empty() || b.pre.empty()) return cmp(a.pre.empty(), b.pre.empty());
  auto x = split_dots(a.pre), y = split_dots(b.pre);
  for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
    bool nx = numeric(x[i]), ny = numeric(y[i]);
    if (nx && ny) {
      // By value, without overflowing on long digit runs.
      auto strip = [](const std::string& s) {
        auto p = s.find_first_not_of('0');
        return p == std::string::npos ? std::string() : s.substr(p);
      };
      auto sx = strip(x[i]), sy = strip(y[i]);
      // Without leading zeros the longer run is the larger number, so 10 beats 9 by length 2 to 1.
      // At equal length, text order is numeric order. "0" strips to an empty string and stays the
      // smallest.
      if (int c = cmp(sx.size(), sy.size())) return c;
      if (int c = cmp(sx, sy)) return c;
    } else if (nx != ny) {
      // A numeric identifier ranks below one with other characters, so 1.0.0-1 comes before
      // 1.0.0-rc.
      return nx ? -1 : 1;
    } else if (int c = cmp(x[i], y[i])) {
      return c;
    }
  }
  // With all shared identifiers equal, the longer list wins: "rc" comes before "rc.1".
  return cmp(x.size(), y.size());
}

Result<Release> parse_feed(std::string_view body, std::string_view platform) {
  auto doc = json::Json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return invalid("the update feed is not a JSON object");
  Release r;
  auto text = [&](const json::Json& obj, const char* key) -> std::optional<std::string> {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto version = text(doc, "version");
  if (!version) return invalid("the update feed names no version");
  // A leading "v" is how release tags are often written.
  std::string v = *version;
  // One letter at most is removed, and the Release keeps the shortened text: "v0.9.0" is stored as
  // "0.9.0".
  if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.erase(0, 1);
  if (!parse_version(v)) return invalid(fmt::format("the update feed's version '{}' is not a version", utf8::to_valid(*version)));
  r.version = v;
  // Notes and date are optional: a missing or non-string value becomes empty and does not refuse
  // the release.
  r.notes = text(doc, "notes").value_or("");
  r.pub_date = text(doc, "pub_date").value_or("");
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) return invalid("the update feed lists no platforms");
  auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end() || !entry->is_object())
    return invalid(fmt::format("the update feed has no artefact for {}", platform));
  auto url = text(*entry, "url");
  if (!url || url->empty()) return invalid(fmt::format("the update feed's {} artefact has no url", platform));
  if (auto why = http::refuse_url(*url)) return invalid(fmt::format("the {} artefact's address is refused: {}", platform, *why));
  auto sig = text(*entry, "signature");
  if (!sig || sig->empty()) return invalid(fmt::format("the update feed's {} artefact has no signature", platform));
  r.url = *url;
  r.signature = *sig;
  return r;
}

}  // namespace quor::updater
