// The fixed lists every settings page shares: languages, models, colours,
// styles, cue presets, insertion modes and cloud roles.
import type { CustomTransformPayload } from "../generated/bindings";

export const LANGUAGES: ReadonlyArray<readonly [string, string]> = [
  ["en", "English"],
  ["cs", "Czech"],
  ["de", "German"],
  ["fr", "French"],
  ["es", "Spanish"],
  ["it", "Italian"],
  ["pt", "Portuguese"],
  ["nl", "Dutch"],
  ["ja", "Japanese"],
  ["zh", "Chinese"],
  ["ru", "Russian"],
  ["uk", "Ukrainian"],
];
export const LANGUAGE_CODES = LANGUAGES.map(([code]) => code);

export function languageLabel(code: string): string {
  return LANGUAGES.find(([c]) => c === code)?.[1] ?? code;
}

export function cloudTranscriptionOffered(language: string): boolean {
  return language !== "ja" && language !== "zh";
}

// Polish is offered for English, Czech and Russian, regional variants included.
export function polishOffered(language: string): boolean {
  const l = language.trim().toLowerCase();
  return ["en", "cs", "ru"].some((base) => l === base || l.startsWith(`${base}-`));
}

export type ModelOption = { id: string; label: string; description: string };
export const MODELS: ReadonlyArray<ModelOption> = [
  { id: "tiny", label: "Tiny", description: "Fastest, lower accuracy" },
  { id: "base", label: "Base", description: "Fast, basic accuracy" },
  { id: "small", label: "Small", description: "Balanced speed & accuracy" },
  { id: "medium", label: "Medium", description: "Good accuracy, moderate speed" },
  { id: "large-v3-turbo", label: "Turbo", description: "High accuracy, fast" },
  { id: "parakeet-tdt-v3-int8", label: "Parakeet", description: "Fast local, strong accuracy" },
  { id: "distil-large-v3", label: "Distil", description: "English-only, lightweight" },
  { id: "large-v3", label: "Large", description: "Best accuracy, slower" },
];

export function modelLabel(id: string | null | undefined): string {
  if (!id) return "Unknown model";
  return MODELS.find((m) => m.id === id)?.label ?? id;
}

export function modelFits(model: string, language: string): boolean {
  if (model === "distil-large-v3") return language === "en";
  if (model === "parakeet-tdt-v3-int8") return language !== "ja" && language !== "zh";
  return true;
}

export function recommendedModel(language: string): string {
  return language === "cs" || language === "ru" || language === "uk" ? "large-v3-turbo" : "small";
}

export function engineOf(model: string): "whisper" | "parakeet" {
  return model === "parakeet-tdt-v3-int8" ? "parakeet" : "whisper";
}

export function fittingModels(language: string): ModelOption[] {
  return MODELS.filter((m) => modelFits(m.id, language));
}

export const BAR_COLORS: ReadonlyArray<readonly [string, string]> = [
  ["gray", "Gray"],
  ["blue", "Blue"],
  ["orange", "Orange"],
  ["green", "Green"],
  ["purple", "Purple"],
  ["pink", "Pink"],
];
export const BAR_COLOR_VALUES = BAR_COLORS.map(([v]) => v);
export const DEFAULT_CUSTOM_COLOR = "#3a98f2";

export function isCustomColor(value: string): boolean {
  return /^#[0-9a-fA-F]{6}$/.test(value);
}

export function barColorLabel(value: string): string {
  if (isCustomColor(value)) return `Custom ${value.toUpperCase()}`;
  return BAR_COLORS.find(([v]) => v === value)?.[1] ?? value;
}

export const STYLES: ReadonlyArray<{ value: "classic" | "minimal"; label: string; description: string }> = [
  { value: "classic", label: "Classic", description: "Full branded pill" },
  { value: "minimal", label: "Minimal", description: "Compact, distraction-free bar" },
];

export type CuePreset = { value: string; label: string; start: number; stop: number };
export const CUE_PRESETS: ReadonlyArray<CuePreset> = [
  { value: "soft", label: "Soft click", start: 460, stop: 400 },
  { value: "chime", label: "Soft chime", start: 580, stop: 320 },
  { value: "minimal", label: "Minimal tick", start: 700, stop: 280 },
];

export function presetLabel(value: string): string {
  return CUE_PRESETS.find((p) => p.value === value)?.label ?? value;
}

export const INSERTION_MODES: ReadonlyArray<readonly ["batch" | "live", string]> = [
  ["batch", "After I stop"],
  ["live", "As I speak"],
];

export type CloudRole = { value: string; label: string; description: string };
const CUSTOM_ROLE_DESCRIPTION = "Your custom Transform. Applies to text transforms only; dictation keeps the light cleanup.";
const BUILTIN_ROLES: ReadonlyArray<CloudRole> = [
  { value: "refine", label: "Refine", description: "Fixes punctuation, capitalization, and misheard words." },
  { value: "autofix", label: "Autofix", description: "Also simplifies wording, removes filler, and formats lists as bullet points when dictated." },
  { value: "prompt_engineer", label: "Prompt engineer", description: "Rewrites your dictated idea as a precise, well-structured prompt for AI agents." },
];
const OPTIONAL_ROLE: CloudRole = {
  value: "sales_email_same",
  label: "Sales: Follow-up email",
  description: "Drafts a personalised follow-up email from your visit recap, in the recap's language. Applies to text transforms only; dictation keeps the light cleanup.",
};
export const BUILTIN_ROLE_VALUES = [...BUILTIN_ROLES.map((r) => r.value), OPTIONAL_ROLE.value];
// Every built-in role in table order, the optional one flagged.
export const ALL_BUILTIN_ROLES: ReadonlyArray<CloudRole & { optional: boolean }> = [
  ...BUILTIN_ROLES.map((r) => ({ ...r, optional: false })),
  { ...OPTIONAL_ROLE, optional: true },
];
export const BUILTIN_ROLE_LABELS: Readonly<Record<string, string>> = Object.fromEntries(ALL_BUILTIN_ROLES.map((r) => [r.value, r.label]));

// The roles the Polish picker offers: the built-in ones (the optional one only
// while enabled), then one per custom Transform.
export function cloudRoles(optionalEnabled: Partial<Record<string, boolean>>, transforms: CustomTransformPayload[]): CloudRole[] {
  return [
    ...BUILTIN_ROLES,
    ...(optionalEnabled[OPTIONAL_ROLE.value] === true ? [OPTIONAL_ROLE] : []),
    ...transforms.map((t) => ({ value: `custom:${t.id}`, label: t.name, description: CUSTOM_ROLE_DESCRIPTION })),
  ];
}

// A role's label for texts that name it, whether or not the picker offers it.
export function cloudRoleLabel(value: string, transforms: CustomTransformPayload[]): string | null {
  const builtin = [...BUILTIN_ROLES, OPTIONAL_ROLE].find((r) => r.value === value);
  if (builtin) return builtin.label;
  if (value.startsWith("custom:")) return transforms.find((t) => `custom:${t.id}` === value)?.name ?? null;
  return null;
}

export const FORMATTING_PROFILES = ["formal", "casual", "code", "plain"] as const;

// The same fixed lines the core answers in the snapshot.
export const DEFAULT_INSTALL_COMMANDS = {
  claudeCode: "cd desktop && ./scripts/install-claude-code.sh",
  opencode: "cd desktop && ./scripts/install-opencode.sh",
  codex: "cd desktop && ./scripts/install-codex.sh",
};
