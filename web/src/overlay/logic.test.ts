import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import {
  classicSize,
  CuePlayer,
  cueFromPayload,
  dictationErrorText,
  globeCode,
  globeLabel,
  minimalFrame,
  Optimistic,
  PillController,
  type OverlayState,
  type SizeInputs,
} from "./logic";

const base: SizeInputs = { state: "idle", locked: false, consent: false, hint: false, dictationError: false, overlayError: false };

describe("window sizes", () => {
  it.each([
    [{ state: "listening" }, [68, 30], [340, 460]],
    [{ state: "transcribing", locked: true }, [200, 56], [340, 460]],
    [{ consent: true, hint: true }, [480, 180], [480, 180]],
    [{ hint: true, dictationError: true }, [356, 148], [356, 460]],
    [{ dictationError: true }, [280, 64], [340, 460]],
    [{ dictationError: true, bubbleHeight: 407 }, [280, 64], [340, 461]],
    [{ overlayError: true, bubbleHeight: 406 }, [330, 42], [340, 460]],
    [{ overlayError: true, state: "listening" }, [68, 30], [340, 460]],
    [{}, [150, 42], [340, 460]],
  ] as [Partial<SizeInputs>, number[], number[]][])("%j", (over, classic, minimal) => {
    const s = { ...base, ...over };
    expect(Object.values(classicSize(s))).toEqual(classic);
    expect(Object.values(minimalFrame(s))).toEqual(minimal);
  });
});

describe("texts and meter", () => {
  it("chooses the dictation error's text", () => {
    expect(dictationErrorText({ reason: "x", message: "  Mic busy " })).toBe("Mic busy");
    expect(dictationErrorText({ reason: "mic_resetting", message: " " })).toBe(
      "Microphone is still resetting. Wait a moment before recording again.",
    );
    expect(dictationErrorText({ reason: "mic_release_timeout" })).toMatch(/still resetting/);
    expect(dictationErrorText({ reason: "cloud" })).toBe("Cloud dictation failed. Try again.");
  });

  it("shows the globe's code and label", () => {
    expect(globeCode("cs")).toBe("CS");
    expect(globeLabel("uk")).toBe("Dictation language: Ukrainian. Click to switch to the next favourite.");
    expect(globeLabel("xx")).toBe("Dictation language: xx. Click to switch to the next favourite.");
  });
});

// A recording stand-in of the audio graph the page builds.
function fakeAudio() {
  const log: string[] = [];
  let current = 0;
  const oscillators: { onended: (() => void) | null }[] = [];
  // Connections in the graph that have not been taken out again.
  let links = 0;
  const node = () => ({ connect: () => void (links += 1), disconnect: () => void (links = Math.max(0, links - 1)) });
  const ctx = {
    state: "running",
    get currentTime() {
      return current;
    },
    destination: {},
    resume: vi.fn(async () => {}),
    suspend: vi.fn(async () => {}),
    createOscillator() {
      const o = {
        type: "",
        frequency: { value: 0 },
        onended: null as (() => void) | null,
        ...node(),
        start: (t: number) => log.push(`start ${o.type} ${o.frequency.value} at ${t}`),
        stop: (t: number) => log.push(`stop at ${t}`),
      };
      oscillators.push(o);
      return o;
    },
    createGain() {
      return {
        gain: {
          setValueAtTime: (v: number, t: number) => log.push(`gain ${v} at ${t}`),
          exponentialRampToValueAtTime: (v: number, t: number) => log.push(`ramp ${v} at ${t}`),
        },
        ...node(),
      };
    },
  };
  return { ctx, log, oscillators, links: () => links, advance: (t: number) => (current = t) };
}

describe("cues", () => {
  it("plays each preset's tone with the gain envelope", () => {
    const a = fakeAudio();
    const make = vi.fn(() => a.ctx as unknown as AudioContext);
    const player = new CuePlayer(make, () => true);
    a.advance(2);
    player.receive(cueFromPayload({ kind: "start", preset: "chime" }));
    player.receive(cueFromPayload({ kind: "stop", preset: "minimal" }));
    player.receive(cueFromPayload({ kind: "other", preset: "loud" }));
    expect(make).toHaveBeenCalledTimes(1);
    expect(a.log).toEqual([
      "gain 0.0001 at 2", "ramp 0.18 at 2.01", "ramp 0.0001 at 2.12", "start triangle 580 at 2", "stop at 2.14",
      "gain 0.0001 at 2", "ramp 0.18 at 2.01", "ramp 0.0001 at 2.12", "start sine 280 at 2", "stop at 2.14",
      "gain 0.0001 at 2", "ramp 0.18 at 2.01", "ramp 0.0001 at 2.12", "start sine 460 at 2", "stop at 2.14",
    ]);
    // The context sleeps again once the last tone has ended, and an ended
    // tone leaves nothing of itself in the graph.
    expect(a.links()).toBe(6);
    a.oscillators[0].onended!();
    a.oscillators[1].onended!();
    expect(a.ctx.suspend).not.toHaveBeenCalled();
    expect(a.links()).toBe(2);
    a.oscillators[2].onended!();
    expect(a.ctx.suspend).toHaveBeenCalledTimes(1);
    expect(a.links()).toBe(0);
  });

  it("holds back only the latest start cue while hidden; a stop cue always plays", () => {
    const a = fakeAudio();
    let visible = false;
    const player = new CuePlayer(() => a.ctx as unknown as AudioContext, () => visible);
    player.receive({ kind: "start", preset: "soft" });
    player.receive({ kind: "start", preset: "chime" });
    expect(a.log).toEqual([]);
    expect(player.heldBack()).toEqual({ kind: "start", preset: "chime" });
    visible = true;
    player.visibilityChanged();
    expect(a.log.filter((l) => l.startsWith("start"))).toEqual(["start triangle 580 at 0"]);
    visible = false;
    player.receive({ kind: "start", preset: "soft" });
    player.receive({ kind: "stop", preset: "soft" });
    expect(player.heldBack()).toBeNull();
    expect(a.log.filter((l) => l.startsWith("start"))).toEqual(["start triangle 580 at 0", "start sine 400 at 0"]);
  });
});

describe("classic click and drag", () => {
  let calls: string[];
  let answers: Record<string, () => unknown>;
  let status: string[];
  let state: OverlayState;
  let errors: number;
  let pill: PillController;

  beforeEach(() => {
    vi.useFakeTimers();
    calls = [];
    status = [];
    state = "idle";
    errors = 0;
    answers = { toggle_recording: () => true, primary_mouse_button_down: () => true };
    pill = new PillController({
      invoke: async <T,>(cmd: string, args?: Record<string, unknown>) => {
        calls.push(args && Object.keys(args).length ? `${cmd} ${JSON.stringify(args)}` : cmd);
        const a = answers[cmd];
        return (a ? a() : null) as T;
      },
      startDragging: async () => {
        calls.push("start_dragging");
      },
      timers: { setTimeout: (f, ms) => setTimeout(f, ms), clearTimeout: (h) => clearTimeout(h as number) },
      state: () => state,
      errorCounter: () => errors,
      errorShown: () => false,
      flashStatus: (t) => status.push(t),
      setPending: () => {},
    });
  });
  afterEach(() => vi.useRealTimers());

  it("a move under 6 px is a click; the toggle stays pending for 120 ms after its answer", async () => {
    expect(pill.pointerDown(1, 10, 10, 0)).toBe(true);
    pill.pointerMove(1, 14, 14); // 5.66 px
    pill.pointerUp(1);
    await pill.click();
    await pill.click();
    expect(calls).toEqual(["toggle_recording"]);
    await vi.advanceTimersByTimeAsync(119);
    await pill.click();
    expect(calls).toEqual(["toggle_recording"]);
    await vi.advanceTimersByTimeAsync(1);
    await pill.click();
    expect(calls).toEqual(["toggle_recording", "toggle_recording"]);
  });

  it("drags from 6 px, polls the button every 600 ms, reports the last position and swallows the click", async () => {
    pill.pointerDown(1, 0, 0, 0);
    pill.pointerMove(1, 6, 0);
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toEqual(['set_overlay_dragging {"dragging":true}', "start_dragging"]);
    pill.moved(640, 300);
    await vi.advanceTimersByTimeAsync(500);
    pill.moved(700, 320); // each move restarts the poll
    await vi.advanceTimersByTimeAsync(599);
    expect(calls).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls[2]).toBe("primary_mouse_button_down");
    answers.primary_mouse_button_down = () => false;
    await vi.advanceTimersByTimeAsync(600);
    expect(calls.slice(3)).toEqual(["primary_mouse_button_down", 'finish_overlay_drag {"x":700,"y":320}']);
    expect(pill.isDragging()).toBe(false);
    await pill.click();
    expect(calls.filter((c) => c === "toggle_recording")).toEqual([]);
  });

  it("a drag without a move reports no position; a failed drag says so", async () => {
    pill.pointerDown(1, 0, 0, 0);
    pill.pointerMove(1, 0, 9);
    await vi.advanceTimersByTimeAsync(0);
    pill.pointerUp(1);
    await vi.advanceTimersByTimeAsync(0);
    expect(calls.at(-1)).toBe('finish_overlay_drag {"x":null,"y":null}');

    calls = [];
    answers.set_overlay_dragging = () => {
      throw new Error("refused");
    };
    pill.pointerDown(2, 0, 0, 0);
    pill.pointerMove(2, 10, 0);
    await vi.advanceTimersByTimeAsync(0);
    expect(status).toEqual(["Move failed"]);
    expect(pill.isDragging()).toBe(false);
    await pill.click();
    expect(calls.at(-1)).toBe("toggle_recording");
  });

  it("ignores other buttons and busy states; a refused toggle says Unavailable unless an error came", async () => {
    expect(pill.pointerDown(1, 0, 0, 2)).toBe(false);
    state = "listening";
    expect(pill.pointerDown(1, 0, 0, 0)).toBe(false);
    for (const s of ["transcribing", "transforming", "hidden"] as OverlayState[]) {
      state = s;
      await pill.click();
    }
    expect(calls).toEqual([]);
    state = "idle";
    answers.toggle_recording = () => false;
    await pill.click();
    expect(status).toEqual(["Unavailable"]);
    await vi.advanceTimersByTimeAsync(1400);
    answers.toggle_recording = () => {
      errors += 1; // a dictation error arrived during the call
      return false;
    };
    await pill.click();
    expect(status).toEqual(["Unavailable"]);
  });
});

describe("optimistic changes", () => {
  it("shows the new value at once, the answer after, and the old one on failure", async () => {
    const shown: string[] = [];
    const language = new Optimistic("en", (v) => shown.push(v));
    await language.change("cs", async (v) => v);
    expect(shown).toEqual(["cs", "cs"]);
    let reject!: (e: unknown) => void;
    const failing = language.change("de", () => new Promise<string>((_, r) => (reject = r)));
    expect(language.get()).toBe("de");
    expect(language.pending()).toBe(true);
    language.sync("fr"); // a settings re-read during the change does not win
    reject("Language 'de' is not a favourite");
    expect(await failing).toBe(false);
    expect(language.get()).toBe("cs");
  });

  it("one change at a time across values sharing a gate", async () => {
    const gate = { busy: false };
    const autoApply = new Optimistic(false, () => {}, gate);
    const role = new Optimistic("refine", () => {}, gate);
    let finish!: (v: boolean) => void;
    const first = autoApply.change(true, () => new Promise<boolean>((r) => (finish = r)));
    expect(await role.change("autofix", async (v) => v)).toBe(false);
    finish(false); // the core stored a different value than asked
    expect(await first).toBe(true);
    expect(autoApply.get()).toBe(false);
    expect(await role.change("autofix", async (v) => v)).toBe(true);
  });
});
