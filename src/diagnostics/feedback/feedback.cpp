/*
 * Builds the diagnostics text for the clipboard and sends user feedback to the cloud account
 * service. submit_feedback takes a snapshot only when asked, has feedback_body shape the request,
 * and posts it through the authorized account call, turning a failure into an error result.
 */
#include "diagnostics/feedback/feedback.h"

#include <spdlog/spdlog.h>

#include "cloud/account/api.h"
#include "cloud/account/commands.h"

namespace quor::feedback {

std::string bundle_json(shell::AppHandle& app, AppState& state) {
  const auto snapshot = DiagnosticsSnapshot::capture(app, state);
  try {
    return snapshot.to_json().dump(2);
  } catch (const std::exception& e) {
    // The fallback is itself valid JSON, so callers can handle the returned text the same way in
    // both cases.
    spdlog::warn("[feedback] failed to serialize diagnostics bundle: {}", e.what());
    return R"({"error":"failed to serialize diagnostics"})";
  }
}

json::Json feedback_body(const std::string& feedback, const std::optional<std::string>& category,
                         const std::optional<DiagnosticsSnapshot>& diagnostics) {
  // json::Json keeps object members sorted by name, the snapshot's included.
  json::Json body = json::Json::object();
  body["feedback"] = feedback;
  // Absent values are sent as null instead of being left out, so the body has the same five
  // members each time. An empty category stays an empty string.
  body["category"] = category ? json::Json(*category) : json::Json(nullptr);
  body["diagnostics"] = diagnostics ? json::Json(diagnostics->to_json()) : json::Json(nullptr);
  body["app_version"] = std::string(account::kAppVersion);
  body["contract_version"] = kContractVersion;
  return body;
}

Result<void> submit_feedback(shell::AppHandle& app, const std::shared_ptr<AppState>& state, const std::string& feedback,
                             const std::optional<std::string>& category, bool include_diagnostics) {
  std::optional<DiagnosticsSnapshot> snapshot;
  if (include_diagnostics) snapshot = DiagnosticsSnapshot::capture(app, *state);
  auto answer = account::authorized_cloud_post(app, state, account::PlatformEndpoint::Feedback,
                                               feedback_body(feedback, category, snapshot), std::chrono::seconds(10));
  // Only the failure's message is passed on. Any other answer counts as success, and its content
  // is not read.
  if (const auto* failure = std::get_if<account::CloudRequestFailure>(&answer)) return err(failure->message);
  return ok();
}

}  // namespace quor::feedback
