#pragma once
// The finishers: take the samples, apply the capture gate, obtain the
// transcript, deliver it (pipeline, insertion, history), report what went
// wrong as "dictation-error", and report Finished to the machine. They run
// on "quor-dictation-finish" under a guard that reports Finished again when
// the thread ends, whatever the body did.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "dictation/flow/machine.h"
#include "shell/app_handle.h"

namespace quor {
struct AppState;
}

namespace quor::dictation {

class BatchDictationSession;
class LiveDictationSession;
class RealtimeSession;
struct DictationSpec;

struct FinishedTranscript {
  std::string text;
  std::string model;
  std::uint64_t active_frames = 0;
  float rms = 0.0f;
  float peak = 0.0f;
  std::uint64_t audio_seconds = 0;
  bool cue_enabled = false;
  bool cloud = false;
};

// Reports Finished{generation} when it goes out of scope, also while the
// body unwinds.
class FinishGuard {
 public:
  FinishGuard(shell::AppHandle& app, std::shared_ptr<AppState> state, std::uint64_t generation)
      : app_(&app), state_(std::move(state)), generation_(generation) {}
  ~FinishGuard();
  FinishGuard(const FinishGuard&) = delete;
  FinishGuard& operator=(const FinishGuard&) = delete;

 private:
  shell::AppHandle* app_;
  std::shared_ptr<AppState> state_;
  std::uint64_t generation_;
};

// Finisher threads started and not yet ended. A caller that replaces what
// finishers use (the services, the state) waits for zero first; the count
// drops only after a finisher's last access, so seeing zero orders it.
int finishers_in_flight();

// Runs the body under a FinishGuard on its own thread; false when the thread
// could not be started (the body did not run).
bool spawn_finisher(shell::AppHandle& app, std::shared_ptr<AppState> state, std::uint64_t generation,
                    std::function<void()> body);
// The body under the guard, on the calling thread.
void run_with_finish_guard(shell::AppHandle& app, std::shared_ptr<AppState> state, std::uint64_t generation,
                           const std::function<void()>& body);

// Steps Finished{generation} and runs its effects.
void report_finished(shell::AppHandle& app, AppState& state, std::uint64_t generation);

void finish_recording(shell::AppHandle& app, std::shared_ptr<AppState> state, std::uint64_t generation,
                      std::shared_ptr<const DictationSpec> spec, std::shared_ptr<RealtimeSession> realtime,
                      TeardownMode mode);
void finish_batch_recording(shell::AppHandle& app, std::shared_ptr<AppState> state, std::uint64_t generation,
                            std::shared_ptr<const DictationSpec> spec, std::shared_ptr<BatchDictationSession> batch,
                            TeardownMode mode);
// The live finisher: joins the session, saves what it inserted, shows where
// the rest went; also for a cancelled live dictation (mode Cancel).
void finish_live_recording(shell::AppHandle& app, std::shared_ptr<AppState> state, std::uint64_t generation,
                           std::shared_ptr<LiveDictationSession> live, TeardownMode mode);
// Pipeline, insertion, history; true when the text went all the way.
bool deliver_transcript(shell::AppHandle& app, AppState& state, std::uint64_t generation, const DictationSpec& spec,
                        FinishedTranscript transcript);

}  // namespace quor::dictation
