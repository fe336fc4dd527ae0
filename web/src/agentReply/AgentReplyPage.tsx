// The agent-reply panel: the session that waits, its summary, the composer or
// the permission buttons, and the answers. The core moves the panel on after
// every answer; this page follows its events.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { commands, events } from "../generated/bindings";
import { listen } from "../shell/event";
import { invoke } from "../shell/ipc";
import { accentColors } from "../shell/overlay-colors";
import { windowByLabel } from "../shell/window";
import {
  agentLook,
  appendDictated,
  contextLabel,
  failureText,
  insertDictated,
  mergeSession,
  shownSession,
  statusLabel,
  tabLabel,
  waitingSessions,
  windowSize,
  type Session,
} from "./logic";
import { LOOK_KEY, OLD_LOOK_KEY, readLook, type Look } from "../main/look";
import { AGENT_ICONS } from "./icons";
import "./agentReply.css";

const DISABLE_QUESTION =
  "Disable Agent Companion for this session? Re-enable with /vantor-listen or from Vantor Settings.";

const self = windowByLabel("agent-reply");

function AgentBadge({ agent }: { agent: string }) {
  const look = agentLook(agent);
  return (
    <span className={`agent-icon${look.icon ? ` agent-icon-${look.icon}` : ""}`} aria-hidden="true">
      {look.icon ? <img src={AGENT_ICONS[look.icon]} alt="" width={18} height={18} /> : look.letter}
    </span>
  );
}

// The panel takes the interface look the user chose in the main window
// (the pages share their local storage) and follows a change of it.
function usePageLook(): Look {
  const [look, setLook] = useState<Look>(() => {
    const first = readLook(window.localStorage);
    document.documentElement.dataset.look = first;
    return first;
  });
  useEffect(() => {
    const follow = (e: StorageEvent) => {
      if (e.key === null || e.key === LOOK_KEY || e.key === OLD_LOOK_KEY) setLook(readLook(window.localStorage));
    };
    window.addEventListener("storage", follow);
    return () => window.removeEventListener("storage", follow);
  }, []);
  useEffect(() => {
    document.documentElement.dataset.look = look;
  }, [look]);
  return look;
}

const isInteractive = (el: Element | null) =>
  !!el && (el.closest("button, input, textarea, select, a") !== null || (el as HTMLElement).isContentEditable);

export function AgentReplyPage() {
  const [sessions, setSessions] = useState<Session[]>([]);
  const [selected, setSelected] = useState<string | null>(null);
  const [texts, setTexts] = useState<Record<string, string>>({});
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [switching, setSwitching] = useState(false);
  const [recording, setRecording] = useState(false);
  const [overlayState, setOverlayState] = useState("idle");
  const [barColor, setBarColor] = useState("gray");
  const composer = useRef<HTMLTextAreaElement>(null);
  const summaryRef = useRef<HTMLDivElement>(null);
  const pageRef = useRef<HTMLElement>(null);
  usePageLook();
  const actionsRef = useRef<HTMLDivElement>(null);
  const pendingCaret = useRef<number | null>(null);
  const focusNext = useRef(false);
  const lastSize = useRef<{ width: number; height: number } | null>(null);
  const textsRef = useRef(texts);
  textsRef.current = texts;
  const selectedRef = useRef(selected);
  selectedRef.current = selected;

  const shown = shownSession(sessions, selected);
  const waiting = waitingSessions(sessions);
  const permission = shown?.status === "permission";
  const text = shown ? texts[shown.sessionId] ?? "" : "";
  const canSend = !!shown && !busy && text.trim().length > 0;

  const loadSessions = useCallback(async () => {
    try {
      const list = await commands.getAgentSessions();
      setSessions(list);
      setSelected((current) => {
        const keep = list.find((s) => s.sessionId === current && s.enabled && s.waitingForInput);
        return keep ? current : (list.find((s) => s.enabled && s.waitingForInput)?.sessionId ?? null);
      });
      setError(null);
    } catch {
      setError("Unable to load agent session.");
    }
  }, []);

  const loadBarColor = useCallback(async () => {
    try {
      const settings = await commands.getSettings();
      setBarColor(settings.overlayAppearance?.barColor || "gray");
    } catch {
      setBarColor("gray");
    }
  }, []);

  useEffect(() => {
    let gone = false;
    const offs: (() => void)[] = [];
    const subscribe = async () => {
      try {
        offs.push(
          await events.agentReplySession.listen((s: Session) => {
            setSessions((list) => mergeSession(list, s));
            const current = selectedRef.current;
            const typed = current ? (textsRef.current[current] ?? "").trim().length > 0 : false;
            if (!typed) setSelected(s.sessionId);
            setError(null);
            void loadBarColor();
            focusNext.current = true;
          }),
          await events.agentSessionsUpdated.listen(() => void loadSessions()),
          await events.agentReplyDictationText.listen((t: string) => deliverRef.current(t)),
          await listen<{ state?: string } | string>("overlay-state", (s) =>
            setOverlayState(typeof s === "string" ? s : (s?.state ?? "idle")),
          ),
        );
      } catch {
        // Without events the page still shows what the commands answer.
      }
      if (gone) return;
      void loadSessions();
      void loadBarColor();
      invoke<{ state?: string } | string>("get_overlay_state").then(
        (s) => setOverlayState(typeof s === "string" ? s : (s?.state ?? "idle")),
        () => {},
      );
    };
    void subscribe();
    return () => {
      gone = true;
      offs.forEach((off) => off());
    };
  }, [loadSessions, loadBarColor]);

  // Dictated text lands in the shown session's composer.
  const deliver = (dictated: string) => {
    if (!shown || dictated.length === 0) return;
    setRecording(false);
    const id = shown.sessionId;
    const current = texts[id] ?? "";
    if (permission || !composer.current) {
      setTexts((t) => ({ ...t, [id]: appendDictated(current, dictated) }));
      return;
    }
    const el = composer.current;
    const start = el.selectionStart ?? current.length;
    const end = el.selectionEnd ?? start;
    const next = insertDictated(current, start, end, dictated);
    setTexts((t) => ({ ...t, [id]: next.text }));
    pendingCaret.current = next.caret;
    focusNext.current = true;
  };
  const deliverRef = useRef(deliver);
  deliverRef.current = deliver;

  useLayoutEffect(() => {
    if (!focusNext.current) return;
    focusNext.current = false;
    const el = composer.current;
    if (!el) return;
    el.focus();
    if (pendingCaret.current !== null) {
      el.setSelectionRange(pendingCaret.current, pendingCaret.current);
      pendingCaret.current = null;
    }
  });

  // The core learns which composer has the keyboard, so a dictation started
  // now comes here instead of being pasted.
  const shownId = shown?.sessionId ?? null;
  useEffect(() => {
    if (!shownId) return;
    const report = (focused: boolean) => void commands.setAgentReplyFocus(shownId, focused).catch(() => {});
    if (!permission && document.hasFocus()) report(true);
    const onFocus = () => {
      if (!permission) report(true);
      requestAnimationFrame(() => composer.current?.focus());
    };
    const onBlur = () => report(false);
    window.addEventListener("focus", onFocus);
    window.addEventListener("blur", onBlur);
    return () => {
      window.removeEventListener("focus", onFocus);
      window.removeEventListener("blur", onBlur);
      report(false);
    };
  }, [shownId, permission]);

  const run = async (action: () => Promise<unknown>, fallback: string, clear: boolean) => {
    const id = shown?.sessionId;
    setBusy(true);
    setError(null);
    try {
      await action();
      if (clear && id) setTexts((t) => ({ ...t, [id]: "" }));
    } catch (e) {
      setError(failureText(e, fallback));
    } finally {
      setBusy(false);
    }
  };

  const send = (reply?: string, rule: string | null = null) => {
    if (!shown) return;
    const body = reply ?? text;
    if (reply === undefined && body.trim().length === 0) return;
    void run(() => commands.submitAgentReply(shown.sessionId, body, rule), "Send failed.", true);
  };

  const dismiss = () => {
    if (!shown) {
      void self.hide().catch(() => {});
      return;
    }
    void run(() => commands.dismissAgentReply(shown.sessionId), "Dismiss failed.", true);
  };

  const disable = () => {
    if (!shown) {
      void self.hide().catch(() => {});
      return;
    }
    if (!window.confirm(DISABLE_QUESTION)) return;
    void run(() => commands.disableAgentCompanionSession(shown.sessionId), "Disable failed.", true);
  };

  const toggleVoice = async () => {
    if (!shown) return;
    setSwitching(true);
    setError(null);
    try {
      if (!recording && !permission) await commands.setAgentReplyFocus(shown.sessionId, true).catch(() => {});
      const on = await invoke<boolean>("toggle_recording");
      if (on) setRecording((r) => !r);
      else {
        setError("Vuzoz unavailable.");
        setRecording(false);
      }
    } catch (e) {
      setError(failureText(e, "Vuzoz unavailable."));
      setRecording(false);
    } finally {
      setTimeout(() => setSwitching(false), 120);
    }
  };

  // Keys on the window.
  const keyState = useRef({ shown, busy, canSend, send, dismiss });
  keyState.current = { shown, busy, canSend, send, dismiss };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const k = keyState.current;
      if (e.key === "Escape") {
        if (k.shown && !k.busy) {
          e.preventDefault();
          k.dismiss();
        }
        return;
      }
      if (e.key !== "Enter" || e.isComposing) return;
      if (e.metaKey || e.ctrlKey) {
        e.preventDefault();
        k.send();
        return;
      }
      if (e.shiftKey || e.altKey) return;
      if (!k.shown || k.busy || isInteractive(e.target as Element)) return;
      e.preventDefault();
      k.send();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  // The panel sizes its own window to what it shows.
  const summaryKey = `${shown?.sessionId}|${shown?.summary}|${shown?.summaryHtml}|${permission}|${waiting.length}`;
  useEffect(() => {
    const frame = requestAnimationFrame(() => {
      const size = windowSize({
        viewportWidth: window.innerWidth,
        availHeight: window.screen?.availHeight ?? NaN,
        // The content's own height: the document is never shorter than the
        // window, which would let the panel grow but never shrink.
        pageHeight: pageRef.current?.offsetHeight ?? 0,
        summaryVisible: summaryRef.current?.clientHeight ?? 0,
        summaryContent: summaryRef.current?.scrollHeight ?? 0,
        actionsHeight: actionsRef.current?.offsetHeight ?? 0,
        permission,
      });
      const last = lastSize.current;
      if (last && Math.abs(last.width - size.width) < 2 && Math.abs(last.height - size.height) < 2) return;
      lastSize.current = size;
      void self.setSize(size.width, size.height).catch(() => {});
    });
    return () => cancelAnimationFrame(frame);
  }, [summaryKey, permission]);

  useEffect(() => {
    const accent = accentColors(barColor);
    document.documentElement.style.setProperty("--agent-accent-start", accent.start);
    document.documentElement.style.setProperty("--agent-accent-end", accent.end);
  }, [barColor]);

  const look = agentLook(shown?.agent ?? "");
  const label = contextLabel(shown);
  const status = shown?.status ?? "idle";
  const listening = recording || overlayState === "listening";
  const summary = useMemo(() => {
    if (shown?.summaryHtml) return <div className="agent-summary-html" dangerouslySetInnerHTML={{ __html: shown.summaryHtml }} />;
    if (shown?.summary) return <p className="agent-summary-text">{shown.summary}</p>;
    return <p className="agent-summary-empty">No agent context supplied.</p>;
  }, [shown?.summaryHtml, shown?.summary]);

  return (
    <main ref={pageRef} className={`agent-reply${waiting.length > 1 ? " has-switcher" : ""}`} data-window="agent-reply">
      <header className="agent-header">
        <span className="agent-pill" title={`${look.label} - ${label}`}>
          {shown ? <AgentBadge agent={shown.agent} /> : null}
          <span className="agent-context">{label}</span>
        </span>
        <span className={`agent-status agent-status-${status}`}>
          {waiting.length > 1 ? `${waiting.length} waiting` : statusLabel(shown)}
        </span>
        <button type="button" className="agent-close" aria-label="Dismiss" onClick={dismiss}>
          ×
        </button>
      </header>
      {waiting.length > 1 ? (
        <div className="agent-tabs" role="tablist" aria-label="Waiting agent sessions">
          {waiting.map((s) => (
            <button
              key={s.sessionId}
              type="button"
              role="tab"
              aria-selected={s.sessionId === shown?.sessionId}
              onClick={() => {
                setSelected(s.sessionId);
                setError(null);
                focusNext.current = true;
              }}
            >
              <AgentBadge agent={s.agent} />
              <span className="agent-tab-text">
                <span className="agent-tab-label">{tabLabel(s)}</span>
                <span className="agent-tab-status">{statusLabel(s)}</span>
              </span>
            </button>
          ))}
        </div>
      ) : null}
      {/* A stop of the Tab order, so a summary longer than its box scrolls from the keyboard too. */}
      <section className="agent-summary" aria-label="Agent context" ref={summaryRef} tabIndex={0}>
        {summary}
      </section>
      <div className="agent-actions" ref={actionsRef}>
        {permission ? (
          <div className="agent-permission">
            <button type="button" disabled={busy} onClick={() => send("deny")}>
              Deny
            </button>
            {shown?.addRule ? (
              <button type="button" disabled={busy} onClick={() => send("allow_session", shown.addRule)}>
                Always Allow
              </button>
            ) : null}
            <button type="button" className="primary" disabled={busy} onClick={() => send("allow")}>
              Allow
            </button>
          </div>
        ) : (
          <textarea
            ref={composer}
            className="agent-composer"
            placeholder="Type or dictate what you want changed."
            autoFocus
            disabled={!shown || busy}
            value={text}
            onChange={(e) => shown && setTexts((t) => ({ ...t, [shown.sessionId]: e.target.value }))}
            onFocus={() => {
              if (shown && document.hasFocus()) void commands.setAgentReplyFocus(shown.sessionId, true).catch(() => {});
            }}
            onKeyDown={(e) => {
              if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
                e.preventDefault();
                e.stopPropagation();
                if (canSend) send();
              }
            }}
          />
        )}
      </div>
      <footer className="agent-footer">
        {!permission ? (
          <button
            type="button"
            className={`agent-voice${listening ? " is-listening" : ""}`}
            // The name holds the word shown on the button after what a press does.
            aria-label={`${recording ? "Stop voice dictation" : "Start voice dictation"}: ${switching ? "Switching" : recording ? "Recording" : "Vuzoz"}`}
            disabled={!shown || switching || overlayState === "transcribing"}
            onClick={() => void toggleVoice()}
          >
            <span className={listening ? "agent-spinner" : "agent-mic"} aria-hidden="true" />
            {switching ? "Switching" : recording ? "Recording" : "Vuzoz"}
          </button>
        ) : null}
        {error ? <span className="agent-error">{error}</span> : null}
        <button type="button" disabled={busy || !shown} onClick={disable}>
          Disable
        </button>
        <button type="button" disabled={busy} onClick={dismiss}>
          Dismiss <kbd>esc</kbd>
        </button>
        {!permission ? (
          <button type="button" className="agent-send primary" disabled={!canSend} onClick={() => send()}>
            Send
          </button>
        ) : null}
      </footer>
    </main>
  );
}
