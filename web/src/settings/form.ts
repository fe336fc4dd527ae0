// The page's settings form: the snapshot of "get_settings" normalised, the
// serialisation autosave compares, the payload of "set_settings", and the
// rules that tie fields together.
import type {
  AccountStatePayload,
  AppSettings,
  ModelAvailabilityEntry,
  ModelStatusPayload,
  SettingsPayload,
} from "../generated/bindings";
import {
  BAR_COLOR_VALUES,
  BUILTIN_ROLE_VALUES,
  CUE_PRESETS,
  DEFAULT_INSTALL_COMMANDS,
  FORMATTING_PROFILES,
  LANGUAGE_CODES,
  cloudTranscriptionOffered,
  engineOf,
  modelFits,
  modelLabel,
  recommendedModel,
} from "./constants";
import {
  DEFAULT_HOTKEY,
  DEFAULT_RECORDING_MODE,
  DEFAULT_TRANSFORM_HOTKEY,
  normalizeHotkey,
  normalizeRecordingMode,
} from "./keys";

export type Form = AppSettings;

export const DEFAULT_FORM: Form = {
  model: "small",
  sttEngine: "whisper",
  language: "en",
  languageFavorites: ["en"],
  overlayAppearance: { barColor: "gray", barColorOptions: [...BAR_COLOR_VALUES], style: "classic", styleOptions: ["classic", "minimal"] },
  audioFeedback: { enabled: true, preset: "soft", presets: CUE_PRESETS.map((p) => p.value) },
  insertionMode: "batch",
  transcriptCleanup: { enabled: true },
  transcriptPostProcess: { enabled: false, mode: "off", cloudConsentAccepted: false, cloudRole: "refine" },
  customTransforms: [],
  builtinTransformReview: {},
  optionalBuiltinRolesEnabled: {},
  transcription: { source: "local_model", cloudAudioConsentAccepted: false },
  appFormatting: { enabled: true, globalProfile: null, customMappings: {}, profiles: [...FORMATTING_PROFILES] },
  agentCompanion: { enabled: true, soundEnabled: true, showPromptTail: true, installCommands: { ...DEFAULT_INSTALL_COMMANDS } },
  crashReports: { enabled: true },
  hotkey: DEFAULT_HOTKEY,
  transformHotkey: DEFAULT_TRANSFORM_HOTKEY,
  recordingMode: DEFAULT_RECORDING_MODE,
  hotkeySource: "key_listener",
  desktopShortcuts: { confirming: false, bound: [] },
};

type Loose = Record<string, any>;
const obj = (v: unknown): Loose => (v && typeof v === "object" && !Array.isArray(v) ? (v as Loose) : {});
const str = (v: unknown): string => (typeof v === "string" ? v : "");
const nonEmpty = (v: unknown, fallback: string): string => (typeof v === "string" && v.length > 0 ? v : fallback);

export function normalizeFavorites(raw: unknown, language: unknown): string[] {
  const out: string[] = [];
  for (const entry of Array.isArray(raw) ? raw : []) {
    if (typeof entry !== "string") continue;
    const code = entry.trim().toLowerCase();
    if (LANGUAGE_CODES.includes(code) && !out.includes(code)) out.push(code);
  }
  if (out.length > 0) return out;
  const lang = str(language).trim().toLowerCase();
  return [LANGUAGE_CODES.includes(lang) ? lang : "en"];
}

// The cloud role kept when it names a built-in role or an existing custom
// Transform, else "refine".
export function normalizeCloudRole(role: unknown, transforms: ReadonlyArray<{ id: string }>, log = false): string {
  const value = str(role);
  if (BUILTIN_ROLE_VALUES.includes(value)) return value;
  if (value.startsWith("custom:") && transforms.some((t) => `custom:${t.id}` === value)) return value;
  if (log && value.length > 0) console.warn("[settings] unrecognized cloud role fallback to refine");
  return "refine";
}

export function normalizeSnapshot(raw: unknown): Form {
  const s = obj(raw);
  const model = nonEmpty(s.model, "small");
  const overlay = obj(s.overlayAppearance);
  const feedback = obj(s.audioFeedback);
  const post = obj(s.transcriptPostProcess);
  const transcription = obj(s.transcription);
  const formatting = obj(s.appFormatting);
  const agent = obj(s.agentCompanion);
  const commands = obj(agent.installCommands);
  const transforms = Array.isArray(s.customTransforms) ? s.customTransforms : [];
  const known = CUE_PRESETS.map((p) => p.value);
  const presets = Array.isArray(feedback.presets)
    ? feedback.presets.filter((p: unknown, i: number, all: unknown[]) => typeof p === "string" && known.includes(p) && all.indexOf(p) === i)
    : [];
  const presetList = presets.length > 0 ? presets : [...known];
  const postEnabled = post.enabled === true;
  const mode = post.mode === "local_standard" || post.mode === "secure_cloud" ? post.mode : postEnabled ? "local_standard" : "off";
  const styleOptions = Array.isArray(overlay.styleOptions) && overlay.styleOptions.length > 0 ? overlay.styleOptions : ["classic", "minimal"];
  return {
    model,
    sttEngine: engineOf(model),
    language: nonEmpty(s.language, "en"),
    languageFavorites: normalizeFavorites(s.languageFavorites, s.language),
    overlayAppearance: {
      barColor: nonEmpty(overlay.barColor, "gray"),
      barColorOptions: [...BAR_COLOR_VALUES],
      style: overlay.style === "minimal" ? "minimal" : "classic",
      styleOptions,
    },
    audioFeedback: {
      enabled: feedback.enabled !== false,
      presets: presetList,
      preset: presetList.includes(feedback.preset) ? feedback.preset : (presetList[0] ?? "soft"),
    },
    insertionMode: s.insertionMode === "live" ? "live" : "batch",
    transcriptCleanup: { enabled: obj(s.transcriptCleanup).enabled !== false },
    transcriptPostProcess: {
      enabled: postEnabled,
      mode,
      cloudConsentAccepted: post.cloudConsentAccepted === true,
      cloudRole: normalizeCloudRole(post.cloudRole, transforms, true),
    },
    customTransforms: transforms,
    builtinTransformReview: obj(s.builtinTransformReview),
    optionalBuiltinRolesEnabled: obj(s.optionalBuiltinRolesEnabled),
    transcription: {
      source: transcription.source === "cloud" ? "cloud" : "local_model",
      cloudAudioConsentAccepted: transcription.cloudAudioConsentAccepted === true,
    },
    appFormatting: {
      enabled: formatting.enabled !== false,
      globalProfile: formatting.globalProfile ?? null,
      customMappings: obj(formatting.customMappings),
      profiles: Array.isArray(formatting.profiles) ? formatting.profiles : [...FORMATTING_PROFILES],
    },
    agentCompanion: {
      enabled: agent.enabled !== false,
      soundEnabled: agent.soundEnabled !== false,
      showPromptTail: agent.showPromptTail !== false,
      installCommands: {
        claudeCode: nonEmpty(commands.claudeCode, DEFAULT_INSTALL_COMMANDS.claudeCode),
        opencode: nonEmpty(commands.opencode, DEFAULT_INSTALL_COMMANDS.opencode),
        codex: nonEmpty(commands.codex, DEFAULT_INSTALL_COMMANDS.codex),
      },
    },
    crashReports: { enabled: obj(s.crashReports).enabled !== false },
    hotkey: normalizeHotkey(s.hotkey),
    transformHotkey: normalizeHotkey(s.transformHotkey, DEFAULT_TRANSFORM_HOTKEY.keys),
    recordingMode: normalizeRecordingMode(s.recordingMode),
    hotkeySource:
      s.hotkeySource === "compositor_bindings" || s.hotkeySource === "desktop_shortcuts" ? s.hotkeySource : "key_listener",
    desktopShortcuts: {
      confirming: obj(s.desktopShortcuts).confirming === true,
      bound: (Array.isArray(obj(s.desktopShortcuts).bound) ? obj(s.desktopShortcuts).bound : []).map((b: unknown) => ({
        id: str(obj(b).id),
        trigger: str(obj(b).trigger),
      })),
    },
  };
}

// The fields autosave compares, in their fixed order; shortcuts, Transforms
// and the option lists are not among them.
export type Flat = ReturnType<typeof flatten>;
export function flatten(f: Form) {
  return {
    model: f.model,
    insertionMode: f.insertionMode,
    sttEngine: f.sttEngine,
    transcriptionSource: f.transcription.source,
    transcriptionCloudAudioConsent: f.transcription.cloudAudioConsentAccepted,
    language: f.language,
    languageFavorites: f.languageFavorites,
    overlayBarColor: f.overlayAppearance.barColor,
    overlayStyle: f.overlayAppearance.style,
    audioFeedbackEnabled: f.audioFeedback.enabled,
    audioFeedbackPreset: f.audioFeedback.preset,
    transcriptCleanupEnabled: f.transcriptCleanup.enabled,
    transcriptPostProcessEnabled: f.transcriptPostProcess.enabled,
    transcriptPostProcessMode: f.transcriptPostProcess.mode,
    transcriptPostProcessCloudConsent: f.transcriptPostProcess.cloudConsentAccepted,
    transcriptPostProcessCloudRole: f.transcriptPostProcess.cloudRole,
    appFormattingEnabled: f.appFormatting.enabled,
    appFormattingGlobalProfile: f.appFormatting.globalProfile,
    appFormattingCustomMappings: f.appFormatting.customMappings,
    agentCompanionEnabled: f.agentCompanion.enabled,
    agentCompanionSoundEnabled: f.agentCompanion.soundEnabled,
    agentCompanionShowPromptTail: f.agentCompanion.showPromptTail,
    crashReportsEnabled: f.crashReports.enabled,
  };
}

export function serialize(f: Form): string {
  return JSON.stringify(flatten(f));
}

// Writes flat fields back into a form (the inverse of flatten for the given keys).
export function withFlat(f: Form, flat: Partial<Flat>): Form {
  const n: Form = structuredClone(f);
  const set: { [K in keyof Flat]: (v: Flat[K]) => void } = {
    model: (v) => (n.model = v),
    insertionMode: (v) => (n.insertionMode = v),
    sttEngine: (v) => (n.sttEngine = v),
    transcriptionSource: (v) => (n.transcription.source = v),
    transcriptionCloudAudioConsent: (v) => (n.transcription.cloudAudioConsentAccepted = v),
    language: (v) => (n.language = v),
    languageFavorites: (v) => (n.languageFavorites = v),
    overlayBarColor: (v) => (n.overlayAppearance.barColor = v),
    overlayStyle: (v) => (n.overlayAppearance.style = v),
    audioFeedbackEnabled: (v) => (n.audioFeedback.enabled = v),
    audioFeedbackPreset: (v) => (n.audioFeedback.preset = v),
    transcriptCleanupEnabled: (v) => (n.transcriptCleanup.enabled = v),
    transcriptPostProcessEnabled: (v) => (n.transcriptPostProcess.enabled = v),
    transcriptPostProcessMode: (v) => (n.transcriptPostProcess.mode = v),
    transcriptPostProcessCloudConsent: (v) => (n.transcriptPostProcess.cloudConsentAccepted = v),
    transcriptPostProcessCloudRole: (v) => (n.transcriptPostProcess.cloudRole = v),
    appFormattingEnabled: (v) => (n.appFormatting.enabled = v),
    appFormattingGlobalProfile: (v) => (n.appFormatting.globalProfile = v),
    appFormattingCustomMappings: (v) => (n.appFormatting.customMappings = v),
    agentCompanionEnabled: (v) => (n.agentCompanion.enabled = v),
    agentCompanionSoundEnabled: (v) => (n.agentCompanion.soundEnabled = v),
    agentCompanionShowPromptTail: (v) => (n.agentCompanion.showPromptTail = v),
    crashReportsEnabled: (v) => (n.crashReports.enabled = v),
  };
  for (const key of Object.keys(flat) as (keyof Flat)[]) (set[key] as (v: unknown) => void)(structuredClone(flat[key]));
  return n;
}

// The fields of `edited` that differ from the serialisation `base`.
export function changedFields(edited: Form, base: string): Partial<Flat> {
  const before = JSON.parse(base) as Flat;
  const now = flatten(edited);
  const out: Partial<Flat> = {};
  for (const key of Object.keys(now) as (keyof Flat)[])
    if (JSON.stringify(now[key]) !== JSON.stringify(before[key])) (out as Record<string, unknown>)[key] = now[key];
  return out;
}

// The 22 keys of "set_settings": the compared fields without the engine,
// which the core derives from the model.
export function payloadOf(f: Form): SettingsPayload {
  const { sttEngine: _engine, ...payload } = flatten(f);
  return payload;
}

// The standing rules: a model that fits the language (with its engine), no
// cloud source for a language the cloud does not serve, a valid cloud role.
export function enforceRules(f: Form): Form {
  let n = f;
  const patch = (fn: (c: Form) => void) => {
    if (n === f) n = structuredClone(f);
    fn(n);
  };
  if (!modelFits(n.model, n.language)) patch((c) => (c.model = recommendedModel(c.language)));
  if (n.sttEngine !== engineOf(n.model)) patch((c) => (c.sttEngine = engineOf(c.model)));
  if (!cloudTranscriptionOffered(n.language) && n.transcription.source === "cloud") patch((c) => (c.transcription.source = "local_model"));
  const role = normalizeCloudRole(n.transcriptPostProcess.cloudRole, n.customTransforms);
  if (role !== n.transcriptPostProcess.cloudRole) patch((c) => (c.transcriptPostProcess.cloudRole = role));
  return n;
}

// Choosing a spoken language moves the model along with it.
export function chooseLanguage(f: Form, language: string): Form {
  const n = structuredClone(f);
  const previous = f.language;
  if (f.model === recommendedModel(previous) || !modelFits(f.model, language)) n.model = recommendedModel(language);
  n.sttEngine = engineOf(n.model);
  n.language = language;
  if (!cloudTranscriptionOffered(language)) n.transcription.source = "local_model";
  if (!n.languageFavorites.includes(language)) n.languageFavorites = [...n.languageFavorites, language];
  return n;
}

export type StarState = { starred: boolean; disabled: boolean; title: string };
export function starState(f: Form, code: string, label: string): StarState {
  const starred = f.languageFavorites.includes(code);
  if (code === f.language) return { starred, disabled: true, title: "Active language is always a favourite" };
  if (starred && f.languageFavorites.length === 1) return { starred, disabled: true, title: "Keep at least one favourite" };
  return { starred, disabled: false, title: starred ? `Remove ${label} from favourites` : `Add ${label} to favourites` };
}

export function toggleFavorite(f: Form, code: string): Form {
  const n = structuredClone(f);
  n.languageFavorites = f.languageFavorites.includes(code)
    ? f.languageFavorites.filter((c) => c !== code)
    : [...f.languageFavorites, code];
  return n;
}

export type CloudAvailability = { available: true } | { available: false; reason: string };
export function cloudAvailability(account: Pick<AccountStatePayload, "signed_in" | "keychain_unavailable"> | null): CloudAvailability {
  if (account?.signed_in === true) return { available: true };
  if (!account || account.keychain_unavailable === true) return { available: false, reason: "Cloud processing is currently unavailable." };
  return { available: false, reason: "Sign in to use cloud processing." };
}

// Cloud transcription chosen but the voice consent not yet given.
export function audioConsentPending(f: Form, cloud: CloudAvailability): boolean {
  return cloud.available && cloudTranscriptionOffered(f.language) && f.transcription.source === "cloud" && !f.transcription.cloudAudioConsentAccepted;
}

export type PolishChoice = "off" | "local" | "cloud";
export function polishChoice(f: Form, offered: boolean): PolishChoice {
  if (!offered || !f.transcriptPostProcess.enabled) return "off";
  return f.transcriptPostProcess.mode === "secure_cloud" ? "cloud" : "local";
}

export function textConsentPending(f: Form, offered: boolean, cloud: CloudAvailability): boolean {
  return polishChoice(f, offered) === "cloud" && cloud.available && !f.transcriptPostProcess.cloudConsentAccepted;
}

// Sizes in units of 1024.
export function formatSize(bytes: number): string {
  const b = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  if (b >= 1024 ** 3) return `${(b / 1024 ** 3).toFixed(2)} GB`;
  if (b >= 1024 ** 2) return `${(b / 1024 ** 2).toFixed(1)} MB`;
  if (b >= 1024) return `${(b / 1024).toFixed(1)} KB`;
  return `${Math.round(b)} B`;
}

export type ModelState = { state: ModelAvailabilityEntry["status"] | "undetermined"; installed: boolean };

export function modelState(id: string, status: ModelStatusPayload, availability: Map<string, ModelAvailabilityEntry>, loaded: boolean): ModelState {
  const entry = availability.get(id);
  if ("model" in status && status.model === id) {
    if (status.phase === "ready") return { state: "ready", installed: true };
    if (status.phase === "checking_cache" || status.phase === "initializing") return { state: status.phase, installed: entry?.installed === true };
    if (status.phase === "downloading") return { state: "downloading", installed: false };
  }
  if (entry) return { state: entry.status, installed: entry.installed };
  return loaded ? { state: "not_installed", installed: false } : { state: "undetermined", installed: false };
}

export type Badge = "Ready" | "Available" | "Download" | "Downloading..." | "Checking..." | "Preparing...";
export function modelBadge(id: string, status: ModelStatusPayload, s: ModelState): Badge {
  if (status.phase === "ready" && status.model === id) return "Ready";
  if (s.installed || s.state === "ready") return "Available";
  if (s.state === "not_installed") return "Download";
  if (s.state === "downloading") return "Downloading...";
  if (s.state === "undetermined") return "Checking...";
  return "Preparing...";
}

export function canDeleteModel(id: string, formModel: string, status: ModelStatusPayload, s: ModelState): boolean {
  if (!s.installed || id === formModel) return false;
  if (status.phase === "ready" && status.model === id) return false;
  return s.state !== "downloading" && s.state !== "initializing" && s.state !== "checking_cache";
}

export function deleteQuestion(label: string, sizeBytes: number | undefined): string {
  return sizeBytes && sizeBytes > 0 ? `Delete ${label} (~${formatSize(sizeBytes)})?` : `Delete ${label}?`;
}

// The model line while a model change made in the form is followed; null
// leaves the line as it is.
export function followLine(status: ModelStatusPayload): string | null {
  switch (status.phase) {
    case "checking_cache":
      return `Preparing ${modelLabel(status.model)}...`;
    case "initializing":
      return `Initializing ${modelLabel(status.model)}...`;
    case "downloading": {
      const total = status.total_bytes;
      return total && total > 0 ? `Downloading model... ${Math.floor((status.downloaded_bytes / total) * 100)}%` : "Downloading model...";
    }
    case "loading":
      return status.message || "Initializing model...";
    default:
      return null;
  }
}

export function modelErrorToast(message: string): string {
  const m = message.trim().toLowerCase();
  if (m.includes("checksum mismatch")) return "Downloaded file failed verification — try again";
  if (m.includes("size mismatch")) return "Downloaded file was incomplete — try again";
  if (/download failed after\s*\d+\s*attempts/.test(m)) return "Download failed after multiple retries — check your network";
  return "Failed to load model";
}
