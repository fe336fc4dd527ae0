/*
 * Streams microphone audio to the relay while the user speaks and delivers the transcript once the
 * flow approves it. begin_realtime_session checks access, starts the capture with a tap and
 * launches a Worker on its own thread. The flow steers that thread through a small action channel
 * (commit, approve, cancel) and a shared cancel flag, and the outcome returns through a one-slot
 * result channel. The order is fixed: connect, ready, audio, commit, transcript, approval,
 * acknowledgement. finish_realtime_session waits for the outcome; cancel_realtime_session gives
 * the session up without blocking its caller.
 */
#include "cloud/cloud_transcribe/realtime.h"

#include <algorithm>
#include <system_error>

#include <spdlog/spdlog.h>

#include "cloud/account/api.h"
#include "cloud/account/commands.h"
#include "core/app_state.h"
#include "core/util/clock.h"
#include "core/util/ids.h"
#include "core/util/panic.h"
#include "core/util/utf8.h"
#include "speech/audio/resampler.h"

namespace quor::dictation {

RealtimeSession::~RealtimeSession() {
  // Destroying a joinable std::thread terminates the process. Detaching is possible because the
  // worker holds its own references to the flags and channels and does not use the session object.
  if (worker.joinable()) worker.detach();
}

}  // namespace quor::dictation

namespace quor::cloud_transcribe {

namespace {

using Kind = RealtimeAction::Kind;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr const char* kConsentPoisoned = "cloud audio consent lock poisoned";
constexpr std::size_t kPcmCapacity = 3200;
// Room for a commit and an approval, which finish_realtime_session may send back to back before
// the worker reads either.
constexpr std::size_t kActionCapacity = 2;

long long ms_between(RelayDeadline from, RelayDeadline to) {
  return std::max<long long>(0, duration_cast<milliseconds>(to - from).count());
}

// The text, or the failure that ends the session.
using Outcome = std::variant<std::string, CloudTranscribeFailure>;
// A text, or a failure code.
using Coded = std::variant<std::string, std::string>;

// One session's work, used by a single thread: run first, then finish_after_success if run gave a
// text. The plain fields need no lock for that reason; other threads reach the worker through the
// action channel and the atomic flags.
class Worker {
 public:
  Worker(shell::AppHandle& app, std::shared_ptr<AppState> state, audio::AudioTap tap, bool cue_enabled,
         std::string request_id, std::string language, std::shared_ptr<std::atomic<bool>> cancelled,
         std::shared_ptr<std::atomic<bool>> transcript_received, audio::Receiver<RealtimeAction> actions)
      : app_(&app),
        state_(std::move(state)),
        tap_(std::move(tap)),
        cue_enabled_(cue_enabled),
        request_id_(std::move(request_id)),
        language_(std::move(language)),
        cancelled_(std::move(cancelled)),
        transcript_received_(std::move(transcript_received)),
        actions_(std::move(actions)) {}

  Outcome run();
  // After a success: the usage confirmation, the close, the latency line.
  void finish_after_success();

 private:
  bool cancelled() const { return cancelled_->load(std::memory_order_acquire); }
  bool overflowed() const { return tap_.overflow && tap_.overflow->load(std::memory_order_acquire); }
  // Needs a connected socket, so the steps of run before the connection return their failures
  // directly. The result of sending "cancel" is ignored because the session ends either way.
  CloudTranscribeFailure cancel_and_fail(std::string_view code) {
    (void)send_relay_control(*socket_, "cancel");
    return realtime_failure(code);
  }
  CloudTranscribeFailure cancel_and_return(CloudTranscribeFailure f) {
    (void)send_relay_control(*socket_, "cancel");
    return f;
  }
  // Nothing, or the code that ends the streaming.
  std::optional<std::string> observe_realtime_action();
  std::optional<CloudTranscribeFailure> send_frame(std::span<const std::int16_t> samples);
  std::optional<CloudTranscribeFailure> send_realtime_commit();
  std::variant<std::string, CloudTranscribeFailure> receive_pending_transcript();
  std::optional<CloudTranscribeFailure> await_capture_approval();
  void acknowledge_delivery();
  void await_usage_confirmation();

  shell::AppHandle* app_;
  std::shared_ptr<AppState> state_;
  audio::AudioTap tap_;
  bool cue_enabled_;
  std::string request_id_;
  std::string language_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
  std::shared_ptr<std::atomic<bool>> transcript_received_;
  audio::Receiver<RealtimeAction> actions_;
  SystemClock wait_clock_;

  std::unique_ptr<RelaySocket> socket_;
  std::vector<std::uint8_t> bytes_;
  // When the flow asked for the commit, not when the worker read the request. The difference to
  // the actual sending is logged as the backlog.
  std::optional<RelayDeadline> commit_at_;
  // May become true before the transcript arrives, in which case await_capture_approval does not
  // wait.
  bool approved_ = false;
  bool acknowledged_ = false;
  long long ready_ms_ = 0;
  long long backlog_ms_ = 0;
  long long commit_to_text_ms_ = 0;
  RelayDeadline delivered_at_{};
};

// Takes at most one waiting action and does not block, so it can run once per audio chunk. A
// closed channel means nobody can steer the session any more and counts as a cancel.
std::optional<std::string> Worker::observe_realtime_action() {
  RealtimeAction a;
  switch (actions_.try_recv(a)) {
    case audio::RecvStatus::Timeout:
      return std::nullopt;
    case audio::RecvStatus::Closed:
      return std::string("cancelled");
    case audio::RecvStatus::Received:
      break;
  }
  switch (a.kind) {
    case Kind::Commit:
      commit_at_ = a.at;
      return std::nullopt;
    case Kind::ApproveDelivery:
      approved_ = true;
      return std::nullopt;
    case Kind::Cancel:
      break;
  }
  return std::string("cancelled");
}

std::optional<CloudTranscribeFailure> Worker::send_frame(std::span<const std::int16_t> samples) {
  // Held while the frame is written: once a withdrawal of consent is stored,
  // no further audio leaves.
  auto consent = state_->dictation.cloud_audio_consent.lock(kConsentPoisoned);
  if (!consent.get()) return realtime_failure("consent_required");
  bytes_.resize(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Made unsigned so the shift yields the plain upper byte. Samples go out low byte first: -2
    // becomes FE FF.
    const auto v = static_cast<std::uint16_t>(samples[i]);
    bytes_[2 * i] = static_cast<std::uint8_t>(v & 0xff);
    bytes_[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  if (!socket_->send_binary(bytes_)) return realtime_failure("send_failed");
  return std::nullopt;
}

std::optional<CloudTranscribeFailure> Worker::send_realtime_commit() {
  // Held across the send for the same reason as in send_frame: a withdrawal of consent falls
  // wholly before or after the commit.
  auto consent = state_->dictation.cloud_audio_consent.lock(kConsentPoisoned);
  if (!consent.get()) return realtime_failure("consent_required");
  if (send_relay_control(*socket_, "commit")) return realtime_failure("send_failed");
  return std::nullopt;
}

// Waits for the transcript in short slices up to one fixed deadline, looking at the cancel flag
// and one action between reads. Without the slices a cancel would go unnoticed until the relay
// answered.
std::variant<std::string, CloudTranscribeFailure> Worker::receive_pending_transcript() {
  const auto& t = realtime_timings();
  const RelayDeadline deadline = RelayClock::now() + t.transcript_wait;
  while (!cancelled()) {
    RealtimeAction a;
    const auto st = actions_.try_recv(a);
    if (st == audio::RecvStatus::Closed) break;
    if (st == audio::RecvStatus::Received) {
      if (a.kind == Kind::Cancel) break;
      if (a.kind == Kind::Commit) commit_at_ = a.at;
      // finish_realtime_session approves without waiting for the text, so the approval often shows
      // up here and has to be remembered.
      if (a.kind == Kind::ApproveDelivery) approved_ = true;
    }
    const auto now = RelayClock::now();
    if (now >= deadline) return realtime_failure("receive_timeout");
    const auto slice = std::min<RelayClock::duration>(deadline - now, t.transcript_slice);
    auto payload = read_relay_payload_until(*socket_, now + slice, "poll_timeout");
    if (auto* code = std::get_if<std::string>(&payload)) {
      // This code was passed to the read as its timeout label, which sets an empty slice apart
      // from a real receive failure.
      if (*code == "poll_timeout") continue;
      return realtime_failure(*code);
    }
    const auto& p = std::get<json::Json>(payload);
    const auto type = p.is_object() ? p.find("type") : p.end();
    if (p.is_object() && type != p.end() && *type == "error")
      return realtime_failure(relay_error_reason(p, request_id_, "malformed_response"));
    if (p.is_object() && type != p.end() && *type == "pending_transcript") {
      auto id = p.find("request_id");
      auto text = p.find("text");
      if (id != p.end() && id->is_string() && *id == request_id_ && text != p.end() && text->is_string()) {
        const std::string_view trimmed = utf8::trim(text->get_ref<const std::string&>());
        if (!trimmed.empty() && trimmed.size() <= kMaxTranscriptBytes) return std::string(trimmed);
      }
    }
    // Reached by an unknown message type, a foreign request id, and a text that is blank or too
    // long. There is no second read after such a message.
    return realtime_failure("malformed_response");
  }
  // The cancel flag, a Cancel action and a closed channel all end the loop and arrive here.
  return cancel_and_fail("cancelled");
}

// The gate between having the text and handing it over. The acknowledgement is sent only after
// this passes, so a dictation cancelled in the meantime is not acknowledged.
std::optional<CloudTranscribeFailure> Worker::await_capture_approval() {
  if (cancelled()) return cancel_and_fail("cancelled");
  if (!approved_) {
    RealtimeAction a;
    switch (actions_.recv_timeout(wait_clock_, realtime_timings().approval_wait, a)) {
      case audio::RecvStatus::Timeout:
        return cancel_and_fail("delivery_gate_timeout");
      case audio::RecvStatus::Closed:
        return cancel_and_fail("worker_stopped");
      case audio::RecvStatus::Received:
        // Any other action here, even a repeated commit, ends the session as cancelled.
        if (a.kind != Kind::ApproveDelivery) return cancel_and_fail("cancelled");
        approved_ = true;
        break;
    }
  }
  // The flag may have been set during the wait above, after the approval was queued.
  if (cancelled()) return cancel_and_fail("cancelled");
  return std::nullopt;
}

void Worker::acknowledge_delivery() {
  // A set result means the send failed. The text is still delivered then; closing the socket and
  // leaving acknowledged_ false make finish_after_success skip the confirmation.
  acknowledged_ = !send_relay_control(*socket_, "ack");
  if (!acknowledged_) socket_->close();
}

// Reads one message and at most writes a warning, since the text has already been handed over.
// Defaults for missing keys turn an incomplete message into a mismatch.
void Worker::await_usage_confirmation() {
  auto payload =
      read_relay_payload_until(*socket_, RelayClock::now() + realtime_timings().confirmation_wait, "receive_timeout");
  if (auto* p = std::get_if<json::Json>(&payload)) {
    if (p->is_object() && p->value("type", json::Json()) == "transcript_confirmed" &&
        p->value("request_id", json::Json()) == request_id_)
      return;
  }
  spdlog::warn(
      "[cloud-realtime] delivery confirmation missing; usage was charged before the text was sent "
      "failure_reason=usage_confirmation_missing request_id={}",
      request_id_);
}

Outcome Worker::run() {
  const auto& t = realtime_timings();
  const RelayDeadline start = RelayClock::now();
  // One deadline covers the token, the connection and the ready message, so a slow step leaves
  // less time for the next.
  const RelayDeadline deadline = start + t.setup;
  if (auto f = ensure_cloud_voice_access(*state_)) return *f;
  auto left = deadline - RelayClock::now();
  if (left <= RelayClock::duration::zero()) return realtime_failure("auth_failed");

  std::string token;
  {
    // The token request gets the smaller of the time left and its own cap, so it cannot use up the
    // whole setup time.
    auto budget = std::min<RelayClock::duration>(left, t.token_cap);
    auto got = account::cloud_access_token(*app_, state_, duration_cast<milliseconds>(budget));
    if (auto* f = std::get_if<account::CloudRequestFailure>(&got)) {
      // Only a network error is marked as a transport failure, which allows the batch upload to
      // follow. Other token failures keep their own code and message.
      if (f->code == "network_error") return CloudTranscribeFailure::transport_failure("network_error");
      return CloudTranscribeFailure::failure(f->code, f->message);
    }
    token = std::move(std::get<std::string>(got));
  }
  if (cancelled()) return CloudTranscribeFailure::failure("cancelled", "Dictation was cancelled.");

  // The relay of the service that the account's requests go to.
  auto url = account::cloud_websocket_url_from_origin(state_->account->api().origin(),
                                                      account::PlatformEndpoint::TranscriptRealtime);
  if (!url.ok()) return realtime_failure(url.error());
  RealtimeHandshake handshake{std::move(token), request_id_, language_, std::string(account::kAppVersion),
                              dictionary_keyterms_header(20)};
  // Fetching the token can take a while, so consent and sign-in are checked again before the
  // connection is opened.
  if (auto f = ensure_cloud_voice_access(*state_)) return *f;

  auto connected = connect_realtime_socket(*state_, url.value(), handshake, deadline);
  if (auto* f = std::get_if<CloudTranscribeFailure>(&connected)) return *f;
  socket_ = std::move(std::get<std::unique_ptr<RelaySocket>>(connected));

  if (cancelled()) return realtime_failure("cancelled");
  if (auto code = receive_relay_ready(*socket_, request_id_, deadline)) return realtime_failure(*code);
  ready_ms_ = ms_between(start, RelayClock::now());
  if (cancelled()) return realtime_failure("cancelled");
  if (set_realtime_read_timeout(*socket_)) return realtime_failure("receive_failed");

  auto resampler = audio::StreamingResampler::create(tap_.sample_rate, audio::kTargetSampleRate);
  if (!resampler.ok()) return realtime_failure(resampler.error());
  std::vector<std::int16_t> pcm;
  pcm.reserve(kPcmCapacity);
  std::vector<float> resampled;
  resampled.reserve(kPcmCapacity);
  // Counts samples at the tap's own rate, because they are dropped before resampling. The fraction
  // is 120 ms: 5760 samples at 48000 Hz, 5292 at 44100 Hz.
  std::uint64_t skip = cue_enabled_ ? static_cast<std::uint64_t>(tap_.sample_rate) * 1920 / 16000 : 0;
  auto append = [&] {
    for (float s : resampled) pcm.push_back(float_to_pcm_sample(s));
    resampled.clear();
  };

  // Blocks for the next chunk and ends when the tap has no more to give. The checks inside
  // therefore run only when a chunk arrives.
  while (auto chunk = tap_.receiver.recv()) {
    if (cancelled()) return cancel_and_fail("cancelled");
    // A tap that could not keep up has lost audio that the capture buffer
    // still holds: end now so the whole capture can be uploaded instead.
    if (overflowed()) return cancel_and_return(CloudTranscribeFailure::transport_failure("audio_overflow"));
    // A commit seen here is only noted; streaming goes on until the tap ends, so audio captured
    // before the stop is still sent.
    if (auto code = observe_realtime_action()) return cancel_and_fail(*code);
    std::span<const float> samples = chunk->span();
    if (skip > 0) {
      // The skip can span chunks: with 5760 to drop and chunks of 1024, five are dropped whole and
      // 640 samples come off the sixth.
      const auto drop = std::min<std::uint64_t>(skip, samples.size());
      samples = samples.subspan(drop);
      skip -= drop;
    }
    resampler.value().push_into(samples, resampled);
    append();
    // Only whole frames leave here. The remainder stays in pcm and is joined by the next chunk.
    while (pcm.size() >= kFrameSamples16k) {
      if (auto f = send_frame(std::span<const std::int16_t>(pcm.data(), kFrameSamples16k)))
        return cancel_and_return(*f);
      pcm.erase(pcm.begin(), pcm.begin() + kFrameSamples16k);
      // Looked at after each frame, so a relay error ends the session during speech instead of
      // after the commit.
      if (auto code = poll_relay_during_audio(*socket_, request_id_)) return realtime_failure(*code);
    }
  }
  // Checked once more because the overflow may have happened after the last chunk was examined.
  if (overflowed()) return cancel_and_return(CloudTranscribeFailure::transport_failure("audio_overflow"));
  resampler.value().emit_into(true, resampled);
  append();

  // The commit may already have been read during streaming. If not, anything but a commit within
  // the wait counts as a cancel.
  if (!commit_at_) {
    RealtimeAction a;
    if (actions_.recv_timeout(wait_clock_, t.commit_wait, a) != audio::RecvStatus::Received || a.kind != Kind::Commit)
      return cancel_and_fail("cancelled");
    commit_at_ = a.at;
  }
  if (cancelled()) return cancel_and_fail("cancelled");
  // The last samples go out as a shorter frame without padding, and before the commit, which marks
  // the end of the audio.
  if (!pcm.empty())
    if (auto f = send_frame(pcm)) return cancel_and_return(*f);
  if (auto f = send_realtime_commit()) return cancel_and_return(*f);

  const RelayDeadline sent_at = RelayClock::now();
  auto transcript = receive_pending_transcript();
  if (auto* f = std::get_if<CloudTranscribeFailure>(&transcript)) return *f;
  // Set before the approval wait, so that finish_realtime_session can tell a missing approval from
  // a missing transcript when it times out.
  transcript_received_->store(true, std::memory_order_release);
  backlog_ms_ = commit_at_ ? ms_between(*commit_at_, sent_at) : 0;
  commit_to_text_ms_ = ms_between(sent_at, RelayClock::now());

  if (auto f = await_capture_approval()) return *f;
  acknowledge_delivery();
  return std::move(std::get<std::string>(transcript));
}

// Runs after the outcome was sent, so nothing here delays the user's text. Without an
// acknowledgement there is no confirmation to wait for, and only the latency line is written.
void Worker::finish_after_success() {
  delivered_at_ = RelayClock::now();
  if (socket_ && socket_->open() && acknowledged_) {
    await_usage_confirmation();
    socket_->close();
  }
  spdlog::warn("[cloud-realtime] latency ready_ms={} backlog_ms={} commit_to_text_ms={} confirm_ms={}", ready_ms_,
               backlog_ms_, commit_to_text_ms_, ms_between(delivered_at_, RelayClock::now()));
}

CloudTranscribeResult to_result(RealtimeWorkerResult r) {
  if (auto* ok = std::get_if<RealtimeWorkerSuccess>(&r)) return CloudTranscript{std::move(ok->text), true};
  return std::get<CloudTranscribeFailure>(std::move(r));
}

void join(RealtimeSession& s) {
  if (s.worker.joinable()) s.worker.join();
}

std::atomic<int> g_workers_alive{0};

}  // namespace

// One shared instance, returned by mutable reference without a lock, so change its values only
// while no worker is reading them.
RealtimeTimings& realtime_timings() {
  static RealtimeTimings t;
  return t;
}

std::shared_ptr<RealtimeSession> start_realtime_worker(shell::AppHandle& app, std::shared_ptr<AppState> state,
                                                       audio::AudioTap tap, bool cue_enabled, std::string request_id,
                                                       std::string language_code) {
  auto session = std::make_shared<RealtimeSession>();
  // One slot is enough, because a worker sends a single result: either a failure or a success.
  auto [result_tx, result_rx] = audio::make_channel<RealtimeWorkerResult>(1);
  auto [action_tx, action_rx] = audio::make_channel<RealtimeAction>(kActionCapacity);
  session->results = std::move(result_rx);
  session->actions = std::move(action_tx);
  // Copied before the worker's constructor call below moves the string away.
  session->request_id = request_id;
  auto worker = std::make_shared<Worker>(app, std::move(state), std::move(tap), cue_enabled, std::move(request_id),
                                         std::move(language_code), session->cancelled, session->transcript_received,
                                         std::move(action_rx));
  // Counted before the thread exists, so a quickly ending worker cannot lower the count first. The
  // catch block takes it back if no thread starts.
  g_workers_alive.fetch_add(1);
  try {
    session->worker = std::thread([worker, results = std::move(result_tx)]() mutable {
      run_thread_entry("cloud-realtime", [&] {
        Outcome outcome = worker->run();
        if (auto* f = std::get_if<CloudTranscribeFailure>(&outcome)) {
          (void)results.send(RealtimeWorkerResult(std::move(*f)));
          return;
        }
        (void)results.send(RealtimeWorkerResult(RealtimeWorkerSuccess{std::move(std::get<std::string>(outcome))}));
        // The result is sent before the confirmation wait, so the flow receives the text while the
        // worker is still finishing.
        results.close();
        worker->finish_after_success();
      });
      // What the worker holds of the shell goes before it counts as ended.
      worker.reset();
      g_workers_alive.fetch_sub(1);
    });
  } catch (const std::system_error&) {
    g_workers_alive.fetch_sub(1);
    panic("failed to spawn thread");
  }
  return session;
}

RealtimeBegin begin_realtime_session(shell::AppHandle& app, const std::shared_ptr<AppState>& state,
                                     const std::string& language, bool cue_enabled, std::uint64_t capture_id) {
  RealtimeBegin out;
  if (auto f = ensure_cloud_voice_access(*state)) {
    out.failure = std::move(*f);
    return out;
  }
  auto code = normalized_cloud_transcribe_language(language);
  // No session and no failure: this language, a failed id and a tap that does not open all end
  // this way. The caller has to treat it as "no realtime", not as an error.
  if (!code) return out;
  std::string request_id;
  try {
    request_id = ids::uuid_v4();
  } catch (const std::exception& e) {
    spdlog::warn("[cloud-realtime] request id generation failed error={}", e.what());
    return out;
  }
  // The capture keeps every sample besides the tap, so that a session that
  // fails in transport can still upload the whole recording.
  auto tap = state->audio->start_with_tap(false, false, capture_id);
  if (!tap) return out;
  out.session = start_realtime_worker(app, state, std::move(*tap), cue_enabled, std::move(request_id), *code);
  return out;
}

// Sends the commit at most once; a repeated call answers false. After a failed send commit_sent
// stays false, so finish_realtime_session tries again.
bool send_realtime_commit_action(RealtimeSession& s) {
  if (s.commit_sent) return false;
  s.commit_sent = s.actions.send(RealtimeAction{Kind::Commit, RelayClock::now()}) == audio::SendStatus::Sent;
  return s.commit_sent;
}

// Commits if that has not happened, approves the delivery at once and waits for the outcome. On a
// timeout it cancels and joins the worker, then still looks for a result that arrived late.
CloudTranscribeResult finish_realtime_session(std::shared_ptr<RealtimeSession> session) {
  RealtimeSession& s = *session;
  SystemClock clock;
  auto worker_gone = [&]() -> CloudTranscribeResult {
    // The flag goes up before the join, so a worker that is still running sees the cancel and can
    // end. A result it left behind is preferred to the generic code.
    s.cancelled->store(true, std::memory_order_release);
    join(s);
    RealtimeWorkerResult r;
    if (s.results.try_recv(r) == audio::RecvStatus::Received) return to_result(std::move(r));
    return realtime_failure("worker_stopped");
  };
  if (!s.commit_sent) {
    if (s.actions.send(RealtimeAction{Kind::Commit, RelayClock::now()}) != audio::SendStatus::Sent)
      return worker_gone();
    s.commit_sent = true;
  }
  if (s.actions.send(RealtimeAction{Kind::ApproveDelivery, {}}) != audio::SendStatus::Sent) return worker_gone();

  RealtimeWorkerResult r;
  if (s.results.recv_timeout(clock, realtime_timings().finish_wait, r) == audio::RecvStatus::Received) {
    if (std::holds_alternative<RealtimeWorkerSuccess>(r)) {
      // The worker waits for the usage confirmation on its own.
      if (s.worker.joinable()) s.worker.detach();
    } else {
      join(s);
    }
    return to_result(std::move(r));
  }
  // Both signals are needed: the flag is seen by the loops that poll it, while the action wakes a
  // worker waiting on the channel.
  s.cancelled->store(true, std::memory_order_release);
  (void)s.actions.send(RealtimeAction{Kind::Cancel, {}});
  join(s);
  if (s.results.try_recv(r) == audio::RecvStatus::Received) {
    // The worker may have succeeded between the timeout and the join; that text is still
    // delivered.
    if (std::holds_alternative<RealtimeWorkerSuccess>(r)) return to_result(std::move(r));
    auto& f = std::get<CloudTranscribeFailure>(r);
    // A "cancelled" here usually echoes the cancel just sent, so it gives way to a timeout code
    // below. Transport failures are replaced the same way.
    if (f.code != "cancelled" && !f.transport) return f;
  }
  if (s.transcript_received->load(std::memory_order_acquire)) return realtime_failure("delivery_gate_timeout");
  return realtime_failure("result_timeout");
}

int realtime_workers_alive() { return g_workers_alive.load(); }

// Raises the flag and returns without waiting. A helper thread takes over the join, which leaves
// the session's thread handle empty and gives its destructor nothing to detach.
void cancel_realtime_session(std::shared_ptr<RealtimeSession> session) {
  RealtimeSession& s = *session;
  s.cancelled->store(true, std::memory_order_release);
  (void)s.actions.send(RealtimeAction{Kind::Cancel, {}});
  if (s.worker.joinable()) {
    try {
      std::thread([worker = std::move(s.worker)]() mutable { worker.join(); }).detach();
    } catch (const std::system_error&) {
      panic("failed to spawn thread");
    }
  }
}

}  // namespace quor::cloud_transcribe
