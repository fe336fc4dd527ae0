/*
 * Carries out the changes the pages ask for on custom Transforms and built-in Roles. The record
 * commands share one path: take the shortcut_config lock, edit a copy of the records, pass it to
 * persist_custom_transforms, then publish. That lock spans check and write, so two commands cannot
 * both find the same name or shortcut free. The Role flags go through update_flag_map, which
 * relies on the lock of the map itself. At the end, ipc ties command names and argument names to
 * these functions.
 */
#include "transforms/custom_transforms/commands.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "core/app_state.h"
#include "core/store/entries.h"
#include "core/store/kv_store.h"
#include "core/util/ids.h"
#include "dictation/hotkey/binding.h"
#include "dictation/shortcuts/shortcuts.h"
#include "settings/preferences/commands.h"
#include "settings/preferences/store.h"
#include "settings/preferences/values.h"
#include "transforms/transform/custom_transforms.h"
#include "transforms/transform/shortcut_context.h"

namespace quor::custom_transforms {

using json::Json;
using json::OrderedJson;
using transform::CustomTransform;

namespace {

constexpr const char* kCloudRoleKey = "transcript_post_process.cloud_role";

// Callers get their own copy to edit, so a command that fails halfway leaves the list in memory
// untouched.
std::vector<CustomTransform> copy_records(AppState& state) { return state.transform.custom_records.get(); }

// The result is dropped on purpose: by now the change is saved and in memory, so a failed notice
// does not turn the command into an error.
void publish(shell::AppHandle& app) { (void)settings::publish_settings_updated(app); }

// One key written alone; on failure the store forgets it again, so no later
// save of another key carries a change that was refused.
Result<void> persist_one(shell::AppHandle& app, const char* key, Json value) {
  return settings::persist_settings(app, {{key, std::move(value)}});
}

// Checked keys of an explicit shortcut: the key monitor must see the keyboard,
// the tokens must form a binding, and nobody else may own it.
Result<std::vector<std::string>> checked_shortcut(AppState& state, const std::vector<std::string>& keys,
                                                  const std::optional<std::string>& owner) {
  // This check comes first, so while hotkey changes are not allowed the caller gets that error,
  // whatever the tokens are.
  QUOR_TRY(shortcuts::ensure_hotkey_change_allowed(state.hotkey));
  auto binding = hotkey::HotkeyBinding::from_tokens(keys);
  if (!binding) return err(binding.error());
  QUOR_TRY(transform::ShortcutContext::from_state(state).reject_collision(binding->keys(), owner));
  // The keys as the binding reports them are returned, not the argument, so the stored list has
  // the same form that collision checks compare.
  return binding->keys();
}

// The trimmed name and instruction that are stored, never the arguments.
Result<std::pair<std::string, std::string>> validated_texts(const std::string& name, const std::string& instruction) {
  // The name is checked before the instruction, so when both are bad the caller sees the error for
  // the name.
  auto clean_name = transform::validate_name(name);
  if (!clean_name) return err(clean_name.error());
  auto clean_instruction = transform::validate_instruction(instruction);
  if (!clean_instruction) return err(clean_instruction.error());
  return std::pair{std::move(clean_name.value()), std::move(clean_instruction.value())};
}

// The stored list holds what this build cannot read (a value that is not a
// list, or a record the reader refuses): the load left it out of memory.
bool stored_list_has_unreadable(const store::JsonStore& s) {
  return s.visit(transform::kStoreKey, [](const OrderedJson* v) {
    // A missing or null value holds no records, so an overwrite loses nothing.
    if (!v || v->is_null()) return false;
    if (!v->is_array()) return true;
    for (const auto& element : *v) {
      // The same decoder as the load is used, so both agree on which records are unreadable. The
      // decoded result is thrown away; only whether it throws matters.
      try {
        (void)transform::decode_record(Json(element));
      } catch (const json::DecodeError&) {
        return true;
      }
    }
    return false;
  });
}

// The load keeps the file as it found it; the first write of the list would
// lose what it left out, so the stored list is copied aside first, as the
// stores keep unreadable entries, and without that copy nothing is written.
Result<void> keep_unreadable_records_aside() {
  // If the store cannot be opened, nobody can tell whether something would be lost, so the error
  // stops the save.
  auto opened = store::JsonStore::open(settings::kSettingsFile);
  if (!opened) return errf("Failed to open settings store: {}", opened.error());
  auto& s = **opened;
  // Once a save has gone through, the stored list holds only encoded records, so later saves
  // normally return here and make no further copy.
  if (!stored_list_has_unreadable(s)) return ok();
  auto aside = store::keep_value_aside(s, transform::kStoreKey);
  if (!aside) return errf("Failed to save settings: could not keep the unreadable Transforms aside: {}", aside.error());
  spdlog::warn("[custom-transforms] kept the stored Transforms, unreadable ones included, in {}",
               aside->filename().string());
  return ok();
}

// The names set_builtin_role_review accepts. Any other string is refused before the flag map is
// touched, so no unknown key gets into it.
const std::vector<std::string> kBuiltinWireNames{"refine", "autofix", "prompt_engineer", "sales_email_same"};

}  // namespace

// Each step runs only if the one before it succeeded: encode, keep unreadable records aside, write
// the file, replace the list in memory, rebuild the bindings. Callers hold the shortcut_config
// lock and pass the complete new list, since whatever is absent from it is gone after the write.
Result<void> persist_custom_transforms(shell::AppHandle& app, AppState& state, std::vector<CustomTransform> records) {
  Json list = Json::array();
  try {
    // Going through text turns the ordered JSON of encode_record into the Json type that
    // persist_one takes. A throw here ends the save before the file is touched.
    for (const auto& r : records) list.push_back(Json::parse(transform::encode_record(r).dump()));
  } catch (const std::exception& e) {
    return errf("Failed to encode Transforms: {}", e.what());
  }
  // This must come before the write below, which replaces the stored list and with it the
  // unreadable records.
  QUOR_TRY(keep_unreadable_records_aside());
  QUOR_TRY(persist_one(app, transform::kStoreKey, std::move(list)));
  state.transform.custom_records.set(std::move(records));
  // The rebuild reads the list in memory, so it has to follow the line that sets it.
  transform::rebuild_custom_transform_bindings(state);
  return ok();
}

Result<OrderedJson> create_custom_transform(shell::AppHandle& app, AppState& state, const std::string& name,
                                            const std::string& instruction,
                                            const std::optional<std::vector<std::string>>& shortcut,
                                            std::optional<bool> review_before_paste,
                                            const std::optional<std::string>& origin) {
  // Texts and origin depend on no shared state, so they are checked before the lock is taken.
  auto texts = validated_texts(name, instruction);
  if (!texts) return err(texts.error());
  auto [clean_name, clean_instruction] = std::move(texts.value());
  std::string chosen_origin = origin.value_or("user");
  if (chosen_origin != "user" && chosen_origin != "shared") return err("Unknown transform origin.");

  // Held until the function returns, so the name and shortcut found free here are still free when
  // the record is written.
  auto change = state.hotkey.shortcut_config.lock("hotkey state lock poisoned");
  QUOR_TRY(transform::reject_duplicate_name(copy_records(state), clean_name, std::nullopt));

  std::vector<std::string> keys;
  // A missing list and an empty one mean the same: a free shortcut is looked for. If none is
  // found, keys stays empty and the Transform is created unbound, not refused. The key monitor
  // check in checked_shortcut applies only to a shortcut the caller names.
  if (shortcut && !shortcut->empty()) {
    auto keys_r = checked_shortcut(state, *shortcut, std::nullopt);
    if (!keys_r) return err(keys_r.error());
    keys = std::move(keys_r.value());
  } else if (auto free = transform::auto_assign_shortcut(transform::ShortcutContext::from_state(state))) {
    keys = std::move(*free);
  }

  // Read once, so a new record has equal created_at and updated_at.
  const std::uint64_t now = transform::now_epoch_ms();
  CustomTransform record;
  try {
    // An id that cannot be generated ends the command here, before anything is saved.
    record.id = ids::uuid_v4();
  } catch (const std::exception& e) {
    return errf("secure randomness unavailable: {}", e.what());
  }
  record.name = std::move(clean_name);
  record.instruction = std::move(clean_instruction);
  record.shortcut = std::move(keys);
  record.review_before_paste = review_before_paste.value_or(true);
  record.origin = std::move(chosen_origin);
  record.created_at = now;
  record.updated_at = now;

  auto records = copy_records(state);
  // Pushed as a copy, because the answer at the end is built from record.
  records.push_back(record);
  QUOR_TRY(persist_custom_transforms(app, state, std::move(records)));
  publish(app);
  return transform::payload_from_record(record);
}

Result<OrderedJson> update_custom_transform(shell::AppHandle& app, AppState& state, const std::string& id,
                                            const std::string& name, const std::string& instruction,
                                            std::optional<bool> review_before_paste) {
  auto texts = validated_texts(name, instruction);
  if (!texts) return err(texts.error());
  auto [clean_name, clean_instruction] = std::move(texts.value());

  auto change = state.hotkey.shortcut_config.lock("hotkey state lock poisoned");
  auto records = copy_records(state);
  // The record's own id is left out of the comparison, so saving it under its present name, or
  // with only the case changed, is no duplicate. This runs before the lookup, so a taken name is
  // reported even when the id is unknown.
  QUOR_TRY(transform::reject_duplicate_name(records, clean_name, id));
  auto it = std::find_if(records.begin(), records.end(), [&](const CustomTransform& t) { return t.id == id; });
  if (it == records.end()) return err(transform::kNoLongerExists);
  it->name = std::move(clean_name);
  it->instruction = std::move(clean_instruction);
  // Without a value the flag keeps its setting, unlike in create_custom_transform, where it
  // becomes true.
  if (review_before_paste) it->review_before_paste = *review_before_paste;
  it->updated_at = transform::now_epoch_ms();
  // Built now because it points into records, which the next call takes over.
  OrderedJson answer = transform::payload_from_record(*it);
  QUOR_TRY(persist_custom_transforms(app, state, std::move(records)));
  publish(app);
  return answer;
}

Result<void> delete_custom_transform(shell::AppHandle& app, AppState& state, const std::string& id) {
  auto change = state.hotkey.shortcut_config.lock("hotkey state lock poisoned");
  auto records = copy_records(state);
  const auto removed = std::erase_if(records, [&](const CustomTransform& t) { return t.id == id; });
  // Nothing erased means the id is unknown; returning here avoids a write that changes nothing.
  if (removed == 0) return err(transform::kNoLongerExists);
  QUOR_TRY(persist_custom_transforms(app, state, std::move(records)));

  // The record is already gone at this point. A failure below is kept in outcome and returned at
  // the end, so an error from this command can also mean that only the role reset was not written.
  Result<void> outcome = ok();
  if (state.post_process.cloud_custom_transform_id.get() == id) {
    outcome = persist_one(app, kCloudRoleKey, "refine");
    // Even when the reset could not be written, the stored "custom:<id>"
    // names no record any more and loads as refine; memory says the same, and
    // the pages are told, so they never show a Transform that is gone.
    state.post_process.cloud_custom_transform_id.set(std::nullopt);
    state.post_process.cloud_role.set(PlatformCloudRefineRole::Refine);
  }
  publish(app);
  return outcome;
}

Result<OrderedJson> set_custom_transform_shortcut(shell::AppHandle& app, AppState& state, const std::string& id,
                                                  const std::vector<std::string>& keys) {
  auto change = state.hotkey.shortcut_config.lock("hotkey state lock poisoned");
  std::vector<std::string> chosen;
  // An empty list unbinds the Transform: chosen stays empty and no shortcut check runs, so
  // unbinding works even while hotkey changes are not allowed.
  if (!keys.empty()) {
    // The id goes along as the owner, so the Transform is not refused for keys it holds itself.
    auto chosen_r = checked_shortcut(state, keys, id);
    if (!chosen_r) return err(chosen_r.error());
    chosen = std::move(chosen_r.value());
  }
  auto records = copy_records(state);
  auto it = std::find_if(records.begin(), records.end(), [&](const CustomTransform& t) { return t.id == id; });
  if (it == records.end()) return err(transform::kNoLongerExists);
  it->shortcut = std::move(chosen);
  it->updated_at = transform::now_epoch_ms();
  OrderedJson answer = transform::payload_from_record(*it);
  QUOR_TRY(persist_custom_transforms(app, state, std::move(records)));
  publish(app);
  return answer;
}

namespace {
// Only opt-ins are stored: off removes the key. The map's lock is held over
// the write so two changes of one map cannot lose each other.
Result<void> update_flag_map(shell::AppHandle& app, PoisonMutex<std::map<std::string, bool>>& field,
                             const char* key, const std::string& role, bool enabled, const char* encode_error) {
  auto map = field.lock();
  // The change is made on a copy and moved into the map after the write, so a refused write leaves
  // the flags as they were.
  auto copy = *map;
  if (enabled)
    copy[role] = true;
  else
    copy.erase(role);
  // The whole map is written under one key. With refine on, switching autofix on stores both as
  // true; switching both off again leaves an empty object.
  Json encoded = Json::object();
  try {
    for (const auto& [k, v] : copy) encoded[k] = v;
  } catch (const std::exception& e) {
    return errf("{}: {}", encode_error, e.what());
  }
  QUOR_TRY(persist_one(app, key, std::move(encoded)));
  *map = std::move(copy);
  return ok();
}
}  // namespace

Result<void> set_builtin_role_review(shell::AppHandle& app, AppState& state, const std::string& role, bool enabled) {
  if (std::find(kBuiltinWireNames.begin(), kBuiltinWireNames.end(), role) == kBuiltinWireNames.end())
    return err("Unknown transform role.");
  QUOR_TRY(update_flag_map(app, state.transform.builtin_review, "transform_review_before_paste.builtin", role, enabled,
                           "Failed to encode review flags"));
  publish(app);
  return ok();
}

Result<void> set_builtin_role_enabled(shell::AppHandle& app, AppState& state, const std::string& role, bool enabled) {
  // The string is turned into a role before the comparison, as this is the one built-in Role that
  // can be hidden.
  if (settings::cloud_role_from_store_value(role) != PlatformCloudRefineRole::SalesEmailSame)
    return err("Unknown optional transform role.");
  // The flag is stored under the role's own name, not under the string the caller sent.
  const std::string wire(to_string(PlatformCloudRefineRole::SalesEmailSame));
  // The reset is needed only when this Role is being hidden while it is the sticky one. A custom
  // id is looked at before cloud_role, so with one set the role is left alone.
  if (!enabled && !state.post_process.cloud_custom_transform_id.get() &&
      state.post_process.cloud_role.get() == PlatformCloudRefineRole::SalesEmailSame) {
    // A hidden Role must never stay the sticky one.
    QUOR_TRY(persist_one(app, kCloudRoleKey, "refine"));
    state.post_process.cloud_role.set(PlatformCloudRefineRole::Refine);
  }
  QUOR_TRY(update_flag_map(app, state.transform.builtin_enabled, "transform_builtin_roles.enabled", wire, enabled,
                           "Failed to encode role visibility"));
  publish(app);
  return ok();
}

// For each command the template types, the argument names and the handler's parameters run in the
// same order; a new argument has to go into all three at the same place.
ipc::FeatureIpc ipc() {
  ipc::BundleBuilder b;
  b.command<std::string, std::string, std::optional<std::vector<std::string>>, std::optional<bool>,
            std::optional<std::string>>(
      "create_custom_transform", {"name", "instruction", "shortcut", "reviewBeforePaste", "origin"},
      "CustomTransformPayload",
      [](ipc::Call& c, std::string name, std::string instruction, std::optional<std::vector<std::string>> shortcut,
         std::optional<bool> review, std::optional<std::string> origin) {
        return create_custom_transform(c.app(), *c.state(), name, instruction, shortcut, review, origin);
      });
  b.command<std::string, std::string, std::string, std::optional<bool>>(
      "update_custom_transform", {"id", "name", "instruction", "reviewBeforePaste"}, "CustomTransformPayload",
      [](ipc::Call& c, std::string id, std::string name, std::string instruction, std::optional<bool> review) {
        return update_custom_transform(c.app(), *c.state(), id, name, instruction, review);
      });
  b.command<std::string>("delete_custom_transform", {"id"}, "null",
                         [](ipc::Call& c, std::string id) -> Result<Json> {
                           QUOR_TRY(delete_custom_transform(c.app(), *c.state(), id));
                           // An empty Json is null, the answer type declared for the commands that
                           // return no record.
                           return Json();
                         });
  b.command<std::string, std::vector<std::string>>(
      "set_custom_transform_shortcut", {"id", "keys"}, "CustomTransformPayload",
      [](ipc::Call& c, std::string id, std::vector<std::string> keys) {
        return set_custom_transform_shortcut(c.app(), *c.state(), id, keys);
      });
  b.command<std::string, bool>("set_builtin_role_review", {"role", "enabled"}, "null",
                               [](ipc::Call& c, std::string role, bool enabled) -> Result<Json> {
                                 QUOR_TRY(set_builtin_role_review(c.app(), *c.state(), role, enabled));
                                 return Json();
                               });
  b.command<std::string, bool>("set_builtin_role_enabled", {"role", "enabled"}, "null",
                               [](ipc::Call& c, std::string role, bool enabled) -> Result<Json> {
                                 QUOR_TRY(set_builtin_role_enabled(c.app(), *c.state(), role, enabled));
                                 return Json();
                               });
  return b.build();
}

}  // namespace quor::custom_transforms
