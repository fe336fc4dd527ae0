#pragma once
// Lets a short input stand for a long one, so the fuzzers reach nesting far
// past the parsers' limits without megabyte seeds: an input that starts with
// 0xFF, then a little-endian 16-bit count n, then A 0x00 B, stands for A
// repeated n times followed by B repeated n times ("[" and "]" nest n deep).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quor::fuzz {

inline std::string expand(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.size() < 3 || static_cast<unsigned char>(in[0]) != 0xFF) return std::string(in);
  const std::size_t n = static_cast<unsigned char>(in[1]) | (static_cast<std::size_t>(static_cast<unsigned char>(in[2])) << 8);
  std::string_view body = in.substr(3);
  const auto cut = body.find('\0');
  std::string_view a = body.substr(0, cut);
  std::string_view b = cut == std::string_view::npos ? std::string_view() : body.substr(cut + 1);
  if ((a.size() + b.size()) * n > (std::size_t{4} << 20)) return std::string(in);
  std::string out;
  out.reserve((a.size() + b.size()) * n);
  for (std::size_t i = 0; i < n; ++i) out += a;
  for (std::size_t i = 0; i < n; ++i) out += b;
  return out;
}

}  // namespace quor::fuzz
