/*
 * Fills the dictation flow's service table with callbacks that run the realtime session and the
 * batch upload. Each callback passes the flow's arguments on and, where there is a result,
 * converts it to the flow's own types. The table must be filled before the flow starts a cloud
 * dictation.
 */
#include "cloud/cloud_transcribe/flow.h"

#include "cloud/cloud_transcribe/batch.h"
#include "cloud/cloud_transcribe/realtime.h"
#include "core/app_state.h"

namespace quor::cloud_transcribe {

namespace {

dictation::CloudTranscribeFailure to_flow(CloudTranscribeFailure f) {
  return {std::move(f.code), std::move(f.message), f.transport};
}

// Splits the variant into two fields, of which exactly one gets set here.
dictation::CloudOutcome to_flow(CloudTranscribeResult r) {
  dictation::CloudOutcome out;
  if (auto* t = std::get_if<CloudTranscript>(&r)) {
    out.transcript = dictation::CloudTranscript{std::move(t->text), t->realtime};
  } else {
    out.failure = to_flow(std::get<CloudTranscribeFailure>(std::move(r)));
  }
  return out;
}

}  // namespace

void install_dictation_cloud(dictation::Services& s) {
  s.begin_realtime_session = [](shell::AppHandle& app, AppState&, const std::string& language, bool cue_enabled,
                                std::uint64_t generation) {
    dictation::RealtimeStart start;
    // The shared pointer is taken from the app because the worker thread must share ownership of
    // the state.
    auto begun = begin_realtime_session(app, app.state(), language, cue_enabled, generation);
    start.session = std::move(begun.session);
    // Session and failure may both be empty, for instance for an unsupported language, so the flow
    // must handle that third case.
    if (begun.failure) start.failure = to_flow(std::move(*begun.failure));
    return start;
  };
  s.commit_realtime_session = [](dictation::RealtimeSession& session) { return send_realtime_commit_action(session); };
  s.realtime_request_id = [](dictation::RealtimeSession& session) { return session.request_id; };
  s.finish_realtime_session = [](std::shared_ptr<dictation::RealtimeSession> session) {
    return to_flow(finish_realtime_session(std::move(session)));
  };
  s.cancel_realtime_session = [](std::shared_ptr<dictation::RealtimeSession> session, shell::AppHandle&) {
    cancel_realtime_session(std::move(session));
  };
  s.transcribe_audio_cloud_inner = [](shell::AppHandle& app, AppState&, const std::vector<float>& samples,
                                      const std::string& language, const std::optional<std::string>& request_id) {
    return to_flow(transcribe_audio_cloud_inner(app, app.state(), samples, language, request_id));
  };
}

}  // namespace quor::cloud_transcribe
