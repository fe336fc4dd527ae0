// The Diagnostics section's rules apart from React: which snapshots are
// accepted, the health checks and their summary, the environment line, and
// the two stores (the section's snapshot, the feedback form).
import type { DiagnosticsSnapshot, PermissionStatus } from "../../generated/bindings";
import { Observable, commandError } from "../common";

export type Level = "ok" | "warning" | "error" | "unknown";
export const LEVEL_TEXT: Record<Level, string> = { ok: "OK", warning: "Attention", error: "Problem", unknown: "Unknown" };

export type Anchor =
  | "slow-paste-checklist-support--e5"
  | "hotkey-not-triggering"
  | "no-audiotranscription"
  | "paste-or-clipboard-restore-problems"
  | "model-download-failures";
export const ANCHOR_TEXT: Record<Anchor, string> = {
  "slow-paste-checklist-support--e5": "Slow paste checklist",
  "hotkey-not-triggering": "Hotkey troubleshooting",
  "no-audiotranscription": "No audio/transcription",
  "paste-or-clipboard-restore-problems": "Paste/clipboard troubleshooting",
  "model-download-failures": "Model download failures",
};

declare const __QUOR_TROUBLESHOOTING_URL__: string;
// The troubleshooting document is a setting of the build.
export const TROUBLESHOOTING_URL =
  typeof __QUOR_TROUBLESHOOTING_URL__ === "string" && __QUOR_TROUBLESHOOTING_URL__
    ? __QUOR_TROUBLESHOOTING_URL__
    : "https://vantor-voice.com/docs/troubleshooting";
export const helpUrl = (anchor: Anchor) => `${TROUBLESHOOTING_URL}#${anchor}`;

export interface CheckRow {
  id: "permissions" | "model" | "audio" | "paste" | "updater";
  label: string;
  level: Level;
  detail: string;
  remediation?: Anchor;
}

// The main page's update check as the Updater row reads it.
export interface UpdateCheck {
  status: "idle" | "checking" | "up_to_date" | "available" | "downloading" | "installing" | "ready_to_relaunch" | "error";
  newVersion?: string | null;
  error?: string | null;
}

const PERMISSION_NAMES: [keyof PermissionStatus, string][] = [
  ["microphone", "Microphone"], ["accessibility", "Accessibility"], ["input_monitoring", "Input monitoring"],
];
const PERMISSION_STATES = ["granted", "denied", "not_determined"];
const MODEL_PHASES = ["not_loaded", "loading", "checking_cache", "downloading", "initializing", "ready", "error"];
const PASTE_OUTCOMES = ["ok", "slow", "failed", "none"];

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

export function isValidSnapshot(v: unknown): v is DiagnosticsSnapshot {
  if (!isObject(v)) return false;
  const { build, permissions, model, audio, paste, account } = v;
  return (
    isObject(build) && typeof build.git_sha === "string" && typeof build.git_dirty === "boolean" &&
    isObject(permissions) && PERMISSION_NAMES.every(([k]) => PERMISSION_STATES.includes(permissions[k] as string)) &&
    isObject(model) && MODEL_PHASES.includes(model.phase as string) &&
    isObject(audio) && typeof audio.input_available === "boolean" &&
    isObject(paste) && PASTE_OUTCOMES.includes(paste.last_outcome as string) &&
    isObject(account) && typeof account.signed_in === "boolean" && typeof account.keychain_unavailable === "boolean"
  );
}

function permissionsRow(p: PermissionStatus): CheckRow {
  const base = { id: "permissions", label: "Permissions" } as const;
  const named = (state: string) => PERMISSION_NAMES.filter(([k]) => p[k] === state);
  const denied = named("denied");
  if (denied.length > 0)
    return {
      ...base, level: "error", detail: `${denied.map(([, n]) => n).join(", ")} denied`,
      remediation: denied.some(([k]) => k === "microphone") ? "no-audiotranscription" : "hotkey-not-triggering",
    };
  const open = named("not_determined");
  if (open.length > 0)
    return { ...base, level: "warning", detail: `${open.map(([, n]) => n).join(", ")} not requested yet`, remediation: "hotkey-not-triggering" };
  return { ...base, level: "ok", detail: "Microphone, Accessibility, Input monitoring granted" };
}

function modelRow(m: DiagnosticsSnapshot["model"]): CheckRow {
  const base = { id: "model", label: "Model" } as const;
  switch (m.phase) {
    case "ready":
      return { ...base, level: "ok", detail: `Ready (${m.model})` };
    case "error":
      return { ...base, level: "error", detail: m.message, remediation: "model-download-failures" };
    case "not_loaded":
    case "loading":
      return { ...base, level: "warning", detail: m.message };
    default:
      return { ...base, level: "warning", detail: `${m.phase.replace("_", " ")} (${m.model})` };
  }
}

function pasteRow(p: DiagnosticsSnapshot["paste"]): CheckRow {
  const base = { id: "paste", label: "Paste health" } as const;
  const ms = p.elapsed_ms;
  switch (p.last_outcome) {
    case "ok":
      return { ...base, level: "ok", detail: ms === null ? "Last paste OK" : `Last paste OK (${ms} ms)` };
    case "slow":
      return { ...base, level: "warning", detail: ms === null ? "Last paste slow" : `Last paste slow (${ms} ms)`, remediation: "slow-paste-checklist-support--e5" };
    case "failed": {
      const why = p.reason_code ? `Last paste failed (${p.reason_code})` : "Last paste failed";
      return { ...base, level: "error", detail: ms === null ? why : `${why} after ${ms} ms`, remediation: "paste-or-clipboard-restore-problems" };
    }
    default:
      return { ...base, level: "unknown", detail: "No paste recorded yet" };
  }
}

function updaterRow(u: UpdateCheck): CheckRow {
  const base = { id: "updater", label: "Updater" } as const;
  switch (u.status) {
    case "error":
      return { ...base, level: "error", detail: u.error || "Update check failed" };
    case "available":
    case "downloading":
    case "installing":
    case "ready_to_relaunch":
      return { ...base, level: "warning", detail: u.newVersion ? `Update available (${u.newVersion})` : "Update available" };
    case "checking":
      return { ...base, level: "unknown", detail: "Checking for updates…" };
    default:
      return { ...base, level: "ok", detail: "Up to date" };
  }
}

export function checkRows(snapshot: DiagnosticsSnapshot | null, update: UpdateCheck): CheckRow[] {
  if (!snapshot) return [];
  return [
    permissionsRow(snapshot.permissions),
    modelRow(snapshot.model),
    snapshot.audio.input_available
      ? { id: "audio", label: "Audio input", level: "ok", detail: "Input device available" }
      : { id: "audio", label: "Audio input", level: "error", detail: "No input device available", remediation: "no-audiotranscription" },
    pasteRow(snapshot.paste),
    updaterRow(update),
  ];
}

const s = (n: number) => (n === 1 ? "" : "s");

export function summary(rows: CheckRow[]): { level: Level; eyebrow: string; headline: string; text: string } {
  const e = rows.filter((r) => r.level === "error").length;
  const w = rows.filter((r) => r.level === "warning").length;
  if (e > 0)
    return {
      level: "error", eyebrow: `${e} issue${s(e)} to fix`, headline: "Let’s get this sorted.",
      text: w > 0 ? `${e} problem${s(e)} and ${w} item${s(w)} need a look.` : `${e} thing${s(e)} is stopping dictation from working smoothly.`,
    };
  if (w > 0)
    return { level: "warning", eyebrow: `${w} item${s(w)} to review`, headline: "Mostly healthy.", text: `Dictation works — ${w} thing${s(w)} could use your attention.` };
  return { level: "ok", eyebrow: "All systems checked", headline: "Everything’s working.", text: "Mic, model, and paste are all healthy — you’re good to dictate." };
}

export function environmentLine(snapshot: DiagnosticsSnapshot): string {
  const os = snapshot.os_version === null ? snapshot.os : `${snapshot.os} ${snapshot.os_version}`;
  const sha = snapshot.build.git_sha.slice(0, 8) + (snapshot.build.git_dirty ? "-dirty" : "");
  return `${os} · Vantor Vuzoz ${snapshot.app_version} · ${sha}`;
}

export interface DiagnosticsPorts {
  getDiagnostics(): Promise<unknown>;
  copyBundle(): Promise<unknown>;
  // Each event only asks for a reload. A permission change comes as its own
  // event: the snapshot shows the core's last reading, which a reload made
  // by Refresh asks to be read again.
  listen(
    event: "model-status" | "account-state-changed" | "diagnostics-updated" | "permissions-changed",
    handler: () => void,
  ): Promise<() => void>;
}

export type Notify = (kind: "success" | "error", message: string) => void;

export interface DiagnosticsState {
  snapshot: DiagnosticsSnapshot | null;
  loading: boolean;
  error: string | null;
  copying: boolean;
}

export const INCOMPLETE = "Diagnostics data was incomplete.";

// Lives as long as the main page, shown or not, so that an event arriving
// while another section is up still brings the snapshot up to date.
export class DiagnosticsStore extends Observable<DiagnosticsState> {
  private offs: (() => void)[] = [];

  constructor(private ports: DiagnosticsPorts) {
    super({ snapshot: null, loading: true, error: null, copying: false });
  }

  async start(): Promise<void> {
    try {
      for (const e of ["model-status", "account-state-changed", "diagnostics-updated", "permissions-changed"] as const)
        this.offs.push(await this.ports.listen(e, () => void this.load()));
    } catch (e) {
      this.set({ error: commandError(e, "Operation failed."), loading: false });
      return;
    }
    await this.load();
  }

  stop(): void {
    for (const off of this.offs.splice(0)) off();
  }

  refresh(): Promise<void> {
    this.set({ loading: true });
    return this.load();
  }

  // Overlapping loads are allowed; the last answer to arrive wins.
  async load(): Promise<void> {
    try {
      const answer = await this.ports.getDiagnostics();
      if (isValidSnapshot(answer)) this.set({ snapshot: answer, error: null, loading: false });
      else this.set({ error: INCOMPLETE, loading: false });
    } catch (e) {
      this.set({ error: commandError(e, "Operation failed."), loading: false });
    }
  }

  async copyBundle(notify: Notify): Promise<void> {
    if (this.state.copying) return;
    this.set({ copying: true });
    try {
      await this.ports.copyBundle();
      notify("success", "Redacted diagnostics copied to clipboard.");
    } catch (e) {
      notify("error", commandError(e, "Operation failed."));
    } finally {
      this.set({ copying: false });
    }
  }
}

export const CATEGORIES = [
  ["bug", "Bug"], ["slow_paste", "Slow paste"], ["audio", "Audio"], ["account_billing", "Account/billing"], ["other", "Other"],
] as const;
export type Category = (typeof CATEGORIES)[number][0];

export interface FeedbackState {
  message: string;
  category: Category;
  includeDiagnostics: boolean;
  status: "idle" | "submitting" | "sent";
  error: string | null;
}

export type SubmitFeedback = (feedback: string, category: string | null, includeDiagnostics: boolean) => Promise<unknown>;

// One per opening of the dialog: the form starts afresh each time.
export class FeedbackForm extends Observable<FeedbackState> {
  constructor(private submitFeedback: SubmitFeedback) {
    super({ message: "", category: "bug", includeDiagnostics: true, status: "idle", error: null });
  }

  canSend(): boolean {
    return this.state.message.trim() !== "" && this.state.status !== "submitting";
  }

  edit(message: string): void {
    this.set({ message, ...(this.state.status === "sent" ? { status: "idle" as const } : {}) });
  }

  choose(category: Category): void {
    this.set({ category });
  }

  include(on: boolean): void {
    this.set({ includeDiagnostics: on });
  }

  async submit(): Promise<void> {
    const message = this.state.message.trim();
    if (!message || this.state.status === "submitting") return;
    this.set({ status: "submitting", error: null });
    try {
      await this.submitFeedback(message, this.state.category, this.state.includeDiagnostics);
      this.set({ status: "sent", message: "" });
    } catch (e) {
      // The message stays for another try.
      this.set({ status: "idle", error: commandError(e, "Operation failed.") });
    }
  }
}
