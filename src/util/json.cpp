/*
 * Words decoding errors by describing the JSON value that was found, and prints JSON on one line.
 * The invalid_* and missing_field functions always throw DecodeError, so code after a call to them
 * does not run.
 */
#include "util/json.h"

#include <fmt/format.h>

namespace quor::json {

std::string unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    // Kept apart from the signed case because values above the int64 maximum would come out wrong
    // there: 18446744073709551615 would print as -1.
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // Floats print with a decimal point even when integral ("1.0").
      std::string s = fmt::format("{}", d);
      // Searching for 'n' leaves "nan" and "inf" alone, and 'e' does the same for exponents such
      // as "1e+20".
      if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
      return fmt::format("floating point `{}`", s);
    }
    case Json::value_t::string:
      // Dumping adds quotes and escapes; invalid UTF-8 is replaced, where the default handler
      // would throw while the message is being built.
      return fmt::format("string {}", Json(v.get<std::string>()).dump(-1, ' ', false,
                                                                      Json::error_handler_t::replace));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

void invalid_type(const Json& v, const std::string& expected) {
  throw DecodeError(fmt::format("invalid type: {}, expected {}", unexpected(v), expected));
}

void invalid_value(const Json& v, const std::string& expected) {
  throw DecodeError(fmt::format("invalid value: {}, expected {}", unexpected(v), expected));
}

void missing_field(const std::string& name) { throw DecodeError(fmt::format("missing field `{}`", name)); }

void expect_struct(const Json& v, const std::string& name) {
  if (!v.is_object()) invalid_type(v, "struct " + name);
}

std::string dump_compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump_compact(const OrderedJson& v) {
  return v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace quor::json
