// What the overlay page shows, apart from React: the state the core last
// announced, the timed errors and hint, the toggle's pending flag, the look
// chosen in the settings and the toolbar's copy of the settings. Timers and
// calls are passed in, so tests drive it with fake timers and a stand-in
// bridge; the page renders snapshots of it.
import {
  DICTATION_ERROR_MS,
  dictationErrorText,
  HINT_MS,
  Optimistic,
  OVERLAY_ERROR_MS,
  statusTextFor,
  type Gate,
  type OverlayState,
  type Timers,
} from "./logic";
import { BUILTIN_ROLE_VALUES, cloudRoles, type CloudRole } from "../settings/constants";

export type OverlayStyle = "classic" | "minimal";

export interface Hint {
  title: string;
  body: string;
}

export interface ToolbarSettings {
  language: string;
  favourites: string[];
  hotkeyLabel: string;
  recordingModeEnabled: boolean;
  postProcessEnabled: boolean;
}

export const CONSENT_SAVE_FAILED = "Couldn’t save cloud consent. Try again.";

export interface Consent {
  pending: boolean;
  error: string | null;
}

export interface OverlayView {
  state: OverlayState;
  status: string;
  togglePending: boolean;
  barColor: string;
  style: OverlayStyle;
  locked: boolean;
  dictationError: string | null;
  overlayError: string | null;
  // The classic pill's error flag, which widens it.
  errorFlag: boolean;
  hint: Hint | null;
  toolbar: ToolbarSettings;
  language: string;
  languagePending: boolean;
  autoApply: boolean;
  autoApplyPending: boolean;
  // The cloud-consent card of a Transform waiting for it; null when closed.
  consent: Consent | null;
  roles: CloudRole[];
  role: string;
  rolePending: boolean;
  fixPending: boolean;
}

export interface ModelPorts {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  timers: Timers;
}

const VALID_STATES = new Set<OverlayState>(["idle", "listening", "transcribing", "transforming", "hidden"]);
const asState = (v: unknown): OverlayState | null => (VALID_STATES.has(v as OverlayState) ? (v as OverlayState) : null);

interface SettingsRecord {
  language?: unknown;
  languageFavorites?: unknown;
  overlayAppearance?: { barColor?: unknown; style?: unknown };
  hotkey?: { label?: unknown };
  recordingMode?: { enabled?: unknown };
  transcriptPostProcess?: { enabled?: unknown; cloudRole?: unknown };
  customTransforms?: unknown;
  optionalBuiltinRolesEnabled?: unknown;
}

// The Role menu's entries from the settings, and the stored Role when the
// menu offers it (else refine).
export function rolesFrom(s: SettingsRecord): { roles: CloudRole[]; role: string } {
  const transforms = (Array.isArray(s.customTransforms) ? s.customTransforms : []).filter(
    (t): t is { id: string; name: string } => !!t && typeof t.id === "string" && typeof t.name === "string",
  );
  const optional = s.optionalBuiltinRolesEnabled && typeof s.optionalBuiltinRolesEnabled === "object" ? (s.optionalBuiltinRolesEnabled as Record<string, boolean>) : {};
  const roles = cloudRoles(optional, transforms as never);
  const stored = s.transcriptPostProcess?.cloudRole;
  return { roles, role: roles.some((r) => r.value === stored) ? (stored as string) : "refine" };
}

export function toolbarFrom(s: SettingsRecord): ToolbarSettings {
  const language = typeof s.language === "string" && s.language ? s.language : "en";
  const stored = Array.isArray(s.languageFavorites) ? s.languageFavorites.filter((c): c is string => typeof c === "string" && !!c) : [];
  return {
    language,
    favourites: stored.length ? stored : [language],
    hotkeyLabel: typeof s.hotkey?.label === "string" ? s.hotkey.label : "",
    recordingModeEnabled: s.recordingMode?.enabled !== false,
    postProcessEnabled: s.transcriptPostProcess?.enabled === true,
  };
}

export function appearanceFrom(s: SettingsRecord): { barColor: string; style: OverlayStyle } {
  const color = s.overlayAppearance?.barColor;
  return {
    barColor: typeof color === "string" && color ? color : "gray",
    style: s.overlayAppearance?.style === "minimal" ? "minimal" : "classic",
  };
}

// A value shown for a while; a new value restarts its time.
class Timed<T> {
  private handle: unknown = null;
  value: T | null = null;
  constructor(private readonly timers: Timers, private readonly ms: number, private readonly changed: () => void) {}
  set(v: T): void {
    this.cancel();
    this.value = v;
    this.handle = this.timers.setTimeout(() => {
      this.handle = null;
      this.value = null;
      this.changed();
    }, this.ms);
  }
  clear(): void {
    this.cancel();
    this.value = null;
  }
  private cancel(): void {
    if (this.handle !== null) this.timers.clearTimeout(this.handle);
    this.handle = null;
  }
}

export class OverlayModel {
  private state: OverlayState = "hidden";
  private status = "Active";
  private togglePending = false;
  private barColor = "gray";
  private style: OverlayStyle = "classic";
  private locked = false;
  private errorFlag = false;
  private overlayErrorActive = false;
  private errors = 0;
  private stateEventSeen = false;
  private lockedEventSeen = false;
  private toolbar: ToolbarSettings = toolbarFrom({});
  private settingsRead = 0;
  private statusReset: unknown = null;
  private flagReset: unknown = null;
  private readonly dictationError: Timed<string>;
  private readonly overlayError: Timed<string>;
  private readonly hint: Timed<Hint>;
  private readonly language: Optimistic<string>;
  // The globe's cycle and a choice from the menu: one language request at a time.
  private readonly languageGate: Gate = { busy: false };
  // Shared with the Transform profile choice: one such change at a time.
  readonly transformGate: Gate = { busy: false };
  private readonly autoApply: Optimistic<boolean>;
  private readonly role: Optimistic<string>;
  private roles: CloudRole[] = rolesFrom({}).roles;
  private consent: Consent | null = null;
  private fixPending = false;
  private readonly listeners = new Set<() => void>();
  private view: OverlayView;

  constructor(private readonly p: ModelPorts) {
    const changed = () => this.changed();
    this.dictationError = new Timed(p.timers, DICTATION_ERROR_MS, changed);
    this.overlayError = new Timed(p.timers, OVERLAY_ERROR_MS, changed);
    this.hint = new Timed(p.timers, HINT_MS, changed);
    this.language = new Optimistic("en", changed, this.languageGate);
    this.autoApply = new Optimistic(false, changed, this.transformGate);
    this.role = new Optimistic("refine", changed, this.transformGate);
    this.view = this.build();
  }

  // ---- for the page ----

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
  snapshot = (): OverlayView => this.view;
  // Read by the meter on every animation frame; changes of it render nothing.
  errorCounter(): number {
    return this.errors;
  }
  errorShown(): boolean {
    return this.dictationError.value !== null || this.overlayError.value !== null;
  }
  currentState(): OverlayState {
    return this.state;
  }

  // ---- events and the initial read ----

  async initialRead(): Promise<void> {
    await this.readSettings();
    const [state, locked] = await Promise.allSettled([
      this.p.invoke<OverlayState>("get_overlay_state"),
      this.p.invoke<boolean>("get_overlay_recording_locked"),
    ]);
    if (state.status === "fulfilled" && !this.stateEventSeen) {
      const s = asState(state.value);
      if (s) {
        this.state = s;
        this.status = statusTextFor(s);
      }
    }
    if (locked.status === "fulfilled" && !this.lockedEventSeen && typeof locked.value === "boolean") this.locked = locked.value;
    this.changed();
  }

  onState(payload: unknown): void {
    const s = asState(payload);
    if (!s) return;
    this.stateEventSeen = true;
    if (s === this.state) return;
    this.state = s;
    this.status = statusTextFor(s);
    void this.readSettings();
    if (s === "listening") {
      this.cancelStatusReset();
      this.dictationError.clear();
    }
    if (s === "listening" || s === "transforming") {
      this.overlayError.clear();
      this.hint.clear();
      this.consent = null;
    }
    this.changed();
  }

  onLocked(payload: unknown): void {
    this.lockedEventSeen = true;
    this.locked = payload === true;
    this.changed();
  }

  onOverlayError(payload: unknown): void {
    const text = typeof payload === "string" ? payload : "";
    this.errors += 1;
    this.cancelStatusReset();
    this.overlayErrorActive = true;
    this.errorFlag = true;
    this.status = text;
    this.overlayError.set(text);
    if (this.flagReset !== null) this.p.timers.clearTimeout(this.flagReset);
    this.flagReset = this.p.timers.setTimeout(() => {
      this.flagReset = null;
      this.errorFlag = false;
      this.overlayErrorActive = false;
      this.changed();
    }, OVERLAY_ERROR_MS);
    // The status line's own return, which a later error or recording cancels.
    this.statusReset = this.p.timers.setTimeout(() => {
      this.statusReset = null;
      this.status = statusTextFor(this.state);
      this.changed();
    }, OVERLAY_ERROR_MS);
    this.changed();
  }

  onDictationError(payload: unknown): void {
    this.errors += 1;
    this.cancelStatusReset();
    if (!this.overlayErrorActive) this.status = statusTextFor(this.state);
    this.dictationError.set(dictationErrorText(payload as { reason?: unknown; message?: unknown } | null));
    this.changed();
  }

  onHint(payload: unknown): void {
    const p = payload as { title?: unknown; body?: unknown } | null;
    this.hint.set({ title: typeof p?.title === "string" ? p.title : "", body: typeof p?.body === "string" ? p.body : "" });
    this.changed();
  }

  onConsentRequired(): void {
    this.overlayError.clear();
    this.hint.clear();
    this.consent = { pending: false, error: null };
    this.changed();
  }

  consentNotNow(): void {
    this.consent = null;
    this.changed();
    void this.p.invoke("dismiss_transform_cloud_consent").catch(() => {});
  }

  async consentAllow(): Promise<void> {
    if (!this.consent || this.consent.pending) return;
    this.consent = { pending: true, error: null };
    this.changed();
    try {
      // Whether a run started is the core's to show; the card's part is done.
      await this.p.invoke<boolean>("allow_transform_cloud_consent");
      this.consent = null;
    } catch {
      if (this.consent) this.consent = { pending: false, error: CONSENT_SAVE_FAILED };
    }
    this.changed();
  }

  // "Fix selected text": one request at a time, none while a Transform runs.
  async fixSelection(): Promise<void> {
    if (this.fixPending || this.state === "transforming") return;
    this.fixPending = true;
    this.changed();
    try {
      await this.p.invoke<boolean>("transform_selection");
    } catch {
      // Refusals reach the overlay as notices.
    }
    this.fixPending = false;
    this.changed();
  }

  async chooseRole(value: string): Promise<void> {
    if (value === this.role.get() || this.transformGate.busy) return;
    await this.role.change(value, async (v) => this.normalRole(await this.p.invoke<string>("set_overlay_transform_role", { role: v })));
  }

  // The stored value as the menu can show it.
  private normalRole(v: unknown): string {
    if (typeof v === "string" && BUILTIN_ROLE_VALUES.includes(v)) return v;
    if (typeof v === "string" && v.startsWith("custom:") && this.roles.some((r) => r.value === v)) return v;
    console.warn("[settings] unrecognized cloud role fallback to refine");
    return "refine";
  }

  dismissHint(): void {
    this.hint.clear();
    this.changed();
  }

  onSettingsUpdated(): void {
    void this.readSettings();
  }

  // ---- the pill's ports ----

  // A short notice on the status line, back to the empty text after a while.
  flashStatus(text: string, ms = 1400): void {
    this.cancelStatusReset();
    this.status = text;
    this.statusReset = this.p.timers.setTimeout(() => {
      this.statusReset = null;
      this.status = "";
      this.changed();
    }, ms);
    this.changed();
  }

  setTogglePending(pending: boolean): void {
    this.togglePending = pending;
    this.changed();
  }

  // ---- the toolbar's settings controls ----

  async cycleLanguage(): Promise<void> {
    if (this.toolbar.favourites.length < 2 || this.languageGate.busy) return;
    // Not optimistic: which favourite comes next is the core's to say.
    this.languageGate.busy = true;
    this.changed();
    let code: unknown = null;
    try {
      code = await this.p.invoke<string>("cycle_overlay_language");
    } catch {
      // The badge stays as it was.
    }
    this.languageGate.busy = false;
    if (typeof code === "string" && code) this.language.sync(code);
    this.changed();
  }

  async chooseLanguage(code: string): Promise<void> {
    if (code === this.language.get() || this.languageGate.busy) return;
    await this.language.change(code, async (v) => {
      const answered = await this.p.invoke<string>("set_overlay_language", { language: v });
      return typeof answered === "string" && answered ? answered : v;
    });
  }

  openLanguageSettings(): void {
    void this.p.invoke("open_language_settings").catch(() => {});
  }

  async toggleAutoApply(): Promise<void> {
    await this.autoApply.change(!this.autoApply.get(), async (v) => {
      const answered = await this.p.invoke<boolean>("set_overlay_post_process_enabled", { enabled: v });
      return typeof answered === "boolean" ? answered : v;
    });
  }

  // ---- inside ----

  private cancelStatusReset(): void {
    if (this.statusReset !== null) this.p.timers.clearTimeout(this.statusReset);
    this.statusReset = null;
  }

  // Only the answer to the latest read is applied; a failed read keeps what
  // is shown.
  private async readSettings(): Promise<void> {
    const ticket = ++this.settingsRead;
    let s: SettingsRecord;
    try {
      s = (await this.p.invoke<SettingsRecord>("get_settings")) ?? {};
    } catch {
      return;
    }
    if (ticket !== this.settingsRead) return;
    const look = appearanceFrom(s);
    this.barColor = look.barColor;
    this.style = look.style;
    this.toolbar = toolbarFrom(s);
    this.language.sync(this.toolbar.language);
    this.autoApply.sync(this.toolbar.postProcessEnabled);
    const { roles, role } = rolesFrom(s);
    if (!this.transformGate.busy) this.roles = roles;
    this.role.sync(role);
    this.changed();
  }

  private build(): OverlayView {
    return {
      state: this.state,
      status: this.status,
      togglePending: this.togglePending,
      barColor: this.barColor,
      style: this.style,
      locked: this.locked,
      dictationError: this.dictationError.value,
      overlayError: this.overlayError.value,
      errorFlag: this.errorFlag,
      hint: this.hint.value,
      toolbar: this.toolbar,
      language: this.language.get(),
      languagePending: this.languageGate.busy,
      autoApply: this.autoApply.get(),
      autoApplyPending: this.autoApply.pending(),
      consent: this.consent,
      roles: this.roles,
      role: this.role.get(),
      rolePending: this.transformGate.busy,
      fixPending: this.fixPending,
    };
  }

  private changed(): void {
    this.view = this.build();
    for (const l of [...this.listeners]) l();
  }
}
