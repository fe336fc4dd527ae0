// The main window's "dictionary" section: the user's words, their filter,
// add, remove, import and export, and whether they reach the next dictation.
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { events } from "../../generated/bindings";
import { Icon } from "../icons";
import { DictionaryStore, HINT_TEXTS, importNotice, MAX_WORD_UNITS, visibleWords, wordCountText } from "./state";

export const DICTIONARY_TITLE = "Dictionary";
export const DICTIONARY_HELP_LABEL = "About Dictionary vocabulary hints";
export const DICTIONARY_HELP_TOOLTIP =
  "Words and phrases here are passed to Whisper as vocabulary hints, improving recognition of domain-specific terms, names, and jargon.";

// The content header's count for this section.
export function dictionaryHeaderText(store: DictionaryStore): string {
  return wordCountText(store.get().words.length);
}

// The page shell keeps the list fresh whatever section is shown.
export function attachDictionary(store: DictionaryStore): Promise<() => void> {
  return events.dictionaryUpdated.listen(() => void store.loadList());
}

const NOTICE_MS = 3000;

export function DictionarySection({ store, onOpenSettings }: { store: DictionaryStore; onOpenSettings: () => void }) {
  const s = useSyncExternalStore(
    (l) => store.subscribe(l),
    () => store.get(),
  );
  const [addError, setAddError] = useState("");
  const [notice, setNotice] = useState("");
  const [filter, setFilter] = useState("");
  const [adding, setAdding] = useState(false);
  const [importing, setImporting] = useState(false);
  const [exporting, setExporting] = useState(false);
  const [known, setKnown] = useState<Set<string> | null>(null);
  const alive = useRef(true);
  const noticeTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const rows = useRef(new Map<string, HTMLElement>());

  useEffect(() => {
    alive.current = true;
    void store.loadList();
    void store.loadHintStatus();
    return () => {
      alive.current = false;
      clearTimeout(noticeTimer.current);
    };
  }, [store]);

  // Ids present when the list was first shown loaded and non-empty; later
  // words slide in.
  useEffect(() => {
    if (known === null && !s.loading && s.words.length > 0) setKnown(new Set(s.words.map((w) => w.id)));
  }, [known, s.loading, s.words]);

  const trimmed = s.newWord.trim();
  const add = async () => {
    if (!trimmed || adding) return;
    setAdding(true);
    const answer = await store.add(s.newWord);
    if (!alive.current) return;
    setAdding(false);
    if (answer.ok) {
      store.setNewWord("");
      setAddError("");
    } else {
      setAddError(answer.message);
    }
  };
  const runImport = async () => {
    store.clearError("import");
    setImporting(true);
    const n = await store.importWords();
    if (!alive.current) return;
    setImporting(false);
    if (n === null) return;
    setNotice(importNotice(n));
    clearTimeout(noticeTimer.current);
    noticeTimer.current = setTimeout(() => alive.current && setNotice(""), NOTICE_MS);
  };
  const runExport = async () => {
    store.clearError("export");
    setExporting(true);
    await store.exportWords();
    if (alive.current) setExporting(false);
  };

  const shown = visibleWords(s.words, filter);
  const hint = s.hint ? HINT_TEXTS[s.hint.engine] : null;
  const fileError = s.error && (s.error.source === "import" || s.error.source === "export") ? s.error.message : "";

  return (
    <section className="section dictionary" aria-labelledby="dictionary-intro">
      <div className="intro">
        <div className="intro-text">
          <h2 id="dictionary-intro">
            Teach it <em>your</em> words.
          </h2>
          <p>Your newest words become spelling hints.</p>
          <p className="hint-status" data-testid="hint-status">
            {s.hint && hint && (
              <>
                <strong className={s.hint.applied ? "on" : "off"}>{hint.label}</strong> {hint.detail}
                {hint.action && (
                  <>
                    {" "}
                    <button type="button" className="link" onClick={onOpenSettings}>
                      {hint.action}
                    </button>{" "}
                    to use them.
                  </>
                )}
              </>
            )}
          </p>
          <button type="button" title="Import words from a .txt file" disabled={importing} onClick={runImport}>
            {importing ? "Importing..." : "Import .txt"}
          </button>
          {notice && (
            <p className="notice" role="status">
              {notice}
            </p>
          )}
          {fileError && (
            <p className="error" role="alert">
              {fileError}
            </p>
          )}
        </div>
        <div className={`demo${s.hint && !s.hint.applied ? " dimmed" : ""}`} aria-hidden="true">
          <div className="demo-window">
            <div className="demo-title">Dictation</div>
            <p>
              The <s>keen wah</s> <mark>quinoa</mark> salad was a hit at lunch.
            </p>
          </div>
          <p className="demo-caption">
            In your dictionary: <span className="chip">quinoa</span>
          </p>
        </div>
      </div>

      <div className="card add-card">
        <input
          type="text"
          placeholder="Add a word or phrase"
          aria-label="Word or phrase to add to dictionary"
          maxLength={MAX_WORD_UNITS}
          disabled={adding}
          value={s.newWord}
          onChange={(e) => {
            store.setNewWord(e.target.value);
            setAddError("");
          }}
          onKeyDown={(e) => {
            if (e.key === "Enter" && trimmed) void add();
          }}
        />
        <span className="kbd-hint">Enter ↵</span>
        <button type="button" disabled={!trimmed || adding} onClick={add}>
          {adding ? "Adding..." : "Add"}
        </button>
        {addError && (
          <p className="error" role="alert">
            {addError}
          </p>
        )}
      </div>

      {s.loading && <p className="muted">Loading dictionary.</p>}
      {s.error?.source === "delete" && (
        <p className="error" role="alert">
          {s.error.message}
        </p>
      )}

      <div className="card list-card">
        <div className="list-head">
          <h3>All words</h3>
          <button
            type="button"
            title="Export dictionary to a .txt file"
            disabled={s.words.length === 0 || exporting}
            onClick={runExport}
          >
            {exporting ? "Exporting..." : "Export"}
          </button>
          <input
            type="search"
            placeholder="Filter…"
            aria-label="Filter words"
            value={filter}
            onChange={(e) => setFilter(e.target.value)}
          />
        </div>
        {!s.loading && s.words.length === 0 ? (
          <div className="empty">
            <p>No words yet.</p>
            <p className="muted">Add the names and terms it keeps mishearing.</p>
          </div>
        ) : s.words.length > 0 && shown.length === 0 ? (
          <p className="muted">No words match “{filter.trim()}”.</p>
        ) : (
          <ul className="word-grid">
            {shown.map((w) => {
              const pending = s.pendingDeleteId === w.id;
              const cls = [
                "word-cell",
                known && !known.has(w.id) ? "fresh" : "",
                pending ? "confirming" : "",
                s.collapsingId === w.id ? "collapsing" : "",
              ]
                .filter(Boolean)
                .join(" ");
              return (
                <li
                  key={w.id}
                  className={cls}
                  ref={(el) => {
                    if (el) rows.current.set(w.id, el);
                    else rows.current.delete(w.id);
                  }}
                >
                  {pending ? (
                    <>
                      <span className="confirm-text">Remove “{w.word}”?</span>
                      <button type="button" onClick={() => store.cancelDelete()}>
                        Cancel
                      </button>
                      <button
                        type="button"
                        className="danger"
                        onClick={() => void store.confirmDelete(w.id, () => rows.current.get(w.id))}
                      >
                        Remove
                      </button>
                    </>
                  ) : (
                    <>
                      <span className="word" title={w.word}>
                        {w.word}
                      </span>
                      <button type="button" className="icon" aria-label="Remove word" title="Remove word" onClick={() => store.requestDelete(w.id)}>
                        <Icon name="close" size={14} />
                      </button>
                    </>
                  )}
                </li>
              );
            })}
          </ul>
        )}
      </div>
    </section>
  );
}
