import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { PillController } from "./logic";
import { MinimalZone } from "./minimal";
import { OverlayModel } from "./model";

const timers = { setTimeout: (f: () => void, ms: number) => setTimeout(f, ms), clearTimeout: (h: unknown) => clearTimeout(h as number) };

// A stand-in bridge: answers per command (a function may throw or return a
// promise the test settles), and the calls in order.
function bridge(answers: Record<string, (args?: Record<string, unknown>) => unknown>) {
  const calls: string[] = [];
  const invoke = async <T,>(cmd: string, args?: Record<string, unknown>) => {
    calls.push(args && Object.keys(args).length ? `${cmd} ${JSON.stringify(args)}` : cmd);
    const a = answers[cmd];
    if (!a) throw `Command ${cmd} not found`;
    return (await a(args)) as T;
  };
  return { calls, invoke };
}

const settings = (over: Record<string, unknown> = {}) => ({
  language: "en",
  languageFavorites: ["en", "cs", "de"],
  overlayAppearance: { barColor: "blue", style: "minimal" },
  hotkey: { label: "Right Alt" },
  recordingMode: { enabled: true },
  transcriptPostProcess: { enabled: false },
  ...over,
});

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("state and initial read", () => {
  it("an event that beats the initial read wins; the same state twice reads nothing", async () => {
    let answerState!: (s: string) => void;
    const b = bridge({
      get_settings: () => settings(),
      get_overlay_state: () => new Promise((r) => (answerState = r)),
      get_overlay_recording_locked: () => true,
    });
    const m = new OverlayModel({ invoke: b.invoke, timers });
    const read = m.initialRead();
    await vi.advanceTimersByTimeAsync(0);
    m.onState("listening");
    answerState("idle");
    await read;
    expect(m.snapshot()).toMatchObject({ state: "listening", status: "Listening", locked: true, style: "minimal", barColor: "blue" });
    const reads = b.calls.filter((c) => c === "get_settings").length;
    m.onState("listening");
    await vi.advanceTimersByTimeAsync(0);
    expect(b.calls.filter((c) => c === "get_settings").length).toBe(reads);
    m.onState("transcribing");
    await vi.advanceTimersByTimeAsync(0);
    expect(b.calls.filter((c) => c === "get_settings").length).toBe(reads + 1);
  });

  it("a failed settings read keeps the defaults, and a late answer never replaces a newer one", async () => {
    const failing = new OverlayModel({ invoke: bridge({ get_overlay_state: () => "idle" }).invoke, timers });
    await failing.initialRead();
    expect(failing.snapshot()).toMatchObject({ state: "idle", status: "", style: "classic", barColor: "gray", locked: false });

    const pending: ((v: unknown) => void)[] = [];
    const b = bridge({ get_settings: () => new Promise((r) => pending.push(r)) });
    const m = new OverlayModel({ invoke: b.invoke, timers });
    m.onSettingsUpdated();
    m.onSettingsUpdated();
    await vi.advanceTimersByTimeAsync(0);
    pending[1](settings({ overlayAppearance: { barColor: "", style: "classic" } }));
    await vi.advanceTimersByTimeAsync(0);
    pending[0](settings());
    await vi.advanceTimersByTimeAsync(0);
    expect(m.snapshot()).toMatchObject({ style: "classic", barColor: "gray" });
  });
});

describe("errors and notices", () => {
  it("an overlay error holds the status line for 4 s; a dictation error in between leaves its flag alone", async () => {
    const m = new OverlayModel({ invoke: bridge({}).invoke, timers });
    m.onState("idle");
    m.onOverlayError("Microphone unavailable");
    expect(m.snapshot()).toMatchObject({ status: "Microphone unavailable", errorFlag: true, overlayError: "Microphone unavailable" });
    await vi.advanceTimersByTimeAsync(1000);
    m.onDictationError({ reason: "mic_resetting", message: "" });
    // The overlay error is still active, so the status keeps its text.
    expect(m.snapshot().status).toBe("Microphone unavailable");
    expect(m.snapshot().dictationError).toBe("Microphone is still resetting. Wait a moment before recording again.");
    await vi.advanceTimersByTimeAsync(3000);
    expect(m.snapshot()).toMatchObject({ errorFlag: false, overlayError: null });
    // Six seconds after it came.
    await vi.advanceTimersByTimeAsync(2999);
    expect(m.snapshot().dictationError).not.toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(m.snapshot().dictationError).toBeNull();
  });

  it("recording clears the errors and the hint; a notice's reset does not wipe a later error", async () => {
    const m = new OverlayModel({ invoke: bridge({}).invoke, timers });
    m.onState("idle");
    m.onDictationError({ reason: "x", message: " Mic busy " });
    m.onHint({ title: "Hey, select text first!", body: "Highlight the text" });
    m.onLevel(3);
    expect(m.inputLevel()).toBe(1);
    m.onState("listening");
    expect(m.snapshot()).toMatchObject({ dictationError: null, hint: null, status: "Listening" });
    m.onState("idle");
    expect(m.inputLevel()).toBe(0);

    m.flashStatus("Unavailable");
    await vi.advanceTimersByTimeAsync(500);
    m.onOverlayError("No model");
    await vi.advanceTimersByTimeAsync(1000);
    expect(m.snapshot().status).toBe("No model");
  });

  it("a refused toggle shows the dictation error that came during the call, not Unavailable", async () => {
    let m!: OverlayModel;
    const b = bridge({
      toggle_recording: () => {
        m.onDictationError({ reason: "not_signed_in", message: "Sign in to dictate." });
        return false;
      },
    });
    m = new OverlayModel({ invoke: b.invoke, timers });
    m.onState("idle");
    const pill = new PillController({
      invoke: b.invoke, startDragging: async () => {}, timers,
      state: () => m.currentState(), errorCounter: () => m.errorCounter(), errorShown: () => m.errorShown(),
      flashStatus: (t) => m.flashStatus(t), setPending: (p) => m.setTogglePending(p),
    });
    await pill.click();
    expect(m.snapshot()).toMatchObject({ status: "", dictationError: "Sign in to dictate.", togglePending: true });
    await vi.advanceTimersByTimeAsync(120);
    expect(m.snapshot().togglePending).toBe(false);
  });
});

describe("language switch and auto-apply", () => {
  async function loaded(answers: Record<string, (args?: Record<string, unknown>) => unknown>, over = {}) {
    const b = bridge({ get_settings: () => settings(over), ...answers });
    const m = new OverlayModel({ invoke: b.invoke, timers });
    m.onSettingsUpdated();
    await vi.advanceTimersByTimeAsync(0);
    return { m, calls: b.calls };
  }

  it("the globe takes the core's answer; a failed cycle or a single favourite changes nothing", async () => {
    const { m, calls } = await loaded({ cycle_overlay_language: () => "cs" });
    await m.cycleLanguage();
    expect(m.snapshot().language).toBe("cs");
    const failing = await loaded({ cycle_overlay_language: () => Promise.reject("save failed") });
    await failing.m.cycleLanguage();
    expect(failing.m.snapshot()).toMatchObject({ language: "en", languagePending: false });
    const single = await loaded({ cycle_overlay_language: () => "cs" }, { languageFavorites: [] });
    expect(single.m.snapshot().toolbar.favourites).toEqual(["en"]);
    await single.m.cycleLanguage();
    expect(single.calls).not.toContain("cycle_overlay_language");
    expect(calls).toContain("cycle_overlay_language");
  });

  it("a chosen language shows at once and goes back when the core refuses it", async () => {
    let refuse!: (e: unknown) => void;
    const { m, calls } = await loaded({ set_overlay_language: () => new Promise((_, r) => (refuse = r)) });
    const choice = m.chooseLanguage("de");
    expect(m.snapshot()).toMatchObject({ language: "de", languagePending: true });
    await m.cycleLanguage(); // ignored while the choice runs
    refuse("Failed to save settings");
    await choice;
    expect(m.snapshot()).toMatchObject({ language: "en", languagePending: false });
    expect(calls.filter((c) => c.startsWith("set_overlay_language") || c === "cycle_overlay_language")).toEqual([
      'set_overlay_language {"language":"de"}',
    ]);
  });

  it("auto-apply flips at once, shows the stored answer, and rolls back on failure", async () => {
    let fail = false;
    const { m } = await loaded({
      set_overlay_post_process_enabled: (a) => (fail ? Promise.reject("no") : a!.enabled),
    });
    await m.toggleAutoApply();
    expect(m.snapshot().autoApply).toBe(true);
    fail = true;
    const off = m.toggleAutoApply();
    expect(m.snapshot()).toMatchObject({ autoApply: false, autoApplyPending: true });
    await off;
    expect(m.snapshot()).toMatchObject({ autoApply: true, autoApplyPending: false });
  });
});

describe("minimal zone", () => {
  function zone(capture: (args?: Record<string, unknown>) => unknown = () => null) {
    const b = bridge({ set_overlay_pointer_capture: capture });
    let target = { capture: true, hover: "globe" as string | null };
    const z = new MinimalZone({ invoke: b.invoke, timers, at: () => target, changed: () => {} });
    return { z, calls: b.calls, point: (t: typeof target) => (target = t) };
  }

  it("expands on proximity, collapses 160 ms after leaving unless a menu is open", async () => {
    const { z } = zone();
    z.proximity({ inside: true });
    expect(z.expanded).toBe(true);
    z.proximity({ inside: false });
    await vi.advanceTimersByTimeAsync(159);
    expect(z.expanded).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(z.expanded).toBe(false);
    z.proximity({ inside: true });
    z.openMenu("language");
    z.pointerLeave();
    await vi.advanceTimersByTimeAsync(500);
    expect(z.expanded).toBe(true);
    z.setBusy(true); // recording: menus close, the toolbar hides
    expect(z.menu).toBeNull();
    expect(z.expanded).toBe(false);
  });

  it("asks for the pointer only when the wish changes, and again after a failure or a hide", async () => {
    let fail = true;
    const { z, calls, point } = zone(() => (fail ? Promise.reject("no window") : null));
    z.cursor({ x: 10, y: 10, inside: true });
    await vi.advanceTimersByTimeAsync(0);
    fail = false;
    z.cursor({ x: 11, y: 10, inside: true });
    z.cursor({ x: 12, y: 10, inside: true });
    expect(z.hover).toBe("globe");
    point({ capture: false, hover: null });
    z.cursor({ x: 0, y: 0, inside: true });
    z.hidden();
    z.cursor({ x: 0, y: 0, inside: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toEqual([
      'set_overlay_pointer_capture {"capture":true}',
      'set_overlay_pointer_capture {"capture":true}',
      'set_overlay_pointer_capture {"capture":false}',
      'set_overlay_pointer_capture {"capture":false}',
    ]);
  });
});
