#pragma once
// The stored custom Transform records: reading them from "custom_transforms",
// the form the pages see, and the shortcut bindings built from them.
#include <optional>
#include <string>
#include <vector>

#include "transform/types.h"
#include "util/json.h"

namespace quor {
struct AppState;
}

namespace quor::transform {

inline constexpr const char* kStoreKey = "custom_transforms";

// One stored record, as an object or as an array of the eight values in field
// order. "shortcut" absent reads as empty, "review_before_paste" absent as
// true; other members are required. Throws json::DecodeError.
CustomTransform decode_record(const json::Json& v);
// The records in a stored value: absent gives none silently; every element of
// an array that decodes, each other one skipped with a warning; any other kind
// gives none with a warning.
std::vector<CustomTransform> decode_custom_transforms(const std::optional<json::Json>& stored);
// The stored form of one record (members in field order).
json::OrderedJson encode_record(const CustomTransform& t);
// The record as the pages see it, with the display label of its shortcut
// (empty when it has none or its tokens do not form a valid binding).
json::OrderedJson payload_from_record(const CustomTransform& t);

// Clears, in memory only, the shortcut of every record that collides with the
// shortcuts in force (dictation, recording-mode trigger, Transform, an earlier
// record), with one warning each, then rebuilds the bindings.
void drop_colliding_custom_shortcuts(AppState& state);
// One binding per record whose shortcut is non-empty and valid, in record order.
void rebuild_custom_transform_bindings(AppState& state);

}  // namespace quor::transform
