import { afterEach, describe, expect, it } from "vitest";
import { setTransport, type Reply } from "../../shell/ipc";
import { HistoryStore } from "./state";

type Sent = { cmd: string; args: Record<string, unknown> };
const e = (id: string, timestamp = 1) => ({ id, timestamp, text: id, targetAppName: "", model: "m", language: "en" });

afterEach(() => setTransport(null));

// A bridge whose answers the test releases one at a time.
function deferredShell() {
  const sent: Sent[] = [];
  const pending: ((r: Reply) => void)[] = [];
  setTransport({
    postMessage: (m) => {
      sent.push(m);
      return new Promise<Reply>((ok) => pending.push(ok));
    },
  });
  return { sent, pending };
}

describe("HistoryStore", () => {
  it("only the latest load counts, and a removal voids loads under way", async () => {
    const { sent, pending } = deferredShell();
    const store = new HistoryStore();
    const first = store.loadHistory();
    const second = store.loadHistory();
    pending[1]({ ok: true, value: [e("a"), { id: 5 }, e("b")] });
    await second;
    pending[0]({ ok: true, value: [e("old")] });
    await first;
    expect(store.get().entries.map((x) => x.id)).toEqual(["a", "b"]);

    // A load started before a clear must not bring the entries back.
    const stale = store.loadHistory();
    const cleared = store.clearHistory(null);
    await Promise.resolve();
    pending[3]({ ok: true, value: null });  // clear_history
    await Promise.resolve();
    await Promise.resolve();
    expect(store.get().entries).toEqual([]);
    pending[2]({ ok: true, value: [e("a"), e("b")] });  // the stale load
    await stale;
    expect(store.get().entries).toEqual([]);
    pending[4]({ ok: true, value: [] });
    await cleared;
    expect(sent.map((m) => m.cmd)).toEqual(["get_history", "get_history", "get_history", "clear_history", "get_history"]);
  });

  it("a failed load keeps the entries and says why; bulk delete counts failures", async () => {
    let fail = false;
    const deleted: string[] = [];
    setTransport({
      postMessage: async (m) => {
        if (m.cmd === "get_history") return fail ? { ok: false, error: "disk" } : { ok: true, value: [e("a"), e("b"), e("c")].filter((x) => !deleted.includes(x.id)) };
        if (m.cmd === "plugin:dialog|message") {
          expect(m.args).toMatchObject({ message: "Delete 2 transcript entries?", title: "Delete History Entries", kind: "warning", buttons: "ok-cancel" });
          return { ok: true, value: true };
        }
        if (m.cmd === "delete_history_entry") {
          if (m.args.id === "c") return { ok: false, error: "x" };
          deleted.push(m.args.id as string);
        }
        return { ok: true, value: null };
      },
    });
    const store = new HistoryStore();
    await store.loadHistory();
    fail = true;
    await store.loadHistory();
    expect(store.get().error).toBe("Could not load transcript history. disk");
    expect(store.get().entries.length).toBe(3);
    fail = false;
    store.selectOnly(["a", "c"]);
    await store.deleteEntries(["a", "c", "a"]);
    expect(store.get().entries.map((x) => x.id)).toEqual(["b", "c"]);
    expect(store.get().selected).toEqual(new Set(["c"]));
    expect(store.get().error).toBe("Could not delete 1 transcript entries.");
  });

  it("export sends the ids and the UTC date name; a cancel keeps an earlier error", async () => {
    let answer: Reply = { ok: false, error: "No matching history entries to export." };
    const sent: Sent[] = [];
    setTransport({ postMessage: async (m) => (sent.push(m), answer) });
    const store = new HistoryStore(() => Date.UTC(2026, 11, 14, 23, 59));
    const origError = console.error;
    console.error = () => {};
    await store.exportEntries([e("a"), e("b")]);
    console.error = origError;
    expect(sent[0]).toEqual({ cmd: "export_history_entries", args: { ids: ["a", "b"], suggestedName: "vantor-history-2026-12-14.json" } });
    expect(store.get().error).toBe("No matching history entries to export.");
    answer = { ok: true, value: null };
    await store.exportEntries([e("a")]);
    expect(store.get().error).toBe("No matching history entries to export.");
    answer = { ok: true, value: 1 };
    await store.exportEntries([e("a")]);
    expect(store.get().error).toBeNull();
  });

  it("search and filter changes empty the selection and unmark the applied view", () => {
    setTransport({ postMessage: async () => ({ ok: true, value: null }) });
    const store = new HistoryStore(() => 7);
    store.setFilter("app", "Slack");
    store.setSearch("report");
    store.saveView("Work");
    store.clearFilters();
    store.applyView("history-view-7");
    expect(store.get()).toMatchObject({ search: "report", appliedViewId: "history-view-7" });
    expect(store.get().filters.app).toBe("Slack");
    store.toggleSelection("x");
    store.setFilter("model", "small");
    expect(store.get().selected.size).toBe(0);
    expect(store.get().appliedViewId).toBeNull();
  });
});
