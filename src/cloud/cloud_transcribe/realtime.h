#pragma once
// Realtime cloud transcription: from the capture start the microphone feeds a
// worker thread that opens the relay, streams 100 ms frames of 16 kHz PCM
// while the user speaks, commits when the capture ends, waits for the
// transcript, lets it be delivered once the dictation flow approved the
// capture, and acknowledges it. Between the flow and the worker only two
// channels and two flags pass.
//
// A transport failure (connection, timing, protocol, or a tap that could not
// keep up) tells the flow to upload the whole capture instead, with the
// session's request id; any other failure is shown to the user.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "cloud/cloud_transcribe/batch.h"
#include "cloud/cloud_transcribe/relay.h"
#include "shell/app_handle.h"
#include "speech/audio/audio_state.h"

namespace quor {
struct AppState;
}

namespace quor::cloud_transcribe {

struct RealtimeAction {
  enum class Kind { Commit, Cancel, ApproveDelivery };
  Kind kind = Kind::Cancel;
  RelayDeadline at{};  // Commit: when the user stopped
};

struct RealtimeWorkerSuccess {
  std::string text;
};
using RealtimeWorkerResult = std::variant<RealtimeWorkerSuccess, CloudTranscribeFailure>;

// The waits of a session. Tests shorten them; the product never changes them.
struct RealtimeTimings {
  std::chrono::milliseconds setup{12'000};
  std::chrono::milliseconds token_cap{5'000};
  std::chrono::milliseconds commit_wait{7'000};
  std::chrono::milliseconds transcript_wait{7'000};
  std::chrono::milliseconds transcript_slice{50};
  std::chrono::milliseconds approval_wait{7'000};
  std::chrono::milliseconds confirmation_wait{7'000};
  std::chrono::milliseconds finish_wait{20'000};
};
RealtimeTimings& realtime_timings();

inline constexpr std::size_t kFrameSamples16k = 1600;
inline constexpr std::size_t kTapChunks = 1024;

}  // namespace quor::cloud_transcribe

namespace quor::dictation {

// The handle the dictation flow keeps from capture start to finish or cancel.
class RealtimeSession {
 public:
  using Result = cloud_transcribe::RealtimeWorkerResult;
  using Action = cloud_transcribe::RealtimeAction;

  audio::Receiver<Result> results;
  audio::Sender<Action> actions;
  std::string request_id;
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> transcript_received = std::make_shared<std::atomic<bool>>(false);
  std::thread worker;
  bool commit_sent = false;

  RealtimeSession() = default;
  RealtimeSession(const RealtimeSession&) = delete;
  RealtimeSession& operator=(const RealtimeSession&) = delete;
  // A session dropped without finish or cancel closes both channels; the
  // worker sees that at its next wait and ends on its own.
  ~RealtimeSession();
};

}  // namespace quor::dictation

namespace quor::cloud_transcribe {

using RealtimeSession = dictation::RealtimeSession;

// A session; none (record without one and upload at the end); or the
// failure that ends the start ("consent_required", "auth_required").
struct RealtimeBegin {
  std::shared_ptr<RealtimeSession> session;
  std::optional<CloudTranscribeFailure> failure;
};

RealtimeBegin begin_realtime_session(shell::AppHandle& app, const std::shared_ptr<AppState>& state,
                                     const std::string& language, bool cue_enabled, std::uint64_t capture_id);
// The flow's own commit at the start of its finisher; whether it was sent.
bool send_realtime_commit_action(RealtimeSession& session);
CloudTranscribeResult finish_realtime_session(std::shared_ptr<RealtimeSession> session);
void cancel_realtime_session(std::shared_ptr<RealtimeSession> session);

// The worker on a tap that is already running (begin_realtime_session's
// last step; tests bring their own tap). `language_code` is the cloud code.
std::shared_ptr<RealtimeSession> start_realtime_worker(shell::AppHandle& app, std::shared_ptr<AppState> state,
                                                       audio::AudioTap tap, bool cue_enabled, std::string request_id,
                                                       std::string language_code);

// Worker threads that have not ended yet, a cancelled one or one awaiting its
// usage confirmation included: each uses the shell and the state until it ends.
int realtime_workers_alive();

}  // namespace quor::cloud_transcribe
