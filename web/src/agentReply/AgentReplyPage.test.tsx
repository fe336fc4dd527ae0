// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setTransport, type Reply } from "../shell/ipc";
import { AgentReplyPage } from "./AgentReplyPage";
import { insertDictated, windowSize, type Session } from "./logic";

(globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type Sent = { cmd: string; args: Record<string, unknown> };
let sent: Sent[];
let sessions: Session[];
let answer: (m: Sent) => Reply | undefined;
let root: Root;
let host: HTMLDivElement;

const session = (id: string, extra: Partial<Session> = {}): Session => ({
  sessionId: id, agent: "claude-code", cwd: `/home/u/${id}`, contextLabel: null, status: "question", enabled: true,
  waitingForInput: true, summary: null, summaryHtml: null, responsePath: `/tmp/${id}.json`, updatedAtMs: 100, addRule: null,
  ...extra,
});

const flush = async () => {
  for (let i = 0; i < 5; i++) await act(async () => { await new Promise((r) => setTimeout(r, 0)); });
};
const $ = (sel: string) => host.querySelector(sel) as HTMLElement | null;
const buttons = () => [...host.querySelectorAll("button")].map((b) => b.textContent?.trim());
const button = (text: string) => [...host.querySelectorAll("button")].find((b) => b.textContent?.trim().startsWith(text))!;
const push = async (event: string, payload: unknown) => {
  await act(async () => (globalThis as any).__QUOR_IPC__.event({ event, payload }));
  await flush();
};
const type = async (value: string, caret = value.length) => {
  const el = $(".agent-composer") as HTMLTextAreaElement;
  const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
  await act(async () => {
    setter.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
  el.setSelectionRange(caret, caret);
};

async function mount(list: Session[]) {
  sessions = list;
  await act(async () => root.render(<AgentReplyPage />));
  await flush();
}

beforeEach(() => {
  sent = [];
  answer = () => undefined;
  setTransport({
    postMessage: async (m) => {
      sent.push(m);
      const a = answer(m);
      if (a) return a;
      if (m.cmd === "get_agent_sessions") return { ok: true, value: sessions };
      if (m.cmd === "get_settings") return { ok: true, value: { overlayAppearance: { barColor: "blue" } } };
      return { ok: true, value: null };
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
});

describe("agent-reply page", () => {
  it("with no session: placeholders, and Dismiss hides the window", async () => {
    await mount([]);
    expect($(".agent-context")?.textContent).toBe("Agent Reply");
    expect($(".agent-status")?.textContent).toBe("Waiting");
    expect($(".agent-summary")?.textContent).toBe("No agent context supplied.");
    expect(button("Send").disabled).toBe(true);
    expect(button("Disable").disabled).toBe(true);
    await act(async () => button("Dismiss").click());
    expect(sent.some((m) => m.cmd === "plugin:window|hide" && m.args.label === "agent-reply")).toBe(true);
    expect(sent.some((m) => m.cmd === "dismiss_agent_reply")).toBe(false);
    expect(document.documentElement.style.getPropertyValue("--agent-accent-start")).toBe("#80C6FF");
  });

  it("two waiting sessions: tabs, the count, a composer text per session, and untrimmed sends", async () => {
    await mount([session("a", { updatedAtMs: 200, summaryHtml: "<p><strong>Run tests?</strong></p>" }), session("b")]);
    expect($(".agent-tabs")?.getAttribute("aria-label")).toBe("Waiting agent sessions");
    expect($(".agent-status")?.textContent).toBe("2 waiting");
    expect($(".agent-summary strong")?.textContent).toBe("Run tests?");
    await type(" yes please ");
    await act(async () => (host.querySelectorAll('[role="tab"]')[1] as HTMLElement).click());
    expect(($(".agent-composer") as HTMLTextAreaElement).value).toBe("");
    await act(async () => (host.querySelectorAll('[role="tab"]')[0] as HTMLElement).click());
    expect(($(".agent-composer") as HTMLTextAreaElement).value).toBe(" yes please ");
    await act(async () => button("Send").click());
    await flush();
    const submit = sent.find((m) => m.cmd === "submit_agent_reply")!;
    expect(submit.args).toEqual({ sessionId: "a", text: " yes please ", addRule: null });
    expect(sent.some((m) => m.cmd === "set_agent_reply_focus")).toBe(true);
  });

  it("a pushed session does not take the place of a typed reply", async () => {
    await mount([session("a")]);
    await type("half written");
    await push("agent-reply-session", session("new", { updatedAtMs: 999, summary: "plain *text*" }));
    expect($(".agent-status")?.textContent).toBe("2 waiting");
    expect(($(".agent-composer") as HTMLTextAreaElement).value).toBe("half written");
    expect(host.querySelector('[aria-selected="true"] .agent-tab-label')?.textContent).toBe("a");
  });

  it("dictated text joins the composer with a space", async () => {
    await mount([session("a")]);
    await type("hello");
    await push("agent-reply-dictation-text", "world");
    expect(($(".agent-composer") as HTMLTextAreaElement).value).toBe("hello world");
  });

  it("a permission without a rule offers Deny and Allow only, and failures show the fallback", async () => {
    await mount([session("p", { status: "permission", summary: "May I run rm?" })]);
    expect($(".agent-composer")).toBeNull();
    expect(buttons().filter((b) => ["Deny", "Always Allow", "Allow"].includes(b!))).toEqual(["Deny", "Allow"]);
    expect(host.textContent).not.toContain("Vuzoz");
    answer = (m) => (m.cmd === "submit_agent_reply" ? { ok: false, error: "the core's own text" } : undefined);
    await act(async () => button("Allow").click());
    await flush();
    expect($(".agent-error")?.textContent).toBe("Send failed.");
    expect(sent.find((m) => m.cmd === "submit_agent_reply")!.args.text).toBe("allow");
  });

  it("a rule offers Always Allow, which sends it back", async () => {
    await mount([session("p", { status: "permission", addRule: "Bash(npm test)" })]);
    await act(async () => button("Always Allow").click());
    await flush();
    expect(sent.find((m) => m.cmd === "submit_agent_reply")!.args).toEqual({ sessionId: "p", text: "allow_session", addRule: "Bash(npm test)" });
  });
});

describe("agent-reply rules", () => {
  it("spaces dictated text from its neighbours", () => {
    const cases: [string, number, number, string, string][] = [
      ["hello", 5, 5, "world", "hello world"],
      ["there", 0, 0, "world", "world there"],
      ["a  b", 1, 3, "x", "a x b"],
      ["end ", 4, 4, "go", "end go"],
      ["", 0, 0, "hi", "hi"],
    ];
    for (const [text, s, e, d, out] of cases) expect(insertDictated(text, s, e, d).text).toBe(out);
  });

  it("sizes the window within its limits", () => {
    const base = { viewportWidth: 400, availHeight: 1000, pageHeight: 400, summaryVisible: 100, summaryContent: 100, actionsHeight: 100, permission: false };
    expect(windowSize(base)).toEqual({ width: 560, height: 538 });
    expect(windowSize({ ...base, summaryContent: 5000 }).height).toBe(720);
    expect(windowSize({ ...base, availHeight: 300 }).height).toBe(320);
    expect(windowSize({ ...base, availHeight: NaN, summaryContent: 5000 }).height).toBe(720);
    expect(windowSize({ ...base, permission: true, pageHeight: 0, summaryContent: 0 }).height).toBe(320);
  });
});
