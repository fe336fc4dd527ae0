// The overlay page's rules, apart from React: status texts, error texts,
// window sizes, the cues and their audio graph, the click
// and drag rule of the classic pill and the language switch's optimistic
// updates. Timers and calls are passed in, so tests drive them with fake
// timers and a stand-in bridge.

export type OverlayState = "idle" | "listening" | "transcribing" | "transforming" | "hidden";

export function statusTextFor(state: OverlayState): string {
  switch (state) {
    case "listening": return "Listening";
    case "transcribing": return "Transcribing";
    case "transforming": return "Transforming";
    default: return "";
  }
}

export const DICTATION_ERROR_MS = 6000;
export const OVERLAY_ERROR_MS = 4000;
export const HINT_MS = 10000;

export function dictationErrorText(payload: { reason?: unknown; message?: unknown } | null | undefined): string {
  const message = typeof payload?.message === "string" ? payload.message.trim() : "";
  if (message) return message;
  if (payload?.reason === "mic_release_timeout" || payload?.reason === "mic_resetting")
    return "Microphone is still resetting. Wait a moment before recording again.";
  return "Cloud dictation failed. Try again.";
}

// ---- window sizes ----

export interface SizeInputs {
  state: OverlayState;
  locked: boolean;
  consent: boolean;
  hint: boolean;
  dictationError: boolean;
  overlayError: boolean;
  // Measured height of the minimal look's error bubble, none before measuring.
  bubbleHeight?: number | null;
}

export function classicSize(s: SizeInputs): { width: number; height: number } {
  if (s.state === "listening" || s.state === "transcribing" || s.state === "transforming")
    return s.locked ? { width: 200, height: 56 } : { width: 68, height: 30 };
  if (s.consent) return { width: 480, height: 180 };
  if (s.hint) return { width: 356, height: 148 };
  if (s.dictationError) return { width: 280, height: 64 };
  // The error flag widens the idle pill to 330 px; the window widens with it,
  // or the error's text would be cut at the idle width.
  if (s.overlayError && s.state === "idle") return { width: 330, height: 42 };
  return { width: 150, height: 42 };
}

export function minimalFrame(s: SizeInputs): { width: number; height: number } {
  const e = s.dictationError || s.overlayError ? Math.ceil(s.bubbleHeight ?? 90) + 54 : 0;
  if (s.consent) return { width: 480, height: Math.max(180, e) };
  return { width: s.hint ? 356 : 340, height: Math.max(460, e) };
}

// Sizes go to the window in the order asked; one that waits for the pill's
// transitions is dropped when another size was asked for meanwhile.
export class SizeSender {
  private generation = 0;
  constructor(private readonly send: (width: number, height: number) => Promise<unknown>) {}

  async request(size: { width: number; height: number }, settle?: () => Promise<unknown>): Promise<void> {
    const g = ++this.generation;
    if (settle) {
      await settle().catch(() => {});
      if (g !== this.generation) return;
    }
    await this.send(size.width, size.height).catch(() => {});
  }
}

// ---- cues ----

export type CuePresetName = "soft" | "chime" | "minimal";
export const CUE_PRESETS: Record<CuePresetName, { start: number; stop: number; waveform: OscillatorType }> = {
  soft: { start: 460, stop: 400, waveform: "sine" },
  chime: { start: 580, stop: 320, waveform: "triangle" },
  minimal: { start: 700, stop: 280, waveform: "sine" },
};

export function cuePreset(name: unknown): CuePresetName {
  return name === "chime" || name === "minimal" || name === "soft" ? name : "soft";
}

export interface Cue {
  kind: "start" | "stop";
  preset: CuePresetName;
}

export function cueFromPayload(p: { kind?: unknown; preset?: unknown } | null | undefined): Cue {
  return { kind: p?.kind === "stop" ? "stop" : "start", preset: cuePreset(p?.preset) };
}

// One audio context per page, made on first use; suspended again once the
// last tone has ended. A start cue that arrives while the page is hidden
// waits (only the latest) until it is visible; a stop cue always plays.
export class CuePlayer {
  private ctx: AudioContext | null = null;
  private playing = 0;
  private held: Cue | null = null;

  constructor(private readonly makeContext: () => AudioContext, private readonly visible: () => boolean) {}

  receive(cue: Cue): void {
    if (cue.kind === "start" && !this.visible()) {
      this.held = cue;
      return;
    }
    this.held = null;
    this.play(cue);
  }

  // The page became visible.
  visibilityChanged(): void {
    if (!this.visible() || !this.held) return;
    const cue = this.held;
    this.held = null;
    this.play(cue);
  }

  heldBack(): Cue | null {
    return this.held;
  }

  play(cue: Cue): void {
    try {
      if (!this.ctx) this.ctx = this.makeContext();
      const ctx = this.ctx;
      if (this.playing === 0 || ctx.state === "suspended") void ctx.resume().catch(() => {});
      const preset = CUE_PRESETS[cue.preset];
      const osc = ctx.createOscillator();
      const gain = ctx.createGain();
      osc.type = preset.waveform;
      osc.frequency.value = cue.kind === "stop" ? preset.stop : preset.start;
      const t0 = ctx.currentTime;
      gain.gain.setValueAtTime(0.0001, t0);
      gain.gain.exponentialRampToValueAtTime(0.18, t0 + 0.01);
      gain.gain.exponentialRampToValueAtTime(0.0001, t0 + 0.12);
      osc.connect(gain);
      gain.connect(ctx.destination);
      this.playing += 1;
      // A gain node left connected to the destination stays in the graph for
      // good, and two more every dictation would pile up there for the
      // page's whole life: each tone takes its nodes out once it has ended.
      osc.onended = () => {
        osc.disconnect();
        gain.disconnect();
        this.playing -= 1;
        if (this.playing === 0) void ctx.suspend().catch(() => {});
      };
      osc.start(t0);
      osc.stop(t0 + 0.14);
    } catch {
      // A page without sound stays silent.
    }
  }
}

// ---- classic click and drag ----

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface PillPorts {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  startDragging(): Promise<void>;
  timers: Timers;
  // The page's state as it stands.
  state(): OverlayState;
  errorCounter(): number;
  errorShown(): boolean;
  // A short notice on the status line that returns to the empty text.
  flashStatus(text: string): void;
  setPending(pending: boolean): void;
}

export const DRAG_THRESHOLD_PX = 6;
export const DRAG_POLL_MS = 600;

export class PillController {
  private start: { id: number; x: number; y: number } | null = null;
  private swallowClick = false;
  private dragging = false;
  private pending = false;
  private lastMoved: { x: number; y: number } | null = null;
  private poll: unknown = null;

  constructor(private readonly p: PillPorts) {}

  isDragging(): boolean {
    return this.dragging;
  }

  // Primary button down on the pill, in the classic look.
  pointerDown(id: number, x: number, y: number, button: number): boolean {
    const s = this.p.state();
    if (button !== 0 || (s !== "idle" && s !== "transcribing")) return false;
    this.start = { id, x, y };
    return true;
  }

  pointerMove(id: number, x: number, y: number): void {
    if (!this.start || this.start.id !== id || this.dragging) return;
    if (Math.hypot(x - this.start.x, y - this.start.y) >= DRAG_THRESHOLD_PX) void this.beginDrag();
  }

  pointerUp(id: number): void {
    if (!this.start || this.start.id !== id) return;
    this.start = null;
    if (this.dragging) void this.endDrag();
  }

  // The window's moved notification (physical pixels).
  moved(x: number, y: number): void {
    if (!this.dragging) return;
    this.lastMoved = { x, y };
    this.schedulePoll();
  }

  async beginDrag(): Promise<void> {
    this.swallowClick = true;
    this.dragging = true;
    this.lastMoved = null;
    try {
      await this.p.invoke("set_overlay_dragging", { dragging: true });
      await this.p.startDragging();
      this.schedulePoll();
    } catch {
      this.dragging = false;
      this.swallowClick = false;
      this.start = null;
      void this.p.invoke("set_overlay_dragging", { dragging: false }).catch(() => {});
      this.flash("Move failed");
    }
  }

  async endDrag(): Promise<void> {
    if (this.poll !== null) this.p.timers.clearTimeout(this.poll);
    this.poll = null;
    if (!this.dragging) return;
    this.dragging = false;
    this.start = null;
    const at = this.lastMoved;
    await this.p.invoke("finish_overlay_drag", { x: at ? at.x : null, y: at ? at.y : null }).catch(() => {});
  }

  private schedulePoll(): void {
    if (this.poll !== null) this.p.timers.clearTimeout(this.poll);
    this.poll = this.p.timers.setTimeout(async () => {
      this.poll = null;
      let down = false;
      try {
        down = await this.p.invoke<boolean>("primary_mouse_button_down");
      } catch {
        down = false;
      }
      if (down && this.dragging) this.schedulePoll();
      else void this.endDrag();
    }, DRAG_POLL_MS);
  }

  private flash(text: string): void {
    this.p.flashStatus(text);
  }

  async click(): Promise<void> {
    if (this.swallowClick) {
      this.swallowClick = false;
      return;
    }
    const s = this.p.state();
    if (this.pending || this.dragging || s === "transcribing" || s === "transforming" || s === "hidden") return;
    await this.toggle();
  }

  // The toggle as the dictate button sends it too.
  async toggle(): Promise<void> {
    if (this.pending) return;
    const errorsBefore = this.p.errorCounter();
    this.pending = true;
    this.p.setPending(true);
    try {
      const acted = await this.p.invoke<boolean>("toggle_recording");
      if (acted === false && this.p.errorCounter() === errorsBefore && !this.p.errorShown()) this.flash("Unavailable");
    } catch {
      // Failures show through the error events.
    } finally {
      this.p.timers.setTimeout(() => {
        this.pending = false;
        this.p.setPending(false);
      }, 120);
    }
  }
}

// ---- language switch and auto-apply ----

const LANGUAGE_LABELS: Record<string, string> = {
  en: "English", cs: "Czech", de: "German", fr: "French", es: "Spanish", it: "Italian",
  pt: "Portuguese", nl: "Dutch", ja: "Japanese", zh: "Chinese", ru: "Russian", uk: "Ukrainian",
};

export const languageLabel = (code: string) => LANGUAGE_LABELS[code] ?? code;

export function globeLabel(code: string): string {
  return `Dictation language: ${languageLabel(code)}. Click to switch to the next favourite.`;
}

export const globeCode = (code: string) => code.slice(0, 2).toUpperCase();

// One change at a time across the values that share it (the auto-apply
// switch and the profile choice).
export interface Gate {
  busy: boolean;
}

// A shown value that changes at once and goes back when the core refuses.
export class Optimistic<T> {
  constructor(private value: T, private readonly onChange: (v: T) => void, private readonly gate: Gate = { busy: false }) {}

  get(): T {
    return this.value;
  }
  pending(): boolean {
    return this.gate.busy;
  }
  // Server updates (a settings re-read) replace the value unless a change runs.
  sync(v: T): void {
    if (this.gate.busy) return;
    this.value = v;
    this.onChange(v);
  }

  async change(next: T, send: (v: T) => Promise<T>): Promise<boolean> {
    if (this.gate.busy) return false;
    const previous = this.value;
    this.gate.busy = true;
    this.set(next);
    let shown = previous;
    let stored = false;
    try {
      shown = await send(next);
      stored = true;
    } catch {
      // The previous value comes back.
    }
    // Free before the last change is shown, so that it shows as settled.
    this.gate.busy = false;
    this.set(shown);
    return stored;
  }

  private set(v: T): void {
    this.value = v;
    this.onChange(v);
  }
}
