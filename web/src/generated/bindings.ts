// Generated from the command registry by quor_gen_bindings. Do not edit:
// run build/<dir>/src/shell/quor_gen_bindings web/src/generated/bindings.ts
import { invoke } from "../shell/ipc";
import { emit, emitTo, listen, once, type EventHandler, type UnlistenFn } from "../shell/event";

export type AccountDiagnostics = { signed_in: boolean; keychain_unavailable: boolean };
export type AccountStatePayload = { signed_in: boolean; keychain_unavailable: boolean; sign_in_pending: boolean };
export type AgentCompanionInstallCommands = { claudeCode: string; opencode: string; codex: string };
export type AgentCompanionInstallStatus = { agent: string; label: string; installed: boolean; installedVersion: string | null; bundledVersion: string; needsUpdate: boolean };
export type AgentCompanionSettings = { enabled: boolean; soundEnabled: boolean; showPromptTail: boolean; installCommands: AgentCompanionInstallCommands };
export type AgentSessionPayload = { sessionId: string; agent: string; cwd: string | null; contextLabel: string | null; status: AgentStatus; enabled: boolean; waitingForInput: boolean; summary: string | null; summaryHtml: string | null; responsePath: string | null; updatedAtMs: number; addRule: string | null };
export type AgentStatus = "idle" | "question" | "permission" | "error" | "completed";
export type AppDragEnded = boolean;
export type AppDragRegion = { x: number; y: number; width: number; height: number };
export type AppFormattingSettings = { enabled: boolean; globalProfile: FormattingProfile | null; customMappings: Partial<Record<string, FormattingProfile>>; profiles: FormattingProfile[] };
export type AppSettings = { model: string; sttEngine: SttEngine; language: string; languageFavorites: string[]; overlayAppearance: OverlayAppearance; audioFeedback: AudioFeedbackSettings; insertionMode: InsertionMode; transcriptCleanup: EnabledSetting; transcriptPostProcess: TranscriptPostProcessSettings; customTransforms: CustomTransformPayload[]; /** Per built-in Role: review in the preview panel before pasting; absent is false. */ builtinTransformReview: Partial<Record<string, boolean>>; /** Optional built-in Roles shown in the Role pickers; absent is hidden. */ optionalBuiltinRolesEnabled: Partial<Record<string, boolean>>; transcription: TranscriptionSettings; appFormatting: AppFormattingSettings; agentCompanion: AgentCompanionSettings; crashReports: EnabledSetting; hotkey: HotkeyResponse; transformHotkey: HotkeyResponse; recordingMode: RecordingModeResponse; /** Where the global keys come from: the application's own key listener, the desktop's key bindings running `vantor-vuzoz --hotkey`, which choose the key themselves, or the desktop's global shortcuts, which bind the keys chosen here. */ hotkeySource: HotkeySource; desktopShortcuts: DesktopShortcuts };
export type AudioCue = /** Play the user's audio-feedback preset in the overlay. */ { kind: AudioCueKind; preset: string };
export type AudioCueKind = /** Which recording edge a feedback sound marks. */ "start" | "stop";
export type AudioDiagnostics = { input_available: boolean };
export type AudioFeedbackSettings = { enabled: boolean; preset: string; presets: string[] };
export type BuildInfo = { git_sha: string; git_dirty: boolean };
export type CustomTransformPayload = { id: string; name: string; instruction: string; shortcut: string[]; shortcut_label: string; review_before_paste: boolean; origin: string; created_at: number; updated_at: number };
export type DesktopShortcuts = { /** A binding waits for the user to confirm it in the desktop's dialog. */ confirming: boolean; /** The triggers as the desktop reports them. */ bound: { id: string; trigger: string }[] };
export type DiagnosticsSnapshot = { app_version: string; build: BuildInfo; os: string; os_version: string | null; permissions: PermissionStatus; model: ModelStatusPayload; audio: AudioDiagnostics; paste: PasteHealth; account: AccountDiagnostics };
export type DictationError = /** A failed dictation, without any transcript content. */ { reason: string; message: string };
export type DictionaryHintStatus = { engine: "whisper" | "parakeet" | "cloud"; applied: boolean };
export type DictionaryUpdated = /** The dictionary changed; listeners re-read `get_dictionary`. */ null;
export type DictionaryWord = { id: string; word: string; createdAt: number };
export type EnabledSetting = { enabled: boolean };
export type FormattingProfile = "formal" | "casual" | "code" | "plain";
export type HistoryEntry = { id: string; timestamp: number; text: string; targetAppName: string; model: string; language: string; wordCount?: number; recordingDurationMs?: number; fixCount?: number; processingPath?: string };
export type HotkeyResponse = { keys: string[]; label: string };
export type HotkeySource = "key_listener" | "compositor_bindings" | "desktop_shortcuts";
export type InsertionMode = "live" | "batch";
export type MainNavigate = string;
export type ModelAvailabilityEntry = { name: string; installed: boolean; status: ModelAvailabilityStatus; size_bytes: number };
export type ModelAvailabilityStatus = "ready" | "not_installed" | "checking_cache" | "downloading" | "initializing";
export type ModelStatusPayload = /** The local model's lifecycle, returned by `get_model_status` and published as the "model-status" event on every transition. */ { phase: "loading"; message: string } | { phase: "checking_cache"; model: string } | { phase: "downloading"; model: string; downloaded_bytes: number; total_bytes: number | null; bytes_per_sec: number | null; eta_seconds: number | null } | { phase: "initializing"; model: string } | { phase: "ready"; model: string } | /** No local model is loaded and none is being fetched, because the effective transcription source is the cloud; dictation is fully usable in this state and `message` says why nothing loads. */ { phase: "not_loaded"; message: string } | { phase: "error"; message: string };
export type NativeSmokeConfig = { enabled: boolean; output: { kind: "file"; value: string } | { kind: "stdout" } | { kind: "stderr" } };
export type OnboardingContext = { completed: boolean; permissions: PermissionStatus; /** The desktop's own dialogs ask for keyboard control and the shortcuts (its portals): other step texts, and no restart after granting. */ desktopAsks: boolean };
export type OverlayAppearance = { barColor: string; barColorOptions: string[]; style: OverlayStyle; styleOptions: OverlayStyle[] };
export type OverlayCursor = { x: number; y: number; inside: boolean };
export type OverlayError = /** A content-free error or notice bubble on the overlay. */ string;
export type OverlayProximity = { inside: boolean };
export type OverlayRecordingLocked = /** Whether the active recording is locked hands-free. */ boolean;
export type OverlayState = /** What the overlay shows. Returned by `get_overlay_state` and published as
 * the `overlay-state` event on every transition. */ "idle" | "listening" | "transcribing" | "transforming" | "hidden";
export type OverlayStyle = "classic" | "minimal";
export type PasteHealth = { last_outcome: "ok" | "slow" | "failed" | "none"; reason_code: string | null; elapsed_ms: number | null; at_ms: number | null };
export type PermissionState = "granted" | "denied" | "not_determined";
export type PermissionStatus = { microphone: PermissionState; accessibility: PermissionState; input_monitoring: PermissionState };
export type PostProcessMode = "off" | "local_standard" | "secure_cloud";
export type PreviewContentPayload = /** The result waiting in the preview panel; role_value is a built-in Role's wire name or "custom". */ { original_text: string; result_text: string; role_value: string; role_label: string };
export type RecordingModeGesture = "combo" | "double_tap";
export type RecordingModeResponse = { enabled: boolean; gesture: RecordingModeGesture; keys: string[]; label: string };
export type SegmentInsertedPayload = /** A Live dictation segment was pasted. Content-free timing only. */ { segment_index: number; audio_seconds: number; latency_ms: number };
export type SettingsPayload = { model: string; language: string; languageFavorites: string[]; overlayBarColor: string; overlayStyle: OverlayStyle; audioFeedbackEnabled: boolean; audioFeedbackPreset: string; insertionMode?: InsertionMode | null; transcriptCleanupEnabled: boolean; transcriptPostProcessEnabled: boolean; transcriptPostProcessMode: PostProcessMode; transcriptPostProcessCloudConsent: boolean; /** A built-in Role, or `custom:<uuid>` for a Custom Transform. */ transcriptPostProcessCloudRole: string; transcriptionSource: TranscriptionSource; transcriptionCloudAudioConsent: boolean; appFormattingEnabled: boolean; appFormattingGlobalProfile: FormattingProfile | null; appFormattingCustomMappings?: Partial<Record<string, FormattingProfile>> | null; agentCompanionEnabled: boolean; agentCompanionSoundEnabled: boolean; agentCompanionShowPromptTail: boolean; crashReportsEnabled?: boolean | null };
export type SettingsUpdated = /** Persisted settings changed outside the Settings page (overlay, tray, shortcuts, Transforms); listeners re-read get_settings. */ null;
export type SignInFailed = { message: string };
export type Snippet = { id: string; trigger: string; body: string; createdAt: number };
export type SnippetsUpdated = /** The snippet list changed; listeners re-read `get_snippets`. */ null;
export type SttEngine = "whisper" | "parakeet";
export type TranscriptPostProcessSettings = { enabled: boolean; mode: PostProcessMode; cloudConsentAccepted: boolean; /** A built-in Role's wire name, or `custom:<id>` of an existing custom Transform. */ cloudRole: string };
export type TranscriptionSettings = { source: TranscriptionSource; /** The separate consent for voice recordings leaving this machine. */ cloudAudioConsentAccepted: boolean };
export type TranscriptionSource = "local_model" | "cloud";
export type TransformCloudConsentRequired = /** A Transform waits for the text-cloud consent card. */ null;
export type TransformHint = /** The how-to card of a Transform that found nothing selected. */ { title: string; body: string };
export type TransformPreviewBusy = /** Accept, Regenerate or Copy is working. */ boolean;
export type TransformPreviewError = /** Why Accept or Regenerate failed; the shown result stays. */ string;
export type WindowChromeMode = "new" | "draft" | "clear";

export const commands = {
  getSettings: (): Promise<AppSettings> => invoke<AppSettings>("get_settings"),
  setSettings: (payload: SettingsPayload): Promise<null> => invoke<null>("set_settings", { "payload": payload }),
  setOverlayLanguage: (language: string): Promise<string> => invoke<string>("set_overlay_language", { "language": language }),
  cycleOverlayLanguage: (): Promise<string> => invoke<string>("cycle_overlay_language"),
  openLanguageSettings: (): Promise<null> => invoke<null>("open_language_settings"),
  setOverlayPostProcessEnabled: (enabled: boolean): Promise<boolean> => invoke<boolean>("set_overlay_post_process_enabled", { "enabled": enabled }),
  setHotkey: (keys: string[]): Promise<HotkeyResponse> => invoke<HotkeyResponse>("set_hotkey", { "keys": keys }),
  setTransformHotkey: (keys: string[]): Promise<HotkeyResponse> => invoke<HotkeyResponse>("set_transform_hotkey", { "keys": keys }),
  setRecordingModeHotkey: (enabled: boolean, gesture: string, keys: string[]): Promise<RecordingModeResponse> => invoke<RecordingModeResponse>("set_recording_mode_hotkey", { "enabled": enabled, "gesture": gesture, "keys": keys }),
  getModelStatus: (): Promise<ModelStatusPayload> => invoke<ModelStatusPayload>("get_model_status"),
  getModelAvailability: (): Promise<ModelAvailabilityEntry[]> => invoke<ModelAvailabilityEntry[]>("get_model_availability"),
  deleteModel: (name: string): Promise<null> => invoke<null>("delete_model", { "name": name }),
  getOverlayState: (): Promise<OverlayState> => invoke<OverlayState>("get_overlay_state"),
  getOverlayRecordingLocked: (): Promise<boolean> => invoke<boolean>("get_overlay_recording_locked"),
  toggleRecording: (): Promise<boolean> => invoke<boolean>("toggle_recording"),
  confirmRecording: (): Promise<null> => invoke<null>("confirm_recording"),
  cancelRecording: (): Promise<boolean> => invoke<boolean>("cancel_recording"),
  setOverlayFrame: (width: number, height: number): Promise<null> => invoke<null>("set_overlay_frame", { "width": width, "height": height }),
  setOverlayPointerCapture: (capture: boolean): Promise<null> => invoke<null>("set_overlay_pointer_capture", { "capture": capture }),
  setOverlayDragging: (dragging: boolean): Promise<null> => invoke<null>("set_overlay_dragging", { "dragging": dragging }),
  finishOverlayDrag: (x: number | null, y: number | null): Promise<null> => invoke<null>("finish_overlay_drag", { "x": x, "y": y }),
  setOverlayMeter: (box: number[] | null, look: string | null, start: string | null, end: string | null): Promise<null> => invoke<null>("set_overlay_meter", { "box": box, "look": look, "start": start, "end": end }),
  primaryMouseButtonDown: (): Promise<boolean> => invoke<boolean>("primary_mouse_button_down"),
  transformSelection: (): Promise<boolean> => invoke<boolean>("transform_selection"),
  allowTransformCloudConsent: (): Promise<boolean> => invoke<boolean>("allow_transform_cloud_consent"),
  dismissTransformCloudConsent: (): Promise<null> => invoke<null>("dismiss_transform_cloud_consent"),
  openTransformSettings: (): Promise<null> => invoke<null>("open_transform_settings"),
  setOverlayTransformRole: (role: string): Promise<string> => invoke<string>("set_overlay_transform_role", { "role": role }),
  createCustomTransform: (name: string, instruction: string, shortcut: string[] | null, reviewBeforePaste: boolean | null, origin: string | null): Promise<CustomTransformPayload> => invoke<CustomTransformPayload>("create_custom_transform", { "name": name, "instruction": instruction, "shortcut": shortcut, "reviewBeforePaste": reviewBeforePaste, "origin": origin }),
  updateCustomTransform: (id: string, name: string, instruction: string, reviewBeforePaste: boolean | null): Promise<CustomTransformPayload> => invoke<CustomTransformPayload>("update_custom_transform", { "id": id, "name": name, "instruction": instruction, "reviewBeforePaste": reviewBeforePaste }),
  deleteCustomTransform: (id: string): Promise<null> => invoke<null>("delete_custom_transform", { "id": id }),
  setCustomTransformShortcut: (id: string, keys: string[]): Promise<CustomTransformPayload> => invoke<CustomTransformPayload>("set_custom_transform_shortcut", { "id": id, "keys": keys }),
  setBuiltinRoleReview: (role: string, enabled: boolean): Promise<null> => invoke<null>("set_builtin_role_review", { "role": role, "enabled": enabled }),
  setBuiltinRoleEnabled: (role: string, enabled: boolean): Promise<null> => invoke<null>("set_builtin_role_enabled", { "role": role, "enabled": enabled }),
  getTransformPreview: (): Promise<PreviewContentPayload | null> => invoke<PreviewContentPayload | null>("get_transform_preview"),
  acceptTransformPreview: (): Promise<null> => invoke<null>("accept_transform_preview"),
  discardTransformPreview: (): Promise<null> => invoke<null>("discard_transform_preview"),
  copyTransformPreview: (): Promise<null> => invoke<null>("copy_transform_preview"),
  regenerateTransformPreview: (): Promise<null> => invoke<null>("regenerate_transform_preview"),
  getHistory: (): Promise<HistoryEntry[]> => invoke<HistoryEntry[]>("get_history"),
  copyHistoryEntry: (id: string): Promise<null> => invoke<null>("copy_history_entry", { "id": id }),
  deleteHistoryEntry: (id: string): Promise<null> => invoke<null>("delete_history_entry", { "id": id }),
  deleteHistoryBefore: (cutoffMs: number): Promise<number> => invoke<number>("delete_history_before", { "cutoffMs": cutoffMs }),
  clearHistory: (): Promise<null> => invoke<null>("clear_history"),
  exportHistoryEntries: (ids: string[], suggestedName: string | null): Promise<number | null> => invoke<number | null>("export_history_entries", { "ids": ids, "suggestedName": suggestedName }),
  getSnippets: (): Promise<Snippet[]> => invoke<Snippet[]>("get_snippets"),
  addSnippet: (trigger: string, body: string): Promise<Snippet> => invoke<Snippet>("add_snippet", { "trigger": trigger, "body": body }),
  updateSnippet: (id: string, trigger: string, body: string): Promise<null> => invoke<null>("update_snippet", { "id": id, "trigger": trigger, "body": body }),
  deleteSnippet: (id: string): Promise<null> => invoke<null>("delete_snippet", { "id": id }),
  getDictionary: (): Promise<DictionaryWord[]> => invoke<DictionaryWord[]>("get_dictionary"),
  getDictionaryHintStatus: (): Promise<DictionaryHintStatus> => invoke<DictionaryHintStatus>("get_dictionary_hint_status"),
  addDictionaryWord: (word: string): Promise<DictionaryWord> => invoke<DictionaryWord>("add_dictionary_word", { "word": word }),
  deleteDictionaryWord: (id: string): Promise<null> => invoke<null>("delete_dictionary_word", { "id": id }),
  importDictionary: (): Promise<number | null> => invoke<number | null>("import_dictionary"),
  exportDictionary: (): Promise<number | null> => invoke<number | null>("export_dictionary"),
  getAgentSessions: (): Promise<AgentSessionPayload[]> => invoke<AgentSessionPayload[]>("get_agent_sessions"),
  getAgentCompanionInstallStatuses: (): Promise<AgentCompanionInstallStatus[]> => invoke<AgentCompanionInstallStatus[]>("get_agent_companion_install_statuses"),
  isAgentCompanionAvailable: (): Promise<boolean> => invoke<boolean>("is_agent_companion_available"),
  installAgentCompanion: (agent: string): Promise<AgentCompanionInstallStatus> => invoke<AgentCompanionInstallStatus>("install_agent_companion", { "agent": agent }),
  submitAgentReply: (sessionId: string, text: string, addRule: string | null): Promise<null> => invoke<null>("submit_agent_reply", { "sessionId": sessionId, "text": text, "addRule": addRule }),
  dismissAgentReply: (sessionId: string): Promise<null> => invoke<null>("dismiss_agent_reply", { "sessionId": sessionId }),
  disableAgentCompanionSession: (sessionId: string): Promise<null> => invoke<null>("disable_agent_companion_session", { "sessionId": sessionId }),
  reenableAgentCompanionSession: (sessionId: string): Promise<null> => invoke<null>("reenable_agent_companion_session", { "sessionId": sessionId }),
  setAgentReplyFocus: (sessionId: string | null, focused: boolean): Promise<null> => invoke<null>("set_agent_reply_focus", { "sessionId": sessionId, "focused": focused }),
  getOnboardingContext: (): Promise<OnboardingContext> => invoke<OnboardingContext>("get_onboarding_context"),
  completeOnboarding: (restart: boolean | null): Promise<null> => invoke<null>("complete_onboarding", { "restart": restart }),
  checkPermissions: (): Promise<PermissionStatus> => invoke<PermissionStatus>("check_permissions"),
  requestMicrophonePermission: (): Promise<null> => invoke<null>("request_microphone_permission"),
  requestAccessibilityPermission: (): Promise<null> => invoke<null>("request_accessibility_permission"),
  requestInputMonitoringPermission: (): Promise<null> => invoke<null>("request_input_monitoring_permission"),
  setOnboardingAppDragRegion: (region: AppDragRegion | null): Promise<null> => invoke<null>("set_onboarding_app_drag_region", { "region": region }),
  setWindowChrome: (mode: WindowChromeMode): Promise<null> => invoke<null>("set_window_chrome", { "mode": mode }),
  getAccountState: (): Promise<AccountStatePayload> => invoke<AccountStatePayload>("get_account_state"),
  accountBeginSignIn: (): Promise<null> => invoke<null>("account_begin_sign_in"),
  accountSignOut: (): Promise<null> => invoke<null>("account_sign_out"),
  getDiagnostics: (): Promise<DiagnosticsSnapshot> => invoke<DiagnosticsSnapshot>("get_diagnostics"),
  copyDiagnosticsBundle: (): Promise<string> => invoke<string>("copy_diagnostics_bundle"),
  submitFeedback: (feedback: string, category: string | null, includeDiagnostics: boolean): Promise<null> => invoke<null>("submit_feedback", { "feedback": feedback, "category": category, "includeDiagnostics": includeDiagnostics }),
  getLocalUsageWords: (): Promise<number> => invoke<number>("get_local_usage_words"),
  nativeSmokeIsEnabled: (): Promise<NativeSmokeConfig> => invoke<NativeSmokeConfig>("native_smoke_is_enabled"),
  nativeSmokeEmitReadiness: (event: string, payload: unknown): Promise<boolean> => invoke<boolean>("native_smoke_emit_readiness", { "event": event, "payload": payload }),
};

function event<T>(name: string) {
  return {
    listen: (handler: EventHandler<T>): Promise<UnlistenFn> => listen<T>(name, handler),
    once: (handler: EventHandler<T>): Promise<UnlistenFn> => once<T>(name, handler),
    emit: (payload: T): Promise<void> => emit(name, payload),
    emitTo: (target: string, payload: T): Promise<void> => emitTo(target, name, payload),
  };
}

export const events = {
  accountSignInFailed: event<SignInFailed>("account-sign-in-failed"),
  accountStateChanged: event<AccountStatePayload>("account-state-changed"),
  agentInstallStatusUpdated: event<null>("agent-install-status-updated"),
  agentReplyDictationText: event<string>("agent-reply-dictation-text"),
  agentReplySession: event<AgentSessionPayload>("agent-reply-session"),
  agentSessionsUpdated: event<null>("agent-sessions-updated"),
  audioCue: event<AudioCue>("audio-cue"),
  checkForUpdates: event<null>("check-for-updates"),
  diagnosticsUpdated: event<null>("diagnostics-updated"),
  dictationError: event<DictationError>("dictation-error"),
  dictationSegmentInserted: event<SegmentInsertedPayload>("dictation-segment-inserted"),
  dictionaryUpdated: event<DictionaryUpdated>("dictionary-updated"),
  historyUpdated: event<null>("history-updated"),
  mainNavigate: event<MainNavigate>("main-navigate"),
  modelStatus: event<ModelStatusPayload>("model-status"),
  onboardingAppDragEnded: event<AppDragEnded>("onboarding-app-drag-ended"),
  overlayCursor: event<OverlayCursor>("overlay-cursor"),
  overlayError: event<OverlayError>("overlay-error"),
  overlayProximity: event<OverlayProximity>("overlay-proximity"),
  overlayRecordingLocked: event<OverlayRecordingLocked>("overlay-recording-locked"),
  overlayState: event<OverlayState>("overlay-state"),
  overlayTransformConsentRequired: event<TransformCloudConsentRequired>("overlay-transform-consent-required"),
  overlayTransformHint: event<TransformHint>("overlay-transform-hint"),
  permissionsChanged: event<PermissionStatus>("permissions-changed"),
  settingsUpdated: event<SettingsUpdated>("settings-updated"),
  snippetsUpdated: event<SnippetsUpdated>("snippets-updated"),
  transformPreview: event<PreviewContentPayload>("transform-preview"),
  transformPreviewBusy: event<TransformPreviewBusy>("transform-preview-busy"),
  transformPreviewError: event<TransformPreviewError>("transform-preview-error"),
};
