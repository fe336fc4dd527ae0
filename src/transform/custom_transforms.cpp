/*
 * Turns the stored list of Transforms into records and back, and derives the hotkey bindings from
 * them. Decoding goes element by element, so one bad record costs only itself. The tokens in the
 * records stay the source of truth: drop_colliding_custom_shortcuts clears those already taken,
 * then rebuild_custom_transform_bindings replaces the whole binding list. Both passes take the
 * lock on the record list, one after the other and never nested.
 */
#include "transform/custom_transforms.h"

#include <spdlog/spdlog.h>

#include "app_state.h"
#include "hotkey/binding.h"

namespace quor::transform {

using json::Json;
using json::OrderedJson;

namespace {
// encode_record picks these names by index, and the array form in decode_record uses the same
// positions 0 to 7, so moving an entry here would store values under the wrong names.
constexpr const char* kFields[] = {"id",     "name",       "instruction", "shortcut", "review_before_paste",
                                   "origin", "created_at", "updated_at"};
}  // namespace

CustomTransform decode_record(const Json& v) {
  CustomTransform t;
  if (v.is_array()) {
    // The exact count is checked first so that the fixed indexes below stay in range; seven values
    // throw here, with no default filled in for the missing one.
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
  // The presence tests make these two members optional: when one is missing, the default set by
  // the struct stays.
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
      // A throw leaves the list as it was, so a bad second element of three gives the first and
      // third, in order.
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

void drop_colliding_custom_shortcuts(AppState& state) {
  struct InForce {
    std::vector<std::string> keys;
    const char* reason;
  };
  // The fixed shortcuts go in before the records are looked at, so a record loses against them
  // wherever it stands in the list.
  std::vector<InForce> in_force;
  in_force.push_back({state.hotkey.dictation.get().keys(), "This shortcut is already used for dictation."});
  if (auto trigger = state.hotkey.recording_mode.get())
    in_force.push_back({trigger->binding().keys(), "This shortcut is already used for recording mode."});
  in_force.push_back({state.hotkey.transform.get().keys(), "This shortcut is already used for the Transform shortcut."});
  {
    // The block ends this lock before the rebuild below takes it again.
    auto list = state.transform.custom_transforms.lock();
    for (auto& t : *list) {
      if (t.shortcut.empty()) continue;
      auto binding = hotkey::HotkeyBinding::from_tokens(t.shortcut);
      // Invalid tokens are reported when the bindings are rebuilt.
      if (!binding.ok()) continue;
      const InForce* hit = nullptr;
      // The first match wins, so keys used by both dictation and an earlier record are reported as
      // dictation.
      for (const auto& f : in_force)
        if (!hit && f.keys == binding->keys()) hit = &f;
      if (hit) {
        spdlog::warn("[custom-transforms] Ignoring saved Transform shortcut for {}: {}", t.name, hit->reason);
        t.shortcut.clear();
        continue;
      }
      // Added only once the record has kept its shortcut: if A, B and C share the same keys, A
      // keeps them and B and C are cleared.
      in_force.push_back({binding->keys(), "This shortcut is already used by another Transform."});
    }
  }
  rebuild_custom_transform_bindings(state);
}

void rebuild_custom_transform_bindings(AppState& state) {
  std::vector<CustomTransformShortcut> bindings;
  {
    auto list = state.transform.custom_transforms.lock();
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
  // The list is replaced as a whole, so the binding of a cleared shortcut goes away without a
  // separate removal.
  state.transform.custom_shortcuts.set(std::move(bindings));
}

}  // namespace quor::transform
