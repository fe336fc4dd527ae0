// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setTransport, type Reply } from "../../shell/ipc";
import { DictionaryStore } from "../dictionary/state";
import { HistoryStore } from "../history/state";
import { DashboardSection, InsightsSection } from "./InsightsSection";

(globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLDivElement;
let answer: Reply = { ok: true, value: [] };
beforeEach(() => {
  setTransport({ postMessage: async (m): Promise<Reply> => (m.cmd === "get_history" ? answer : { ok: true, value: null }) });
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
const e = (id: string, more: Record<string, unknown>) => ({ id, timestamp: Date.now(), text: "", targetAppName: "Slack", model: "small", language: "en", ...more });

describe("insights", () => {
  it("empty, failed and filled states", async () => {
    const store = new HistoryStore();
    const nav: string[] = [];
    act(() => root.render(<InsightsSection store={store} onNavigate={(s) => nav.push(s)} notify={() => {}} />));
    expect(host.textContent).toContain("Loading insights...Your dictation history is being read from this device.");
    await settle();
    expect(host.textContent).toContain("No insights yetDictate a few times");
    act(() => (host.querySelector("button") as HTMLButtonElement).click());
    expect(nav).toEqual(["home"]);

    answer = { ok: false, error: "disk" };
    act(() => root.render(<InsightsSection store={new HistoryStore()} onNavigate={() => {}} notify={() => {}} />));
    await settle();
    expect(host.textContent).toContain("Could not load insightsCould not load transcript history. diskRetry");

    answer = { ok: true, value: [e("a", { wordCount: 300, recordingDurationMs: 120_000, fixCount: 2 }), e("b", { text: "one two", targetAppName: "" })] };
    act(() => root.render(<InsightsSection store={new HistoryStore()} onNavigate={() => {}} notify={() => {}} />));
    await settle();
    const t = host.textContent!;
    expect(t).toContain("Words per minute150 Top 5%");
    expect(t).toContain("Usage patterns Apps used | 2");
    expect(t).toContain("Most used app: Slack (300 words)");
    expect(t).toContain("6 minTime saved vs. typing");
    expect(t).toContain("Speed measured from 1 of 2 dictations. Fixes measured from 1 of 2.");
  });
});

describe("dashboard", () => {
  it("counts text words, seven days and shows five recent rows with copy only", async () => {
    answer = { ok: true, value: Array.from({ length: 7 }, (_, i) => e(`t${i}`, { text: "a b c", wordCount: 99 })) };
    const store = new HistoryStore();
    await store.loadHistory();
    act(() => root.render(<DashboardSection store={store} dictionary={new DictionaryStore()} modelId="large-v3-turbo" onNavigate={() => {}} />));
    const t = host.textContent!;
    expect(t).toContain("Last 7 days7 clips");
    expect(t).toContain("Words dictated21");
    expect(t).toContain("Current modelTurbo");
    expect(host.querySelectorAll(".history-row").length).toBe(5);
    expect(host.querySelectorAll("[aria-label='Delete transcript']").length).toBe(0);
    expect(host.querySelectorAll("[aria-label='Copy to clipboard']").length).toBe(5);
  });
});
