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
    m.onState("listening");
    expect(m.snapshot()).toMatchObject({ dictationError: null, hint: null, status: "Listening" });
    m.onState("idle");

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

describe("Transform controls", () => {
  const transforms = [{ id: "t1", name: "Friendly reply" }];

  it("the Role menu lists the shown Roles and the stored one when offered", async () => {
    const cases: Array<[Record<string, unknown>, string[], string]> = [
      [{}, ["refine", "autofix", "prompt_engineer"], "refine"],
      [{ optionalBuiltinRolesEnabled: { sales_email_same: true }, transcriptPostProcess: { cloudRole: "sales_email_same" } },
        ["refine", "autofix", "prompt_engineer", "sales_email_same"], "sales_email_same"],
      [{ transcriptPostProcess: { cloudRole: "sales_email_same" } }, ["refine", "autofix", "prompt_engineer"], "refine"],
      [{ customTransforms: transforms, transcriptPostProcess: { cloudRole: "custom:t1" } }, ["refine", "autofix", "prompt_engineer", "custom:t1"], "custom:t1"],
      [{ customTransforms: transforms, transcriptPostProcess: { cloudRole: "custom:gone" } }, ["refine", "autofix", "prompt_engineer", "custom:t1"], "refine"],
    ];
    for (const [over, values, role] of cases) {
      const m = new OverlayModel({ invoke: bridge({ get_settings: () => settings(over), get_overlay_state: () => "idle", get_overlay_recording_locked: () => false }).invoke, timers });
      await m.initialRead();
      expect(m.snapshot().roles.map((r) => r.value)).toEqual(values);
      expect(m.snapshot().role).toBe(role);
    }
  });

  it("choosing a Role shows it at once, then the stored answer; a refusal brings the old one back", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    let answer: unknown = "autofix";
    let fail = false;
    const b = bridge({
      get_settings: () => settings({ customTransforms: transforms }),
      get_overlay_state: () => "idle",
      get_overlay_recording_locked: () => false,
      set_overlay_transform_role: () => (fail ? Promise.reject("Failed to save settings") : answer),
    });
    const m = new OverlayModel({ invoke: b.invoke, timers });
    await m.initialRead();
    const choosing = m.chooseRole("autofix");
    expect(m.snapshot()).toMatchObject({ role: "autofix", rolePending: true });
    await choosing;
    expect(b.calls).toContain('set_overlay_transform_role {"role":"autofix"}');
    // The same Role again sends nothing.
    const sent = b.calls.length;
    await m.chooseRole("autofix");
    expect(b.calls.length).toBe(sent);
    // An answer the menu does not know falls back to refine.
    answer = "custom:elsewhere";
    await m.chooseRole("custom:t1");
    expect(m.snapshot().role).toBe("refine");
    expect(warn).toHaveBeenCalledWith("[settings] unrecognized cloud role fallback to refine");
    fail = true;
    await m.chooseRole("prompt_engineer");
    expect(m.snapshot()).toMatchObject({ role: "refine", rolePending: false });
    warn.mockRestore();
  });

  it("the consent card: opens over the hint and the error, closes on Not now or a stored consent, keeps a failed save's text", async () => {
    let allow: () => unknown = () => true;
    const b = bridge({
      get_settings: () => settings(),
      allow_transform_cloud_consent: () => allow(),
      dismiss_transform_cloud_consent: () => null,
    });
    const m = new OverlayModel({ invoke: b.invoke, timers });
    m.onState("idle");
    m.onHint({ title: "Select text first", body: "Highlight text, then press the key." });
    m.onOverlayError("Transform is already running");
    m.onConsentRequired();
    expect(m.snapshot()).toMatchObject({ consent: { pending: false, error: null }, hint: null, overlayError: null });

    allow = () => Promise.reject("Failed to save settings: read-only");
    const saving = m.consentAllow();
    expect(m.snapshot().consent).toEqual({ pending: true, error: null });
    await m.consentAllow(); // ignored while the first runs
    await saving;
    expect(m.snapshot().consent).toEqual({ pending: false, error: "Couldn’t save cloud consent. Try again." });
    expect(b.calls.filter((c) => c === "allow_transform_cloud_consent")).toHaveLength(1);

    allow = () => false; // stored, but no run started: the card still closes
    await m.consentAllow();
    expect(m.snapshot().consent).toBeNull();

    m.onConsentRequired();
    m.consentNotNow();
    expect(m.snapshot().consent).toBeNull();
    expect(b.calls).toContain("dismiss_transform_cloud_consent");

    m.onConsentRequired();
    m.onState("transforming");
    expect(m.snapshot().consent).toBeNull();
  });

  it("Fix selected text: one request at a time, none while transforming", async () => {
    let release!: () => void;
    const b = bridge({ get_settings: () => settings(), transform_selection: () => new Promise<boolean>((r) => (release = () => r(true))) });
    const m = new OverlayModel({ invoke: b.invoke, timers });
    m.onState("idle");
    const first = m.fixSelection();
    expect(m.snapshot().fixPending).toBe(true);
    await m.fixSelection();
    release();
    await first;
    expect(m.snapshot().fixPending).toBe(false);
    m.onState("transforming");
    await m.fixSelection();
    expect(b.calls.filter((c) => c === "transform_selection")).toHaveLength(1);
  });
});
