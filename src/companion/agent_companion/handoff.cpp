/*
 * Publishes an agent reply as a JSON file and deletes the markers that disable a session. Both
 * jobs start from the base directories in the temporary folders and reach a subdirectory through
 * resolve_companion_subdir, which checks ownership and mode at both levels on each call. A write
 * resolves the requested path, encodes the payload, clears leftovers of earlier writers, fills a
 * temporary file beside the target and renames it into place. Functions ending in "_in" take the
 * base list as an argument; their short forms pass companion_base_dirs().
 */
#include "companion/agent_companion/handoff.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/util/atomic_file.h"
#include "core/util/json.h"
#include "core/util/utf8.h"

namespace quor::agent_companion {

namespace {

constexpr const char* kCompanionDir = "vantor-agent-companion";
// Counts decoded characters, not input bytes. Each one becomes a single ASCII byte, so a sanitized
// id is at most 120 bytes long.
constexpr std::size_t kMaxSanitized = 120;
// A reply's temporary file: ".reply-<writer's pid>-<32 hex digits>", so that
// the stores' rule for the temporaries of dead writers applies to it.
constexpr const char* kReplyTempPrefix = ".reply-";
// Two digits for each of the 16 random bytes drawn in write_response_payload_in; the two sizes
// must change together.
constexpr std::size_t kRandomHexDigits = 32;

// Earlier builds named the temporary ".reply-<32 hex digits>", without the
// writer; one of those is never being written by this build.
bool is_writerless_reply_temp(std::string_view name) {
  std::string_view prefix(kReplyTempPrefix);
  // The exact length, 7 + 32 = 39, keeps names with a pid out: ".reply-4711-" plus 32 digits is 44
  // long and is left to the shared stale-file rule.
  if (name.size() != prefix.size() + kRandomHexDigits || name.substr(0, prefix.size()) != prefix) return false;
  for (char c : name.substr(prefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Two passes: the shared helper handles names that carry a pid, then the loop takes the older
// form. An error while listing ends the loop quietly, since cleanup must not fail a reply.
void remove_stale_reply_temporaries_at(const stdfs::path& dir) {
  std::size_t removed = fs::remove_stale_temporaries_in(dir, kReplyTempPrefix);
  std::error_code ec;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code rm;
    if (is_writerless_reply_temp(it->path().filename().string()) && stdfs::remove(it->path(), rm)) ++removed;
  }
  if (removed > 0) spdlog::info("[agent_companion] removed {} unfinished reply file(s)", removed);
}

std::string os_error(int err) { return std::strerror(err); }

const char* action_text(AgentResponseAction a) {
  switch (a) {
    case AgentResponseAction::Send: return "send";
    case AgentResponseAction::Dismiss: return "dismiss";
    case AgentResponseAction::DisableForSession: return "disable_for_session";
  }
  return "send";
}

// Compares by component, so "/tmp//x" equals "/tmp/x". The four-iterator std::equal also copes
// with paths of different lengths.
bool same_components(const stdfs::path& a, const stdfs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

// Unset text and rule are left out rather than written as null. The strict handler throws on
// invalid UTF-8, so callers must be ready for an exception.
std::string serialize_response(const AgentResponsePayload& p) {
  json::OrderedJson j = json::OrderedJson::object();
  j["version"] = p.version;
  j["sessionId"] = p.session_id;
  j["action"] = action_text(p.action);
  if (p.text) j["text"] = *p.text;
  if (p.add_rule) j["addRule"] = *p.add_rule;
  return j.dump(2, ' ', false, json::Json::error_handler_t::strict);
}

// "/tmp" is always the first entry. With TMPDIR unset the system's answer is normally "/tmp" too,
// and the list keeps one entry; with TMPDIR=/var/x it has two.
std::vector<stdfs::path> companion_base_dirs() {
  std::vector<stdfs::path> bases{stdfs::path("/tmp") / kCompanionDir};
  std::error_code ec;
  stdfs::path tmp = stdfs::temp_directory_path(ec);
  if (!ec) {
    stdfs::path second = tmp / kCompanionDir;
    if (!same_components(second, bases.front())) bases.push_back(second);
  }
  return bases;
}

// Uses lstat, so a symbolic link is refused even if it points to a suitable directory. The mask
// 022 tests write permission for group and others: 0755 passes, 0775 does not.
Result<void> ensure_private_dir(const stdfs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errf("companion directory metadata failed: {}", os_error(errno));
  if (!S_ISDIR(st.st_mode)) return err("companion path must be a real directory");
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
    return err("companion directory must be owned by and private to this user");
  return ok();
}

// The base is checked before canonical() because that call would resolve a link and hide it. Links
// higher up are resolved, and the subdirectory is then checked itself, so the result can be
// compared with another canonical path.
Result<stdfs::path> resolve_companion_subdir(const stdfs::path& base, std::string_view subdir) {
  QUOR_TRY(ensure_private_dir(base));
  std::error_code ec;
  stdfs::path canonical = stdfs::canonical(base, ec);
  if (ec) return errf("companion base directory is unavailable: {}", ec.message());
  stdfs::path joined = canonical / std::string(subdir);
  QUOR_TRY(ensure_private_dir(joined));
  return joined;
}

Result<stdfs::path> resolve_handoff_path(const stdfs::path& requested, std::string_view subdir,
                                      const std::vector<stdfs::path>& bases) {
  if (!requested.is_absolute()) return err("handoff path must be absolute");
  for (const auto& part : requested) {
    if (part == "..") return err("handoff path must not contain relative components");
  }
  stdfs::path normal;
  // Drops "." and the empty component left by a trailing slash, so "/a/./b.json/" becomes
  // "/a/b.json".
  for (const auto& part : requested)
    if (part != "." && !part.empty()) normal /= part;
  std::string ext = normal.extension().string();
  // The match is case-sensitive, and a file named just ".json" counts as having no extension, so
  // it is refused.
  if (ext != ".json" || !utf8::valid(ext)) return err("handoff path must be a .json file");
  if (!normal.has_parent_path() || !normal.has_filename() || normal.parent_path() == normal)
    return err("handoff path needs a parent directory");
  std::error_code ec;
  // Only the parent is resolved, so it must exist while the reply file need not.
  stdfs::path parent = stdfs::canonical(normal.parent_path(), ec);
  if (ec) return errf("handoff directory is unavailable: {}", ec.message());
  for (const auto& base : bases) {
    auto dir = resolve_companion_subdir(base, subdir);
    if (!dir.ok()) continue;
    // Equality is required, so a file in a deeper subdirectory is refused. The returned path is
    // built from the checked directory, not from the caller's spelling.
    if (dir.value() == parent) return dir.value() / normal.filename();
  }
  return errf("handoff path must be inside a private companion {} directory", subdir);
}

Result<void> write_response_payload_in(const stdfs::path& requested, const AgentResponsePayload& payload,
                                       const std::vector<stdfs::path>& bases) {
  auto target = resolve_handoff_path(requested, "responses", bases);
  if (!target.ok()) return std::move(target).take_error();
  const stdfs::path& path = target.value();
  struct stat st {};
  // A missing target is the normal first reply. An existing one must be a regular file; lstat
  // makes a link fail that test.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return errf("response metadata failed: {}", os_error(errno));
  } else if (!S_ISREG(st.st_mode)) {
    return err("response path is not a regular file");
  }
  std::string bytes;
  // Encoding comes before the temporary file is created, so a payload that cannot be encoded
  // leaves nothing on disk.
  try {
    bytes = serialize_response(payload);
  } catch (const std::exception& e) {
    return errf("response JSON encode failed: {}", e.what());
  }
  unsigned char random[16];
  std::size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so the loop continues until all
  // 16 are filled.
  while (got < sizeof random) {
    ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errf("response randomness failed: {}", os_error(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  remove_stale_reply_temporaries_at(path.parent_path());
  std::string name = fmt::format("{}{}-", kReplyTempPrefix, ::getpid());
  for (unsigned char b : random) name += fmt::format("{:02x}", b);
  stdfs::path temp = path.parent_path() / name;
  // O_EXCL refuses a name that already exists. The file sits in the target's own directory so that
  // the later rename stays within it.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errf("response temp file open failed: {}", os_error(errno));
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (w < 0 && errno == EINTR) continue;
    // A write of zero bytes is reported as EIO; otherwise the loop could spin forever. The error
    // is saved first because close and unlink may change errno.
    if (w <= 0) {
      int err = w < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(temp.c_str());
      return errf("response publish failed: {}", os_error(err));
    }
    off += static_cast<std::size_t>(w);
  }
  // close can report a late write error, so it is checked before the rename exposes the file.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return errf("response publish failed: {}", os_error(err));
  }
  // The rename swaps the name in one step: a reader sees the old reply or the whole new one.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return errf("response publish failed: {}", os_error(err));
  }
  return ok();
}

void remove_stale_reply_temporaries_in(const std::vector<stdfs::path>& bases) {
  for (const auto& base : bases)
    if (auto dir = resolve_companion_subdir(base, "responses"); dir.ok()) remove_stale_reply_temporaries_at(dir.value());
}

void remove_stale_reply_temporaries() { remove_stale_reply_temporaries_in(companion_base_dirs()); }

Result<void> write_response_payload(const stdfs::path& requested, const AgentResponsePayload& payload) {
  return write_response_payload_in(requested, payload, companion_base_dirs());
}

// Replaces each character outside ASCII letters, digits, "-", "." and "_" with one underscore:
// "a/b é" gives "a_b__". An empty id becomes "session".
std::string sanitize(std::string_view id) {
  std::string out;
  std::size_t count = 0, i = 0;
  while (i < id.size() && count < kMaxSanitized) {
    char32_t c = utf8::next(id, i);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_';
    out.push_back(keep ? static_cast<char>(c) : '_');
    ++count;
  }
  return out.empty() ? "session" : out;
}

void remove_disabled_marker_in(std::string_view agent, std::string_view session_id, const std::vector<stdfs::path>& bases) {
  if (agent != "claude-code" && agent != "codex" && agent != "opencode") return;
  std::string name = std::string(agent) + "-" + sanitize(session_id);
  // Visits every base, since a marker may lie in more than one. Unusable directories are skipped,
  // and a failed removal is only logged.
  for (const auto& base : bases) {
    auto dir = resolve_companion_subdir(base, "disabled");
    if (!dir.ok()) continue;
    stdfs::path marker = dir.value() / name;
    struct stat st {};
    if (::lstat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // ENOENT means the marker vanished after the lstat, which is the wanted result anyway.
    if (::unlink(marker.c_str()) != 0 && errno != ENOENT)
      spdlog::warn("[agent_companion] failed to remove agent companion disabled marker: {} path={}", os_error(errno),
                   marker.string());
  }
}

void remove_disabled_marker(std::string_view agent, std::string_view session_id) {
  remove_disabled_marker_in(agent, session_id, companion_base_dirs());
}

}  // namespace quor::agent_companion
