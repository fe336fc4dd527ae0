/*
 * Describes mismatched JSON values for error texts, builds values from text with bounded nesting,
 * and checks values that come from outside. Text runs through a SAX parse into BoundedBuilder,
 * which keeps pointers to the containers still open, and parse_with turns failure into a discarded
 * value. At the depth limit parse_bounded and parse_bounded_ordered fail, while parse_message
 * leaves a binary marker that refuse_argument later recognises.
 */
#include "core/util/json.h"

#include <fmt/format.h>

#include "core/util/utf8.h"

namespace quor::json {

std::string unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    // The parser stores non-negative integers as unsigned, so 5 arrives here and -5 in the case
    // above.
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // Floats print with a decimal point even when integral ("1.0").
      std::string s = fmt::format("{}", d);
      // 1.0 may format as "1" and gains ".0"; "1e+20" stays as it is, and the "n" in the set keeps
      // "nan" and "inf" unchanged.
      if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
      return fmt::format("floating point `{}`", s);
    }
    case Json::value_t::string:
      // Dumping a temporary Json string adds the quotes and escapes, and the replace handler keeps
      // bad UTF-8 from throwing while an error is being worded.
      return fmt::format("string {}", Json(v.get<std::string>()).dump(-1, ' ', false,
                                                                      Json::error_handler_t::replace));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    // Binary and discarded values end up here.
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

namespace {

// Builds the value without recursion and stops (or cuts, for page messages)
// where the nesting passes the limit.
template <typename J>
class BoundedBuilder : public nlohmann::json_sax<J> {
 public:
  using typename nlohmann::json_sax<J>::number_integer_t;
  using typename nlohmann::json_sax<J>::number_unsigned_t;
  using typename nlohmann::json_sax<J>::number_float_t;
  using typename nlohmann::json_sax<J>::string_t;
  using typename nlohmann::json_sax<J>::binary_t;

  BoundedBuilder(J& root, bool cut) : root_(root), cut_(cut) {}

  bool null() override { return add(J(nullptr)); }
  bool boolean(bool v) override { return add(J(v)); }
  bool number_integer(number_integer_t v) override { return add(J(v)); }
  bool number_unsigned(number_unsigned_t v) override { return add(J(v)); }
  bool number_float(number_float_t v, const string_t&) override { return add(J(v)); }
  bool string(string_t& v) override { return add(J(std::move(v))); }
  bool binary(binary_t& v) override { return add(J::binary(std::move(v))); }
  bool start_object(std::size_t) override { return open(J::object()); }
  bool start_array(std::size_t) override { return open(J::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  // A key comes before its value and is used up when that value is placed, even if the value opens
  // a container, so one slot serves all nesting levels.
  bool key(string_t& k) override {
    if (skipping_ == 0) key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    failed_ = true;
    return false;
  }
  bool failed() const { return failed_; }

 private:
  // The returned pointer stays valid while its container is open: only the innermost container
  // grows, so no parent reallocates under an open child. A repeated member name overwrites the
  // earlier value, so {"a":1,"a":2} yields 2.
  J* place(J v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    J& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    J& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }
  bool add(J v) {
    if (skipping_ == 0) place(std::move(v));
    return true;
  }
  bool open(J v) {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    // With a limit of 128, the 128th nested container is still built and the 129th is refused or
    // cut.
    if (stack_.size() >= kMaxDepth) {
      if (!cut_) {
        failed_ = true;
        return false;
      }
      // The marker takes the container's place under its key or index. Counting starts at 1 for
      // the cut container itself, so its own closing bracket brings the count back to 0 and
      // building resumes.
      place(J::binary({}));
      skipping_ = 1;
      return true;
    }
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    // Skipped containers were never pushed, so their closing brackets must not pop the stack.
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    stack_.pop_back();
    return true;
  }

  J& root_;
  bool cut_;
  // Open containers, outermost first, each pointing into root_.
  std::vector<J*> stack_;
  string_t key_;
  // Open containers at or below a cut; 0 means values are being stored.
  std::size_t skipping_ = 0;
  bool failed_ = false;
};

template <typename J>
J parse_with(std::string_view text, bool cut) {
  J out;
  BoundedBuilder<J> builder(out, cut);
  bool done = false;
  try {
    done = J::sax_parse(text, &builder);
  } catch (const std::exception&) {
    done = false;
  }
  // A partly built value is dropped here. The parse is strict by default, so trailing text as in
  // "1 2" also counts as failure.
  if (!done || builder.failed()) return J(J::value_t::discarded);
  return out;
}

}  // namespace

Json parse_bounded(std::string_view text) { return parse_with<Json>(text, false); }
OrderedJson parse_bounded_ordered(std::string_view text) { return parse_with<OrderedJson>(text, false); }
Json parse_message(std::string_view text) { return parse_with<Json>(text, true); }

std::optional<std::string> refuse_argument(const Json& v) {
  // Walked with an explicit stack: the value may be as deep as its sender made it.
  std::vector<std::pair<const Json*, std::size_t>> stack{{&v, 1}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    // JSON text cannot yield a binary value, so one found here is treated as the cut left by
    // parse_message.
    if (node->is_binary()) return std::string("recursion limit exceeded");
    if (node->is_string()) {
      if (!utf8::valid(node->get_ref<const std::string&>())) return std::string("invalid unicode code point");
      continue;
    }
    if (!node->is_structured()) continue;
    // Only containers are held to the limit: the root has depth 1, a container at depth 128
    // passes, and a scalar inside it at depth 129 does too. This matches what BoundedBuilder
    // accepts.
    if (depth > kMaxDepth) return std::string("recursion limit exceeded");
    for (auto it = node->begin(); it != node->end(); ++it) {
      if (node->is_object() && !utf8::valid(it.key())) return std::string("invalid unicode code point");
      stack.emplace_back(&*it, depth + 1);
    }
  }
  return std::nullopt;
}

std::string dump_compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump_compact(const OrderedJson& v) {
  return v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace quor::json
