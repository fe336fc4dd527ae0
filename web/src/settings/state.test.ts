import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransport, type Reply } from "../shell/ipc";
import { SettingsStore } from "./state";

type Sent = { cmd: string; args: Record<string, any> };
let sent: Sent[];
let snapshot: Record<string, any>;
// Each set_settings call waits on its own gate so a test decides when it answers.
let gates: Array<(r: Reply) => void>;
let holdSaves: boolean;
let failSaves: boolean;

const saves = () => sent.filter((m) => m.cmd === "set_settings").map((m) => m.args.payload);
const toasts: Array<[string, string]> = [];
const crash: boolean[] = [];

beforeEach(() => {
  vi.useFakeTimers();
  sent = [];
  gates = [];
  holdSaves = false;
  failSaves = false;
  toasts.length = 0;
  crash.length = 0;
  snapshot = { model: "small", language: "en", languageFavorites: ["en"], crashReports: { enabled: true }, overlayAppearance: { barColor: "gray" } };
  setTransport({
    postMessage: async (m) => {
      sent.push(m);
      if (m.cmd === "get_settings") return { ok: true, value: structuredClone(snapshot) };
      if (m.cmd === "set_settings") {
        if (holdSaves) return new Promise<Reply>((ok) => gates.push(ok));
        return failSaves ? { ok: false, error: "disk full" } : { ok: true, value: null };
      }
      if (m.cmd === "get_model_status") return { ok: true, value: { phase: "ready", model: "small" } };
      if (m.cmd === "get_model_availability") return { ok: true, value: [] };
      if (m.cmd === "get_account_state") return { ok: true, value: { signed_in: false, keychain_unavailable: false, sign_in_pending: false } };
      return { ok: true, value: null };
    },
  });
});
afterEach(() => {
  setTransport(null);
  vi.useRealTimers();
});

async function loaded() {
  const store = new SettingsStore({ notify: (k, m) => toasts.push([k, m]), crashReporting: (on) => crash.push(on) });
  await store.load();
  return store;
}
const color = (store: SettingsStore, c: string) => store.update((f) => ({ ...f, overlayAppearance: { ...f.overlayAppearance, barColor: c } }));
const tick = (ms: number) => vi.advanceTimersByTimeAsync(ms);

describe("autosave", () => {
  it("saves a burst of changes once, 400 ms after the last, with the whole form", async () => {
    const store = await loaded();
    color(store, "blue");
    await tick(300);
    color(store, "pink");
    await tick(300);
    color(store, "green");
    await tick(399);
    expect(saves()).toHaveLength(0);
    await tick(1);
    expect(saves()).toHaveLength(1);
    expect(saves()[0].overlayBarColor).toBe("green");
    expect(Object.keys(saves()[0])).toHaveLength(22);
    expect(store.get().saveState).toBe("saved");
    await tick(1500);
    expect(store.get().saveState).toBe("idle");
  });

  it("saves an edit made while a save runs once that save has answered", async () => {
    const store = await loaded();
    holdSaves = true;
    color(store, "blue");
    await tick(400);
    expect(saves()).toHaveLength(1);
    color(store, "pink");
    await tick(1000);
    expect(saves()).toHaveLength(1);
    gates[0]({ ok: true, value: null });
    await tick(400);
    expect(saves().map((p) => p.overlayBarColor)).toEqual(["blue", "pink"]);
    gates[1]({ ok: true, value: null });
    await tick(2000);
    expect(saves()).toHaveLength(2);
  });

  it("keeps an edit waiting on its timer over a reload, and saves it", async () => {
    const store = await loaded();
    color(store, "blue");
    await tick(100);
    snapshot.language = "de";
    snapshot.languageFavorites = ["en", "de"];
    await store.load();
    expect(store.get().form.overlayAppearance.barColor).toBe("blue");
    expect(store.get().form.language).toBe("de");
    await tick(400);
    expect(saves()).toHaveLength(1);
    expect(saves()[0]).toMatchObject({ overlayBarColor: "blue", language: "de" });
  });

  it("does not save a reload of outside changes back", async () => {
    const store = await loaded();
    snapshot.overlayAppearance = { barColor: "orange" };
    await store.load();
    await tick(2000);
    expect(store.get().form.overlayAppearance.barColor).toBe("orange");
    expect(saves()).toHaveLength(0);
  });

  it("does not retry a failed save until the form changes, and says so", async () => {
    const store = await loaded();
    failSaves = true;
    color(store, "blue");
    await tick(400);
    expect(store.get().saveState).toBe("error");
    expect(toasts).toEqual([["error", "Failed to save settings. Your latest changes are not stored."]]);
    await store.load(); // the same edit survives a reload and still is not retried
    await tick(5000);
    expect(saves()).toHaveLength(1);
    expect(store.get().form.overlayAppearance.barColor).toBe("blue");
    color(store, "pink");
    await tick(400);
    expect(saves()).toHaveLength(2);
  });

  it("saves the crash-report switch at once; a failed switch-on goes back off", async () => {
    snapshot.crashReports = { enabled: false };
    const store = await loaded();
    expect(crash).toEqual([false]);
    failSaves = true;
    store.update((f) => ({ ...f, crashReports: { enabled: true } }));
    await tick(0);
    expect(saves()).toHaveLength(1);
    expect(saves()[0].crashReportsEnabled).toBe(true);
    expect(store.get().form.crashReports.enabled).toBe(false);
    expect(crash).toEqual([false, false]);
    failSaves = false;
    store.update((f) => ({ ...f, crashReports: { enabled: true } }));
    await tick(0);
    expect(saves()).toHaveLength(2);
    expect(crash.at(-1)).toBe(true);
  });

  it("sends nothing before the first load", async () => {
    const store = new SettingsStore({ crashReporting: () => {} });
    color(store, "blue");
    await tick(1000);
    expect(saves()).toHaveLength(0);
  });
});

describe("model change", () => {
  const status = async (payload: unknown) => {
    await (globalThis as any).__QUOR_IPC__.event({ event: "model-status", payload });
    await tick(0);
  };

  it("follows the new model to ready, then reloads the list", async () => {
    const store = await loaded();
    const off = store.start();
    await tick(0);
    store.update((f) => ({ ...f, model: "medium" }));
    await tick(400);
    expect(store.get().modelLine).toBe("Initializing Medium...");
    await status({ phase: "downloading", model: "medium", downloaded_bytes: 333, total_bytes: 1000, bytes_per_sec: null, eta_seconds: null });
    expect(store.get().modelLine).toBe("Downloading model... 33%");
    const lists = sent.filter((m) => m.cmd === "get_model_availability").length;
    await status({ phase: "ready", model: "medium" });
    expect(store.get().modelLine).toBeNull();
    expect(toasts).toEqual([["success", "Model loaded successfully"]]);
    expect(sent.filter((m) => m.cmd === "get_model_availability").length).toBe(lists + 1);
    off();
  });

  it.each([
    ["SHA-256 checksum mismatch for small", "Downloaded file failed verification — try again"],
    ["size mismatch: expected 10", "Downloaded file was incomplete — try again"],
    ["Download failed after 5 attempts: timeout", "Download failed after multiple retries — check your network"],
    ["no space left", "Failed to load model"],
  ])("a failed load (%s) ends with its toast", async (message, toast) => {
    const store = await loaded();
    const off = store.start();
    await tick(0);
    store.update((f) => ({ ...f, model: "base" }));
    await tick(400);
    await status({ phase: "error", message });
    expect(toasts.at(-1)).toEqual(["error", toast]);
    expect(store.get().followingModel).toBe(false);
    off();
  });
});
