/*
 * Serves page files from Brotli streams held in memory and forms the script digests for the page
 * policy. The constructor indexes entries by key without copying their bytes, so the storage
 * behind keys and data must outlive the object. Lookups then only read those maps: an unknown key
 * gives nothing from read, while digests_for still returns the shared script digests.
 */
#include "shell/assets.h"

#include <brotli/decode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace quor::shell {

PageAssets::PageAssets(std::vector<AssetEntry> entries, std::vector<std::string> script_digests,
                       std::map<std::string, std::vector<std::string>> page_digests)
    : script_digests_(std::move(script_digests)) {
  // emplace keeps the first entry when a key occurs twice.
  for (const auto& e : entries) entries_.emplace(e.key, e);
  for (auto& [k, v] : page_digests) page_digests_.emplace(k, std::move(v));
}

std::optional<std::string> PageAssets::read(std::string_view key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  const std::uint8_t* next_in = it->second.data;
  std::size_t avail_in = it->second.size;
  BrotliDecoderResult r;
  // Each pass drains at most 64 KiB, so a 150 KiB file takes at least three; next_in and avail_in
  // carry the input position from pass to pass.
  do {
    std::uint8_t buf[64 * 1024];
    std::uint8_t* next_out = buf;
    std::size_t avail_out = sizeof buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
    // Input exhausted while the stream still wants more: truncated stream.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) break;
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // Trailing bytes after the end of the stream are as corrupt as a short one.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

std::vector<std::string> PageAssets::keys() const {
  std::vector<std::string> k;
  for (const auto& [key, e] : entries_) k.emplace_back(key);
  return k;
}

std::vector<std::string> PageAssets::digests_for(std::string_view page_key) const {
  std::vector<std::string> out = script_digests_;
  auto it = page_digests_.find(page_key);
  if (it != page_digests_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

std::string script_digest(std::string_view bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  // The 32 digest bytes encode to 44 characters plus a NUL, which fits in 64; n excludes the NUL.
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, md, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

}  // namespace quor::shell
