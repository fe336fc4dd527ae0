import { afterEach, describe, expect, it } from "vitest";
import { setTransport, type Reply } from "../../shell/ipc";
import { canSubmit, phraseCount, snippetsHeaderText, SnippetsStore } from "./state";

type Sent = { cmd: string; args: Record<string, unknown> };

function shell(answer: (m: Sent) => Reply) {
  const sent: Sent[] = [];
  setTransport({
    postMessage: async (m) => {
      sent.push(m);
      return answer(m);
    },
  });
  return sent;
}
const ok = (value: unknown): Reply => ({ ok: true, value });
const snip = (id: string, trigger: string, body = "b") => ({ id, trigger, body, createdAt: 0 });

afterEach(() => setTransport(null));

describe("snippet texts and form rules", () => {
  it.each([
    [0, "0 phrases", ""],
    [1, "1 phrase", "1 snippet."],
    [2, "2 phrases", "2 snippets."],
  ])("%i", (n, phrases, header) => {
    expect(phraseCount(n)).toBe(phrases);
    expect(snippetsHeaderText(n)).toBe(header);
  });
  it.each([
    ["  ", "body", false],
    ["trigger", " \n ", false],
    ["...", "x", true],
    [" a ", " b ", true],
  ])("canSubmit(%j, %j)", (t, b, want) => expect(canSubmit(t, b)).toBe(want));
});

describe("SnippetsStore", () => {
  it("adds trimmed texts, clears the fields and closes; a refusal keeps the dialog and texts", async () => {
    let list: ReturnType<typeof snip>[] = [];
    let refuse = false;
    const sent = shell((m) => {
      if (m.cmd === "get_snippets") return ok(list);
      if (m.cmd === "add_snippet") {
        if (refuse) return { ok: false, error: "Failed to save snippets: x" };
        list = [snip("sn-1", m.args.trigger as string, m.args.body as string), ...list];
        return ok(list[0]);
      }
      return ok(null);
    });
    const store = new SnippetsStore();
    store.openDialog();
    store.setNew({ trigger: "  insert email ", body: " me@example.com\nthanks \n" });
    store.closeDialog();
    store.openDialog();
    expect(store.get()).toMatchObject({ newTrigger: "  insert email ", dialogOpen: true });
    expect(await store.add()).toBe(true);
    expect(sent[0]).toEqual({ cmd: "add_snippet", args: { trigger: "insert email", body: "me@example.com\nthanks" } });
    expect(store.get()).toMatchObject({ newTrigger: "", newBody: "", dialogOpen: false });
    expect(store.get().entries.length).toBe(1);

    refuse = true;
    store.openDialog();
    store.setNew({ trigger: "a", body: "b" });
    expect(await store.add()).toBe(false);
    expect(store.get()).toMatchObject({ newTrigger: "a", newBody: "b", dialogOpen: true });
  });

  it("editing one row replaces another's question and edit; save sends the trimmed texts", async () => {
    let list = [snip("sn-1", "one", "1"), snip("sn-2", "two", "2")];
    const sent = shell((m) => {
      if (m.cmd === "get_snippets") return ok(list);
      if (m.cmd === "update_snippet") list = list.map((s) => (s.id === m.args.id ? { ...s, trigger: m.args.trigger as string, body: m.args.body as string } : s));
      return ok(null);
    });
    const store = new SnippetsStore();
    await store.load();
    store.requestDelete("sn-1");
    store.startEdit("sn-2");
    expect(store.get()).toMatchObject({ pendingDeleteId: null, editingId: "sn-2", editTrigger: "two", editBody: "2" });
    store.startEdit("sn-1");
    store.setEdit({ trigger: " uno " });
    expect(await store.save()).toBe(true);
    expect(sent.at(-2)).toEqual({ cmd: "update_snippet", args: { id: "sn-1", trigger: "uno", body: "1" } });
    expect(store.get()).toMatchObject({ editingId: null, editTrigger: "", editBody: "" });
    expect(store.get().entries[0].trigger).toBe("uno");
  });

  it("a failed delete brings the row back without a reload; a failed load is the empty list", async () => {
    let refuse = true;
    const sent = shell((m) => {
      if (m.cmd === "get_snippets") return ok([snip("sn-1", "x")]);
      if (m.cmd === "delete_snippet" && refuse) return { ok: false, error: "Failed to save snippets: x" };
      return ok(null);
    });
    const store = new SnippetsStore();
    await store.load();
    store.requestDelete("sn-1");
    await store.confirmDelete("sn-1", () => null);
    expect(store.get()).toMatchObject({ collapsingId: null, pendingDeleteId: null });
    expect(sent.filter((m) => m.cmd === "get_snippets").length).toBe(1);
    refuse = false;
    await store.confirmDelete("sn-1", () => null);
    expect(sent.filter((m) => m.cmd === "get_snippets").length).toBe(2);

    shell(() => ({ ok: false, error: "Failed to decode snippets: x" }));
    await store.load();
    expect(store.get()).toMatchObject({ entries: [], loading: false });
  });
});
