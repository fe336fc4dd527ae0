import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { PermissionState, PermissionStatus } from "../generated/bindings";
import { OnboardingFlow, TEXTS, progressDots, type OnboardingPorts, type Permission } from "./logic";

const G: PermissionState = "granted";
const D: PermissionState = "denied";
const N: PermissionState = "not_determined";
const st = (microphone: PermissionState, accessibility: PermissionState, input_monitoring: PermissionState): PermissionStatus => ({
  microphone, accessibility, input_monitoring,
});

type Deferred = { resolve(v?: unknown): void; reject(e: unknown): void };

// The core as the page sees it: the permissions it answers, the calls made,
// and requests that stay open until the test settles them.
function fakeCore(initial: PermissionStatus, { completed = false, inShell = true } = {}) {
  const core = {
    status: initial,
    calls: [] as string[],
    requests: new Map<Permission, Deferred>(),
    completeError: null as unknown,
    dragHandler: null as ((d: boolean) => void) | null,
    permissionsHandler: null as ((s: PermissionStatus) => void) | null,
    regions: [] as string[],
    regionGate: null as Deferred | null,
  };
  const ports: OnboardingPorts = {
    inShell,
    getContext: async () => ({ completed, permissions: core.status, desktopAsks: false }),
    checkPermissions: async () => {
      core.calls.push("check");
      return core.status;
    },
    request: (p) => {
      core.calls.push(`request ${p}`);
      return new Promise((resolve, reject) => core.requests.set(p, { resolve, reject }));
    },
    complete: async (restart) => {
      core.calls.push(`complete ${restart}`);
      if (core.completeError) throw core.completeError;
      return null;
    },
    setDragRegion: (region) => {
      core.regions.push(region ? `start ${region.x}` : "start null");
      const gate = core.regionGate;
      return (gate ? new Promise((ok, no) => (core.regionGate = { resolve: ok, reject: no })) : Promise.resolve(null)).finally(
        () => core.regions.push(region ? `end ${region.x}` : "end null"),
      );
    },
    onDragEnded: async (h) => {
      core.dragHandler = h;
      return () => (core.dragHandler = null);
    },
    onPermissionsChanged: async (h) => {
      core.permissionsHandler = h;
      return () => (core.permissionsHandler = null);
    },
  };
  return { core, flow: new OnboardingFlow(ports) };
}

const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("onboarding flow", () => {
  it("goes straight to the final screen when everything is granted, and finishes without a restart", async () => {
    const { core, flow } = fakeCore(st(G, G, G));
    await flow.start();
    expect(flow.get().step).toBe("welcome");
    flow.getStarted();
    expect(flow.get().step).toBe("complete");
    await flow.finish();
    expect(core.calls).toContain("complete false");
    expect(flow.get().completing).toBe(true);
  });

  it("advances 450 ms after Accessibility turns granted, asks for Input Monitoring at once, and then needs a restart", async () => {
    const { core, flow } = fakeCore(st(G, D, D));
    await flow.start();
    flow.getStarted();
    await settle();
    expect(flow.get().step).toBe("accessibility");
    // Entering the step opened the settings without a click.
    expect(core.calls).toContain("request accessibility");
    expect(flow.get().pending).toBe("accessibility");
    core.requests.get("accessibility")!.resolve(null);
    await settle();
    expect(flow.get().pending).toBe(null);

    core.status = st(G, G, D);
    await vi.advanceTimersByTimeAsync(1200);
    expect(flow.get().restartRequired).toBe(true);
    expect(flow.get().step).toBe("accessibility");
    await vi.advanceTimersByTimeAsync(449);
    expect(flow.get().step).toBe("accessibility");
    await vi.advanceTimersByTimeAsync(1);
    expect(flow.get().step).toBe("input_monitoring");
    await settle();
    expect(core.calls).toContain("request input_monitoring");
    core.requests.get("input_monitoring")!.resolve(null);
    core.status = st(G, G, G);
    await vi.advanceTimersByTimeAsync(1200 + 450);
    expect(flow.get().step).toBe("complete");
    await flow.finish();
    expect(core.calls.at(-1)).toBe("complete true");
  });

  it("takes a change the core announces as a poll's answer, without waiting for the next poll", async () => {
    const { core, flow } = fakeCore(st(G, D, D));
    await flow.start();
    flow.getStarted();
    await settle();
    expect(flow.get().step).toBe("accessibility");
    core.requests.get("accessibility")!.resolve(null);
    await settle();
    const checks = core.calls.filter((c) => c === "check").length;
    core.status = st(G, G, D);
    core.permissionsHandler!(core.status);
    expect(flow.get().status).toEqual(st(G, G, D));
    expect(flow.get().restartRequired).toBe(true);
    await vi.advanceTimersByTimeAsync(450);
    expect(flow.get().step).toBe("input_monitoring");
    // Only the new step's own check: the poll had not come round yet.
    expect(core.calls.filter((c) => c === "check").length).toBe(checks + 1);
    flow.stop();
    expect(core.permissionsHandler).toBe(null);
  });

  it("waits for the microphone button and needs no restart when only the microphone was missing", async () => {
    const { core, flow } = fakeCore(st(N, G, G));
    await flow.start();
    flow.getStarted();
    await vi.advanceTimersByTimeAsync(2500);
    expect(core.calls.filter((c) => c.startsWith("request"))).toEqual([]);
    flow.permissionButton();
    expect(flow.get().pending).toBe("microphone");
    // A second press while the request is open sends nothing more.
    flow.permissionButton();
    expect(core.calls.filter((c) => c === "request microphone")).toHaveLength(1);
    core.status = st(G, G, G);
    core.requests.get("microphone")!.resolve(null);
    await vi.advanceTimersByTimeAsync(450);
    expect(flow.get().step).toBe("complete");
    expect(flow.get().restartRequired).toBe(false);
    await flow.finish();
    expect(core.calls.at(-1)).toBe("complete false");
  });

  it("returns to the missing permission with the core's own words when finishing is refused", async () => {
    const { core, flow } = fakeCore(st(G, G, G));
    await flow.start();
    flow.getStarted();
    core.status = st(D, G, G);
    core.completeError = "Required permissions are not granted yet.";
    await flow.finish();
    expect(flow.get()).toMatchObject({ step: "microphone", completing: false, error: "Required permissions are not granted yet." });
    expect(console.error).toHaveBeenCalledWith("[onboarding] failed to complete onboarding", expect.anything());
  });

  it.each([
    [{ message: "Failed to save onboarding state: disk full" }, "Failed to save onboarding state: disk full"],
    [{ message: "" }, TEXTS.finishFallback],
    [null, TEXTS.finishFallback],
  ])("shows a failed finish as %j", async (failure, shown) => {
    const { core, flow } = fakeCore(st(G, G, G));
    await flow.start();
    flow.getStarted();
    core.completeError = failure ?? undefined;
    if (failure === null) core.completeError = {};
    await flow.finish();
    expect(flow.get()).toMatchObject({ step: "complete", error: shown });
  });

  it("drops a late request failure once the user went back", async () => {
    const { core, flow } = fakeCore(st(G, D, D));
    await flow.start();
    flow.getStarted();
    await settle();
    expect(flow.get().step).toBe("accessibility");
    flow.back();
    expect(flow.get().step).toBe("microphone");
    core.requests.get("accessibility")!.reject("no settings program");
    await settle();
    expect(flow.get().error).toBe(null);
    // On its own step the same failure is shown.
    flow.permissionButton();
    await settle();
    expect(flow.get().step).toBe("accessibility");
    core.requests.get("accessibility")!.reject("no settings program");
    await settle();
    expect(flow.get().error).toBe(TEXTS.requestError);
  });

  it("returning to a step whose request is still open marks it waiting without asking again", async () => {
    const { core, flow } = fakeCore(st(G, D, D));
    await flow.start();
    flow.getStarted();
    await settle();
    flow.back();
    flow.permissionButton();
    await settle();
    expect(flow.get()).toMatchObject({ step: "accessibility", pending: "accessibility" });
    expect(core.calls.filter((c) => c === "request accessibility")).toHaveLength(1);
  });

  it("starts an already completed onboarding at a withdrawn permission with the restart flag set", async () => {
    const { flow } = fakeCore(st(G, G, D), { completed: true });
    await flow.start();
    expect(flow.get()).toMatchObject({ step: "input_monitoring", restartRequired: true });
    const { flow: micOnly } = fakeCore(st(D, G, G), { completed: true });
    await micOnly.start();
    expect(micOnly.get()).toMatchObject({ step: "microphone", restartRequired: false });
  });

  it("polls only on permission steps and stops once stopped", async () => {
    const { core, flow } = fakeCore(st(D, G, G));
    await flow.start();
    await vi.advanceTimersByTimeAsync(5000);
    expect(core.calls.filter((c) => c === "check")).toHaveLength(0);
    flow.getStarted();
    await vi.advanceTimersByTimeAsync(3 * 1200);
    expect(core.calls.filter((c) => c === "check")).toHaveLength(4);
    flow.stop();
    await vi.advanceTimersByTimeAsync(5000);
    expect(core.calls.filter((c) => c === "check")).toHaveLength(4);
  });

  it("shows the drag error for a refused drop and clears it for an accepted one", async () => {
    const { core, flow } = fakeCore(st(G, D, D));
    await flow.start();
    core.dragHandler!(false);
    expect(flow.get().dragError).toBe(TEXTS.dragError);
    core.dragHandler!(true);
    expect(flow.get().dragError).toBe(null);
  });

  it("registers drag regions one after another, and a failed one shows the drag error", async () => {
    const { core, flow } = fakeCore(st(G, D, D));
    core.regionGate = { resolve() {}, reject() {} };
    const first = flow.registerDrag({ x: 1, y: 0, width: 10, height: 10 });
    const second = flow.registerDrag({ x: 2, y: 0, width: 10, height: 10 });
    const removal = flow.registerDrag(null);
    await settle();
    expect(core.regions).toEqual(["start 1"]);
    core.regionGate.reject("native drag target setup did not finish");
    await first;
    expect(flow.get().dragError).toBe(TEXTS.dragError);
    await settle();
    core.regionGate.resolve(null);
    await second;
    await settle();
    core.regionGate.resolve(null);
    await removal;
    expect(core.regions).toEqual(["start 1", "end 1", "start 2", "end 2", "start null", "end null"]);
  });

  it("outside the shell shows the welcome screen without asking anything", async () => {
    const { core, flow } = fakeCore(st(G, G, G), { inShell: false });
    await flow.start();
    flow.getStarted();
    expect(flow.get().step).toBe("microphone");
    await vi.advanceTimersByTimeAsync(3000);
    expect(core.calls).toEqual([]);
  });
});

describe("progress dots", () => {
  it("names each dot, green winning over current", () => {
    expect(progressDots("accessibility", st(G, D, N)).map((d) => d.label)).toEqual([
      "Microphone: complete", "Accessibility: current", "Input Monitoring: not complete",
    ]);
    expect(progressDots("complete", st(G, G, D)).map((d) => d.state)).toEqual(["complete", "complete", "current"]);
    expect(progressDots("complete", st(G, G, G)).map((d) => d.state)).toEqual(["complete", "complete", "complete"]);
  });
});
