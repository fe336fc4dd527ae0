// Capturing a shortcut from the keyboard: the user presses the keys and lets
// go; 220 ms after the last key-up the keys go to the row's command.
import type { RecordingModeGesture } from "../generated/bindings";
import { errorText } from "../shell";
import { Observable } from "../sections/common";
import {
  canonicalKeys,
  displayLabel,
  isAcceptedToken,
  isLetterOrDigit,
  isQualifyingModifier,
  keysLabel,
  normalizeHotkey,
  normalizeRecordingMode,
} from "./keys";
import { shortcutCommands, type ShortcutCommands } from "./shortcutCommands";
import type { SettingsStore } from "./state";

export type ShortcutRow = "hotkey" | "recordingMode" | "transformHotkey";
export const SHORTCUT_ROWS: ShortcutRow[] = ["hotkey", "recordingMode", "transformHotkey"];
// A custom Transform's keys are captured the same way but only handed to the
// editor, which stores them with the Transform.
export type CaptureRow = ShortcutRow | "customTransform";
const CAPTURE_ROWS: CaptureRow[] = [...SHORTCUT_ROWS, "customTransform"];

export const CAPTURE_TIMEOUT_MS = 30_000;
export const COMMIT_DELAY_MS = 220;

export const MSG = {
  started: "Press your hotkey, then release to confirm.",
  cancelled: "Hotkey capture cancelled.",
  timedOut: "Hotkey capture timed out. Try again.",
  lostFocus: "Hotkey capture cancelled because the window lost focus.",
  unsupported: "Unsupported key. Use Super/Ctrl/Alt/Shift, F1-F12, letters, or digits.",
  doubleTapOnly: "Double-tap triggers can use modifier or function keys only.",
  needsModifier: "Letters and digits need a Super, Ctrl, or Alt modifier, e.g. Alt + 1.",
} as const;

type RowState = { active: boolean; message: string | null };
export type CaptureState = Record<CaptureRow, RowState>;

type Live = {
  held: Set<string>;
  collected: Set<string>;
  timeout: ReturnType<typeof setTimeout> | null;
  commit: ReturnType<typeof setTimeout> | null;
  committing: boolean;
};

export class ShortcutCapture extends Observable<CaptureState> {
  private live: Partial<Record<CaptureRow, Live>> = {};
  private target: Window | null = null;
  private customSave: ((keys: string[]) => void) | null = null;

  constructor(
    private store: SettingsStore,
    private api: ShortcutCommands = shortcutCommands,
  ) {
    super({
      hotkey: { active: false, message: null },
      recordingMode: { active: false, message: null },
      transformHotkey: { active: false, message: null },
      customTransform: { active: false, message: null },
    });
  }

  activeRow(): CaptureRow | null {
    return CAPTURE_ROWS.find((r) => this.state[r].active) ?? null;
  }

  // The hands-free trigger in double-tap mode takes exactly one key.
  private singleKey(row: CaptureRow): boolean {
    return row === "recordingMode" && this.store.get().form.recordingMode.gesture === "double_tap";
  }

  private setRow(row: CaptureRow, patch: Partial<RowState>): void {
    this.set({ [row]: { ...this.state[row], ...patch } } as Partial<CaptureState>);
  }

  // Captures keys for a custom Transform's editor: `save` gets them, nothing
  // is sent to the core.
  toggleCustom(save: (keys: string[]) => void): void {
    if (!this.state.customTransform.active) this.customSave = save;
    this.toggle("customTransform");
  }

  clearMessage(row: CaptureRow): void {
    if (this.state[row].message !== null) this.setRow(row, { message: null });
  }

  toggle(row: CaptureRow): void {
    if (this.state[row].active) return this.end(row, MSG.cancelled);
    const other = this.activeRow();
    if (other) return;
    this.live[row] = {
      held: new Set(),
      collected: new Set(),
      timeout: setTimeout(() => {
        if (this.state[row].active) this.end(row, MSG.timedOut);
      }, CAPTURE_TIMEOUT_MS),
      commit: null,
      committing: false,
    };
    this.setRow(row, { active: true, message: MSG.started });
    this.store.setCaptureActive(true);
    this.listen();
  }

  end(row: CaptureRow, message?: string): void {
    const live = this.live[row];
    if (live) {
      if (live.timeout) clearTimeout(live.timeout);
      if (live.commit) clearTimeout(live.commit);
      delete this.live[row];
    }
    this.setRow(row, { active: false, ...(message !== undefined ? { message } : {}) });
    if (!this.activeRow()) {
      this.store.setCaptureActive(false);
      this.unlisten();
    }
  }

  // The window's keys go to the capture before any other handler.
  private listen(): void {
    if (this.target || typeof window === "undefined") return;
    this.target = window;
    window.addEventListener("keydown", this.onKeyDown, true);
    window.addEventListener("keyup", this.onKeyUp, true);
    window.addEventListener("blur", this.onBlur);
  }

  private unlisten(): void {
    if (!this.target) return;
    this.target.removeEventListener("keydown", this.onKeyDown, true);
    this.target.removeEventListener("keyup", this.onKeyUp, true);
    this.target.removeEventListener("blur", this.onBlur);
    this.target = null;
  }

  dispose(): void {
    for (const row of CAPTURE_ROWS) if (this.state[row].active) this.end(row);
    this.unlisten();
  }

  private swallow(e: KeyboardEvent): void {
    e.preventDefault();
    e.stopImmediatePropagation();
  }

  readonly onKeyDown = (e: KeyboardEvent): void => {
    const row = this.activeRow();
    if (!row) return;
    const live = this.live[row]!;
    this.swallow(e);
    if (e.key === "Escape" || e.code === "Escape") return this.end(row, MSG.cancelled);
    if (e.repeat || live.committing) return;
    if (!isAcceptedToken(e.code)) {
      this.setRow(row, { message: MSG.unsupported });
      return;
    }
    if (live.commit) clearTimeout(live.commit);
    live.commit = null;
    if (this.singleKey(row)) live.collected.clear();
    live.held.add(e.code);
    live.collected.add(e.code);
  };

  readonly onKeyUp = (e: KeyboardEvent): void => {
    const row = this.activeRow();
    if (!row) return;
    const live = this.live[row]!;
    if (!isAcceptedToken(e.code) || !live.held.has(e.code)) return;
    this.swallow(e);
    live.held.delete(e.code);
    if (live.held.size === 0 && live.collected.size > 0) {
      live.commit = setTimeout(() => void this.commit(row), COMMIT_DELAY_MS);
    }
  };

  readonly onBlur = (): void => {
    const row = this.activeRow();
    if (row) this.end(row, MSG.lostFocus);
  };

  private async commit(row: CaptureRow): Promise<void> {
    const live = this.live[row];
    if (!live || !this.state[row].active) return;
    live.commit = null;
    const keys = canonicalKeys([...live.collected]);
    if (keys.length === 0) return;
    if (keys.some(isLetterOrDigit) && !keys.some(isQualifyingModifier)) {
      return this.end(row, this.singleKey(row) ? MSG.doubleTapOnly : MSG.needsModifier);
    }
    live.committing = true;
    let message: string;
    try {
      if (row === "customTransform") {
        this.customSave?.(keys);
        message = `Hotkey updated to ${displayLabel(keysLabel(keys))}.`;
      } else if (row === "recordingMode") {
        const mode = this.store.get().form.recordingMode;
        const answer = normalizeRecordingMode(await this.api.setRecordingModeHotkey(true, mode.gesture, keys));
        this.store.setShortcut("recordingMode", answer);
        message = `Hotkey updated to ${displayLabel(answer.label || keysLabel(keys))}.`;
      } else {
        const raw = row === "hotkey" ? await this.api.setHotkey(keys) : await this.api.setTransformHotkey(keys);
        const answer = normalizeHotkey(raw);
        this.store.setShortcut(row, answer);
        message = `Hotkey updated to ${displayLabel(typeof raw?.label === "string" && raw.label ? raw.label : keysLabel(keys))}.`;
      }
    } catch (e) {
      message = errorText(e);
    }
    if (this.live[row] === live) this.end(row, message);
  }

  async changeGesture(gesture: RecordingModeGesture): Promise<void> {
    const mode = this.store.get().form.recordingMode;
    let keys = canonicalKeys(mode.keys);
    if (gesture === "double_tap" && keys.length > 1) keys = keys.slice(0, 1);
    try {
      const answer = await this.api.setRecordingModeHotkey(true, gesture, keys);
      this.store.setShortcut("recordingMode", normalizeRecordingMode(answer));
    } catch (e) {
      this.setRow("recordingMode", { message: errorText(e) });
    }
  }
}
