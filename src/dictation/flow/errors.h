#pragma once
// What the dictation flow tells the pages: the reason codes and messages of
// "dictation-error" (its record is in events.h), and the start and stop cues
// sent to the overlay as "audio-cue". Nothing here ever carries transcript
// text.
#include <string>
#include <string_view>

#include "dictation/flow/events.h"
#include "shell/app_handle.h"

namespace quor {
struct AppState;
}

namespace quor::dictation {

// Reason codes.
namespace reason {
inline constexpr const char* kMicResetting = "mic_resetting";
inline constexpr const char* kMicReleaseTimeout = "mic_release_timeout";
inline constexpr const char* kCaptureFault = "capture_fault";
inline constexpr const char* kNoSpeech = "no_speech_detected";
inline constexpr const char* kTooLittleSpeech = "too_little_speech";
inline constexpr const char* kWorkerFailed = "worker_failed";
inline constexpr const char* kFellBehind = "transcription_fell_behind";
inline constexpr const char* kDurationCap = "duration_cap_reached";
inline constexpr const char* kIncomplete = "transcription_incomplete";
inline constexpr const char* kTranscriptionFailed = "transcription_failed";
inline constexpr const char* kAudioOverflow = "audio_overflow";
inline constexpr const char* kHandoffFailed = "clipboard_handoff_failed";
}  // namespace reason

// The users' sentences, word for word.
namespace message {
inline constexpr const char* kMicResetting = "Microphone is still resetting. Wait a moment before recording again.";
inline constexpr const char* kMicReleaseShort = "Microphone is still resetting. Wait a moment before recording again.";
inline constexpr const char* kMicReleaseAfterDelivery =
    "Dictation finished, but the microphone is still resetting. Wait a moment before recording again.";
inline constexpr const char* kCaptureFault = "Microphone input was interrupted. Recording stopped.";
inline constexpr const char* kNoSpeech = "No speech detected. Check your microphone input level and try again.";
inline constexpr const char* kTooLittleSpeech =
    "Not enough speech to transcribe. Try speaking while you hold the hotkey.";
inline constexpr const char* kWorkerFailed = "Dictation stopped unexpectedly. Try again.";
inline constexpr const char* kLiveWorkerFailed =
    "Live dictation stopped unexpectedly. Some speech could not be recovered.";
inline constexpr const char* kFellBehind = "Recording stopped because transcription fell behind.";
inline constexpr const char* kFellBehindHandedOff = "Transcription fell behind. Remaining text copied to clipboard.";
inline constexpr const char* kDurationCap = "Recording stopped after reaching the 30-minute limit.";
inline constexpr const char* kDurationCapHandedOff = "30-minute limit reached. Remaining text copied to clipboard.";
inline constexpr const char* kIncomplete = "Some speech could not be transcribed. Check the pasted text.";
inline constexpr const char* kTranscriptionFailed = "Could not transcribe this dictation. Try again.";
inline constexpr const char* kLiveSegmentsFailed = "Some speech could not be transcribed. Check the inserted text.";
inline constexpr const char* kLiveSegmentsRecovered =
    "Some speech could not be transcribed. Recovered text copied to clipboard; review before pasting.";
inline constexpr const char* kAudioOverflow =
    "Some audio could not be processed. Check the pasted text before continuing.";
inline constexpr const char* kHandoffFailed = "Could not copy recovered text to the clipboard";
}  // namespace message

// Overlay notices of the capture start and the live finisher.
namespace overlay_text {
inline constexpr const char* kTransformRunning = "Finish the current Transform first";
inline constexpr const char* kCouldNotStartLive = "Could not start Live dictation";
inline constexpr const char* kCouldNotStart = "Could not start dictation";
inline constexpr const char* kLivePaused =
    "Live transcription paused. The rest was transcribed at Stop and copied to clipboard.";
inline constexpr const char* kCopiedToClipboard = "Could not paste text; copied to clipboard";
inline constexpr const char* kTargetChanged = "Target app changed. Remaining text copied to clipboard.";
}  // namespace overlay_text

// Emits "dictation-error" {reason, message} to every window; a failed emit is ignored.
void emit_dictation_error(shell::AppHandle& app, std::string_view reason, std::string_view message);

enum class CueKind { Start, Stop };
// Sends "audio-cue" {kind, preset} to the overlay window while audio feedback
// is on; the page plays the sound.
void emit_audio_cue(shell::AppHandle& app, AppState& state, CueKind kind);

}  // namespace quor::dictation
