/*
 * Holds one report on the local model and turns it into a JSON object that always has a phase,
 * plus those other fields that are set.
 */
#pragma once
// ModelStatusPayload: the local model's lifecycle phase, tagged by "phase".
#include <cstdint>
#include <optional>
#include <string>

#include "util/json.h"

namespace quor::model_status {

struct ModelStatusPayload {
  // "not_loaded", "loading", "checking_cache", "downloading", "initializing", "ready", "error"
  std::string phase = "loading";
  std::optional<std::string> model;
  // This text goes with the default phase; code that sets another phase must replace or reset it
  // too.
  std::optional<std::string> message = std::string("Loading model...");
  std::optional<std::uint64_t> downloaded_bytes;
  std::optional<std::uint64_t> total_bytes;
  std::optional<double> bytes_per_sec;
  std::optional<double> eta_seconds;

  json::OrderedJson to_json() const {
    json::OrderedJson j;
    j["phase"] = phase;
    // Unset fields are left out, not written as null, but a set zero is kept.
    if (model) j["model"] = *model;
    if (message) j["message"] = *message;
    if (downloaded_bytes) j["downloaded_bytes"] = *downloaded_bytes;
    if (total_bytes) j["total_bytes"] = *total_bytes;
    if (bytes_per_sec) j["bytes_per_sec"] = *bytes_per_sec;
    if (eta_seconds) j["eta_seconds"] = *eta_seconds;
    return j;
  }
  bool operator==(const ModelStatusPayload&) const = default;
};

}  // namespace quor::model_status
