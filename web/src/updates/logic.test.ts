import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  CHECK_TEXTS, DAY_MS, ENABLED_KEY, INSTALL_TEXTS, SKIPPED_KEY, UpdateModel, changeCount, checkMessage, installMessage,
  noteLines, type DownloadEvent, type FoundUpdate, type UpdatePorts,
} from "./logic";

function deferred<T>() {
  let resolve!: (v: T) => void, reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}

// A store and an updater whose answers the test sets.
function fakePorts(stored: Record<string, unknown> = {}) {
  const store = { ...stored };
  let answer: () => Promise<FoundUpdate | null> = async () => null;
  let install: (on: (e: DownloadEvent) => void) => Promise<void> = async () => {};
  const ports: UpdatePorts = {
    check: vi.fn(() => answer()),
    downloadAndInstall: vi.fn((on) => install(on)),
    restart: vi.fn(async () => {}),
    getVersion: vi.fn(async () => "0.8.0-beta.137.1"),
    readSetting: vi.fn(async (k: string) => store[k]),
    writeSetting: vi.fn(async (k: string, v: unknown) => void (store[k] = v)),
  };
  return {
    ports, store,
    answer(f: () => Promise<FoundUpdate | null>) { answer = f; },
    install(f: (on: (e: DownloadEvent) => void) => Promise<void>) { install = f; },
  };
}

const flush = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("update checks", () => {
  it("checks at start and daily from start while automatic checks are on", async () => {
    const f = fakePorts();
    f.answer(async () => ({ version: "0.9.0", notes: "- Faster" }));
    const m = new UpdateModel(f.ports);
    await m.start();
    expect(f.ports.check).toHaveBeenCalledTimes(1);
    expect(m.get()).toMatchObject({ status: "available", newVersion: "0.9.0", releaseNotes: "- Faster", runningVersion: "0.8.0-beta.137.1" });
    await vi.advanceTimersByTimeAsync(DAY_MS - 1);
    expect(f.ports.check).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(f.ports.check).toHaveBeenCalledTimes(2);
    m.setAutoCheckEnabled(false);
    expect(f.store[ENABLED_KEY]).toBe(false);
    await vi.advanceTimersByTimeAsync(DAY_MS * 2);
    expect(f.ports.check).toHaveBeenCalledTimes(2);
    // The manual check does not ask the switch.
    expect(await m.checkForUpdate()).toBe("available");
    m.stop();
  });

  it("with automatic checks off checks neither at start nor daily", async () => {
    const f = fakePorts({ [ENABLED_KEY]: false });
    const m = new UpdateModel(f.ports);
    await m.start();
    await vi.advanceTimersByTimeAsync(DAY_MS);
    expect(f.ports.check).not.toHaveBeenCalled();
    expect(m.get().autoCheckEnabled).toBe(false);
    m.stop();
  });

  it("reads unreadable or odd settings as their defaults", async () => {
    const f = fakePorts({ [ENABLED_KEY]: "no", [SKIPPED_KEY]: 3 });
    f.ports.readSetting = vi.fn(async (k: string) => (k === SKIPPED_KEY ? Promise.reject(new Error("io")) : f.store[k]));
    const m = new UpdateModel(f.ports);
    await m.start();
    expect(m.get()).toMatchObject({ autoCheckEnabled: true, skippedVersion: null });
    expect(f.ports.check).toHaveBeenCalledTimes(1);
    m.stop();
  });

  it("an automatic check fails silently; a manual one says why", async () => {
    const f = fakePorts();
    f.answer(() => Promise.reject("could not connect to the update server: refused"));
    const m = new UpdateModel(f.ports);
    await m.start();
    expect(m.get()).toMatchObject({ status: "idle", error: null });
    expect(await m.checkForUpdate()).toBe("error");
    expect(m.get()).toMatchObject({ status: "error", error: CHECK_TEXTS.network });
    m.stop();
  });

  it("no update: up to date for three seconds, then idle unless the status moved on", async () => {
    const f = fakePorts({ [ENABLED_KEY]: false });
    const m = new UpdateModel(f.ports);
    await m.start();
    expect(await m.checkForUpdate()).toBe("up_to_date");
    expect(m.get().status).toBe("up_to_date");
    await vi.advanceTimersByTimeAsync(2999);
    expect(m.get().status).toBe("up_to_date");
    await vi.advanceTimersByTimeAsync(1);
    expect(m.get().status).toBe("idle");

    expect(await m.checkForUpdate()).toBe("up_to_date");
    f.answer(async () => ({ version: "0.9.0" }));
    await vi.advanceTimersByTimeAsync(1000);
    expect(await m.checkForUpdate()).toBe("available");
    await vi.advanceTimersByTimeAsync(3000);
    expect(m.get().status).toBe("available");
    m.stop();
  });

  it("a skipped version is never offered again, a newer one is", async () => {
    const f = fakePorts();
    f.answer(async () => ({ version: "0.9.0" }));
    const m = new UpdateModel(f.ports);
    await m.start();
    m.skipVersion();
    expect(f.store[SKIPPED_KEY]).toBe("0.9.0");
    expect(m.get().status).toBe("idle");
    expect(await m.checkForUpdate()).toBe("idle");
    await vi.advanceTimersByTimeAsync(DAY_MS);
    expect(m.get().status).toBe("idle");
    f.answer(async () => ({ version: "0.9.1" }));
    expect(await m.checkForUpdate()).toBe("available");
    m.stop();

    // A later page start remembers the skip.
    const again = new UpdateModel(f.ports);
    f.answer(async () => ({ version: "0.9.0" }));
    await again.start();
    expect(again.get().status).toBe("idle");
    again.stop();
  });
});

describe("download and install", () => {
  async function offered(f: ReturnType<typeof fakePorts>) {
    f.answer(async () => ({ version: "0.9.0", notes: "" }));
    const m = new UpdateModel(f.ports);
    await m.start();
    expect(m.get()).toMatchObject({ status: "available", releaseNotes: null });
    return m;
  }

  it("follows the events, holds 99 until finished, then restarts", async () => {
    const f = fakePorts();
    const m = await offered(f);
    const seen: Array<[string, number | null]> = [];
    m.subscribe(() => seen.push([m.get().status, m.get().downloadProgress]));
    const gate = deferred<void>();
    f.install(async (on) => {
      on({ event: "Started", contentLength: 1000 });
      on({ event: "Progress", chunkLength: 333 });
      on({ event: "Progress", chunkLength: 662 });
      on({ event: "Progress", chunkLength: 5 });
      await gate.promise;
      on({ event: "Finished" });
    });
    const done = m.downloadAndInstall();
    await flush();
    expect(seen).toEqual([["downloading", 0], ["downloading", 33], ["downloading", 99], ["downloading", 99]]);
    // A check answering after the install began is dropped.
    expect(await m.checkForUpdate()).toBe("installing");
    gate.resolve();
    await done;
    expect(m.get()).toMatchObject({ status: "installing", downloadProgress: 100 });
    expect(f.ports.restart).toHaveBeenCalledTimes(1);
    m.stop();
  });

  it("without a total the bar stays at 0; without an offer nothing happens", async () => {
    const f = fakePorts({ [ENABLED_KEY]: false });
    const idle = new UpdateModel(f.ports);
    await idle.start();
    await idle.downloadAndInstall();
    expect(f.ports.downloadAndInstall).not.toHaveBeenCalled();

    const g = fakePorts();
    const n = await offered(g);
    const progress: Array<number | null> = [];
    n.subscribe(() => progress.push(n.get().downloadProgress));
    g.install(async (on) => {
      on({ event: "Started" });
      on({ event: "Progress", chunkLength: 5000 });
      throw "signature verification failed: the update's signature does not match the downloaded file";
    });
    await n.downloadAndInstall();
    expect(progress).toEqual([0, null]);
    expect(n.get()).toMatchObject({ status: "error", downloadProgress: null, error: INSTALL_TEXTS.signature });
    // After a failed install checks run again.
    g.answer(async () => null);
    expect(await n.checkForUpdate()).toBe("up_to_date");
    n.stop();
    idle.stop();
  });

  it("a check that began before the install started is dropped", async () => {
    const f = fakePorts();
    const m = await offered(f);
    const late = deferred<FoundUpdate | null>();
    f.answer(() => late.promise);
    const answer = m.checkForUpdate();
    f.install(() => new Promise(() => {}));
    void m.downloadAndInstall();
    late.resolve(null);
    expect(await answer).toBe("installing");
    expect(m.get().status).toBe("downloading");
    m.stop();
  });
});

describe("texts", () => {
  it.each([
    ["check", "HTTP 404", CHECK_TEXTS.feed],
    ["check", "could not fetch a valid release: the update feed has no artefact for linux-x86_64", CHECK_TEXTS.feed],
    ["check", "GET latest.json", CHECK_TEXTS.feed],
    ["check", "Not Found", CHECK_TEXTS.feed],
    ["check", "No release found", CHECK_TEXTS.feed],
    ["check", "DNS lookup failed", CHECK_TEXTS.network],
    ["check", "the update feed request timed out: 30 s", CHECK_TEXTS.network],
    ["check", "Timeout", CHECK_TEXTS.network],
    ["check", "offline", CHECK_TEXTS.network],
    ["check", "socket hang up", CHECK_TEXTS.network],
    ["check", "Connection reset", CHECK_TEXTS.network],
    ["check", "Failed to fetch", CHECK_TEXTS.network],
    ["check", "could not connect to the update server (update feed request): refused", CHECK_TEXTS.network],
    ["check", "network down", CHECK_TEXTS.network],
    ["check", "signature bad", "signature bad"],
    ["check", "  ", CHECK_TEXTS.empty],
    ["check", 42, CHECK_TEXTS.empty],
    ["install", "signature verification failed: x", INSTALL_TEXTS.signature],
    ["install", "could not verify", INSTALL_TEXTS.signature],
    ["install", "Verification error", INSTALL_TEXTS.signature],
    ["install", "checksum mismatch", INSTALL_TEXTS.signature],
    ["install", "this build has no update signer public key (pubkey)", INSTALL_TEXTS.signature],
    ["install", "the connection to the update server failed", INSTALL_TEXTS.network],
    ["install", "HTTP 404", "HTTP 404"],
    ["install", new Error("  Cannot install the update: disk full  "), "Cannot install the update: disk full"],
    ["install", "", INSTALL_TEXTS.empty],
    ["install", null, INSTALL_TEXTS.empty],
  ])("%s failure %j reads as its message", (kind, failure, text) => {
    expect((kind === "check" ? checkMessage : installMessage)(failure)).toBe(text);
  });

  it("release notes lose bullets, blanks and headings; the count leaves a summed-up rest out", () => {
    expect(noteLines("What’s new\n- Faster start\n* Fewer crashes\n")).toEqual(["Faster start", "Fewer crashes"]);
    expect(changeCount(noteLines("What’s new\n- Faster start\n* Fewer crashes\n"))).toBe("2 changes.");
    expect(noteLines("WHATS NEW\nwhat's new\nChanges in this release\nchanges since 0.8.0\n•  One\n  -two\nchanges since")).toEqual(["One", "-two", "changes since"]);
    expect(changeCount(["One"])).toBe("1 change.");
    expect(changeCount(["One", "And 12 more fixes and improvements"])).toBeNull();
    expect(changeCount(["One", "and 12 more fixes and improvements"])).toBe("2 changes.");
    expect(noteLines("   \n ")).toEqual([]);
    expect(noteLines(null)).toEqual([]);
  });
});
