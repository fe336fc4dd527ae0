#pragma once
// The text pipeline driver: one raw transcript (a whole dictation or one live
// segment) becomes the text to insert, and a finished dictation is recorded.
//
//   run_text_pipeline   cleanup → local rules → cloud refinement → cue filter
//                       → snippets → dictionary correction → profile →
//                       insertion-context spacing
//   persist_dictation   history entry, "history-updated", local word usage
//   complete_dictation  run_text_pipeline, then the output insertion, then
//                       persist_dictation: what the finisher of a whole
//                       dictation calls
//
// The pipeline runs on its caller's thread and keeps no state between runs:
// settings are re-read from AppState, the dictionary and the snippets from
// their stores, on every run.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_types.h"
#include "core/util/result.h"
#include "platform/ports/app_focus.h"
#include "platform/ports/insertion_context.h"
#include "shell/app_handle.h"
#include "speech/transcriber/backend.h"
#include "text/rules/text.h"

namespace quor {
struct AppState;
namespace transcriber {
class LoadedBackend;
}
}  // namespace quor

namespace quor::dictation_pipeline {

// The text settings of one dictation, copied when its capture begins so that
// a settings change during the dictation does not affect it.
struct TextSettings {
  bool cleanup_enabled = true;
  bool post_process_enabled = false;
  PostProcessMode post_process_mode = PostProcessMode::Off;

  static TextSettings from_state(AppState& state);
  bool operator==(const TextSettings&) const = default;
};

struct PipelineRequest {
  std::uint64_t active_frames = 0;  // active 20 ms frames the capture gate counted
  float rms = 0.0f;
  float peak = 0.0f;
  std::string transcript;           // the raw transcript
  std::string language;             // the dictation's language code
  std::string target_app_name;      // key of the formatting profiles
  std::int32_t target_pid = 0;      // 0 or negative when unknown
  TextSettings text_settings;
  bool audio_cue_enabled = false;   // "audio_feedback.enabled"
  bool cloud_refinement_allowed = true;  // false for live segments
};

// Given only for a live segment; its presence selects the live behaviour.
struct LiveTextContext {
  std::string text;            // the most recently inserted live text (last 200 graphemes)
  bool ends_sentence = false;  // that text ended with ".", "!" or "?"
  bool is_final = false;       // this segment is the dictation's last
};

// Where the text goes: the agent-reply panel of a session, or an application.
struct InsertionTarget {
  std::optional<std::string> agent_session;
  std::int32_t pid = 0;

  static InsertionTarget agent(std::string session) { return {std::move(session), 0}; }
  static InsertionTarget app(std::int32_t pid) { return {std::nullopt, pid}; }
  bool is_agent() const { return agent_session.has_value(); }
  bool operator==(const InsertionTarget&) const = default;
};

struct PipelineOutput {
  std::string text;            // the final text to insert (never empty)
  std::string processed_text;  // after cleanup, rules and correction; for fix counting
  InsertionTarget target;
  bool post_processed = false;  // local-standard rules ran
  PostProcessMode mode = PostProcessMode::Off;  // the effective mode
  // What produced the text: true only when the cloud refinement succeeded.
  bool cloud_refined = false;
};

enum class Rejection { EmptyTranscript, EmptyCleanup, CueHallucination };
// "empty_transcript", "empty_cleanup", "cue_hallucination"
std::string_view reason_code(Rejection r);

// A pipeline run's answer: the output, or why nothing is to be inserted.
struct PipelineOutcome {
  std::optional<PipelineOutput> output;
  Rejection rejection = Rejection::EmptyTranscript;  // meaningful when !output
  bool ok() const { return output.has_value(); }
};

// What the pipeline needs of the running application; the application's
// implementation is AppPipelineHost, tests give fakes.
class PipelineHost {
 public:
  virtual ~PipelineHost() = default;
  // The user dictionary's words, newest first.
  virtual Result<std::vector<std::string>> dictionary_words() = 0;
  // The replacement for the whole text: a spoken command or the user's
  // snippet whose trigger it is (placeholders filled); none otherwise.
  virtual std::optional<std::string> match_snippet(std::string_view text) = 0;
  virtual std::int32_t frontmost_pid() = 0;
  virtual std::optional<platform::InsertionContext> capture_insertion_context(std::int32_t pid) = 0;
  // The cloud refinement of a text with a built-in role ("refine", "autofix",
  // "prompt_engineer"); an error text when it fails or is not available.
  virtual Result<std::string> refine_cloud(std::string_view text, std::string_view language,
                                           std::string_view role) = 0;
};

// The cloud refinement entry point (filled by the cloud client). Until one is
// installed every refinement answers "not available" and the local result is
// used.
using CloudRefiner = std::function<Result<std::string>(shell::AppHandle& app, AppState& state, std::string_view text,
                                                       std::string_view language, std::string_view role)>;
void set_cloud_refiner(CloudRefiner refiner);

// The platform ports the application host reads (installed at start-up;
// without them there is no frontmost application and no caret context).
void set_platform_ports(std::shared_ptr<platform::AppFocusPort> focus,
                        std::shared_ptr<platform::InsertionContextProvider> context);

// The application's host: dictionary and snippets from their stores, the
// installed ports and cloud refiner.
class AppPipelineHost final : public PipelineHost {
 public:
  AppPipelineHost(shell::AppHandle& app, std::shared_ptr<AppState> state);
  Result<std::vector<std::string>> dictionary_words() override;
  std::optional<std::string> match_snippet(std::string_view text) override;
  std::int32_t frontmost_pid() override;
  std::optional<platform::InsertionContext> capture_insertion_context(std::int32_t pid) override;
  Result<std::string> refine_cloud(std::string_view text, std::string_view language,
                                   std::string_view role) override;

 private:
  shell::AppHandle& app_;
  std::shared_ptr<AppState> state_;
};

// (applies, effective mode) for a snapshot: secure_cloud without the consent
// to send text falls back to local_standard.
struct PostProcessOptions {
  bool applies = false;
  PostProcessMode mode = PostProcessMode::Off;
  bool operator==(const PostProcessOptions&) const = default;
};
PostProcessOptions post_process_options(AppState& state, const TextSettings& settings);

// The effective formatting profile for an application (none when formatting is off).
std::optional<FormattingProfile> formatting_profile_for(AppState& state, std::string_view app_name);
// The profile mapped to the application, ignoring the switch and the global
// profile (gates the dictionary corrector).
std::optional<FormattingProfile> mapped_profile_for(AppState& state, std::string_view app_name);

PipelineOutcome run_text_pipeline(PipelineHost& host, AppState& state, const PipelineRequest& request,
                                  const std::optional<LiveTextContext>& live = std::nullopt);

// The input of persist_dictation.
struct DictationRecord {
  std::string target_app_name;
  std::string model;
  std::string language;
  std::string raw_transcript;
  std::string processed_text;
  std::string final_text;
  std::uint64_t duration_seconds = 0;
  std::optional<std::string> processing_path;  // the live finisher gives "local_live"
  bool cloud_transcribed = false;
  bool post_processed = false;
  PostProcessMode mode = PostProcessMode::Off;
  bool cloud_refined = false;  // the cloud refinement produced the text
};

// "cloud", "local_model" or the caller's label.
std::string processing_path_for(const DictationRecord& record);

// Appends the history entry (under the history lock), emits "history-updated"
// and counts the words; failures are logged.
void persist_dictation(shell::AppHandle& app, const std::shared_ptr<AppState>& state, const DictationRecord& record);

// The output insertion entry point (filled by the paste feature). Until one
// is installed the text is only recorded.
using OutputInserter =
    std::function<void(shell::AppHandle& app, const std::shared_ptr<AppState>& state, const PipelineOutput& output,
                       const PipelineRequest& request)>;
void set_output_inserter(OutputInserter inserter);

// What the finisher knows of a whole dictation besides the request.
struct DictationFacts {
  std::string model;
  std::uint64_t duration_seconds = 0;
  bool cloud_transcribed = false;
};

// The whole road of a finished dictation: run_text_pipeline, then the output
// insertion, then persist_dictation. A rejection inserts and records nothing.
PipelineOutcome complete_dictation(shell::AppHandle& app, const std::shared_ptr<AppState>& state,
                                   const PipelineRequest& request, const DictationFacts& facts);

// Pads audio shorter than 1.2 s with zeros to exactly 19,200 samples and
// decodes it; answers the backend's model id with the transcript.
struct PaddedTranscript {
  std::string model_id;
  transcriber::Transcript transcript;
};
Result<PaddedTranscript> transcribe_padded(transcriber::LoadedBackend& backend,
                                           const transcriber::TranscribeRequest& request,
                                           const transcriber::Samples& samples);

}  // namespace quor::dictation_pipeline
