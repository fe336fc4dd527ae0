// The agent-reply page's rules, apart from React: which session shows, its
// labels, the merge of a pushed session, dictated text put into the
// composer, failure texts and the window size.
import type { AgentSessionPayload } from "../generated/bindings";

export type Session = AgentSessionPayload;

export const isWaiting = (s: Session) => s.enabled && s.waitingForInput;

export function shownSession(sessions: Session[], selected: string | null): Session | null {
  const chosen = selected ? sessions.find((s) => s.sessionId === selected) : undefined;
  if (chosen && chosen.enabled) return chosen;
  return sessions.find(isWaiting) ?? null;
}

export const waitingSessions = (sessions: Session[]) => sessions.filter(isWaiting);

export function contextLabel(s: Session | null): string {
  if (!s) return "Agent Reply";
  return s.contextLabel || s.cwd || s.agent;
}

export function tabLabel(s: Session): string {
  if (s.contextLabel) return s.contextLabel;
  const last = (s.cwd ?? "").split("/").filter((p) => p.length > 0).pop();
  return last || s.agent;
}

const STATUS: Record<string, string> = { question: "Question", permission: "Permission", error: "Error", completed: "Completed" };

export function statusLabel(s: Session | null): string {
  if (!s) return "Waiting";
  return STATUS[s.status] ?? "Idle";
}

export interface AgentLook {
  label: string;
  icon: "claude" | "opencode" | "codex" | null;
  letter: string;
}

export function agentLook(agent: string): AgentLook {
  const id = agent.toLowerCase().replace(/[ _]+/g, "-");
  if (id.includes("claude") || id.includes("cloudcode")) return { label: "Claude Code", icon: "claude", letter: "C" };
  if (id.includes("opencode") || id.includes("open-code")) return { label: "OpenCode", icon: "opencode", letter: "O" };
  if (id.includes("codex")) return { label: "Codex", icon: "codex", letter: "X" };
  return { label: agent || "Agent", icon: null, letter: agent ? agent[0].toUpperCase() : "A" };
}

// Waiting first, newer first, then ids in locale order.
export function sortSessions(list: Session[]): Session[] {
  return [...list].sort((a, b) => {
    if (a.waitingForInput !== b.waitingForInput) return a.waitingForInput ? -1 : 1;
    if (a.updatedAtMs !== b.updatedAtMs) return b.updatedAtMs - a.updatedAtMs;
    return a.sessionId.localeCompare(b.sessionId);
  });
}

export function mergeSession(list: Session[], s: Session): Session[] {
  const at = list.findIndex((x) => x.sessionId === s.sessionId);
  const next = at >= 0 ? list.map((x, i) => (i === at ? s : x)) : [s, ...list];
  return sortSessions(next);
}

const white = (c: string | undefined) => c !== undefined && /\s/.test(c);

// The composer's text with the dictation put in place of the selection,
// spaced from its neighbours; the caret goes right after it.
export function insertDictated(text: string, start: number, end: number, dictated: string): { text: string; caret: number } {
  const before = text.slice(0, start);
  const after = text.slice(end);
  let piece = dictated;
  if (before.length > 0 && !white(before[before.length - 1]) && !white(dictated[0])) piece = " " + piece;
  if (after.length > 0 && !white(dictated[dictated.length - 1]) && !white(after[0])) piece = piece + " ";
  const caretAfterSpace = piece.endsWith(" ") && !dictated.endsWith(" ") ? piece.length - 1 : piece.length;
  return { text: before + piece + after, caret: before.length + caretAfterSpace };
}

export function appendDictated(text: string, dictated: string): string {
  if (text.length > 0 && !white(text[text.length - 1]) && !white(dictated[0])) return text + " " + dictated;
  return text + dictated;
}

// Only a script error's own message is shown; the core's texts are not.
export function failureText(error: unknown, fallback: string): string {
  if (error instanceof Error && error.message) return error.message;
  return fallback;
}

export interface SizeInput {
  viewportWidth: number;
  availHeight: number;
  pageHeight: number;
  summaryVisible: number;
  summaryContent: number;
  actionsHeight: number;
  permission: boolean;
}

export function windowSize(m: SizeInput): { width: number; height: number } {
  const width = Math.max(Math.round(m.viewportWidth), 560);
  const fromScreen = Math.floor(m.availHeight * 0.86);
  const limit = Math.max(320, Number.isFinite(fromScreen) ? Math.min(720, fromScreen) : 720);
  const chrome = Math.max(0, m.pageHeight - m.summaryVisible - m.actionsHeight);
  const raw = Math.ceil(chrome + m.summaryContent + (m.permission ? 64 : 220) + 18);
  return { width, height: Math.min(limit, Math.max(320, raw)) };
}
