/*
 * Carries a transcript through a fixed chain of text passes, each working on the result of the one
 * before, and ends either with a text and its destination or with a rejection. The chain reaches
 * the dictionary, snippets, cloud and platform through a PipelineHost and reads settings from
 * AppState. AppPipelineHost gets its ports and refiner from process-wide hooks guarded by one
 * mutex: a user copies a hook out under the lock and calls it after releasing the lock. For a
 * whole dictation the chain runs first, then the inserter, then the history record, which needs
 * both the intermediate and the final text.
 */
#include "dictation/dictation_pipeline/pipeline.h"

#include <limits>
#include <mutex>

#include <spdlog/spdlog.h>

#include "core/app_state.h"
#include "core/util/clock.h"
#include "core/util/utf8.h"
#include "settings/history/history.h"
#include "settings/local_usage/local_usage.h"
#include "speech/transcriber/loaded_backend.h"
#include "text/dictionary/dictionary.h"
#include "text/rules/unicode.h"
#include "text/snippets/snippets.h"

namespace quor::dictation_pipeline {

namespace {

constexpr std::size_t kPaddedSamples = 19'200;  // 1.2 s at 16 kHz

// One mutex guards all four slots. An empty slot is a normal state, so each user tests its copy
// before calling it.
struct Hooks {
  std::mutex mu;
  CloudRefiner refiner;
  OutputInserter inserter;
  std::shared_ptr<platform::AppFocusPort> focus;
  std::shared_ptr<platform::InsertionContextProvider> context;
};
Hooks& hooks() {
  // Built on first use, which C++ makes thread-safe, so a setter may run before anything else here
  // has.
  static Hooks h;
  return h;
}

// Leaves output empty, which is what makes ok() false and gives the rejection its meaning.
PipelineOutcome reject(Rejection r) {
  PipelineOutcome o;
  o.rejection = r;
  return o;
}

bool is_sentence_mark(char c) { return c == '.' || c == '!' || c == '?'; }

bool is_alphanumeric(char32_t c) { return text::uni::is_alphabetic(c) || text::uni::is_numeric(c); }

// Words split at white space, ASCII punctuation stripped from both ends,
// empty ones dropped, ASCII lower-cased.
std::string cue_form(std::string_view text) {
  // For example " Thank  you!" becomes "thank you", while "thank-you" stays one word because only
  // the ends are stripped. Bytes outside A to Z, including those of UTF-8 sequences, pass
  // unchanged.
  std::string out;
  for (auto word : text::uni::split_tokens(text)) {
    while (!word.empty() && text::uni::is_ascii_punct(static_cast<unsigned char>(word.front()))) word.remove_prefix(1);
    while (!word.empty() && text::uni::is_ascii_punct(static_cast<unsigned char>(word.back()))) word.remove_suffix(1);
    if (word.empty()) continue;
    if (!out.empty()) out += ' ';
    for (char c : word) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  return out;
}

std::string_view cloud_role_name(AppState& state) {
  auto role = state.post_process.cloud_role.get();
  // A chosen custom transform outranks the role, so the host is given "refine" even when the role
  // is Autofix.
  if (state.post_process.cloud_custom_transform_id.get()) return "refine";
  switch (role) {
    case PlatformCloudRefineRole::Autofix:
    case PlatformCloudRefineRole::PromptEngineer:
      return to_string(role);
    default:
      return "refine";
  }
}

using CustomMap = std::map<std::string, FormattingProfile, std::less<>>;

// Copying under the lock lets the profile lookup run after the lock is released.
CustomMap clone_custom(AppState& state) {
  auto m = state.formatting.custom_mappings.lock();
  return CustomMap(m->begin(), m->end());
}

std::uint32_t word_count(std::string_view text) {
  return static_cast<std::uint32_t>(text::uni::split_tokens(text).size());
}

}  // namespace

std::string_view reason_code(Rejection r) {
  switch (r) {
    case Rejection::EmptyTranscript: return "empty_transcript";
    case Rejection::EmptyCleanup: return "empty_cleanup";
    case Rejection::CueHallucination: return "cue_hallucination";
  }
  // Reached only by a value outside the enumerators. With no default case, the compiler can still
  // warn when a new enumerator is left out.
  return "empty_transcript";
}

TextSettings TextSettings::from_state(AppState& state) {
  TextSettings s;
  // All three locks are held together, so the snapshot cannot mix values from before and after a
  // change. Code that takes more than one of them must keep this order, or two threads could block
  // each other.
  auto cleanup = state.dictation.cleanup_enabled.lock();
  auto enabled = state.post_process.enabled.lock();
  auto mode = state.post_process.mode.lock();
  s.cleanup_enabled = *cleanup;
  s.post_process_enabled = *enabled;
  s.post_process_mode = *mode;
  mode.unlock();
  enabled.unlock();
  cleanup.unlock();
  return s;
}

void set_cloud_refiner(CloudRefiner refiner) {
  // A refinement already under way keeps the copy it took; the new function serves later calls. An
  // empty function uninstalls the refiner.
  std::lock_guard lk(hooks().mu);
  hooks().refiner = std::move(refiner);
}

void set_output_inserter(OutputInserter inserter) {
  std::lock_guard lk(hooks().mu);
  hooks().inserter = std::move(inserter);
}

void set_platform_ports(std::shared_ptr<platform::AppFocusPort> focus,
                        std::shared_ptr<platform::InsertionContextProvider> context) {
  std::lock_guard lk(hooks().mu);
  hooks().focus = std::move(focus);
  hooks().context = std::move(context);
}

AppPipelineHost::AppPipelineHost(shell::AppHandle& app, std::shared_ptr<AppState> state)
    : app_(app), state_(std::move(state)) {}

Result<std::vector<std::string>> AppPipelineHost::dictionary_words() { return dictionary::list_word_texts(); }

std::optional<std::string> AppPipelineHost::match_snippet(std::string_view text) {
  // The snippet store gets whole Unix seconds: 1,500,000,000 ns gives 1. A clock set before 1970
  // counts as 0.
  const std::int64_t ns = default_clock().unix_nanos();
  return snippets::match_transcript(text, ns < 0 ? 0 : ns / 1'000'000'000);
}

std::int32_t AppPipelineHost::frontmost_pid() {
  // The copied pointer keeps the port alive if it is replaced during the call. The -1 given
  // without a port can never equal a target pid of 1 or more, so no caret context is then asked
  // for.
  std::shared_ptr<platform::AppFocusPort> focus;
  {
    std::lock_guard lk(hooks().mu);
    focus = hooks().focus;
  }
  return focus ? focus->frontmost_pid() : -1;
}

std::optional<platform::InsertionContext> AppPipelineHost::capture_insertion_context(std::int32_t pid) {
  std::shared_ptr<platform::InsertionContextProvider> context;
  {
    std::lock_guard lk(hooks().mu);
    context = hooks().context;
  }
  if (!context) return std::nullopt;
  return context->capture(pid);
}

Result<std::string> AppPipelineHost::refine_cloud(std::string_view text, std::string_view language,
                                                  std::string_view role) {
  // Calling through a copy keeps the mutex free during the refinement; otherwise setters and other
  // hook readers would wait for it to end.
  CloudRefiner refiner;
  {
    std::lock_guard lk(hooks().mu);
    refiner = hooks().refiner;
  }
  if (!refiner) return err("cloud refinement is not available");
  return refiner(app_, *state_, text, language, role);
}

// The switch and the mode come from the snapshot, but consent is read from the current state, so
// consent withdrawn during a dictation counts at once. Enabled, SecureCloud and no consent give
// {true, LocalStandard}.
PostProcessOptions post_process_options(AppState& state, const TextSettings& settings) {
  const bool consent = state.post_process.cloud_consent.get();
  if (!settings.post_process_enabled) return {false, PostProcessMode::Off};
  switch (settings.post_process_mode) {
    case PostProcessMode::SecureCloud:
      return consent ? PostProcessOptions{true, PostProcessMode::SecureCloud}
                     : PostProcessOptions{true, PostProcessMode::LocalStandard};
    case PostProcessMode::LocalStandard:
      return {true, PostProcessMode::LocalStandard};
    case PostProcessMode::Off:
      break;
  }
  return {false, PostProcessMode::Off};
}

std::optional<FormattingProfile> formatting_profile_for(AppState& state, std::string_view app_name) {
  if (!state.formatting.enabled.get()) return std::nullopt;
  std::optional<FormattingProfile> global;
  CustomMap custom;
  {
    // The custom mappings are copied while the global profile is still locked, so the lock order
    // is global first, then custom. Both are released before the choice is made.
    auto g = state.formatting.global_profile.lock();
    global = *g;
    custom = clone_custom(state);
  }
  return text::choose_formatting_profile(true, global, custom, app_name);
}

std::optional<FormattingProfile> mapped_profile_for(AppState& state, std::string_view app_name) {
  return text::mapped_profile_for(clone_custom(state), app_name);
}

// Three strings carry the text: `current` up to dictionary correction, `processed` for the later
// fix count, and `formatted` for changes that depend on the profile and the place of insertion.
// Each rejection returns before an outcome with output exists.
PipelineOutcome run_text_pipeline(PipelineHost& host, AppState& state, const PipelineRequest& request,
                                  const std::optional<LiveTextContext>& live) {
  const bool is_live = live.has_value();
  const std::string_view transcript = utf8::trim(request.transcript);
  if (transcript.empty()) return reject(Rejection::EmptyTranscript);
  const bool english = text::is_english_language(request.language);

  // Cleanup is called even when switched off; the flag is passed in and the function decides what
  // remains to be done.
  const text::CleanupFn cleanup = is_live ? text::cleanup_live_transcript : text::cleanup_transcript;
  std::string current = cleanup(transcript, request.text_settings.cleanup_enabled, english);
  if (utf8::trim(current).empty()) return reject(Rejection::EmptyCleanup);

  const PostProcessOptions options = post_process_options(state, request.text_settings);
  bool post_processed = false;
  if (options.applies && options.mode != PostProcessMode::Off) {
    // A language without a rule family leaves the text as it is and post_processed false, which
    // also keeps it from the cloud step below.
    if (auto family = text::language_family_from_code(request.language)) {
      current = text::local_standard_pass(current, text::rules_for(*family), is_live);
      post_processed = true;
    }
  }

  bool cloud_refined = false;
  // The cloud receives the text after the local rules. If it fails, `current` is untouched and the
  // local result goes on.
  if (request.cloud_refinement_allowed && post_processed && options.mode == PostProcessMode::SecureCloud) {
    auto refined = host.refine_cloud(current, request.language, cloud_role_name(state));
    if (refined) {
      current = std::move(refined.value());
      cloud_refined = true;
    }
  }

  // Only a nearly silent capture is suspected: at most 2 active frames, or 40 ms, and an rms of at
  // most 0.01. "Thank you." is then dropped, but "thank you all" passes, and so does "thank you"
  // with 3 active frames.
  if (english && request.audio_cue_enabled && request.active_frames <= 2 && request.rms <= 0.01f) {
    const std::string form = cue_form(current);
    if (form == "you" || form == "thank you") return reject(Rejection::CueHallucination);
  }

  // Matched before dictionary correction, so a corrected word cannot spoil a trigger.
  const std::optional<std::string> snippet = host.match_snippet(current);
  const std::optional<FormattingProfile> profile = formatting_profile_for(state, request.target_app_name);

  // This ignores the formatting switch: an application mapped to Code goes without correction even
  // when formatting is off and `profile` is empty.
  const std::optional<FormattingProfile> mapped = mapped_profile_for(state, request.target_app_name);
  auto words = host.dictionary_words();
  std::string processed;
  if (mapped == FormattingProfile::Code || mapped == FormattingProfile::Plain) {
    processed = std::move(current);
  } else {
    // A failed dictionary read counts as an empty dictionary, so it does not cost the user the
    // dictation.
    const text::DictionaryCorrector corrector(words ? words.value() : std::vector<std::string>{});
    processed = corrector.correct(current);
  }

  // Closes the last live segment: "see you soon" becomes "see you soon.", while "see you soon?"
  // stays. Text that neither cleanup nor the rules handled is left alone, as is text under a
  // profile other than Formal. The empty test must come before back().
  if (is_live && live->is_final && (post_processed || request.text_settings.cleanup_enabled) &&
      (!profile || profile == FormattingProfile::Formal) && !processed.empty() &&
      !is_sentence_mark(processed.back())) {
    processed += '.';
  }

  InsertionTarget target = InsertionTarget::app(request.target_pid);
  std::optional<platform::InsertionContext> context;
  bool to_agent = false;
  // Only a whole dictation can go to an agent session. Live segments go to the application, and a
  // blank session id counts as none.
  if (!is_live) {
    auto session = state.paste_destination.agent_reply_session.get();
    if (session && !utf8::blank(*session)) {
      target = InsertionTarget::agent(std::move(*session));
      to_agent = true;
    }
  }
  // If another application has come to the front, its caret says nothing about the target, so the
  // context stays empty.
  if (!to_agent && request.target_pid >= 1 && host.frontmost_pid() == request.target_pid)
    context = host.capture_insertion_context(request.target_pid);

  // `chosen` refers to one of the two strings, so neither may be moved from until `formatted` has
  // been built. A snippet replaces the inserted text but not `processed`.
  const std::string& chosen = snippet ? *snippet : processed;
  std::string formatted = is_live ? chosen : text::apply_formatting_profile(chosen, profile);

  // A profile never takes away the sentence mark the language rules produced.
  if (post_processed && !snippet) {
    const std::string_view p = utf8::trim_end(processed);
    if (!p.empty() && is_sentence_mark(p.back())) {
      const std::string_view f = utf8::trim_end(formatted);
      // The mark goes before trailing white space: with "Done." processed and "Done\n" formatted,
      // the result is "Done.\n".
      if (f.empty() || !is_sentence_mark(f.back())) formatted.insert(f.size(), 1, p.back());
    }
  }

  // The last live text stands in for whatever the caret capture saw before it; only the text after
  // the caret is kept from the capture. Spacing thus follows on even when nothing was captured.
  if (is_live && !live->text.empty()) {
    platform::InsertionContext previous;
    previous.before_text = live->text;
    if (context) previous.after_text = context->after_text;
    context = std::move(previous);
    if (!snippet && live->ends_sentence && (formatted.empty() || formatted.front() != '.')) {
      std::string raised = text::upper_first_letter(formatted);
      // The start of the first character the raise changed.
      std::size_t at = 0;
      // The strings have separate indices because a raised letter may take a different number of
      // bytes. If "(hello" was raised to "(Hello", the loop stops with `at` at 1, and the check
      // below looks at "hello". A word such as "iPhone" keeps its own casing.
      for (std::size_t i = 0, j = 0; i < formatted.size() && j < raised.size();) {
        const std::size_t a = i, b = j;
        utf8::next(formatted, i);
        utf8::next(raised, j);
        if (formatted.compare(a, i - a, raised, b, j - b) != 0) break;
        at = i;
      }
      if (raised != formatted && !text::starts_with_mixed_case_word(std::string_view(formatted).substr(at)))
        formatted = std::move(raised);
    }
  }

  // Keeps a word with a leading dot apart from the word before it: ".net" after "use" becomes "
  // .net". For ". Then" the second character is a space, so the dot stays attached as a sentence
  // end.
  if (is_live && formatted.size() >= 2 && formatted.front() == '.' && context) {
    std::size_t i = 1;
    const char32_t second = utf8::next(formatted, i);
    const char32_t before = utf8::last(context->before_text);
    if (is_alphanumeric(second) && !context->before_text.empty() && is_alphanumeric(before))
      formatted.insert(formatted.begin(), ' ');
  }

  std::string final_text = text::apply_insertion_context(formatted, context, request.language);
  // Nothing at all to insert would replace the user's selection with nothing.
  if (final_text.empty()) return reject(Rejection::EmptyCleanup);

  PipelineOutcome outcome;
  // The mode is the effective setting, so it stays SecureCloud after a failed refinement;
  // cloud_refined tells the two apart.
  outcome.output = PipelineOutput{std::move(final_text), std::move(processed), std::move(target), post_processed,
                                  options.mode, cloud_refined};
  return outcome;
}

std::string processing_path_for(const DictationRecord& record) {
  // The caller's label wins even when a cloud flag is set.
  if (record.processing_path) return *record.processing_path;
  // Only what actually produced the text counts: a cloud refinement that
  // failed left the local result.
  if (record.cloud_transcribed || record.cloud_refined) return "cloud";
  return "local_model";
}

void persist_dictation(shell::AppHandle& app, const std::shared_ptr<AppState>& state, const DictationRecord& record) {
  const std::uint32_t words = word_count(record.final_text);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Multiplying more than kMax / 1000 would wrap round to a small number, so such values are held
  // at the maximum. 90 s gives 90,000 ms.
  const std::uint64_t duration_ms = record.duration_seconds > kMax / 1000 ? kMax : record.duration_seconds * 1000;

  history::NewHistoryEntry entry;
  entry.text = record.final_text;
  entry.target_app_name = record.target_app_name;
  entry.model = record.model;
  entry.language = record.language;
  entry.word_count = words;
  entry.recording_duration_ms = duration_ms;
  // Compares against the processed text, not the final one, so profile layout, snippets and
  // insertion spacing do not count as fixes.
  entry.fix_count = text::count_fixes(record.raw_transcript, record.processed_text);
  entry.processing_path = processing_path_for(record);

  // The lambda limits the history lock to the append, so the event below is sent without it.
  Result<history::HistoryEntry> appended = [&] {
    auto guard = state->history.lock.lock();
    return history::append_entry(std::move(entry));
  }();
  if (!appended) {
    spdlog::warn("[history] Failed to persist transcription: {}", appended.error());
  } else {
    (void)app.emit("history-updated", json::Json());
  }
  // Words are counted even when the history entry could not be written.
  local_usage::record_words(app, state, words);
}

PipelineOutcome complete_dictation(shell::AppHandle& app, const std::shared_ptr<AppState>& state,
                                   const PipelineRequest& request, const DictationFacts& facts) {
  AppPipelineHost host(app, state);
  PipelineOutcome outcome = run_text_pipeline(host, *state, request);
  if (!outcome.ok()) return outcome;
  // `out` points into the outcome that is returned at the end, so the record copies its strings
  // instead of moving them.
  const PipelineOutput& out = *outcome.output;
  OutputInserter inserter;
  {
    std::lock_guard lk(hooks().mu);
    inserter = hooks().inserter;
  }
  if (inserter) inserter(app, state, out, request);

  DictationRecord record;
  record.target_app_name = request.target_app_name;
  record.model = facts.model;
  record.language = request.language;
  // Trimmed as the pipeline trims it, so surrounding white space is not taken for a fix.
  record.raw_transcript = std::string(utf8::trim(request.transcript));
  record.processed_text = out.processed_text;
  record.final_text = out.text;
  record.duration_seconds = facts.duration_seconds;
  record.cloud_transcribed = facts.cloud_transcribed;
  record.post_processed = out.post_processed;
  record.mode = out.mode;
  record.cloud_refined = out.cloud_refined;
  persist_dictation(app, state, record);
  return outcome;
}

Result<PaddedTranscript> transcribe_padded(transcriber::LoadedBackend& backend,
                                           const transcriber::TranscribeRequest& request,
                                           const transcriber::Samples& samples) {
  // Works on a copy, leaving the caller's samples as they were. For example, 8,000 samples get
  // 11,200 zeros at the end.
  transcriber::Samples padded = samples;
  if (padded.size() < kPaddedSamples) padded.resize(kPaddedSamples, 0.0f);
  auto decoded = backend.decode([&](const transcriber::TranscriberBackend& b) {
    return b.transcribe_scored(padded, request);
  });
  if (!decoded) return err(decoded.error());
  return PaddedTranscript{backend.model_id(), std::move(decoded.value())};
}

}  // namespace quor::dictation_pipeline
