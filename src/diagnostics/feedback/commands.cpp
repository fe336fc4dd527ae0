/*
 * Declares the feedback feature's side of the IPC bridge: the type texts the front end sees, three
 * commands and one event, gathered by a builder into the bundle that ipc() returns. Two commands
 * capture a diagnostics snapshot on each call, one answering it as JSON and the other also copying
 * it as text. The third passes the user's message to submit_feedback and runs in async mode.
 */
#include <exception>

#include "diagnostics/feedback/feedback.h"
#include "diagnostics/health/diagnostics.h"
#include "dictation/paste/clipboard.h"

namespace quor::feedback {

namespace {
// Names such as BuildInfo and PasteHealth refer to types registered in ipc() below, so a rename
// has to be made in both places.
const char* kSnapshotTs =
    "{ app_version: string; build: BuildInfo; os: string; os_version: string | null; "
    "permissions: PermissionStatus; model: ModelStatusPayload; audio: AudioDiagnostics; paste: PasteHealth; "
    "account: AccountDiagnostics }";
}  // namespace

ipc::FeatureIpc ipc() {
  using ipc::Call;
  ipc::BundleBuilder b;
  b.type("PermissionState", "\"granted\" | \"denied\" | \"not_determined\"");
  b.type("PermissionStatus",
         "{ microphone: PermissionState; accessibility: PermissionState; input_monitoring: PermissionState }");
  b.type("BuildInfo", "{ git_sha: string; git_dirty: boolean }");
  b.type("AudioDiagnostics", "{ input_available: boolean }");
  b.type("AccountDiagnostics", "{ signed_in: boolean; keychain_unavailable: boolean }");
  b.type("PasteHealth",
         "{ last_outcome: \"ok\" | \"slow\" | \"failed\" | \"none\"; reason_code: string | null; "
         "elapsed_ms: number | null; at_ms: number | null }");
  b.type("DiagnosticsSnapshot", kSnapshotTs);
  // The content-free health snapshot, taken now.
  b.command<>("get_diagnostics", {}, "DiagnosticsSnapshot", [](Call& c) -> Result<json::OrderedJson> {
    return DiagnosticsSnapshot::capture(c.app(), *c.state()).to_json();
  });
  // The snapshot as pretty JSON, placed on the clipboard and answered.
  b.command<>("copy_diagnostics_bundle", {}, "string", [](Call& c) -> Result<json::OrderedJson> {
    std::string text = bundle_json(c.app(), *c.state());
    // The text is moved into the answer only after the copy. If the clipboard refuses it, the
    // caller gets the error and no text.
    if (auto copied = paste::copy_text(text); !copied.ok()) return err(copied.error());
    return json::OrderedJson(std::move(text));
  });
  // The user's message (and optionally a snapshot) to the service.
  b.command<std::string, std::optional<std::string>, bool>(
      "submit_feedback", {"feedback", "category", "includeDiagnostics"}, "null",
      [](Call& c, std::string feedback, std::optional<std::string> category,
         bool include) -> Result<json::OrderedJson> {
        Result<void> sent = ok();
        // An exception becomes an ordinary error result here, so the caller sees a thrown failure
        // and a returned one in the same form.
        try {
          sent = submit_feedback(c.app(), c.state(), feedback, category, include);
        } catch (const std::exception& e) {
          return errf("feedback submission task failed: {}", e.what());
        }
        if (!sent.ok()) return err(sent.error());
        return json::OrderedJson(nullptr);
      },
      ipc::Mode::Async);
  b.event(diagnostics::kDiagnosticsUpdated, "null");
  return b.build();
}

}  // namespace quor::feedback
