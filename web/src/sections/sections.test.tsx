// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransport, type Reply } from "../shell/ipc";
import { DictionarySection } from "./dictionary/DictionarySection";
import { DictionaryStore } from "./dictionary/state";
import { SnippetsSection } from "./snippets/SnippetsSection";
import { SnippetsStore } from "./snippets/state";

(globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type Sent = { cmd: string; args: Record<string, unknown> };
let sent: Sent[] = [];
let answer: (m: Sent) => Reply = () => ({ ok: true, value: null });
let root: Root;
let host: HTMLDivElement;

beforeEach(() => {
  sent = [];
  setTransport({
    postMessage: async (m) => {
      sent.push(m);
      return answer(m);
    },
  });
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  setTransport(null);
  vi.useRealTimers();
});

async function settle() {
  for (let i = 0; i < 5; i++) await act(async () => {});
}
const text = () => host.textContent ?? "";
function button(label: string): HTMLButtonElement {
  const b = [...host.querySelectorAll("button")].find((x) => x.textContent === label || x.textContent?.endsWith(` ${label}`) || x.getAttribute("aria-label") === label);
  if (!b) throw new Error(`no button ${label} in: ${text()}`);
  return b as HTMLButtonElement;
}
function type(el: HTMLInputElement | HTMLTextAreaElement, value: string) {
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(el, value);
  el.dispatchEvent(new Event("input", { bubbles: true }));
}

describe("dictionary section", () => {
  it("shows the hint line per engine, the empty list, the sorted words and the filter's no-match line", async () => {
    let engine = "parakeet";
    let words: unknown[] = [];
    answer = (m) => {
      if (m.cmd === "get_dictionary_hint_status") return { ok: true, value: { engine, applied: engine === "whisper" } };
      if (m.cmd === "get_dictionary") return { ok: true, value: words };
      return { ok: true, value: null };
    };
    const openSettings = vi.fn();
    const store = new DictionaryStore();
    act(() => root.render(<DictionarySection store={store} onOpenSettings={openSettings} />));
    await settle();
    expect(host.querySelector("[data-testid=hint-status]")!.textContent).toBe(
      "Off with Parakeet. Your words stay saved. Switch to Whisper to use them.",
    );
    expect(host.querySelector(".hint-status strong")!.className).toBe("off");
    expect(host.querySelector(".demo")!.className).toContain("dimmed");
    act(() => button("Switch to Whisper").click());
    expect(openSettings).toHaveBeenCalledOnce();
    expect(text()).toContain("No words yet.Add the names and terms it keeps mishearing.");
    expect(button("Export").disabled).toBe(true);

    engine = "whisper";
    words = [
      { id: "dw-3", word: "zed", createdAt: 3 },
      { id: "dw-2", word: "Émile", createdAt: 2 },
      { id: "dw-1", word: "Emile", createdAt: 1 },
    ];
    act(() => root.render(<></>));
    act(() => root.render(<DictionarySection store={store} onOpenSettings={openSettings} />));
    await settle();
    expect(host.querySelector("[data-testid=hint-status]")!.textContent).toBe("On with Whisper. Older words may not fit.");
    expect([...host.querySelectorAll(".word")].map((e) => e.textContent)).toEqual(["Émile", "Emile", "zed"]);
    act(() => type(host.querySelector("input[aria-label='Filter words']")!, "  qu "));
    expect(text()).toContain("No words match “qu”.");
  });

  it("a refused add keeps the text and shows the core's words; remove asks first", async () => {
    answer = (m) => {
      if (m.cmd === "get_dictionary") return { ok: true, value: [{ id: "dw-1", word: "GitHub", createdAt: 1 }] };
      if (m.cmd === "add_dictionary_word") return { ok: false, error: "'github' is already in the dictionary." };
      if (m.cmd === "get_dictionary_hint_status") return { ok: false, error: "x" };
      return { ok: true, value: null };
    };
    vi.spyOn(console, "error").mockImplementation(() => {});
    const store = new DictionaryStore();
    act(() => root.render(<DictionarySection store={store} onOpenSettings={() => {}} />));
    await settle();
    const field = host.querySelector("input[aria-label='Word or phrase to add to dictionary']") as HTMLInputElement;
    expect(field.maxLength).toBe(120);
    act(() => type(field, "github"));
    await act(async () => button("Add").click());
    await settle();
    expect(text()).toContain("'github' is already in the dictionary.");
    expect(field.value).toBe("github");
    expect(host.querySelector("[data-testid=hint-status]")!.textContent).toBe("");

    act(() => button("Remove word").click());
    expect(text()).toContain("Remove “GitHub”?");
    act(() => button("Cancel").click());
    expect(text()).not.toContain("Remove “GitHub”?");
  });

  it("import shows its notice for three seconds", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    answer = (m) => (m.cmd === "import_dictionary" ? { ok: true, value: 1 } : { ok: true, value: m.cmd === "get_dictionary" ? [] : null });
    const store = new DictionaryStore();
    act(() => root.render(<DictionarySection store={store} onOpenSettings={() => {}} />));
    await settle();
    await act(async () => button("Import .txt").click());
    await settle();
    expect(text()).toContain("Imported 1 word.");
    act(() => vi.advanceTimersByTime(2999));
    expect(text()).toContain("Imported 1 word.");
    act(() => vi.advanceTimersByTime(1));
    expect(text()).not.toContain("Imported 1 word.");
  });
});

describe("snippets section", () => {
  it("lists, counts, opens the dialog with kept texts and adds trimmed ones", async () => {
    let list = [{ id: "sn-1", trigger: "sig", body: "Best,\nAna", createdAt: 1 }];
    answer = (m) => {
      if (m.cmd === "get_snippets") return { ok: true, value: list };
      if (m.cmd === "add_snippet") {
        list = [{ id: "sn-2", trigger: m.args.trigger as string, body: m.args.body as string, createdAt: 2 }, ...list];
        return { ok: true, value: list[0] };
      }
      return { ok: true, value: null };
    };
    const store = new SnippetsStore();
    act(() => root.render(<SnippetsSection store={store} />));
    await settle();
    expect(text()).toContain("Your snippets1 phrase");
    expect(text()).toContain("Always available: new linenew paragraphperiodcommaquestion mark");
    act(() => button("New snippet").click());
    const dialog = host.querySelector("[role=dialog]")!;
    expect(dialog.textContent).toContain("Trigger phrase — what you say");
    const [trigger] = dialog.querySelectorAll("input");
    const body = dialog.querySelector("textarea")!;
    act(() => type(trigger, "   "));
    act(() => type(body, "x"));
    expect(button("Add").disabled).toBe(true);
    act(() => type(trigger, " insert email "));
    act(() => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    expect(host.querySelector("[role=dialog]")).toBeNull();
    act(() => button("New snippet").click());
    expect((host.querySelector("[role=dialog] input") as HTMLInputElement).value).toBe(" insert email ");
    await act(async () => button("Add").click());
    await settle();
    expect(sent.find((m) => m.cmd === "add_snippet")!.args).toEqual({ trigger: "insert email", body: "x" });
    expect(host.querySelector("[role=dialog]")).toBeNull();
    expect(text()).toContain("2 phrases");
  });

  it("clicking a row edits it; the delete question replaces its content", async () => {
    answer = (m) => (m.cmd === "get_snippets" ? { ok: true, value: [{ id: "sn-1", trigger: "sig", body: "Best", createdAt: 1 }] } : { ok: true, value: null });
    const store = new SnippetsStore();
    act(() => root.render(<SnippetsSection store={store} />));
    await settle();
    act(() => button("Delete snippet").click());
    expect(text()).toContain("Delete this snippet?");
    act(() => (host.querySelector(".snippet-row") as HTMLElement).click());
    expect(host.querySelector(".edit-form")).toBeNull();
    act(() => button("Cancel").click());
    act(() => (host.querySelector(".snippet-row") as HTMLElement).click());
    expect((host.querySelector(".edit-form input") as HTMLInputElement).value).toBe("sig");
  });

  it("failed load shows the empty state", async () => {
    answer = () => ({ ok: false, error: "Failed to decode snippets: x" });
    act(() => root.render(<SnippetsSection store={new SnippetsStore()} />));
    await settle();
    expect(text()).toContain("No snippets yetCreate one and speak it into any text");
  });
});
