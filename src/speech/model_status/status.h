#pragma once
// Model status: the "model-status" event, the tray text that follows every
// status change, and the commands "get_model_status",
// "get_model_availability" and "delete_model".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ipc/ipc.h"
#include "speech/model_status/payload.h"

namespace quor {
struct AppState;
}

namespace quor::model_status {

enum class ModelAvailabilityStatus { Ready, NotInstalled, CheckingCache, Downloading, Initializing };

struct ModelAvailabilityEntry {
  std::string name;
  bool installed = false;
  ModelAvailabilityStatus status = ModelAvailabilityStatus::NotInstalled;
  std::uint64_t size_bytes = 0;
  json::OrderedJson to_json() const;
  bool operator==(const ModelAvailabilityEntry&) const = default;
};

// "{}s", "{}m", "{}m {}s", or "??" when absent.
std::string remaining_time_text(std::optional<std::uint64_t> eta_seconds);
// "{} B", "{:.1} KB", "{:.1} MB", "{:.1} GB".
std::string size_text(std::uint64_t bytes);
// The status text for the phases that set one directly (none for "ready";
// "not_loaded" shows the ready hint first, then this text).
std::optional<std::string> tray_status_text(const ModelStatusPayload& status);

// Emits "model-status" to every window and updates the tray. Never called
// with a model lock or the machine's lock held.
void announce_model_status(AppState& state, shell::AppHandle& app, const ModelStatusPayload& status);

ModelStatusPayload get_model_status(AppState& state);
std::vector<ModelAvailabilityEntry> get_model_availability(AppState& state);
Result<void> delete_model(AppState& state, shell::AppHandle& app, const std::string& name);

// The IPC bundle: the three commands and the "model-status" event.
ipc::FeatureIpc ipc();

}  // namespace quor::model_status
