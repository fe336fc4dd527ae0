#pragma once
// What the dictation flow asks of its neighbours: the sign-in gate, the model
// slot and its reconcile, the tray and overlay, the frontmost application, the
// user dictionary, the text pipeline, the insertion of the text, the history,
// and the cloud. Each neighbour installs its entries at start-up (src/app);
// tests install fakes. An entry left empty falls back to the behaviour given
// beside it, so the flow runs while a neighbour is not there.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_types.h"
#include "core/util/result.h"
#include "dictation/flow/snapshot.h"
#include "platform/ports/app_focus.h"
#include "shell/app_handle.h"

namespace quor {
struct AppState;
}
namespace quor::transcriber {
class LoadedBackend;
}

namespace quor::dictation {

// An open realtime cloud session; the cloud client defines it.
class RealtimeSession;

struct CloudTranscribeFailure {
  std::string code;
  std::string message;
  // A realtime failure after which the recording may still be uploaded.
  bool transport = false;
};
struct CloudTranscript {
  std::string text;
  bool realtime = false;
};
// A transcript, or the failure when there is none.
struct CloudOutcome {
  std::optional<CloudTranscript> transcript;
  CloudTranscribeFailure failure;
};
// An opened session, none (the cloud cannot stream now: upload at the end),
// or a failure shown as the dictation error.
struct RealtimeStart {
  std::shared_ptr<RealtimeSession> session;
  std::optional<CloudTranscribeFailure> failure;
};

struct Services {
  // Account: dictation is allowed while signed in (or while the keychain is
  // only transiently unavailable). Empty: allowed.
  std::function<bool(AppState&)> dictation_allowed;
  // Model loader: a new reference to the slot's backend unless it is empty
  // or quarantined. Empty: read the slot directly with that rule.
  std::function<std::shared_ptr<transcriber::LoadedBackend>(AppState&)> dictation_backend;
  // Model loader: reconcile the model with the settings after a dictation.
  std::function<void(AppState&, shell::AppHandle&)> reconcile_after_dictation;

  // Tray and overlay.
  std::function<void(AppState&, shell::AppHandle&)> present_lifecycle;
  // Empty: "overlay-error" with the message to the overlay window.
  std::function<void(shell::AppHandle&, const std::string&)> emit_overlay_error;
  // The overlay's look for the dictation state (the locked look included).
  std::function<void(shell::AppHandle&)> sync_overlay_with_dictation;
  // The overlay for a fixed state ("idle" on cancel).
  std::function<void(shell::AppHandle&, const std::string& overlay_state)> sync_overlay_for_state;

  // The application that has the focus. Empty: none (-1, "unknown").
  std::function<platform::FrontmostApp()> frontmost_app;

  // Dictionary: the words in stored order; an error gives no prompt.
  // Empty: the user dictionary's store.
  std::function<Result<std::vector<std::string>>(shell::AppHandle&)> list_words;

  // The road of a finished transcript: text pipeline, output insertion,
  // history. True when the text was inserted and saved. Empty:
  // dictation_pipeline::complete_dictation.
  std::function<bool(shell::AppHandle&, const std::shared_ptr<AppState>&, const dictation_pipeline::PipelineRequest&,
                     const dictation_pipeline::DictationFacts&)>
      complete_dictation;

  // Cloud. Empty: the cloud is not available; a start is refused with
  // "client_configuration_error".
  std::function<RealtimeStart(shell::AppHandle&, AppState&, const std::string& language, bool cue_enabled,
                              std::uint64_t generation)>
      begin_realtime_session;
  // Sends the commit unless it was sent already; whether it is sent now.
  std::function<bool(RealtimeSession&)> commit_realtime_session;
  std::function<std::string(RealtimeSession&)> realtime_request_id;
  // Consumes the session: commit, delivery approval, the answer.
  std::function<CloudOutcome(std::shared_ptr<RealtimeSession>)> finish_realtime_session;
  std::function<void(std::shared_ptr<RealtimeSession>, shell::AppHandle&)> cancel_realtime_session;
  // Uploads 16 kHz mono samples as a WAV file.
  std::function<CloudOutcome(shell::AppHandle&, AppState&, const std::vector<float>& samples,
                             const std::string& language, const std::optional<std::string>& request_id)>
      transcribe_audio_cloud_inner;

  // Whether onboarding is complete and every permission is granted (the
  // microphone warm-up runs only then). Empty: not known, no warm-up.
  std::function<bool(AppState&)> ready_for_warm_up;
};

// The process-wide table.
Services& services();
// Empties every entry (tests).
void reset_services();

}  // namespace quor::dictation
