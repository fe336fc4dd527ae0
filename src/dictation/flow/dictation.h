#pragma once
// The dictation flow: the effect runner that carries out what the machine
// decided, the capture start, the teardown and the finishers, and the entry
// points through which the overlay, the hotkey thread, background parties
// and application exit feed the machine.
//
// Every entry point steps the machine (under its lock) and then runs the
// step's effects after the lock is released, on the calling thread.
#include <cstdint>
#include <memory>
#include <utility>

#include "dictation/flow/capture.h"
#include "dictation/flow/machine.h"
#include "shell/app_handle.h"

namespace quor {
struct AppState;
}

namespace quor::dictation {

class BatchDictationSession;

// Carries out the effects of one step, in order. 2 when the step held no
// start that ran on this thread, else that start's outcome (1 admitted,
// 0 not); a start handed to a thread counts as 1.
std::uint8_t run(shell::AppHandle& app, AppState& state, Step step);

// Overlay commands: "toggle_recording" (true when the event was acted on and
// the start, if any, was admitted), "confirm_recording", "cancel_recording"
// (true when something was cancelled).
bool toggle_recording_from_overlay(shell::AppHandle& app);
void stop_recording(shell::AppHandle& app);
bool cancel_recording(shell::AppHandle& app);
// Ends the current dictation of that generation from the background
// (capture fault, worker failure, backlog, duration cap).
void end_background(shell::AppHandle& app, std::uint64_t generation, BackgroundEndReason reason);
// Application exit: an active capture is discarded. A second call does nothing.
void shutdown(shell::AppHandle& app);

// Opens the microphone briefly so the first dictation starts fast.
void warm_up_audio(shell::AppHandle& app);
// Start-up: the microphone level goes to the overlay's native meter; a
// stream fault ends the dictation of its generation on "quor-audio-fault".
void install_audio_callbacks(shell::AppHandle& app, AppState& state);

// The capture start; true when the machine admitted the capture.
bool begin_capture(shell::AppHandle& app, std::shared_ptr<AppState> state, std::uint64_t generation, bool locked,
                   bool from_overlay);

// Teardown by mode.
void stop_capture(shell::AppHandle& app, std::shared_ptr<AppState> state, std::uint64_t generation,
                  TeardownMode mode, Capture capture);
void cancel_capture(shell::AppHandle& app, std::shared_ptr<AppState> state, std::uint64_t generation,
                    Capture capture);
// Ends a capture without output; the caller drops the batch session.
std::pair<std::shared_ptr<BatchDictationSession>, bool> discard_capture(shell::AppHandle& app, AppState& state,
                                                                        Capture capture);

}  // namespace quor::dictation
