#pragma once
// JSON decoding with the error texts the pages see. The texts follow the
// wording our IPC contract uses ("invalid type: string \"x\", expected a
// boolean", "missing field `id`"), so every decoder in the core shares them.
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace quor::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

class DecodeError : public std::runtime_error {
 public:
  explicit DecodeError(const std::string& what) : std::runtime_error(what) {}
};

// "string \"abc\"", "integer `5`", "floating point `1.5`", "boolean `true`",
// "null", "map", "sequence".
std::string unexpected(const Json& v);
[[noreturn]] void invalid_type(const Json& v, const std::string& expected);
[[noreturn]] void invalid_value(const Json& v, const std::string& expected);
[[noreturn]] void missing_field(const std::string& name);

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
template <typename T>
inline constexpr bool is_optional_v = is_optional<T>::value;

template <typename T>
struct Decoder;  // specialise: static T decode(const Json&); static std::string expected();

template <typename T>
T decode(const Json& v) {
  return Decoder<T>::decode(v);
}

// Reads a struct field; absent fields are an error unless T is optional.
template <typename T>
T field(const Json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end()) {
    if constexpr (is_optional_v<T>) {
      return std::nullopt;
    } else {
      missing_field(name);
    }
  }
  return decode<T>(*it);
}

// Requires an object, else "invalid type: ..., expected struct <name>".
void expect_struct(const Json& v, const std::string& name);

template <>
struct Decoder<bool> {
  static bool decode(const Json& v) {
    if (!v.is_boolean()) invalid_type(v, expected());
    return v.get<bool>();
  }
  static std::string expected() { return "a boolean"; }
};

template <>
struct Decoder<std::string> {
  static std::string decode(const Json& v) {
    if (!v.is_string()) invalid_type(v, expected());
    return v.get<std::string>();
  }
  static std::string expected() { return "a string"; }
};

template <typename T>
constexpr const char* int_name() {
  if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else return "u64";
}

template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Decoder<T> {
  static T decode(const Json& v) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) invalid_value(v, expected());
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (i < 0) invalid_value(v, expected());
        if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          invalid_value(v, expected());
      } else {
        if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          invalid_value(v, expected());
      }
      return static_cast<T>(i);
    }
    invalid_type(v, expected());
  }
  static std::string expected() { return int_name<T>(); }
};

template <>
struct Decoder<double> {
  static double decode(const Json& v) {
    if (!v.is_number()) invalid_type(v, expected());
    return v.get<double>();
  }
  static std::string expected() { return "f64"; }
};

template <>
struct Decoder<float> {
  static float decode(const Json& v) {
    if (!v.is_number()) invalid_type(v, expected());
    return v.get<float>();
  }
  static std::string expected() { return "f32"; }
};

template <>
struct Decoder<Json> {
  static Json decode(const Json& v) { return v; }
  static std::string expected() { return "any valid JSON value"; }
};

template <typename T>
struct Decoder<std::optional<T>> {
  static std::optional<T> decode(const Json& v) {
    if (v.is_null()) return std::nullopt;
    return Decoder<T>::decode(v);
  }
  static std::string expected() { return Decoder<T>::expected(); }
};

template <typename T>
struct Decoder<std::vector<T>> {
  static std::vector<T> decode(const Json& v) {
    if (!v.is_array()) invalid_type(v, expected());
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(Decoder<T>::decode(e));
    return out;
  }
  static std::string expected() { return "a sequence"; }
};

template <typename V>
struct Decoder<std::map<std::string, V>> {
  static std::map<std::string, V> decode(const Json& v) {
    if (!v.is_object()) invalid_type(v, expected());
    std::map<std::string, V> out;
    for (auto it = v.begin(); it != v.end(); ++it) out.emplace(it.key(), Decoder<V>::decode(it.value()));
    return out;
  }
  static std::string expected() { return "a map"; }
};

// Arrays and objects nest at most this deep in anything read from a file or a
// page; what the application writes itself stays far below it. Deeper values
// would be copied, compared and written by recursion, so they are never built.
inline constexpr std::size_t kMaxDepth = 128;

// Parses text from a file or a peer. Text that does not parse, or that nests
// deeper than kMaxDepth, comes back discarded (is_discarded()).
Json parse_bounded(std::string_view text);
OrderedJson parse_bounded_ordered(std::string_view text);

// Parses a page message. Where it nests deeper than kMaxDepth, the container
// at the limit is replaced by a marker (an empty binary value, which JSON text
// cannot produce) so the command that receives it can refuse that argument by
// name; text that does not parse comes back discarded.
Json parse_message(std::string_view text);

// Why a value from outside cannot be taken as a command argument: nesting
// past kMaxDepth (or the marker parse_message leaves), or a string or member
// name that is not valid UTF-8. nullopt when the value is fine.
std::optional<std::string> refuse_argument(const Json& v);

// Compact dump that never throws on invalid UTF-8 (replaces bad bytes).
std::string dump_compact(const Json& v);
std::string dump_compact(const OrderedJson& v);

}  // namespace quor::json
