/*
 * Decodes and encodes the stored Transforms, checks the texts a user enters, finds the Transform
 * role in force, and turns stored shortcuts into live bindings. The validators return the trimmed
 * text, which is what callers should store. Functions that read the record list lock it
 * themselves, so they must not be called with that lock held. After a change to the list,
 * rebuild_custom_transform_bindings has to run, or the hotkey side keeps working with the old
 * shortcuts.
 */
#include "transforms/transform/custom_transforms.h"

#include <spdlog/spdlog.h>

#include <chrono>

#include "core/app_state.h"
#include "core/util/utf8.h"
#include "dictation/hotkey/binding.h"
#include "dictation/hotkey/key_monitor.h"
#include "text/rules/unicode.h"
#include "transforms/transform/shortcut_context.h"

namespace quor::transform {

using json::Json;
using json::OrderedJson;

namespace {
// The order is shared with the array form in decode_record, and encode_record picks names by
// index, so entries cannot be moved on their own.
constexpr const char* kFields[] = {"id",     "name",       "instruction", "shortcut", "review_before_paste",
                                   "origin", "created_at", "updated_at"};
}  // namespace

CustomTransform decode_record(const Json& v) {
  CustomTransform t;
  if (v.is_array()) {
    // Checked before any index is used; a longer list is refused as well, not cut to eight.
    if (v.size() != 8)
      throw json::DecodeError(
          fmt::format("invalid length {}, expected struct CustomTransform with 8 elements", v.size()));
    t.id = json::decode<std::string>(v[0]);
    t.name = json::decode<std::string>(v[1]);
    t.instruction = json::decode<std::string>(v[2]);
    t.shortcut = json::decode<std::vector<std::string>>(v[3]);
    t.review_before_paste = json::decode<bool>(v[4]);
    t.origin = json::decode<std::string>(v[5]);
    t.created_at = json::decode<std::uint64_t>(v[6]);
    t.updated_at = json::decode<std::uint64_t>(v[7]);
    return t;
  }
  json::expect_struct(v, "CustomTransform");
  t.id = json::field<std::string>(v, "id");
  t.name = json::field<std::string>(v, "name");
  t.instruction = json::field<std::string>(v, "instruction");
  // Records without these two members still load, with the struct's defaults: no shortcut, and
  // review on.
  if (v.contains("shortcut")) t.shortcut = json::field<std::vector<std::string>>(v, "shortcut");
  if (v.contains("review_before_paste")) t.review_before_paste = json::field<bool>(v, "review_before_paste");
  t.origin = json::field<std::string>(v, "origin");
  t.created_at = json::field<std::uint64_t>(v, "created_at");
  t.updated_at = json::field<std::uint64_t>(v, "updated_at");
  return t;
}

std::vector<CustomTransform> decode_custom_transforms(const std::optional<Json>& stored) {
  std::vector<CustomTransform> out;
  if (!stored) return out;
  if (!stored->is_array()) {
    spdlog::warn("[custom-transforms] Ignoring invalid stored records: not an array");
    return out;
  }
  for (const auto& e : *stored) {
    try {
      out.push_back(decode_record(e));
    } catch (const json::DecodeError& err) {
      spdlog::warn("[custom-transforms] Ignoring invalid stored record: {}", err.what());
    }
  }
  return out;
}

OrderedJson encode_record(const CustomTransform& t) {
  OrderedJson j = OrderedJson::object();
  j[kFields[0]] = t.id;
  j[kFields[1]] = t.name;
  j[kFields[2]] = t.instruction;
  j[kFields[3]] = t.shortcut;
  j[kFields[4]] = t.review_before_paste;
  j[kFields[5]] = t.origin;
  j[kFields[6]] = t.created_at;
  j[kFields[7]] = t.updated_at;
  return j;
}

OrderedJson payload_from_record(const CustomTransform& t) {
  std::string label;
  // Tokens that form no binding leave the label empty, but the raw tokens still go out in
  // "shortcut".
  if (!t.shortcut.empty())
    if (auto b = hotkey::HotkeyBinding::from_tokens(t.shortcut); b.ok()) label = b->label();
  OrderedJson j = OrderedJson::object();
  j["id"] = t.id;
  j["name"] = t.name;
  j["instruction"] = t.instruction;
  j["shortcut"] = t.shortcut;
  j["shortcut_label"] = label;
  j["review_before_paste"] = t.review_before_paste;
  j["origin"] = t.origin;
  j["created_at"] = t.created_at;
  j["updated_at"] = t.updated_at;
  return j;
}

std::uint64_t now_epoch_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // time; it becomes 0.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::size_t utf16_length(std::string_view s) {
  std::size_t units = 0;
  // utf8::next moves i forward. Code points from 0x10000 up take two UTF-16 units: "a" followed by
  // U+1F600 is five bytes but 1 + 2 = 3 units.
  for (std::size_t i = 0; i < s.size();) units += utf8::next(s, i) >= 0x10000 ? 2 : 1;
  return units;
}

Result<std::string> validate_name(std::string_view name) {
  auto t = utf8::trim(name);
  if (t.empty()) return err("Give the Transform a name.");
  // Measured after trimming, so outer spaces do not count; a name of exactly the limit passes.
  if (utf16_length(t) > kNameMaxUnits) return err("Transform names can have up to 60 characters.");
  return std::string(t);
}

Result<std::string> validate_instruction(std::string_view instruction) {
  auto t = utf8::trim(instruction);
  if (t.empty()) return err("Write an instruction for the Transform.");
  if (utf16_length(t) > kInstructionMaxUnits) return err("Instructions can have up to 2000 characters.");
  for (std::size_t i = 0; i < t.size();) {
    const char32_t c = utf8::next(t, i);
    // Tab (0x09), line feed (0x0A) and carriage return (0x0D) fall between these ranges and pass,
    // so an instruction can have several lines.
    if (c <= 0x08 || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) || (c >= 0x7F && c <= 0x9F))
      return err("The instruction contains unsupported control characters.");
  }
  // The service wraps the instruction between these markers.
  for (const char* marker : {"BEGIN INSTRUCTION", "END INSTRUCTION"})
    if (t.find(marker) != std::string_view::npos) return errf("The instruction cannot contain \"{}\".", marker);
  return std::string(t);
}

Result<void> reject_duplicate_name(const std::vector<CustomTransform>& records, std::string_view name,
                                   const std::optional<std::string>& except_id) {
  // Both sides are lowercased, so "Fix Tone" and "fix tone" count as the same name.
  const std::string wanted = text::uni::to_lower(name);
  for (const auto& r : records) {
    if (except_id && *except_id == r.id) continue;
    if (text::uni::to_lower(r.name) == wanted) return err(kDuplicateName);
  }
  return ok();
}

std::optional<CustomTransform> find_custom_transform(AppState& state, std::string_view id) {
  // The record is returned as a copy, so the caller can use it after this lock is gone.
  auto list = state.transform.custom_records.lock();
  for (const auto& t : *list)
    if (t.id == id) return t;
  return std::nullopt;
}

TransformRole resolve_sticky_transform_role(AppState& state) {
  const auto id = state.post_process.cloud_custom_transform_id.get();
  if (id) {
    if (auto record = find_custom_transform(state, *id)) return TransformRole::custom(std::move(*record));
    spdlog::warn("[custom-transforms] Sticky Transform id is dangling; using refine");
  }
  // Reached with no custom id, or with one whose record is gone.
  return TransformRole::builtin(state.post_process.cloud_role.get());
}

bool review_before_paste(const TransformRole& role, AppState& state) {
  if (const auto* record = role.custom_record()) return record->review_before_paste;
  auto map = state.transform.builtin_review.lock();
  auto it = map->find(std::string(to_string(role.builtin_role())));
  // A role missing from the map means no review, since only opt-ins are stored.
  return it != map->end() && it->second;
}

void drop_colliding_custom_shortcuts(AppState& state) {
  // Taken before the lock below, because from_state locks the same list.
  ShortcutContext ctx = ShortcutContext::from_state(state);
  // The snapshot names all bound records as owners. Left in, two records with equal keys would
  // each collide with the other and both lose their shortcut; starting empty lets the first keep
  // it.
  ctx.custom_owners.clear();
  {
    auto list = state.transform.custom_records.lock();
    for (auto& t : *list) {
      if (t.shortcut.empty()) continue;
      // A hand-edited file may hold the tokens in another order; invalid
      // tokens are reported when the bindings are rebuilt.
      auto binding = hotkey::HotkeyBinding::from_tokens(t.shortcut);
      const std::vector<std::string> keys = binding ? binding->keys() : t.shortcut;
      // A false Result is the collision and carries its message.
      if (auto hit = ctx.reject_collision(keys, t.id); !hit) {
        spdlog::warn("[custom-transforms] Ignoring saved Transform shortcut for {}: {}", t.id, hit.error());
        t.shortcut.clear();
        continue;
      }
      // From here on, later records are checked against this one too.
      ctx.custom_owners.emplace_back(t.id, keys);
    }
  }
  rebuild_custom_transform_bindings(state);
}

void rebuild_custom_transform_bindings(AppState& state) {
  std::vector<CustomTransformShortcut> bindings;
  {
    auto list = state.transform.custom_records.lock();
    for (const auto& t : *list) {
      if (t.shortcut.empty()) continue;
      auto b = hotkey::HotkeyBinding::from_tokens(t.shortcut);
      if (!b.ok()) {
        spdlog::warn("[custom-transforms] Ignoring invalid saved Transform shortcut: {}", b.error());
        continue;
      }
      bindings.push_back({t.id, std::move(b.value())});
    }
  }
  // The new list is in place before the monitor is woken and the change announced, so whoever
  // reacts finds the new bindings. The monitor may not exist yet, hence the test.
  state.transform.custom_bindings.set(std::move(bindings));
  if (state.hotkey.key_monitor) state.hotkey.key_monitor->unpark();
  hotkey::announce_bindings_changed();
}

}  // namespace quor::transform
