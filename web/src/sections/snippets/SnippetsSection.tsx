// The main window's "snippets" section: trigger phrases and what they type.
import { useEffect, useRef, useSyncExternalStore } from "react";
import { events } from "../../generated/bindings";
import { Icon } from "../icons";
import { BUILTIN_PHRASES, canSubmit, phraseCount, snippetsHeaderText, SnippetsStore } from "./state";

export const SNIPPETS_TITLE = "Snippets";

export function snippetsHeader(store: SnippetsStore): string {
  return snippetsHeaderText(store.get().entries.length);
}

// The page reloads the list on every "snippets-updated".
export function attachSnippets(store: SnippetsStore): Promise<() => void> {
  return events.snippetsUpdated.listen(() => void store.load());
}

function ScissorsIcon() {
  return (
    <svg viewBox="0 0 24 24" width="18" height="18" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="2">
      <circle cx="6" cy="6" r="3" />
      <circle cx="6" cy="18" r="3" />
      <path d="M20 4 8.1 15.9M14.5 14.5 20 20M8.1 8.1 12 12" />
    </svg>
  );
}

export function SnippetsSection({ store }: { store: SnippetsStore }) {
  const s = useSyncExternalStore(
    (l) => store.subscribe(l),
    () => store.get(),
  );
  const rows = useRef(new Map<string, HTMLElement>());
  const dialog = useRef<HTMLDivElement>(null);

  useEffect(() => {
    void store.load();
  }, [store]);

  useEffect(() => {
    if (!s.dialogOpen) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") store.closeDialog();
    };
    window.addEventListener("keydown", onKey);
    dialog.current?.querySelector("input")?.focus();
    return () => window.removeEventListener("keydown", onKey);
  }, [s.dialogOpen, store]);

  return (
    <section className="section snippets" aria-labelledby="snippets-intro">
      <div className="intro">
        <div className="intro-text">
          <h2 id="snippets-intro">
            Say a phrase.
            <br />
            <em>It types the rest.</em>
          </h2>
          <p>
            While dictating, speak a trigger phrase and Vantor replaces it with your saved text — emails, links,
            sign‑offs, whole paragraphs.
          </p>
          <button type="button" className="primary" onClick={() => store.openDialog()}>
            <Icon name="plus" size={14} /> New snippet
          </button>
        </div>
        <div className="demo snippet-demo" aria-hidden="true">
          <div className="demo-window">
            <div className="demo-title">Any app</div>
            <p className="demo-before">
              Thanks for the intro! You can reach me at <mark>insert email</mark>
            </p>
            <p className="demo-after">
              Thanks for the intro! You can reach me at <b>alex@example.com</b>
              <span className="badge">✓ Expanded</span>
            </p>
          </div>
          <div className="demo-caption">
            <span className="bars">
              <i />
              <i />
              <i />
              <i />
              <i />
            </span>
            you say <b>“insert email”</b>
          </div>
        </div>
      </div>

      {s.loading ? (
        <p className="muted">Loading snippets...</p>
      ) : s.entries.length === 0 ? (
        <div className="snippet-row empty">
          <ScissorsIcon />
          <div>
            <p>No snippets yet</p>
            <p className="muted">Create one and speak it into any text</p>
          </div>
        </div>
      ) : (
        <div className="snippet-list">
          <div className="list-head" aria-hidden="true">
            <span>Your snippets</span>
            <span>{phraseCount(s.entries.length)}</span>
          </div>
          {s.entries.map((e) => {
            const editing = s.editingId === e.id;
            const pending = s.pendingDeleteId === e.id;
            const cls = ["snippet-row", editing ? "editing" : "", pending ? "confirming" : "", s.collapsingId === e.id ? "collapsing" : ""]
              .filter(Boolean)
              .join(" ");
            return (
              <div
                key={e.id}
                className={cls}
                ref={(el) => {
                  if (el) rows.current.set(e.id, el);
                  else rows.current.delete(e.id);
                }}
                onClick={() => {
                  if (!editing && !pending) store.startEdit(e.id);
                }}
              >
                {editing ? (
                  <form
                    className="edit-form"
                    onClick={(ev) => ev.stopPropagation()}
                    onSubmit={(ev) => ev.preventDefault()}
                  >
                    <label>
                      Trigger phrase
                      <input
                        type="text"
                        placeholder="Trigger phrase"
                        value={s.editTrigger}
                        onChange={(ev) => store.setEdit({ trigger: ev.target.value })}
                        onKeyDown={(ev) => ev.key === "Enter" && ev.preventDefault()}
                      />
                    </label>
                    <label>
                      Replacement text
                      <textarea
                        rows={3}
                        placeholder="Replacement text..."
                        value={s.editBody}
                        onChange={(ev) => store.setEdit({ body: ev.target.value })}
                      />
                    </label>
                    <div className="buttons">
                      <button type="button" onClick={() => store.cancelEdit()}>
                        Cancel
                      </button>
                      <button type="button" className="primary" disabled={!canSubmit(s.editTrigger, s.editBody)} onClick={() => void store.save()}>
                        Save
                      </button>
                    </div>
                  </form>
                ) : pending ? (
                  <div className="confirm" onClick={(ev) => ev.stopPropagation()}>
                    <span>Delete this snippet?</span>
                    <button type="button" onClick={() => store.cancelDelete()}>
                      Cancel
                    </button>
                    <button type="button" className="danger" onClick={() => void store.confirmDelete(e.id, () => rows.current.get(e.id))}>
                      Delete
                    </button>
                  </div>
                ) : (
                  <>
                    <div className="snippet-text">
                      <span className="pill">{e.trigger}</span>
                      <p className="body">{e.body}</p>
                    </div>
                    <button
                      type="button"
                      className="icon"
                      title="Edit snippet"
                      aria-label="Edit snippet"
                      onClick={(ev) => {
                        ev.stopPropagation();
                        store.startEdit(e.id);
                      }}
                    >
                      <Icon name="pencil" />
                    </button>
                    <button
                      type="button"
                      className="icon danger-hover"
                      title="Delete snippet"
                      aria-label="Delete snippet"
                      onClick={(ev) => {
                        ev.stopPropagation();
                        store.requestDelete(e.id);
                      }}
                    >
                      <Icon name="trash" />
                    </button>
                  </>
                )}
              </div>
            );
          })}
        </div>
      )}

      <p className="builtins">
        Always available:{" "}
        {BUILTIN_PHRASES.map((p) => (
          <span key={p} className="chip">
            {p}
          </span>
        ))}
      </p>

      {s.dialogOpen && (
        <div className="dialog-backdrop" onClick={() => store.closeDialog()}>
          <div
            ref={dialog}
            className="dialog"
            role="dialog"
            aria-modal="true"
            aria-labelledby="new-snippet-title"
            aria-describedby="new-snippet-desc"
            onClick={(ev) => ev.stopPropagation()}
          >
            <h3 id="new-snippet-title">New snippet</h3>
            <p id="new-snippet-desc" className="sr-only">
              Add a trigger phrase to say and the text it expands into.
            </p>
            <label>
              Trigger phrase — what you say
              <input
                type="text"
                placeholder="e.g. insert email"
                value={s.newTrigger}
                onChange={(ev) => store.setNew({ trigger: ev.target.value })}
                onKeyDown={(ev) => ev.key === "Enter" && ev.preventDefault()}
              />
            </label>
            <label>
              Replacement — what gets typed
              <textarea
                rows={4}
                placeholder="Text to paste when triggered..."
                value={s.newBody}
                onChange={(ev) => store.setNew({ body: ev.target.value })}
              />
            </label>
            <div className="buttons">
              <button type="button" onClick={() => store.closeDialog()}>
                Cancel
              </button>
              <button type="button" className="primary" disabled={!canSubmit(s.newTrigger, s.newBody)} onClick={() => void store.add()}>
                Add
              </button>
            </div>
          </div>
        </div>
      )}
    </section>
  );
}
