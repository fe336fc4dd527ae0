import { afterEach, describe, expect, it, vi } from "vitest";
import { setTransport, type Reply } from "../../shell/ipc";
import { DictionaryStore, importNotice, visibleWords, wordCountText } from "./state";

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
const word = (id: string, w: string) => ({ id, word: w, createdAt: 0 });

afterEach(() => {
  setTransport(null);
  vi.restoreAllMocks();
});

describe("dictionary texts", () => {
  it.each([
    [0, "0 words.", "No new words imported."],
    [1, "1 word.", "Imported 1 word."],
    [2, "2 words.", "Imported 2 words."],
  ])("%i", (n, count, notice) => {
    expect(wordCountText(n)).toBe(count);
    expect(importNotice(n)).toBe(notice);
  });

  it("filters by the trimmed lower-cased text and sorts ignoring case and accents", () => {
    const words = [word("1", "zed"), word("2", "Émile"), word("3", "emile"), word("4", "Apple"), word("5", "GitHub")];
    expect(visibleWords(words, "").map((w) => w.word)).toEqual(["Apple", "Émile", "emile", "GitHub", "zed"]);
    expect(visibleWords(words, "  HUB ").map((w) => w.word)).toEqual(["GitHub"]);
    expect(visibleWords(words, "xyz")).toEqual([]);
  });
});

describe("DictionaryStore", () => {
  it("refuses empty and over-long words without calling the core", async () => {
    const sent = shell(() => ok(null));
    const store = new DictionaryStore();
    expect(await store.add("   ")).toEqual({ ok: false, message: "Word must not be empty." });
    expect(await store.add("a".repeat(121))).toEqual({ ok: false, message: "Word must be 120 characters or fewer." });
    // A character outside the Basic Multilingual Plane counts two units, as in the core.
    expect((await store.add("😀".repeat(61))).ok).toBe(false);
    expect(sent).toEqual([]);
  });

  it("adds the trimmed word and reloads; a refusal answers the core's text", async () => {
    let list = [word("dw-1", "GitHub")];
    const sent = shell((m) => {
      if (m.cmd === "get_dictionary") return ok(list);
      if (m.cmd === "add_dictionary_word") {
        if ((m.args.word as string).toLowerCase() === "github") return { ok: false, error: "'github' is already in the dictionary." };
        list = [word("dw-2", m.args.word as string), ...list];
        return ok(list[0]);
      }
      return ok(null);
    });
    vi.spyOn(console, "error").mockImplementation(() => {});
    const store = new DictionaryStore();
    expect(await store.add("  OpenAI ")).toEqual({ ok: true, message: "" });
    expect(sent[0]).toEqual({ cmd: "add_dictionary_word", args: { word: "OpenAI" } });
    expect(store.get().words.map((w) => w.word)).toEqual(["OpenAI", "GitHub"]);
    expect(await store.add("github")).toEqual({ ok: false, message: "'github' is already in the dictionary." });
    shell(() => ({ ok: false, error: "" }));
    expect(await store.add("x")).toEqual({ ok: false, message: "Failed to add dictionary word." });
  });

  it("a failed list load is an empty list; a failed hint load is no status", async () => {
    shell(() => ({ ok: false, error: "Failed to decode dictionary: x" }));
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    const store = new DictionaryStore();
    await store.loadList();
    await store.loadHintStatus();
    expect(store.get()).toMatchObject({ words: [], loading: false, hint: null });
    expect(log).toHaveBeenCalledWith("Failed to load dictionary hint status:", "Failed to decode dictionary: x");
    shell(() => ok({ not: "a list" }));
    await store.loadList();
    expect(store.get().words).toEqual([]);
  });

  it("deletes after the row collapsed; a failure keeps the word and says why", async () => {
    let list = [word("dw-1", "a"), word("dw-2", "b")];
    let refuse = false;
    const sent = shell((m) => {
      if (m.cmd === "get_dictionary") return ok(list);
      if (m.cmd === "delete_dictionary_word") {
        if (refuse) return { ok: false, error: { message: "Failed to save dictionary: disk full" } };
        list = list.filter((w) => w.id !== m.args.id);
      }
      return ok(null);
    });
    const store = new DictionaryStore();
    await store.loadList();
    store.requestDelete("dw-1");
    const collapsing: (string | null)[] = [];
    store.subscribe(() => collapsing.push(store.get().collapsingId));
    await store.confirmDelete("dw-1", () => null);
    expect(collapsing[0]).toBe("dw-1");
    expect(store.get()).toMatchObject({ collapsingId: null, pendingDeleteId: null, error: null });
    expect(store.get().words.map((w) => w.id)).toEqual(["dw-2"]);
    refuse = true;
    store.requestDelete("dw-2");
    await store.confirmDelete("dw-2", () => null);
    expect(store.get().error).toEqual({ source: "delete", message: "Failed to save dictionary: disk full" });
    expect(store.get().words.map((w) => w.id)).toEqual(["dw-2"]);
    expect(sent.filter((m) => m.cmd === "delete_dictionary_word").length).toBe(2);
  });

  it("import and export: cancelled is nothing, a count reloads, a failure names its source", async () => {
    let answer: Reply = ok(null);
    const sent = shell((m) => (m.cmd === "get_dictionary" ? ok([]) : answer));
    vi.spyOn(console, "error").mockImplementation(() => {});
    const store = new DictionaryStore();
    expect(await store.importWords()).toBeNull();
    expect(sent.map((m) => m.cmd)).toEqual(["import_dictionary"]);
    answer = ok(3);
    expect(await store.importWords()).toBe(3);
    expect(sent.map((m) => m.cmd)).toEqual(["import_dictionary", "import_dictionary", "get_dictionary"]);
    answer = { ok: false, error: "Failed to read file: stream did not contain valid UTF-8" };
    expect(await store.importWords()).toBeNull();
    expect(store.get().error).toEqual({ source: "import", message: "Failed to read file: stream did not contain valid UTF-8" });
    answer = { ok: false, error: null };
    await store.exportWords();
    expect(store.get().error).toEqual({ source: "export", message: "Dictionary export failed." });
    store.clearError("import");
    expect(store.get().error?.source).toBe("export");
    answer = ok(2);
    await store.exportWords();
    expect(store.get().error).toBeNull();
  });
});
