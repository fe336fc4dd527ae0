// The settings form kept while the main page lives: loaded at start and on
// every "settings-updated", saved as a whole a moment after the last change,
// with the model change it causes followed to its end.
import {
  commands,
  events,
  type AccountStatePayload,
  type HotkeyResponse,
  type ModelAvailabilityEntry,
  type ModelStatusPayload,
  type RecordingModeResponse,
} from "../generated/bindings";
import { errorText } from "../shell";
import { setPageCrashReporting } from "../shell/crashReporting";
import { Observable } from "../sections/common";
import type { Notify } from "../sections";
import { modelLabel } from "./constants";
import {
  DEFAULT_FORM,
  changedFields,
  enforceRules,
  followLine,
  modelErrorToast,
  normalizeSnapshot,
  payloadOf,
  serialize,
  withFlat,
  type Flat,
  type Form,
} from "./form";

export type SaveState = "idle" | "saving" | "saved" | "error";

export type SettingsState = {
  form: Form;
  saveState: SaveState;
  settingsError: string | null;
  modelLine: string | null;
  followingModel: boolean;
  modelStatus: ModelStatusPayload;
  availability: Map<string, ModelAvailabilityEntry>;
  availabilityLoaded: boolean;
  account: AccountStatePayload | null;
  captureActive: boolean;
};

export const SAVE_DELAY_MS = 400;
export const SAVED_SHOWN_MS = 1500;

export type SettingsOptions = { notify?: Notify; crashReporting?: (on: boolean) => void };

export class SettingsStore extends Observable<SettingsState> {
  private saved: string | null = null;
  private failed: string | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private savedTimer: ReturnType<typeof setTimeout> | null = null;
  private saving = false;
  private loads = 0;
  private notify: Notify;
  private crashReporting: (on: boolean) => void;

  constructor(options: SettingsOptions = {}) {
    super({
      form: DEFAULT_FORM,
      saveState: "idle",
      settingsError: null,
      modelLine: null,
      followingModel: false,
      modelStatus: { phase: "loading", message: "Loading model..." },
      availability: new Map(),
      availabilityLoaded: false,
      account: null,
      captureActive: false,
    });
    this.notify = options.notify ?? (() => {});
    this.crashReporting = options.crashReporting ?? setPageCrashReporting;
  }

  setNotify(notify: Notify): void {
    this.notify = notify;
  }

  // The main page's start: the form, the model status and list, the account,
  // and the events that keep them current. Returns the unsubscriber.
  start(): () => void {
    const offs: Array<Promise<() => void>> = [
      events.settingsUpdated.listen(() => void this.load()),
      events.modelStatus.listen((s) => this.onModelStatus(s)),
      events.accountStateChanged.listen((a) => this.set({ account: a })),
    ];
    void this.load();
    commands.getModelStatus().then(
      (s) => this.set({ modelStatus: s }),
      () => this.set({ modelStatus: { phase: "error", message: "Failed to fetch model status" } }),
    );
    void this.reloadAvailability();
    commands.getAccountState().then((a) => this.set({ account: a }), () => {});
    return () => {
      for (const off of offs) off.then((f) => f(), () => {});
      this.stopTimers();
    };
  }

  stopTimers(): void {
    if (this.timer) clearTimeout(this.timer);
    if (this.savedTimer) clearTimeout(this.savedTimer);
    this.timer = this.savedTimer = null;
  }

  async load(): Promise<void> {
    let raw: unknown;
    try {
      raw = await commands.getSettings();
    } catch (e) {
      this.set({ settingsError: errorText(e) });
      return;
    }
    this.loads++;
    const fresh = normalizeSnapshot(raw);
    // Edits not yet saved (waiting on their timer, in flight, or failed)
    // stay over the new snapshot, so an outside change never swallows them.
    const edits = this.saved === null ? {} : changedFields(this.state.form, this.saved);
    this.crashReporting(fresh.crashReports.enabled);
    this.saved = serialize(fresh);
    this.set({ form: enforceRules(withFlat(fresh, edits)), settingsError: null });
    this.changed();
  }

  // Every control's edit goes through here.
  update(edit: (form: Form) => Form): void {
    const next = enforceRules(edit(this.state.form));
    if (next === this.state.form) return;
    this.set({ form: next });
    this.changed();
  }

  // Shortcuts are stored by their own commands; the form only takes the answer.
  setShortcut(field: "hotkey" | "transformHotkey", value: HotkeyResponse): void;
  setShortcut(field: "recordingMode", value: RecordingModeResponse): void;
  setShortcut(field: "hotkey" | "transformHotkey" | "recordingMode", value: HotkeyResponse | RecordingModeResponse): void {
    this.set({ form: { ...this.state.form, [field]: value } });
  }

  // A change the core has already stored (a custom Transform command's
  // answer): shown at once, never saved again by this form.
  mirror(edit: (form: Form) => Form): void {
    const before = this.state.form;
    const next = edit(before);
    if (next === before) return;
    if (this.saved !== null) {
      const base = { ...(JSON.parse(this.saved) as Flat), ...changedFields(next, serialize(before)) };
      this.saved = JSON.stringify(base);
    }
    this.set({ form: next });
    this.changed();
  }

  setCaptureActive(active: boolean): void {
    if (this.state.captureActive !== active) this.set({ captureActive: active });
  }

  // The main window left the settings section.
  leftSettings(): void {
    if (!this.state.followingModel && this.state.modelLine !== null) this.set({ modelLine: null });
  }

  private changed(): void {
    if (this.saved === null || this.saving) return;
    const current = serialize(this.state.form);
    if (current === this.saved || current === this.failed) {
      if (this.timer) clearTimeout(this.timer);
      this.timer = null;
      return;
    }
    const saved = JSON.parse(this.saved) as Flat;
    const delay = saved.crashReportsEnabled !== this.state.form.crashReports.enabled ? 0 : SAVE_DELAY_MS;
    if (this.timer) clearTimeout(this.timer);
    this.timer = setTimeout(() => void this.save(), delay);
  }

  private async save(): Promise<void> {
    this.timer = null;
    if (this.saved === null || this.saving) return;
    const form = this.state.form;
    const sent = serialize(form);
    if (sent === this.saved || sent === this.failed) return;
    const before = JSON.parse(this.saved) as Flat;
    const modelChanged = form.model !== before.model;
    if (modelChanged) this.set({ followingModel: true, modelLine: `Initializing ${modelLabel(form.model)}...` });
    this.saving = true;
    if (this.savedTimer) clearTimeout(this.savedTimer);
    this.set({ saveState: "saving" });
    const loadsBefore = this.loads;
    try {
      await commands.setSettings(payloadOf(form));
    } catch {
      this.saving = false;
      this.saveFailed(form, sent, before, modelChanged);
      this.changed();
      return;
    }
    this.saving = false;
    this.crashReporting(form.crashReports.enabled);
    // A reload that came in meanwhile holds the newer snapshot.
    if (this.loads === loadsBefore) this.saved = sent;
    this.failed = null;
    this.set({ saveState: "saved" });
    this.savedTimer = setTimeout(() => {
      this.savedTimer = null;
      if (this.state.saveState === "saved") this.set({ saveState: "idle" });
    }, SAVED_SHOWN_MS);
    const status = this.state.modelStatus;
    if (this.state.followingModel && status.phase === "ready" && status.model === form.model) {
      this.set({ followingModel: false, modelLine: null });
      this.notify("success", "Model loaded successfully");
    }
    this.changed();
  }

  private saveFailed(sentForm: Form, sent: string, before: Flat, modelChanged: boolean): void {
    this.failed = sent;
    const patch: Partial<SettingsState> = { followingModel: false, saveState: "error" };
    if (sentForm.crashReports.enabled !== before.crashReportsEnabled) {
      // A crash-report switch that was being turned on goes back off; the
      // pages' reporter is off either way.
      if (sentForm.crashReports.enabled && this.state.form.crashReports.enabled) {
        patch.form = withFlat(this.state.form, { crashReportsEnabled: before.crashReportsEnabled });
        this.failed = serialize(withFlat(sentForm, { crashReportsEnabled: before.crashReportsEnabled }));
      }
      this.crashReporting(false);
    }
    if (modelChanged) patch.modelLine = null;
    this.set(patch);
    this.notify("error", modelChanged ? "Failed to save model selection" : "Failed to save settings. Your latest changes are not stored.");
  }

  private onModelStatus(status: ModelStatusPayload): void {
    this.set({ modelStatus: status });
    if (this.state.followingModel) {
      if (status.phase === "ready") {
        this.set({ followingModel: false, modelLine: null });
        this.notify("success", "Model loaded successfully");
      } else if (status.phase === "error") {
        this.set({ followingModel: false, modelLine: null });
        this.notify("error", modelErrorToast(status.message));
      } else {
        const line = followLine(status);
        if (line !== null) this.set({ modelLine: line });
      }
    }
    if (status.phase === "ready" || status.phase === "error" || status.phase === "not_loaded") void this.reloadAvailability();
  }

  async reloadAvailability(): Promise<void> {
    let list: ModelAvailabilityEntry[] = [];
    try {
      list = await commands.getModelAvailability();
    } catch {
      list = [];
    }
    this.set({ availability: new Map((Array.isArray(list) ? list : []).map((e) => [e.name, e])), availabilityLoaded: true });
  }
}
