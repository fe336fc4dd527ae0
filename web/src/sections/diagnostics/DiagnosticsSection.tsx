// The Diagnostics section and the feedback form of the main window.
import { useMemo, useSyncExternalStore } from "react";
import {
  ANCHOR_TEXT, CATEGORIES, DiagnosticsStore, FeedbackForm, LEVEL_TEXT, checkRows, environmentLine, helpUrl, summary,
  type Category, type CheckRow, type Level, type Notify, type SubmitFeedback, type UpdateCheck,
} from "./logic";
import "../sections.css";
import "./diagnostics.css";

// Where the Updater row reads the main page's update check.
export interface UpdateCheckSource {
  get(): UpdateCheck;
  subscribe(listener: () => void): () => void;
}

const LEVEL_GLYPH: Record<Level, string> = { ok: "✓", warning: "!", error: "×", unknown: "?" };

export function DiagnosticsSection({ store, updates, notify }: { store: DiagnosticsStore; updates: UpdateCheckSource; notify: Notify }) {
  const s = useSyncExternalStore((l) => store.subscribe(l), () => store.get());
  const update = useSyncExternalStore((l) => updates.subscribe(l), () => updates.get());
  const rows = useMemo(() => checkRows(s.snapshot, update), [s.snapshot, update]);

  if (!s.snapshot && s.error)
    return (
      <section className="section diagnostics" data-state="error">
        <p className="error" role="alert">{s.error}</p>
        <div><button type="button" onClick={() => void store.refresh()}>Try again</button></div>
      </section>
    );
  if (!s.snapshot && s.loading)
    return (
      <section className="section diagnostics" data-state="loading">
        <p className="muted">Loading diagnostics…</p>
      </section>
    );
  const sum = rows.length > 0 ? summary(rows) : null;
  return (
    <section className="section diagnostics" data-state="loaded">
      {s.error ? <p className="error" role="alert">{s.error}</p> : null}
      {sum ? (
        <div className={`diag-summary level-${sum.level}`} data-level={sum.level}>
          <div className="diag-summary-text">
            <p className="diag-eyebrow">{sum.eyebrow}</p>
            <h2>{sum.headline}</h2>
            <p className="muted">{sum.text}</p>
          </div>
          <div className="diag-emblem" aria-hidden="true">
            <span className="diag-emblem-icon">{LEVEL_GLYPH[sum.level]}</span>
            <span className="diag-markers">
              {rows.map((r) => <span key={r.id} className={`diag-marker level-${r.level}`} />)}
            </span>
          </div>
        </div>
      ) : null}
      <div className="diag-card">
        <div className="diag-card-head">
          <h3>Health status</h3>
          <button type="button" className="diag-refresh" disabled={s.loading} onClick={() => void store.refresh()}>
            <span className={`diag-refresh-icon${s.loading ? " turning" : ""}`} aria-hidden="true">↻</span>
            {s.loading ? "Refreshing…" : "Refresh"}
          </button>
        </div>
        {s.snapshot ? (
          <p className="diag-env muted" title={s.snapshot.build.git_sha}>{environmentLine(s.snapshot)}</p>
        ) : null}
        <ul className="diag-rows">
          {rows.map((r) => <Row key={r.id} row={r} />)}
        </ul>
      </div>
      <div className="diag-card">
        <h3>Diagnostic bundle</h3>
        <p className="muted">Copy a redacted snapshot of the health status above to share with support.</p>
        <div>
          <button type="button" className="primary" onClick={() => void store.copyBundle(notify)}>Copy redacted bundle</button>
        </div>
        <p className="diag-note muted">Redacted — no dictation text or audio is included.</p>
      </div>
    </section>
  );
}

function Row({ row }: { row: CheckRow }) {
  return (
    <li className={`diag-row level-${row.level}`} data-check={row.id} data-level={row.level}>
      <span className="diag-row-icon" aria-hidden="true">{LEVEL_GLYPH[row.level]}</span>
      <span className="diag-row-body">
        <span className="diag-row-label">{row.label}</span>
        <span className="diag-row-detail">{row.detail}</span>
        {row.remediation ? (
          <a className="diag-help" href={helpUrl(row.remediation)} target="_blank" rel="noopener noreferrer">
            {ANCHOR_TEXT[row.remediation]}
          </a>
        ) : null}
      </span>
      <span className="diag-level" aria-label={`Status: ${LEVEL_TEXT[row.level]}`}>{LEVEL_TEXT[row.level]}</span>
    </li>
  );
}

// The dialog's form; the shell's dialog frame around it gives the title,
// description and close button. A new form each time the dialog opens.
export function FeedbackDialogForm({ submit }: { submit: SubmitFeedback }) {
  const form = useMemo(() => new FeedbackForm(submit), [submit]);
  const f = useSyncExternalStore((l) => form.subscribe(l), () => form.get());
  const submitting = f.status === "submitting";
  return (
    <form
      className="section feedback-form"
      onSubmit={(e) => {
        e.preventDefault();
        void form.submit();
      }}
    >
      <h3>Send feedback</h3>
      <p className="muted">Your transcripts and audio are never sent. Only your message and the optional redacted diagnostic bundle are shared.</p>
      <label className="feedback-field">
        <span>Category</span>
        <select aria-label="Feedback category" value={f.category} onChange={(e) => form.choose(e.target.value as Category)}>
          {CATEGORIES.map(([value, label]) => <option key={value} value={value}>{label}</option>)}
        </select>
      </label>
      <label className="feedback-field">
        <span>What happened?</span>
        <textarea
          rows={5}
          value={f.message}
          placeholder="Describe the issue or share feedback. Don't paste any dictation text you'd like kept private."
          onChange={(e) => form.edit(e.target.value)}
        />
      </label>
      <label className="feedback-check">
        <input type="checkbox" checked={f.includeDiagnostics} onChange={(e) => form.include(e.target.checked)} />
        <span>Include diagnostic bundle (redacted — no transcripts or audio)</span>
      </label>
      <div className="feedback-status">
        {f.error ? <p className="error" role="alert">{f.error}</p> : f.status === "sent" ? <p className="notice" role="status">Thanks — your feedback was sent.</p> : null}
      </div>
      <div>
        <button type="submit" className="primary" disabled={!form.canSend()} aria-busy={submitting || undefined}>
          {submitting ? "Sending…" : "Send feedback"}
        </button>
      </div>
    </form>
  );
}
