#pragma once
// The stored custom Transform records: reading them from "custom_transforms",
// the form the pages see, and the shortcut bindings built from them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json.h"
#include "core/util/result.h"
#include "transforms/transform/types.h"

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

inline constexpr std::size_t kNameMaxUnits = 60;
inline constexpr std::size_t kInstructionMaxUnits = 2000;
inline constexpr const char* kDuplicateName = "A Transform with this name already exists.";
inline constexpr const char* kNoLongerExists = "That Transform no longer exists.";

// Wall clock in Unix milliseconds; 0 before the epoch.
std::uint64_t now_epoch_ms();
// UTF-16 code units of a text (two for a character above U+FFFF).
std::size_t utf16_length(std::string_view s);
// The trimmed text, or the text the page shows.
Result<std::string> validate_name(std::string_view name);
Result<std::string> validate_instruction(std::string_view instruction);
// Names compare by their full Unicode lower-case forms; `except_id` is left out.
Result<void> reject_duplicate_name(const std::vector<CustomTransform>& records, std::string_view name,
                                   const std::optional<std::string>& except_id);
// A copy of the first record with exactly this id.
std::optional<CustomTransform> find_custom_transform(AppState& state, std::string_view id);
// The Role the Transform hotkey and the overlay's Transform action run with.
TransformRole resolve_sticky_transform_role(AppState& state);
// Whether a run with this Role opens the preview instead of pasting.
bool review_before_paste(const TransformRole& role, AppState& state);

// Clears, in memory only, the shortcut of every record that collides with the
// shortcuts in force (dictation, recording-mode trigger, Transform, an earlier
// record), with one warning each, then rebuilds the bindings.
void drop_colliding_custom_shortcuts(AppState& state);
// One binding per record whose shortcut is non-empty and valid, in record
// order; then wakes the hotkey thread so the change holds at its next poll.
void rebuild_custom_transform_bindings(AppState& state);

}  // namespace quor::transform
