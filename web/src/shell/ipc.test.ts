import { afterEach, describe, expect, it } from "vitest";
import { errorText, invoke, setTransport, type Reply } from "./ipc";
import { emit, listen, once } from "./event";

type Sent = { cmd: string; args: Record<string, unknown> };

function fakeShell(answer: (m: Sent) => Reply) {
  const sent: Sent[] = [];
  setTransport({
    postMessage: async (m) => {
      sent.push(m);
      return answer(m);
    },
  });
  return sent;
}

function deliver(event: string, payload: unknown) {
  (globalThis as unknown as { __QUOR_IPC__: { event(m: unknown): void } }).__QUOR_IPC__.event({ event, payload });
}

afterEach(() => setTransport(null));

describe("invoke", () => {
  it("sends the command with its camelCase arguments and resolves with the value", async () => {
    const sent = fakeShell(() => ({ ok: true, value: { entries: [] } }));
    await expect(invoke("delete_history_before", { cutoffMs: 5 })).resolves.toEqual({ entries: [] });
    expect(sent).toEqual([{ cmd: "delete_history_before", args: { cutoffMs: 5 } }]);
  });

  it("rejects with the error value unchanged", async () => {
    fakeShell(() => ({ ok: false, error: "Command get_setting not found" }));
    await expect(invoke("get_setting")).rejects.toBe("Command get_setting not found");
  });

  it("refuses to run outside the shell instead of hanging", async () => {
    await expect(invoke("get_settings")).rejects.toThrow("not running inside the application shell");
  });
});

describe("errorText", () => {
  it.each([
    ["plain text", "plain text"],
    [{ message: "from object" }, "from object"],
    [{ message: 3 }, "Operation failed."],
    [null, "Operation failed."],
  ])("%j → %s", (input, text) => expect(errorText(input)).toBe(text));
});

describe("events", () => {
  it("subscribes the window once per event name and unsubscribes after the last handler", async () => {
    const sent = fakeShell(() => ({ ok: true, value: null }));
    const a: unknown[] = [];
    const b: unknown[] = [];
    const offA = await listen("history-updated", (p) => a.push(p));
    const offB = await listen("history-updated", (p) => b.push(p));
    deliver("history-updated", 1);
    offA();
    deliver("history-updated", 2);
    offB();
    expect(a).toEqual([1]);
    expect(b).toEqual([1, 2]);
    expect(sent.map((m) => m.cmd)).toEqual(["plugin:event|listen", "plugin:event|unlisten"]);
  });

  it("once fires a single time", async () => {
    fakeShell(() => ({ ok: true, value: null }));
    const got: unknown[] = [];
    await once("settings-updated", (p) => got.push(p));
    deliver("settings-updated", null);
    deliver("settings-updated", null);
    expect(got).toEqual([null]);
  });

  it("a refused subscription leaves no handler behind", async () => {
    fakeShell((m) =>
      m.cmd === "plugin:event|listen" ? { ok: false, error: "Command event|listen not allowed by ACL" } : { ok: true, value: null },
    );
    const got: unknown[] = [];
    await expect(listen("x", (p) => got.push(p))).rejects.toBe("Command event|listen not allowed by ACL");
    deliver("x", 1);
    expect(got).toEqual([]);
  });

  it("emit names the event and its payload", async () => {
    const sent = fakeShell(() => ({ ok: true, value: null }));
    await emit("main-navigate", { section: "home" });
    expect(sent[0]).toEqual({ cmd: "plugin:event|emit", args: { event: "main-navigate", payload: { section: "home" } } });
  });
});
