/*
 * Model status is turned here into what people and pages see: tray text, an event, and a list of
 * models with their availability. An announcement sends the event first and then updates the tray
 * from the same payload. The availability list combines the install state on disk with the current
 * status, and deletion consults that status and the selected model before touching files. The IPC
 * bundle at the end exposes the three operations to the pages as thin wrappers that convert
 * results to JSON.
 */
#include "speech/model_status/status.h"

#include <fmt/format.h>

#include "core/app_state.h"
#include "speech/model_files/catalogue.h"
#include "speech/model_files/files.h"
#include "ui/tray/entry.h"

namespace quor::model_status {

using Phase = ModelStatusPayload::Phase;

namespace {
constexpr const char* kLockDamaged = "model status lock poisoned";

// The strings must match the ModelAvailabilityStatus union registered in ipc().
std::string_view availability_name(ModelAvailabilityStatus s) {
  switch (s) {
    case ModelAvailabilityStatus::Ready: return "ready";
    case ModelAvailabilityStatus::NotInstalled: return "not_installed";
    case ModelAvailabilityStatus::CheckingCache: return "checking_cache";
    case ModelAvailabilityStatus::Downloading: return "downloading";
    case ModelAvailabilityStatus::Initializing: return "initializing";
  }
  return "not_installed";
}
}  // namespace

json::OrderedJson ModelAvailabilityEntry::to_json() const {
  json::OrderedJson j;
  j["name"] = name;
  j["installed"] = installed;
  j["status"] = std::string(availability_name(status));
  j["size_bytes"] = size_bytes;
  return j;
}

// 45 gives "45s", 120 gives "2m" and 125 gives "2m 5s". There is no hour unit, so 3700 gives "61m
// 40s".
std::string remaining_time_text(std::optional<std::uint64_t> eta) {
  if (!eta) return "??";
  std::uint64_t s = *eta;
  if (s < 60) return fmt::format("{}s", s);
  if (s % 60 == 0) return fmt::format("{}m", s / 60);
  return fmt::format("{}m {}s", s / 60, s % 60);
}

// Units are powers of 1024, so 1536 gives "1.5 KB". The unit is chosen before rounding, which is
// why one byte less than 1 MiB reads "1024.0 KB".
std::string size_text(std::uint64_t d) {
  constexpr std::uint64_t kGiB = 1ull << 30, kMiB = 1ull << 20;
  if (d >= kGiB) return fmt::format("{:.1f} GB", static_cast<double>(d) / static_cast<double>(kGiB));
  if (d >= kMiB) return fmt::format("{:.1f} MB", static_cast<double>(d) / static_cast<double>(kMiB));
  if (d < 1024) return fmt::format("{} B", d);
  return fmt::format("{:.1f} KB", static_cast<double>(d) / 1024.0);
}

// An empty result tells announce_model_status() to set no status text.
std::optional<std::string> tray_status_text(const ModelStatusPayload& s) {
  switch (s.phase) {
    case Phase::Loading:
    case Phase::NotLoaded:
      return s.message;
    case Phase::CheckingCache:
      return fmt::format("Checking cache for {}...", s.model);
    case Phase::Downloading:
      // An unknown or zero total allows no percentage, so the text falls back to the amount
      // received. With 50 of 200 bytes and 125 s left it ends in "25% (~2m 5s)".
      if (s.total_bytes && *s.total_bytes != 0) {
        double pct = static_cast<double>(s.downloaded_bytes) / static_cast<double>(*s.total_bytes) * 100.0;
        // More bytes than the stated total still show as 100%.
        if (pct > 100.0) pct = 100.0;
        return fmt::format("Downloading {}: {:.0f}% (~{})", s.model, pct, remaining_time_text(s.eta_seconds));
      }
      return fmt::format("Downloading {}: {}", s.model, size_text(s.downloaded_bytes));
    case Phase::Initializing:
      return fmt::format("Initializing {}...", s.model);
    case Phase::Ready:
      return std::nullopt;
    case Phase::Error:
      return fmt::format("Error: {}", s.message);
  }
  return std::nullopt;
}

void announce_model_status(AppState& state, shell::AppHandle& app, const ModelStatusPayload& status) {
  (void)app.emit_ordered("model-status", status.to_json());
  // NotLoaded takes both steps, so its own message has to be written after the hint. Ready has no
  // text of its own and gets just the hint.
  if (status.phase == Phase::Ready || status.phase == Phase::NotLoaded) tray::update_ready_hint(state, app);
  if (auto text = tray_status_text(status)) tray::update_tray_status(state, *text);
}

ModelStatusPayload get_model_status(AppState& state) { return state.model.current_status.get(kLockDamaged); }

std::vector<ModelAvailabilityEntry> get_model_availability(AppState& state) {
  // Read once for the whole list, so all rows are judged against the same status even if it
  // changes meanwhile.
  ModelStatusPayload status = get_model_status(state);
  std::vector<ModelAvailabilityEntry> out;
  for (const auto& row : model_files::model_install_state()) {
    ModelAvailabilityEntry e{row.id, row.installed, ModelAvailabilityStatus::NotInstalled, row.size};
    // The live phase wins over the state on disk: an installed model that is being initialised
    // shows as initializing. An installed model that the status does not name is ready, meaning
    // ready to be loaded.
    if (status.is(Phase::CheckingCache, row.id)) e.status = ModelAvailabilityStatus::CheckingCache;
    else if (status.is(Phase::Downloading, row.id)) e.status = ModelAvailabilityStatus::Downloading;
    else if (status.is(Phase::Initializing, row.id)) e.status = ModelAvailabilityStatus::Initializing;
    else if (status.is(Phase::Ready, row.id) || row.installed) e.status = ModelAvailabilityStatus::Ready;
    out.push_back(std::move(e));
  }
  return out;
}

Result<void> delete_model(AppState& state, shell::AppHandle& app, const std::string& name) {
  // Names outside the catalogue are refused before any file operation.
  if (!model_files::is_known_model(name)) return errf("Unknown model: {}", name);
  // Both checks are needed: the selection and the status can name different models, for example
  // when one is still loading and another has been selected.
  std::string selected = state.model.selected_model.get("selected model lock poisoned");
  ModelStatusPayload status = get_model_status(state);
  if (name == selected || (status.has_model() && status.model == name))
    return errf("Cannot delete '{}' while it is selected or in use. Switch to another model first.", name);
  // A failure returns here, so no event follows it. After a success the status read above is sent
  // again although the deletion did not change it, which gives listening pages a cue to fetch the
  // list again.
  QUOR_TRY(model_files::delete_model(name));
  (void)app.emit_ordered("model-status", status.to_json());
  return ok();
}

ipc::FeatureIpc ipc() {
  ipc::BundleBuilder b;
  b.type("ModelStatusPayload", kModelStatusPayloadTs);
  // Type texts here describe the JSON built by the to_json() methods; a change to either needs the
  // same change in the other.
  b.type("ModelAvailabilityStatus", R"("ready" | "not_installed" | "checking_cache" | "downloading" | "initializing")");
  b.type("ModelAvailabilityEntry",
         "{ name: string; installed: boolean; status: ModelAvailabilityStatus; size_bytes: number }");
  b.command<>("get_model_status", {}, "ModelStatusPayload",
              [](ipc::Call& c) -> Result<json::OrderedJson> { return get_model_status(*c.state()).to_json(); });
  b.command<>("get_model_availability", {}, "ModelAvailabilityEntry[]",
              [](ipc::Call& c) -> Result<json::OrderedJson> {
                // Created explicitly as an array so that an empty list is sent as [] and not as
                // null.
                json::OrderedJson rows = json::OrderedJson::array();
                for (const auto& e : get_model_availability(*c.state())) rows.push_back(e.to_json());
                return rows;
              });
  b.command<std::string>(
      "delete_model", {"name"}, "null",
      /** Deletes a locally cached model file (and its checksum marker) to free disk space; refuses the currently
          selected model or one being loaded or downloaded; the caller must switch to another model first. */
      [](ipc::Call& c, std::string name) -> Result<json::OrderedJson> {
        QUOR_TRY(delete_model(*c.state(), c.app(), name));
        // A default-constructed JSON value is null, the result type declared for this command.
        return json::OrderedJson();
      });
  b.event("model-status", "ModelStatusPayload");
  return b.build();
}

}  // namespace quor::model_status
