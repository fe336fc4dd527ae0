#pragma once
// The pages' build output carried inside the executable: every file of the
// page folder as one Brotli stream, plus the script digests that go into each
// page's security policy.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quor::shell {

struct AssetEntry {
  std::string_view key;  // "/index.html", "/assets/main-XXXXXXXX.js"
  const std::uint8_t* data;
  std::size_t size;
};

class PageAssets {
 public:
  // `entries` are not copied: they point at static data of the executable
  // (or at storage a test keeps alive).
  PageAssets(std::vector<AssetEntry> entries, std::vector<std::string> script_digests,
             std::map<std::string, std::vector<std::string>> page_digests);

  // The file's bytes, decompressed anew on every call; nothing when the key
  // is absent or its stream does not decompress.
  std::optional<std::string> read(std::string_view key) const;
  std::vector<std::string> keys() const;
  std::size_t size() const { return entries_.size(); }
  // The sorted script digests followed by the page's own list.
  std::vector<std::string> digests_for(std::string_view page_key) const;
  const std::vector<std::string>& script_digests() const { return script_digests_; }

 private:
  std::map<std::string_view, AssetEntry, std::less<>> entries_;
  std::vector<std::string> script_digests_;
  std::map<std::string, std::vector<std::string>, std::less<>> page_digests_;
};

// The pages compiled into this executable (generated at build time).
std::shared_ptr<const PageAssets> embedded_pages();

// "'sha256-<base64>'" of the bytes: the digest form of the policy.
std::string script_digest(std::string_view bytes);

}  // namespace quor::shell
