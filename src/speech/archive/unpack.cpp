/*
 * Reads a compressed tar through libarchive and writes its folders and files below one open
 * destination descriptor. An entry's name is split and checked, its folder chain is opened step by
 * step from that descriptor, and a file's data is then copied into the last folder. Since no
 * joined path is used, a folder replaced by a link midway cannot redirect a write. The first error
 * ends the loop, after which the reader is freed.
 */
#include "speech/archive/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/util/fd.h"
#include "core/util/utf8.h"

namespace quor::archive {

namespace fs = std::filesystem;

namespace {

// The name is made valid UTF-8 first, since archive names may hold arbitrary bytes; a null name
// shows as empty.
std::string entry_error(const char* path, const char* why) {
  return fmt::format("entry '{}' {}", utf8::to_valid(path ? path : ""), why);
}

// Splits a relative archive path into its components, refusing anything
// that could name a place outside the destination.
Result<std::vector<std::string>> safe_components(const char* raw) {
  if (!raw || !*raw) return err(entry_error(raw, "has no name"));
  std::string_view p(raw);
  if (p.front() == '/') return err(entry_error(raw, "has an absolute path"));
  std::vector<std::string> parts;
  std::size_t i = 0;
  // Empty and "." components drop out, so "./a//b/" gives "a" and "b". A ".." is refused wherever
  // it stands, even in "a/../b", which would stay inside.
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    if (c == "..") return err(entry_error(raw, "leaves the folder"));
    if (!c.empty() && c != ".") parts.emplace_back(c);
    i = j + 1;
  }
  if (parts.empty()) return err(entry_error(raw, "has no name"));
  return parts;
}

// Opens (creating where missing) the folder chain below root without ever
// following a link; answers the descriptor of the last folder.
Result<int> open_dirs(int root, const std::vector<std::string>& parts, std::size_t count) {
  // The walk owns a duplicate, because it closes its current descriptor at each step and must
  // leave the caller's root open.
  int cur = ::dup(root);
  if (cur < 0) return err(std::strerror(errno));
  for (std::size_t k = 0; k < count; ++k) {
    if (::mkdirat(cur, parts[k].c_str(), 0755) != 0 && errno != EEXIST) {
      int e = errno;
      ::close(cur);
      return errf("cannot create folder '{}': {}", parts[k], std::strerror(e));
    }
    int next = ::openat(cur, parts[k].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved before close, which may overwrite errno.
    int e = errno;
    ::close(cur);
    if (next < 0) return errf("cannot open folder '{}': {}", parts[k], std::strerror(e));
    cur = next;
  }
  return cur;
}

// Copies the current entry's data into a file in the given folder, replacing a file that is there;
// a link under that name makes the open fail.
Result<void> write_entry(::archive* a, int dir, const std::string& name, bool executable) {
  const mode_t mode = executable ? 0755 : 0644;
  Fd out(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (out.fd < 0) return errf("cannot create '{}': {}", name, std::strerror(errno));
  // A file that was already there keeps its old mode through O_CREAT.
  if (::fchmod(out.fd, mode) != 0) return errf("cannot set the mode of '{}': {}", name, std::strerror(errno));
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  la_int64_t written = 0;
  for (;;) {
    int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return err(archive_error_string(a) ? archive_error_string(a) : "read failed");
    // Sparse entries skip ranges: seeking ahead leaves a hole that reads as zeros.
    if (offset > written && ::lseek(out.fd, offset, SEEK_SET) < 0) return err(std::strerror(errno));
    const char* p = static_cast<const char*>(buf);
    std::size_t left = size;
    while (left > 0) {
      ssize_t n = ::write(out.fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errf("cannot write '{}': {}", name, std::strerror(errno));
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    written = offset + static_cast<la_int64_t>(size);
  }
  // Gives a file that ends in a hole its full length, as a seek with no write after it does not
  // extend a file.
  if (::ftruncate(out.fd, written) != 0) return err(std::strerror(errno));
  return ok();
}

}  // namespace

// The destination must exist as a real folder, not a link. Entries unpacked before an error or a
// cancellation stay on disk.
Result<void> unpack(const fs::path& archive_file, const fs::path& dest, const UnpackOptions& options) {
  Fd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.fd < 0) return err(std::strerror(errno));
  ::archive* a = archive_read_new();
  archive_read_support_filter_bzip2(a);
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  Result<void> result = ok();
  if (archive_read_open_filename(a, archive_file.c_str(), 8192) != ARCHIVE_OK) {
    result = err(archive_error_string(a) ? archive_error_string(a) : "cannot read the archive");
  } else {
    for (;;) {
      archive_entry* e = nullptr;
      int r = archive_read_next_header(a, &e);
      if (r == ARCHIVE_EOF) break;
      // A warning still yields a usable header, so only worse results end the unpack.
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
        result = err(archive_error_string(a) ? archive_error_string(a) : "damaged archive");
        break;
      }
      if (options.cancelled && options.cancelled()) {
        result = err(options.cancelled_text);
        break;
      }
      const char* name = archive_entry_pathname(e);
      const mode_t type = archive_entry_filetype(e);
      // "./", as `tar -C folder .` writes first, is the destination itself.
      if (type == AE_IFDIR && name && !archive_entry_symlink(e) && !archive_entry_hardlink(e) &&
          std::string_view(name).find_first_not_of("./") == std::string_view::npos &&
          std::string_view(name).find("..") == std::string_view::npos && *name)
        continue;
      auto parts = safe_components(name);
      if (!parts.ok()) {
        result = std::move(parts).take_error();
        break;
      }
      if (archive_entry_hardlink(e) || archive_entry_symlink(e) || (type != AE_IFREG && type != AE_IFDIR)) {
        result = err(entry_error(name, "is not a regular file or folder"));
        break;
      }
      const bool is_dir = type == AE_IFDIR;
      // A folder entry opens its whole chain, which creates it; a file stops one short, so "a/b/c"
      // opens a and b and leaves c to write_entry.
      auto dir = open_dirs(root.fd, *parts, is_dir ? parts->size() : parts->size() - 1);
      if (!dir.ok()) {
        result = err(entry_error(name, dir.error().c_str()));
        break;
      }
      Fd dir_fd(*dir);
      if (!is_dir) {
        // The owner's bit alone decides: 0750 becomes 0755, while 0655 becomes 0644.
        const bool executable = (archive_entry_perm(e) & 0100) != 0;
        auto w = write_entry(a, dir_fd.fd, parts->back(), executable);
        if (!w.ok()) {
          result = err(entry_error(name, w.error().c_str()));
          break;
        }
      }
    }
  }
  archive_read_free(a);
  return result;
}

}  // namespace quor::archive
