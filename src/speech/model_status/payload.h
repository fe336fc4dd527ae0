/*
 * A single record carries the model's lifecycle state, and its phase decides which of the other
 * members mean anything. The named factories build it through two private helpers, one for phases
 * that carry a message and one for phases that name a model. Serialising follows the same split
 * and adds the progress figures for a download. Equality is defined on the serialised form, so
 * what the pages would receive is also what counts as a difference.
 */
#pragma once
// ModelStatusPayload: the local model's lifecycle as the pages, the tray and
// the diagnostics snapshot see it. A tagged union: "phase" names the variant,
// the other members are that variant's fields and nothing else.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/json.h"

namespace quor::model_status {

struct ModelStatusPayload {
  enum class Phase { Loading, CheckingCache, Downloading, Initializing, Ready, NotLoaded, Error };

  // A default-constructed payload is already a complete Loading status with its message.
  Phase phase = Phase::Loading;
  // Loading, NotLoaded, Error.
  std::string message = "Loading model...";
  // CheckingCache, Downloading, Initializing, Ready.
  std::string model;
  // Downloading only.
  std::uint64_t downloaded_bytes = 0;
  // Empty means unknown, which differs from zero; it is sent as null rather than left out.
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint64_t> bytes_per_sec;
  std::optional<std::uint64_t> eta_seconds;

  static ModelStatusPayload loading(std::string message) { return with_message(Phase::Loading, std::move(message)); }
  static ModelStatusPayload checking_cache(std::string model) { return with_model(Phase::CheckingCache, std::move(model)); }
  // The three optional figures can be missing independently: a total may be known before there is
  // a speed or a remaining time.
  static ModelStatusPayload downloading(std::string model, std::uint64_t downloaded, std::optional<std::uint64_t> total,
                                        std::optional<std::uint64_t> bytes_per_sec,
                                        std::optional<std::uint64_t> eta_seconds) {
    ModelStatusPayload p = with_model(Phase::Downloading, std::move(model));
    p.downloaded_bytes = downloaded;
    p.total_bytes = total;
    p.bytes_per_sec = bytes_per_sec;
    p.eta_seconds = eta_seconds;
    return p;
  }
  static ModelStatusPayload initializing(std::string model) { return with_model(Phase::Initializing, std::move(model)); }
  static ModelStatusPayload ready(std::string model) { return with_model(Phase::Ready, std::move(model)); }
  static ModelStatusPayload not_loaded(std::string message) { return with_message(Phase::NotLoaded, std::move(message)); }
  static ModelStatusPayload error(std::string message) { return with_message(Phase::Error, std::move(message)); }

  // The phases that name a model.
  bool has_model() const {
    // to_json() uses this to choose between "model" and "message", so a new phase that names a
    // model has to be added here as well as to the factories.
    return phase == Phase::CheckingCache || phase == Phase::Downloading || phase == Phase::Initializing ||
           phase == Phase::Ready;
  }
  // True when this status is `p` for model `id`.
  bool is(Phase p, std::string_view id) const { return phase == p && model == id; }

  // Members keep their insertion order, with "phase" first. A download of model "a" with 50 of 200
  // bytes and no speed yet gives phase, model, downloaded_bytes 50, total_bytes 200, then null for
  // bytes_per_sec and eta_seconds.
  json::OrderedJson to_json() const {
    json::OrderedJson j;
    j["phase"] = std::string(phase_name(phase));
    if (has_model()) {
      j["model"] = model;
    } else {
      j["message"] = message;
    }
    if (phase == Phase::Downloading) {
      auto opt = [](const std::optional<std::uint64_t>& v) { return v ? json::OrderedJson(*v) : json::OrderedJson(nullptr); };
      j["downloaded_bytes"] = downloaded_bytes;
      j["total_bytes"] = opt(total_bytes);
      j["bytes_per_sec"] = opt(bytes_per_sec);
      j["eta_seconds"] = opt(eta_seconds);
    }
    return j;
  }

  // These strings are what the pages match on and must agree with the literals in
  // kModelStatusPayloadTs below.
  static constexpr std::string_view phase_name(Phase p) {
    switch (p) {
      case Phase::Loading: return "loading";
      case Phase::CheckingCache: return "checking_cache";
      case Phase::Downloading: return "downloading";
      case Phase::Initializing: return "initializing";
      case Phase::Ready: return "ready";
      case Phase::NotLoaded: return "not_loaded";
      case Phase::Error: return "error";
    }
    // Reached only by a value outside the enum. The switch has no default case, so a compiler can
    // warn when a new phase is not handled.
    return "loading";
  }

  // Members that do not belong to the phase are ignored: two Ready payloads for the same model are
  // equal even if their downloaded_bytes differ. Each comparison builds two JSON objects.
  bool operator==(const ModelStatusPayload& o) const { return to_json() == o.to_json(); }

 private:
  static ModelStatusPayload with_message(Phase p, std::string m) {
    ModelStatusPayload s;
    s.phase = p;
    s.message = std::move(m);
    return s;
  }
  static ModelStatusPayload with_model(Phase p, std::string m) {
    ModelStatusPayload s;
    s.phase = p;
    // Removes the default "Loading model..." text, which would otherwise stay in a status that has
    // no message.
    s.message.clear();
    s.model = std::move(m);
    return s;
  }
};

// The typed-IPC definition of the record (page bindings).
inline constexpr const char* kModelStatusPayloadTs =
    "/** The local model's lifecycle, returned by `get_model_status` and published as the \"model-status\" event "
    "on every transition. */ "
    "{ phase: \"loading\"; message: string } | { phase: \"checking_cache\"; model: string } | "
    "{ phase: \"downloading\"; model: string; downloaded_bytes: number; total_bytes: number | null; "
    "bytes_per_sec: number | null; eta_seconds: number | null } | { phase: \"initializing\"; model: string } | "
    "{ phase: \"ready\"; model: string } | "
    "/** No local model is loaded and none is being fetched, because the effective transcription source is the "
    "cloud; dictation is fully usable in this state and `message` says why nothing loads. */ "
    "{ phase: \"not_loaded\"; message: string } | { phase: \"error\"; message: string }";

}  // namespace quor::model_status
