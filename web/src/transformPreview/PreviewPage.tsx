// The Transform preview panel: the rewritten text against the selection, and
// the four actions on it. The window sizes itself to what it shows.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { errorText } from "../shell";
import { previewDiff } from "./diff";
import { asContent, COPIED_MS, previewSize, roleLabel, summaryText, type PreviewContent } from "./logic";
import "./preview.css";

export interface PreviewPorts {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  setSize(width: number, height: number): Promise<unknown>;
}

// The chords the core watches while a preview waits.
export const DISCARD_KEYS = "Alt+Esc";
export const ACCEPT_KEYS = "Alt+Enter";

export function PreviewPage({ ports }: { ports: PreviewPorts }) {
  const [content, setContent] = useState<PreviewContent | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const copiedTimer = useRef<number | null>(null);
  const body = useRef<HTMLDivElement | null>(null);

  useEffect(() => {
    let gone = false;
    let pushed = false;
    const subs = [
      ports.listen("transform-preview", (p) => {
        const c = asContent(p);
        if (!c) return;
        pushed = true;
        setContent(c);
        setError(null);
        setCopied(false);
      }),
      ports.listen("transform-preview-busy", (p) => setBusy(p === true)),
      ports.listen("transform-preview-error", (p) => setError(typeof p === "string" ? p : errorText(p))),
    ];
    const offs: Array<() => void> = [];
    void Promise.allSettled(subs).then((results) => {
      for (const r of results) if (r.status === "fulfilled") offs.push(r.value);
      if (gone) return offs.forEach((f) => f());
      // A page that loaded after the content was pushed asks for it.
      ports.invoke("get_transform_preview").then(
        (v) => {
          const c = asContent(v);
          if (c && !pushed && !gone) setContent(c);
        },
        () => {},
      );
    });
    return () => {
      gone = true;
      offs.forEach((f) => f());
      if (copiedTimer.current !== null) window.clearTimeout(copiedTimer.current);
    };
  }, [ports]);

  useLayoutEffect(() => {
    if (!content) return;
    const frame = requestAnimationFrame(() => {
      const el = body.current;
      const text = el?.querySelector(".body");
      if (!el || !text) return;
      // The height the content wants, the scrolled part of the text included.
      const wanted = el.getBoundingClientRect().height - text.clientHeight + text.scrollHeight;
      const { width, height } = previewSize(wanted);
      void ports.setSize(width, height).catch(() => {});
    });
    return () => cancelAnimationFrame(frame);
  }, [ports, content, error, busy]);

  const diff = useMemo(() => (content ? previewDiff(content.original_text, content.result_text) : null), [content]);
  if (!content || !diff) return <main className="preview empty" data-window="transform-preview" />;

  const run = (cmd: string, after?: () => void) => {
    setError(null);
    ports.invoke(cmd).then(
      () => after?.(),
      (e) => setError(errorText(e)),
    );
  };
  const copy = () =>
    run("copy_transform_preview", () => {
      setCopied(true);
      if (copiedTimer.current !== null) window.clearTimeout(copiedTimer.current);
      copiedTimer.current = window.setTimeout(() => {
        copiedTimer.current = null;
        setCopied(false);
      }, COPIED_MS);
    });

  const label = roleLabel(content);
  return (
    <main className="preview" data-window="transform-preview" data-mode={diff.mode}>
      <div className="sizer" ref={body}>
        <header>
          <span className="role" title={label}>{label}</span>
          <span className={`summary ${diff.mode}`}>{summaryText(diff.mode, diff.changes)}</span>
        </header>
        {/* A long text scrolls here: the keyboard reaches it too. */}
        <section className="body" aria-busy={busy} tabIndex={0} aria-label="Transformed text">
          {diff.mode === "diff" ? (
            <p className="text">
              {diff.segments.map((s, i) =>
                s.added ? <ins key={i}>{s.text}</ins> : s.removed ? <del key={i}>{s.text}</del> : <span key={i}>{s.text}</span>,
              )}
            </p>
          ) : (
            <p className="text">{content.result_text}</p>
          )}
          {diff.mode === "identical" ? <p className="note">The result matches your selection.</p> : null}
          {busy ? (
            <p className="working" role="status">
              <span className="spinner" aria-hidden="true" />
              Working…
            </p>
          ) : null}
        </section>
        {error ? <p className="error" role="alert">{error}</p> : null}
        <footer>
          <button type="button" className="discard" title={`Discard (${DISCARD_KEYS})`} disabled={busy} onClick={() => run("discard_transform_preview")}>
            Discard <kbd>{DISCARD_KEYS}</kbd>
          </button>
          <button type="button" className="copy" title="Copy result" disabled={busy} onClick={copy}>
            {copied ? (
              <>
                <svg viewBox="0 0 24 24" width="13" height="13" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="2.4">
                  <path d="M5 12l5 5 9-10" />
                </svg>
                Copied
              </>
            ) : (
              "Copy"
            )}
          </button>
          <button type="button" className="regenerate" title="Regenerate" disabled={busy} onClick={() => run("regenerate_transform_preview")}>
            Regenerate
          </button>
          <button type="button" className="accept primary" title={`Accept & Paste (${ACCEPT_KEYS})`} disabled={busy} onClick={() => run("accept_transform_preview")}>
            Accept &amp; Paste <kbd>{ACCEPT_KEYS}</kbd>
          </button>
        </footer>
      </div>
    </main>
  );
}
