/*
 * Reads a saved overlay offset from either an object or a positional array, and writes it back as
 * an object. Both input forms are first reduced to pointers to their fields, after which the same
 * checks apply. Decoding is all or nothing: a malformed monitor record rejects the whole offset,
 * while a null or absent one is accepted.
 */
#include "ui/window_policy/offset.h"

#include <limits>

namespace quor::window_policy {

namespace {

std::optional<std::int32_t> read_i32(const json::Json& v) {
  // Unsigned values are compared at full width first, so a huge one cannot wrap to a negative
  // number. 3000000000 is above 2147483647 and gives nothing; a fraction, even 1920.0, is refused
  // by the integer test below.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(u);
  }
  if (!v.is_number_integer()) return std::nullopt;
  auto i = v.get<std::int64_t>();
  if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(i);
}

// A text, or nothing for null / absent; false when the value is something else.
bool read_optional_text(const json::Json* v, std::optional<std::string>& out) {
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// The pointer leads into obj and is valid only as long as obj is. Null means the key is absent,
// which is different from a stored JSON null.
const json::Json* member(const json::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

std::optional<OverlayMonitor> decode_overlay_monitor(const json::Json& v) {
  OverlayMonitor m;
  const json::Json *name = nullptr, *origin = nullptr, *uuid = nullptr;
  if (v.is_object()) {
    name = member(v, "name");
    origin = member(v, "origin");
    uuid = member(v, "uuid");
  } else if (v.is_array() && (v.size() == 2 || v.size() == 3)) {
    name = &v[0];
    origin = &v[1];
    if (v.size() == 3) uuid = &v[2];
  } else {
    return std::nullopt;
  }
  // The origin is the one field a monitor record cannot do without.
  if (!origin || !origin->is_array() || origin->size() != 2) return std::nullopt;
  auto ox = read_i32((*origin)[0]), oy = read_i32((*origin)[1]);
  if (!ox || !oy) return std::nullopt;
  m.origin_x = *ox;
  m.origin_y = *oy;
  if (!read_optional_text(name, m.name) || !read_optional_text(uuid, m.uuid)) return std::nullopt;
  return m;
}

std::optional<OverlayOffset> decode_overlay_offset(const json::Json& v) {
  const json::Json *x = nullptr, *y = nullptr, *monitor = nullptr;
  if (v.is_object()) {
    x = member(v, "x");
    y = member(v, "y");
    monitor = member(v, "monitor");
  } else if (v.is_array() && v.size() == 3) {
    x = &v[0];
    y = &v[1];
    monitor = &v[2];
  } else {
    return std::nullopt;
  }
  // The offset itself may be fractional, unlike the monitor's origin.
  if (!x || !y || !x->is_number() || !y->is_number()) return std::nullopt;
  OverlayOffset o;
  o.x = x->get<double>();
  o.y = y->get<double>();
  if (monitor && !monitor->is_null()) {
    auto m = decode_overlay_monitor(*monitor);
    if (!m) return std::nullopt;
    o.monitor = std::move(m);
  }
  return o;
}

json::OrderedJson overlay_offset_json(const OverlayOffset& o) {
  json::OrderedJson j = json::OrderedJson::object();
  j["x"] = o.x;
  j["y"] = o.y;
  if (!o.monitor) {
    j["monitor"] = nullptr;
    return j;
  }
  json::OrderedJson m = json::OrderedJson::object();
  // An unknown name is written as null but an unknown uuid is left out. The decoder reads both as
  // no value, so either survives a round trip.
  m["name"] = o.monitor->name ? json::OrderedJson(*o.monitor->name) : json::OrderedJson(nullptr);
  m["origin"] = json::OrderedJson::array({o.monitor->origin_x, o.monitor->origin_y});
  if (o.monitor->uuid) m["uuid"] = *o.monitor->uuid;
  j["monitor"] = std::move(m);
  return j;
}

}  // namespace quor::window_policy
