// Key tokens of the global shortcuts as the core stores them (physical key
// codes), their canonical order, and how this page names them. The tokens are
// the core's; the names are a Linux keyboard's: the "Meta" keys are Super and
// the "Alt" keys are Alt.
import type { HotkeyResponse, RecordingModeResponse } from "../generated/bindings";

const MODIFIERS: ReadonlyArray<readonly [string, number, string, string]> = [
  // token, rank, side, name
  ["MetaLeft", 10, "Left", "Super"],
  ["MetaRight", 11, "Right", "Super"],
  ["ControlLeft", 20, "Left", "Ctrl"],
  ["ControlRight", 21, "Right", "Ctrl"],
  ["AltLeft", 30, "Left", "Alt"],
  ["AltRight", 31, "Right", "Alt"],
  ["ShiftLeft", 40, "Left", "Shift"],
  ["ShiftRight", 41, "Right", "Shift"],
];

const RANK = new Map<string, number>();
for (const [token, rank] of MODIFIERS) RANK.set(token, rank);
for (let i = 1; i <= 12; i++) RANK.set(`F${i}`, 50 + i);
for (let d = 1; d <= 9; d++) RANK.set(`Digit${d}`, 69 + d);
RANK.set("Digit0", 79);
for (let c = 0; c < 26; c++) RANK.set(`Key${String.fromCharCode(65 + c)}`, 90 + c);

export function isAcceptedToken(code: string): boolean {
  return RANK.has(code);
}

export function isModifier(token: string): boolean {
  return MODIFIERS.some(([t]) => t === token);
}

// Cmd (Super), Ctrl and Option (Alt) qualify letters and digits; Shift does not.
export function isQualifyingModifier(token: string): boolean {
  return /^(Meta|Control|Alt)(Left|Right)$/.test(token);
}

export function isLetterOrDigit(token: string): boolean {
  return /^(Key[A-Z]|Digit[0-9])$/.test(token);
}

// Repeats removed, unknown tokens dropped, sorted by rank.
export function canonicalKeys(keys: readonly unknown[]): string[] {
  const seen = new Set<string>();
  for (const k of keys) if (typeof k === "string" && RANK.has(k)) seen.add(k);
  return [...seen].sort((a, b) => RANK.get(a)! - RANK.get(b)!);
}

function keyName(token: string): string {
  const mod = MODIFIERS.find(([t]) => t === token);
  if (mod) return `${mod[2]} ${mod[3]}`;
  if (token.startsWith("Digit")) return token.slice(5);
  if (token.startsWith("Key")) return token.slice(3);
  return token;
}

export function keysLabel(keys: readonly string[]): string {
  const list = canonicalKeys(keys);
  return list.length === 0 ? "Not configured" : list.map(keyName).join(" + ");
}

// The core names keys the way its other platform does ("Left Cmd", "Right
// Option"); shown here, they get the names printed on this keyboard.
export function displayLabel(label: string): string {
  return label.replace(/\bCmd\b/g, "Super").replace(/\bOption\b/g, "Alt");
}

export type KeyCap = { symbol: string; side?: string };

// One cap per key; a lone modifier also shows its side.
export function keyCaps(keys: readonly string[]): KeyCap[] {
  const caps = keys.map((token): KeyCap => {
    const mod = MODIFIERS.find(([t]) => t === token);
    if (mod) return { symbol: mod[3], side: mod[2] };
    return { symbol: keyName(token) };
  });
  return caps.map((c) => (caps.length === 1 ? c : { symbol: c.symbol }));
}

export const DEFAULT_HOTKEY: HotkeyResponse = { keys: ["AltRight"], label: "Right Option" };
export const DEFAULT_TRANSFORM_HOTKEY: HotkeyResponse = {
  keys: ["ControlLeft", "ShiftLeft", "F12"],
  label: "Left Ctrl + Left Shift + F12",
};
export const DEFAULT_RECORDING_MODE: RecordingModeResponse = { enabled: true, gesture: "double_tap", keys: ["AltRight"], label: "Right Option" };

type Raw = { keys?: unknown; label?: unknown } | null | undefined;

function labelOr(raw: Raw, keys: string[]): string {
  return typeof raw?.label === "string" && raw.label.length > 0 ? raw.label : keysLabel(keys);
}

export function normalizeHotkey(raw: Raw, fallback: string[] | null = null): HotkeyResponse {
  let keys = canonicalKeys(Array.isArray(raw?.keys) ? raw!.keys : []);
  if (keys.length === 0 && fallback) keys = [...fallback];
  return { keys, label: labelOr(raw, keys) };
}

export function normalizeRecordingMode(raw: (Raw & { enabled?: unknown; gesture?: unknown }) | null | undefined): RecordingModeResponse {
  const keys = canonicalKeys(Array.isArray(raw?.keys) ? raw!.keys : []);
  return {
    enabled: raw?.enabled !== false,
    gesture: raw?.gesture === "combo" ? "combo" : "double_tap",
    keys,
    label: labelOr(raw, keys),
  };
}
