import { describe, expect, it, vi } from "vitest";
import type { DiagnosticsSnapshot } from "../../generated/bindings";
import { DiagnosticsStore, FeedbackForm, INCOMPLETE, checkRows, environmentLine, isValidSnapshot, summary, type UpdateCheck } from "./logic";

const healthy: DiagnosticsSnapshot = {
  app_version: "0.8.0-beta.137.1",
  build: { git_sha: "0123456789abcdef", git_dirty: false },
  os: "linux",
  os_version: "13",
  permissions: { microphone: "granted", accessibility: "granted", input_monitoring: "granted" },
  model: { phase: "ready", model: "small" },
  audio: { input_available: true },
  paste: { last_outcome: "ok", reason_code: null, elapsed_ms: 84, at_ms: 1 },
  account: { signed_in: true, keychain_unavailable: false },
};
const upToDate: UpdateCheck = { status: "up_to_date" };
const row = (snap: Partial<DiagnosticsSnapshot>, id: string, update = upToDate) =>
  checkRows({ ...healthy, ...snap }, update).find((r) => r.id === id)!;
const shown = (snap: Partial<DiagnosticsSnapshot>, id: string) => {
  const r = row(snap, id);
  return [r.level, r.detail, r.remediation];
};

describe("health checks", () => {
  it.each([
    [{ permissions: { microphone: "denied", accessibility: "not_determined", input_monitoring: "granted" } }, "error", "Microphone denied", "no-audiotranscription"],
    [{ permissions: { microphone: "granted", accessibility: "denied", input_monitoring: "denied" } }, "error", "Accessibility, Input monitoring denied", "hotkey-not-triggering"],
    [{ permissions: { microphone: "not_determined", accessibility: "granted", input_monitoring: "not_determined" } }, "warning", "Microphone, Input monitoring not requested yet", "hotkey-not-triggering"],
    [{}, "ok", "Microphone, Accessibility, Input monitoring granted", undefined],
  ] as const)("permissions %j", (snap, level, detail, anchor) => {
    expect(shown(snap as Partial<DiagnosticsSnapshot>, "permissions")).toEqual([level, detail, anchor]);
  });

  it.each([
    [{ phase: "ready", model: "small" }, "ok", "Ready (small)", undefined],
    [{ phase: "error", message: "Download failed: 404" }, "error", "Download failed: 404", "model-download-failures"],
    [{ phase: "not_loaded", message: "Cloud transcription is on." }, "warning", "Cloud transcription is on.", undefined],
    [{ phase: "checking_cache", model: "small" }, "warning", "checking cache (small)", undefined],
    [{ phase: "downloading", model: "large-v3-turbo", downloaded_bytes: 1, total_bytes: 2, bytes_per_sec: null, eta_seconds: null }, "warning", "downloading (large-v3-turbo)", undefined],
  ] as const)("model %j", (model, level, detail, anchor) => {
    expect(shown({ model } as Partial<DiagnosticsSnapshot>, "model")).toEqual([level, detail, anchor]);
  });

  it.each([
    [{ last_outcome: "ok", reason_code: null, elapsed_ms: null, at_ms: null }, "ok", "Last paste OK", undefined],
    [{ last_outcome: "slow", reason_code: null, elapsed_ms: 912, at_ms: 1 }, "warning", "Last paste slow (912 ms)", "slow-paste-checklist-support--e5"],
    [{ last_outcome: "failed", reason_code: "target_lost_focus", elapsed_ms: 1203, at_ms: 1 }, "error", "Last paste failed (target_lost_focus) after 1203 ms", "paste-or-clipboard-restore-problems"],
    [{ last_outcome: "failed", reason_code: "", elapsed_ms: null, at_ms: 1 }, "error", "Last paste failed", "paste-or-clipboard-restore-problems"],
    [{ last_outcome: "none", reason_code: null, elapsed_ms: null, at_ms: null }, "unknown", "No paste recorded yet", undefined],
  ] as const)("paste %j", (paste, level, detail, anchor) => {
    expect(shown({ paste } as Partial<DiagnosticsSnapshot>, "paste")).toEqual([level, detail, anchor]);
  });

  it.each([
    [{ status: "error", error: "updates are not available in this build" }, "error", "updates are not available in this build"],
    [{ status: "error" }, "error", "Update check failed"],
    [{ status: "ready_to_relaunch", newVersion: "0.9.0" }, "warning", "Update available (0.9.0)"],
    [{ status: "available" }, "warning", "Update available"],
    [{ status: "checking" }, "unknown", "Checking for updates…"],
    [{ status: "idle" }, "ok", "Up to date"],
  ] as const)("updater %j", (update, level, detail) => {
    expect(row({}, "updater", update as UpdateCheck)).toMatchObject({ level, detail });
  });

  it("lists the five checks in order, the audio input among them, and none without a snapshot", () => {
    expect(checkRows(healthy, upToDate).map((r) => r.id)).toEqual(["permissions", "model", "audio", "paste", "updater"]);
    expect(row({ audio: { input_available: false } }, "audio")).toMatchObject({ level: "error", detail: "No input device available", remediation: "no-audiotranscription" });
    expect(checkRows(null, upToDate)).toEqual([]);
  });
});

describe("summary and environment", () => {
  const lvl = (...levels: string[]) => levels.map((level) => ({ level }) as never);
  it.each([
    [lvl("error", "ok"), "error", "1 issue to fix", "Let’s get this sorted.", "1 thing is stopping dictation from working smoothly."],
    [lvl("error", "error", "warning"), "error", "2 issues to fix", "Let’s get this sorted.", "2 problems and 1 item need a look."],
    [lvl("warning", "warning", "unknown"), "warning", "2 items to review", "Mostly healthy.", "Dictation works — 2 things could use your attention."],
    [lvl("ok", "unknown"), "ok", "All systems checked", "Everything’s working.", "Mic, model, and paste are all healthy — you’re good to dictate."],
  ])("%#", (rows, level, eyebrow, headline, text) => {
    expect(summary(rows)).toEqual({ level, eyebrow, headline, text });
  });

  it("writes the environment line with a short, dirty-marked build id", () => {
    expect(environmentLine(healthy)).toBe("linux 13 · Vantor Vuzoz 0.8.0-beta.137.1 · 01234567");
    expect(environmentLine({ ...healthy, os_version: null, build: { git_sha: "abc", git_dirty: true } })).toBe("linux · Vantor Vuzoz 0.8.0-beta.137.1 · abc-dirty");
  });

  it("accepts only complete snapshots", () => {
    expect(isValidSnapshot(healthy)).toBe(true);
    for (const broken of [
      { account: { signed_in: true } },
      { build: { git_sha: 1, git_dirty: false } },
      { permissions: { ...healthy.permissions, input_monitoring: "maybe" } },
      { model: { phase: "sleeping" } },
      { audio: {} },
      { paste: { last_outcome: "partial" } },
    ])
      expect(isValidSnapshot({ ...healthy, ...broken }), JSON.stringify(broken)).toBe(false);
    expect(isValidSnapshot(null)).toBe(false);
  });
});

function fakePorts(answers: unknown[]) {
  const handlers = new Map<string, () => void>();
  return {
    handlers,
    ports: {
      getDiagnostics: vi.fn(async () => {
        const a = answers.shift();
        if (a instanceof Error || typeof a === "string") throw a;
        return a;
      }),
      copyBundle: vi.fn(async () => "{}"),
      listen: vi.fn(async (event: string, h: () => void) => {
        handlers.set(event, h);
        return () => handlers.delete(event);
      }),
    },
  };
}

describe("diagnostics store", () => {
  it("loads once its four events are subscribed, reloads on each, and keeps the last good snapshot on a bad answer", async () => {
    const later = { ...healthy, paste: { last_outcome: "failed", reason_code: "target_exited", elapsed_ms: null, at_ms: 2 } };
    const { ports, handlers } = fakePorts([healthy, { ...healthy, account: { signed_in: true } }, later, "Command get_diagnostics not found"]);
    const store = new DiagnosticsStore(ports as never);
    expect(store.get()).toMatchObject({ loading: true, snapshot: null });
    await store.start();
    expect([...handlers.keys()].sort()).toEqual([
      "account-state-changed", "diagnostics-updated", "model-status", "permissions-changed",
    ]);
    expect(store.get()).toMatchObject({ loading: false, snapshot: healthy, error: null });
    handlers.get("model-status")!();
    await vi.waitFor(() => expect(store.get().error).toBe(INCOMPLETE));
    expect(store.get().snapshot).toBe(healthy);
    handlers.get("diagnostics-updated")!();
    await vi.waitFor(() => expect(store.get().snapshot).toEqual(later));
    expect(store.get().error).toBe(null);
    await store.refresh();
    expect(store.get()).toMatchObject({ loading: false, error: "Command get_diagnostics not found", snapshot: later });
    store.stop();
    expect(handlers.size).toBe(0);
  });

  it("rejects an incomplete first snapshot and keeps a failed subscription's text", async () => {
    const { ports } = fakePorts([{ ...healthy, account: { signed_in: true } }]);
    const store = new DiagnosticsStore(ports as never);
    await store.start();
    expect(store.get()).toMatchObject({ snapshot: null, error: INCOMPLETE, loading: false });
    const refused = fakePorts([]);
    refused.ports.listen.mockRejectedValueOnce("Command event|listen not allowed by ACL");
    const other = new DiagnosticsStore(refused.ports as never);
    await other.start();
    expect(other.get()).toMatchObject({ error: "Command event|listen not allowed by ACL", loading: false });
    expect(refused.ports.getDiagnostics).not.toHaveBeenCalled();
  });

  it("copies once at a time and tells the outcome", async () => {
    const { ports } = fakePorts([]);
    let release: (v: string) => void = () => {};
    ports.copyBundle.mockImplementationOnce(() => new Promise((ok) => (release = ok)));
    ports.copyBundle.mockRejectedValueOnce({ message: "Failed to copy text to clipboard." });
    const store = new DiagnosticsStore(ports as never);
    const notify = vi.fn();
    const first = store.copyBundle(notify);
    await store.copyBundle(notify);
    expect(ports.copyBundle).toHaveBeenCalledTimes(1);
    release("{}");
    await first;
    await store.copyBundle(notify);
    expect(notify.mock.calls).toEqual([["success", "Redacted diagnostics copied to clipboard."], ["error", "Failed to copy text to clipboard."]]);
  });
});

describe("feedback form", () => {
  it("sends the trimmed message with the category and option, then empties the field", async () => {
    const submit = vi.fn(async () => null);
    const form = new FeedbackForm(submit);
    form.edit("   ");
    expect(form.canSend()).toBe(false);
    await form.submit();
    expect(submit).not.toHaveBeenCalled();
    form.edit("  hello ");
    form.choose("slow_paste");
    form.include(false);
    await form.submit();
    expect(submit).toHaveBeenCalledWith("hello", "slow_paste", false);
    expect(form.get()).toMatchObject({ status: "sent", message: "" });
    form.edit("h");
    expect(form.get().status).toBe("idle");
  });

  it("keeps the message after a refused send and sends nothing twice at once", async () => {
    let refuse: (e: unknown) => void = () => {};
    const submit = vi.fn(() => new Promise((_, no) => (refuse = no)));
    const form = new FeedbackForm(submit);
    form.edit("The paste is slow in my editor");
    const sending = form.submit();
    expect(form.get().status).toBe("submitting");
    expect(form.canSend()).toBe(false);
    await form.submit();
    expect(submit).toHaveBeenCalledTimes(1);
    expect(submit).toHaveBeenCalledWith("The paste is slow in my editor", "bug", true);
    refuse("You are signed out. Sign in to continue.");
    await sending;
    expect(form.get()).toMatchObject({ status: "idle", error: "You are signed out. Sign in to continue.", message: "The paste is slow in my editor" });
    submit.mockRejectedValueOnce({});
    await form.submit();
    expect(form.get().error).toBe("Operation failed.");
  });
});
