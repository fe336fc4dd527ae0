// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setTransport, type Reply } from "../../shell/ipc";
import { DictionaryStore } from "../dictionary/state";
import { ClearHistoryDialog, HistorySection, attachHistory } from "./HistorySection";
import { HistoryStore } from "./state";

(globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLDivElement;
let entries: unknown[] = [];
beforeEach(() => {
  setTransport({ postMessage: async (m): Promise<Reply> => (m.cmd === "get_history" ? { ok: true, value: entries } : { ok: true, value: null }) });
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  setTransport(null);
});
const settle = async () => {
  for (let i = 0; i < 5; i++) await act(async () => {});
};
function type(el: HTMLInputElement, value: string) {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(el, value);
  el.dispatchEvent(new Event("input", { bubbles: true }));
}

describe("history section", () => {
  it("renders a long history grouped by day and searches it", async () => {
    const now = Date.now();
    entries = Array.from({ length: 300 }, (_, i) => ({
      id: `tx-${i}`,
      timestamp: now - i * 60_000,
      text: i === 232 ? "the quarterly report is ready" : `note number ${i}`,
      targetAppName: i % 2 ? "Slack" : "Code",
      model: "small",
      language: "en",
      processingPath: i % 3 ? "local_model" : "local_live",
    }));
    const store = new HistoryStore();
    act(() => root.render(<HistorySection store={store} dictionary={new DictionaryStore()} />));
    await settle();
    expect(host.querySelectorAll(".history-row").length).toBe(300);
    expect(host.querySelector(".history-group h3")!.textContent).toBe("Today");
    expect(host.querySelector(".results-bar span")!.textContent).toBe("300 results");
    const search = host.querySelector("input[aria-label='Search transcript history']") as HTMLInputElement;
    act(() => type(search, '"quarterly report'));
    expect(host.querySelectorAll(".history-row").length).toBe(1);
    expect(host.querySelector(".history-group h3")!.textContent).toBe("Best matches");
    expect([...host.querySelectorAll("mark")].map((m) => m.textContent)).toEqual(["quarterly", "report"]);
    act(() => type(search, "nowhere to be found"));
    expect(host.textContent).toContain("No transcripts matching 'nowhere to be found'");
  }, 120_000); // 300 rows in jsdom: seconds on a quiet machine, far more on a loaded one

  it("the clear dialog counts per choice and words its confirmation", async () => {
    const day = 86_400_000;
    entries = [
      { id: "a", timestamp: Date.now() - 40 * day, text: "x", targetAppName: "", model: "m", language: "en" },
      { id: "b", timestamp: Date.now() - 2 * day, text: "y", targetAppName: "", model: "m", language: "en" },
    ];
    const store = new HistoryStore();
    await store.loadHistory();
    act(() => root.render(<ClearHistoryDialog store={store} onClose={() => {}} />));
    const labels = [...host.querySelectorAll("label")].map((l) => l.textContent);
    expect(labels).toEqual(["Older than 90 days 0", "Older than 30 days 1", "Older than 7 days 1", "All history 2"]);
    const del = [...host.querySelectorAll("button")].find((b) => b.textContent!.startsWith("Delete"))!;
    expect(del.textContent).toBe("Delete 0 entries");
    expect(del.disabled).toBe(true);
    act(() => (host.querySelectorAll("input[type=radio]")[1] as HTMLInputElement).click());
    const del1 = [...host.querySelectorAll("button")].find((b) => b.textContent!.startsWith("Delete"))!;
    expect(del1.textContent).toBe("Delete 1 entry");
    act(() => del1.click());
    expect(host.querySelector("h3")!.textContent).toBe("Delete 1 entry?");
    expect(host.textContent).toContain("Transcripts older than 30 days will be permanently deleted. This cannot be undone.");
  });

  it("reloads on each history-updated while shown, and only once on being shown again after changes while hidden", async () => {
    let loads = 0;
    setTransport({ postMessage: async (m): Promise<Reply> => {
      if (m.cmd === "get_history") loads += 1;
      return { ok: true, value: m.cmd === "get_history" ? entries : null };
    } });
    const page = Object.assign(new EventTarget(), { visibilityState: "visible" as DocumentVisibilityState });
    const deliver = () => (globalThis as unknown as { __QUOR_IPC__: { event(m: unknown): void } }).__QUOR_IPC__.event({ event: "history-updated", payload: null });
    const setShown = (shown: boolean) => {
      page.visibilityState = shown ? "visible" : "hidden";
      page.dispatchEvent(new Event("visibilitychange"));
    };
    const detach = await attachHistory(new HistoryStore(), page as unknown as Document);
    deliver();
    await settle();
    expect(loads).toBe(1);
    setShown(false);
    deliver();
    deliver();
    await settle();
    expect(loads).toBe(1);
    setShown(true);
    await settle();
    expect(loads).toBe(2);
    setShown(false);
    setShown(true);
    await settle();
    expect(loads).toBe(2);
    detach();
    deliver();
    setShown(false);
    deliver();
    setShown(true);
    await settle();
    expect(loads).toBe(2);
  });
});
