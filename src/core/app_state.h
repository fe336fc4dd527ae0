#pragma once
// AppState: the one shared state of the running application, one part per
// concern in a fixed declaration order. Each member has its own lock (or is
// atomic); parts are never replaced after the handle exists.
//
// Lock order where locks nest:
//   settings save lock → transcription source → cloud-audio consent (both
//   released before the next) → dictation machine → model slot → model
//   status; the selected-model lock is taken alone;
//   synthetic-input lock → dictation machine;
//   settings save lock → shortcut configuration lock → custom Transform list,
//   and the save lock before the model-transition locks;
//   Transform pending-consent lock → settings save lock.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "companion/agent_companion/session.h"
#include "core/app_types.h"
#include "core/util/poison_mutex.h"
#include "diagnostics/health/paste_health.h"
#include "dictation/flow/machine.h"
#include "dictation/hotkey/binding.h"
#include "speech/model_status/payload.h"
#include "transforms/transform/types.h"
#include "ui/window_policy/offset.h"

namespace quor {

namespace transcriber {
class LoadedBackend;
}
namespace hotkey {
class KeyMonitor;
}
namespace audio {
class AudioState;
}
namespace account {
class AccountClient;
}
namespace tray {
struct TrayMenuHandles;
}

// 1. Model runtime (model loader): four locks in declaration order, then the
// three atomics. Slot, generation and status change only under the dictation
// machine's lock; the slot lock and then the status lock are taken under it,
// one after the other, never both at once.
struct ModelRuntime {
  // The model slot: the loaded model that dictations use.
  PoisonMutex<std::shared_ptr<transcriber::LoadedBackend>> slot;
  // Runtime copy of the settings key "model"; taken alone.
  PoisonMutex<std::string> selected_model{std::string("small")};
  // Runtime copy of "stt.engine" (settings only).
  PoisonMutex<std::string> stt_engine{std::string("whisper")};
  // The status last published.
  PoisonMutex<model_status::ModelStatusPayload> current_status;
  // Number of the newest model load; any change makes every older load stale.
  std::atomic<std::uint64_t> load_generation{0};
  // A load or release met a busy machine and is reconsidered after the dictation.
  std::atomic<bool> reconcile_requested{false};
  // Set once at exit; a load that begins afterwards does nothing.
  std::atomic<bool> shutting_down{false};
};

// 3. Dictation preferences.
struct DictationPrefs {
  PoisonMutex<std::string> language{std::string("en")};
  PoisonMutex<std::vector<std::string>> favorite_languages{std::vector<std::string>{"en"}};
  PoisonMutex<TranscriptionSource> transcription_source{TranscriptionSource::LocalModel};
  PoisonMutex<bool> cloud_audio_consent{false};
  PoisonMutex<InsertionMode> insertion_mode{InsertionMode::Batch};
  PoisonMutex<bool> cleanup_enabled{true};
};

// 4. Post-process preferences.
struct PostProcessPrefs {
  PoisonMutex<bool> enabled{false};
  PoisonMutex<PostProcessMode> mode{PostProcessMode::Off};
  PoisonMutex<bool> cloud_consent{false};
  // Together the runtime copy of "transcript_post_process.cloud_role".
  PoisonMutex<PlatformCloudRefineRole> cloud_role{PlatformCloudRefineRole::Refine};
  PoisonMutex<std::optional<std::string>> cloud_custom_transform_id;
};

// 5. Formatting preferences.
struct FormattingPrefs {
  PoisonMutex<bool> enabled{true};
  PoisonMutex<std::optional<FormattingProfile>> global_profile;
  PoisonMutex<std::map<std::string, FormattingProfile>> custom_mappings;
};

struct FrontmostApp {
  std::int32_t pid = -1;
  std::string name;
  bool operator==(const FrontmostApp&) const = default;
};

// 6. Paste destination.
struct PasteDestination {
  PoisonMutex<std::int32_t> target_pid{-1};
  PoisonMutex<std::string> target_name{std::string("unknown")};
  PoisonMutex<std::optional<std::string>> agent_reply_session;
  PoisonMutex<std::optional<FrontmostApp>> last_other_app;
};

// 7. Hotkey state.
struct HotkeyState {
  std::shared_ptr<hotkey::KeyMonitor> key_monitor;
  PoisonMutex<hotkey::HotkeyBinding> dictation{hotkey::HotkeyBinding::default_right_option()};
  PoisonMutex<hotkey::HotkeyBinding> transform{hotkey::HotkeyBinding::default_transform()};
  PoisonMutex<std::optional<hotkey::RecordingModeTrigger>> recording_mode{
      hotkey::RecordingModeTrigger::default_double_tap()};
  PoisonLock synthetic_input;
  PoisonLock shortcut_config;
  std::atomic<bool> recording_mode_enabled{true};
  // Set by the key listener's start-up; read by the settings snapshot.
  std::atomic<hotkey::HotkeySource> source{hotkey::HotkeySource::KeyListener};
  // With the desktop's global shortcuts: the triggers it reports, and
  // whether a binding waits for the user to confirm it there.
  PoisonMutex<std::vector<hotkey::DesktopTrigger>> desktop_triggers;
  std::atomic<bool> desktop_confirming{false};
};

// 8. Transform state. No lock of this part is held while another of its
// locks is taken.
struct TransformState {
  // The records in stored order; replaced whole only after settings.json holds them.
  PoisonMutex<std::vector<transform::CustomTransform>> custom_records;
  // One entry per record whose shortcut is non-empty and valid, in record order.
  PoisonMutex<std::vector<transform::CustomTransformShortcut>> custom_bindings;
  // Guards the two busy flags; held only inside the four flag operations.
  PoisonLock busy_lock;
  // The Role of a Transform waiting for the cloud-consent card.
  PoisonMutex<std::optional<transform::TransformRole>> pending_consent_role;
  PoisonMutex<std::optional<transform::PendingPreview>> pending_preview;
  // Runtime copies of "transform_review_before_paste.builtin" and
  // "transform_builtin_roles.enabled".
  PoisonMutex<std::map<std::string, bool>> builtin_review;
  PoisonMutex<std::map<std::string, bool>> builtin_enabled;
  // Written only under busy_lock, read anywhere.
  std::atomic<bool> running{false};
  std::atomic<bool> preview_action_running{false};
  // Raised under the pending_preview lock whenever the preview is replaced or
  // removed; a preview worker acts only while it still has the value it saw.
  std::atomic<std::uint64_t> preview_generation{0};

  // At most one Transform run or one preview action at a time, never both.
  bool try_begin();
  void end();
  bool try_begin_preview_action();
  void end_preview_action();
};

// 9. Overlay runtime.
struct OverlayRuntime {
  PoisonMutex<std::string> style{std::string("classic")};
  PoisonMutex<std::string> bar_color{std::string("gray")};
  PoisonMutex<bool> audio_feedback_enabled{true};
  PoisonMutex<std::string> audio_feedback_preset{std::string("soft")};
  // The saved position ("overlay.placement"), with the whole monitor record.
  PoisonMutex<std::optional<window_policy::OverlayOffset>> placement;
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> dragging = std::make_shared<std::atomic<bool>>(false);
  // The microphone's latest smoothed level, which the native meter draws each frame.
  std::shared_ptr<std::atomic<float>> meter_level = std::make_shared<std::atomic<float>>(0.0f);
  // Held for the whole of one overlay sync (syncs run on the main thread).
  PoisonLock sync;
  // Held while the mouse-event policy changes together with pointer_captured.
  PoisonLock cursor_lock;
  std::atomic<bool> pointer_captured{false};
  // Overlay jobs posted to the main thread and not yet started; while any
  // wait, a main-thread caller queues behind them instead of running first.
  std::atomic<std::uint32_t> main_jobs_queued{0};
};

// 10. Agent companion state.
struct AgentCompanionState {
  PoisonMutex<bool> enabled{true};
  PoisonMutex<bool> sound_enabled{true};
  PoisonMutex<bool> show_prompt_tail{true};
  PoisonMutex<std::map<std::string, agent_companion::AgentSession>> sessions;
  PoisonMutex<std::optional<std::string>> focused_reply_session;
};

// 13. History: the lock held while transcript_history.json is read and rewritten.
struct HistoryState {
  PoisonLock lock;
};

// 14. Local usage: day number (Unix seconds / 86400) → words dictated that day.
struct LocalUsageState {
  PoisonMutex<std::map<std::uint64_t, std::uint64_t>> daily_words;
};

// 15. Tray state.
// Whether a status-icon host shows the tray icon (unknown until one answers
// or none is found), and what waits to hear it.
struct TrayPanel {
  std::optional<bool> shown;
  std::vector<std::function<void(bool shown)>> waiting;
};

struct TrayState {
  PoisonMutex<std::shared_ptr<tray::TrayMenuHandles>> menu;
  PoisonMutex<TrayPanel> panel;
  std::shared_ptr<std::atomic<bool>> animating = std::make_shared<std::atomic<bool>>(false);
  // Bumped by every presentation: an animation draws only while it carries
  // the latest one, so a newer presentation ends an older animation.
  std::shared_ptr<std::atomic<std::uint64_t>> animation_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// 16. Diagnostics: the last paste-health record, guarded as a whole.
struct DiagnosticsState {
  PoisonMutex<diagnostics::PasteHealth> paste_health;
};

// 17. Settings runtime.
struct SettingsRuntime {
  PoisonLock save_lock;
  PoisonMutex<bool> crash_reports_enabled{true};
};

struct AppState {
  ModelRuntime model;                                  // 1
  PoisonMutex<dictation::Machine> machine;             // 2
  DictationPrefs dictation;                            // 3
  PostProcessPrefs post_process;                       // 4
  FormattingPrefs formatting;                          // 5
  PasteDestination paste_destination;                  // 6
  HotkeyState hotkey;                                  // 7
  TransformState transform;                            // 8
  OverlayRuntime overlay;                              // 9
  AgentCompanionState agent_companion;                 // 10
  std::shared_ptr<audio::AudioState> audio;            // 11
  std::shared_ptr<account::AccountClient> account;     // 12
  HistoryState history;                                // 13
  LocalUsageState local_usage;                         // 14
  TrayState tray;                                      // 15
  DiagnosticsState diagnostics;                        // 16
  SettingsRuntime settings;                            // 17
};

}  // namespace quor
