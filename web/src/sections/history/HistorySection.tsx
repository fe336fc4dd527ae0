// The main window's "history" section: search, filters, saved views, day
// groups, selection with bulk delete and export, and the row actions.
import { memo, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { events, type HistoryEntry } from "../../generated/bindings";
import type { DictionaryStore } from "../dictionary/state";
import { MAX_WORD_UNITS } from "../dictionary/state";
import {
  clearChoices,
  entriesWord,
  filterChoices,
  groupResults,
  hasActiveFilters,
  highlight,
  PATH_LABELS,
  pathBucket,
  searchFrom,
  type Group,
  type HistoryFilters,
  type PathBucket,
  type SearchRun,
} from "./search";
import type { HistoryStore } from "./state";
import { Icon } from "../icons";
import { useModal } from "../../shell/modal";


export const HISTORY_TITLE = "History";

// The list is cut into pages of rows; only the pages on screen, or near it,
// are in the document, the others keep their place with their last height
// (an estimate until they have been shown). A page is about two screens.
const PAGE_ROWS = 25;
// How far outside the visible part of the list a page is already laid out.
const NEAR = "800px 0px";
// Until a page has been measured: the rows measured so far, or this.
const ROW_ESTIMATE_PX = 70;

const NO_TERMS: string[] = [];

// One page: the parts of the groups that fall in it; a group that goes on
// from the page before has no heading there.
interface Part {
  label: string;
  continued: boolean;
  entries: HistoryEntry[];
}

function pagesOf(groups: Group[], size: number): Part[][] {
  const pages: Part[][] = [];
  let page: Part[] = [];
  let rows = 0;
  for (const g of groups) {
    for (let start = 0; start < g.entries.length; ) {
      const take = Math.min(size - rows, g.entries.length - start);
      page.push({ label: g.label, continued: start > 0, entries: g.entries.slice(start, start + take) });
      start += take;
      rows += take;
      if (rows === size) {
        pages.push(page);
        page = [];
        rows = 0;
      }
    }
  }
  if (page.length) pages.push(page);
  return pages;
}

const rowsIn = (page: Part[]) => page.reduce((n, p) => n + p.entries.length, 0);

// The element the list scrolls in: the nearest ancestor that scrolls its
// content, or the window (null).
function scrollRoot(el: HTMLElement): HTMLElement | null {
  for (let p = el.parentElement; p && p !== document.body && p !== document.documentElement; p = p.parentElement) {
    const o = getComputedStyle(p).overflowY;
    if ((o === "auto" || o === "scroll") && p.scrollHeight > p.clientHeight) return p;
  }
  return null;
}

// The groups, a page of rows at a time: the pages near the visible part of
// the list are rendered, the rest are blanks of their height, so a long
// history shows at once and every keystroke stays cheap, and the document
// never holds more than a few pages of rows however far the user scrolls.
function HistoryPages({ groups, layout, terms, store, dictionary }: { groups: Group[]; layout: string; terms: string[]; store: HistoryStore; dictionary: DictionaryStore }) {
  const pages = useMemo(() => pagesOf(groups, PAGE_ROWS), [groups]);
  const windowed = typeof IntersectionObserver !== "undefined";
  const [near, setNear] = useState<ReadonlySet<number>>(() => new Set([0]));
  const heights = useRef(new Map<number, number>());
  const list = useRef<HTMLDivElement>(null);
  const fmt = useMemo(TIME_FORMAT, []);

  // Under another search or filter the pages hold other rows: their
  // heights are measured again.
  const measuredFor = useRef(layout);
  if (measuredFor.current !== layout) {
    heights.current.clear();
    measuredFor.current = layout;
  }

  useEffect(() => {
    const el = list.current;
    if (!el || !windowed) return;
    const io = new IntersectionObserver(
      (seen) => {
        setNear((was) => {
          const next = new Set(was);
          for (const e of seen) {
            const i = Number((e.target as HTMLElement).dataset.page);
            if (e.isIntersecting) next.add(i);
            else {
              if (next.has(i)) heights.current.set(i, e.boundingClientRect.height);
              next.delete(i);
            }
          }
          for (const i of next) if (i >= pages.length) next.delete(i);
          return next.size === was.size && [...next].every((i) => was.has(i)) ? was : next;
        });
      },
      { root: scrollRoot(el), rootMargin: NEAR },
    );
    for (const child of el.children) io.observe(child);
    return () => io.disconnect();
  }, [pages.length, windowed]);

  let measuredRows = 0;
  let measuredPx = 0;
  heights.current.forEach((h, i) => {
    if (pages[i]) {
      measuredRows += rowsIn(pages[i]);
      measuredPx += h;
    }
  });
  const perRow = measuredRows ? measuredPx / measuredRows : ROW_ESTIMATE_PX;

  return (
    <div className="history-pages" ref={list}>
      {pages.map((page, i) =>
        !windowed || near.has(i) ? (
          <div key={i} className="history-page" data-page={i}>
            {page.map((part, k) => (
              <div key={k} className="history-group">
                {!part.continued && <h3>{part.label}</h3>}
                <HistoryRows entries={part.entries} terms={terms} store={store} dictionary={dictionary} selectable fmt={fmt} />
              </div>
            ))}
          </div>
        ) : (
          <div key={i} className="history-page" data-page={i} aria-hidden="true" style={{ height: heights.current.get(i) ?? rowsIn(page) * perRow }} />
        ),
      )}
    </div>
  );
}

// The page shell reloads the history on every "history-updated" while its
// window is shown. Hidden (as it mostly is while the user dictates into
// other windows), it only notes the change and reloads once the window is
// shown again: each reload renders the sections that show the history, and
// the engine kept memory from each such rendering of a hidden page, a
// hundred dictations' worth growing by megabytes.
export function attachHistory(store: HistoryStore, doc: Document = document): Promise<() => void> {
  let stale = false;
  const shown = () => {
    if (doc.visibilityState === "hidden" || !stale) return;
    stale = false;
    void store.loadHistory();
  };
  doc.addEventListener("visibilitychange", shown);
  return events.historyUpdated
    .listen(() => {
      if (doc.visibilityState === "hidden") stale = true;
      else void store.loadHistory();
    })
    .then((unlisten) => () => {
      unlisten();
      doc.removeEventListener("visibilitychange", shown);
    });
}

// The page clock: renewed every minute while visible, at once on return.
export function usePageClock(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const tick = () => document.visibilityState !== "hidden" && setNow(Date.now());
    const id = setInterval(tick, 60_000);
    document.addEventListener("visibilitychange", tick);
    return () => {
      clearInterval(id);
      document.removeEventListener("visibilitychange", tick);
    };
  }, []);
  return now;
}

let timeFormat: Intl.DateTimeFormat | null = null;
const TIME_FORMAT = () =>
  (timeFormat ??= new Intl.DateTimeFormat(undefined, { year: "numeric", month: "numeric", day: "numeric", hour: "numeric", minute: "2-digit" }));
const SHORT_DATE = () => new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric" });

function timeText(ts: number, fmt: Intl.DateTimeFormat): string {
  return typeof ts === "number" && Number.isFinite(ts) ? fmt.format(new Date(ts)) : "Unknown time";
}

export function snippetOf(text: string): string {
  const s = (text ?? "").replace(/\s+/g, " ").trim().slice(0, 80);
  return s || "empty transcript";
}

function localDate(ymd: string): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(ymd);
  return m ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])) : null;
}

export function dateRangeChip(from: string, to: string): string {
  const fmt = SHORT_DATE();
  const f = localDate(from), t = localDate(to);
  if (f && t) return from === to ? fmt.format(f) : `${fmt.format(f)} – ${fmt.format(t)}`;
  if (f) return `From ${fmt.format(f)}`;
  if (t) return `Until ${fmt.format(t)}`;
  return "Date range";
}

function Chip({ label, title, children, open, setOpen }: { label: string; title: string; children: React.ReactNode; open: boolean; setOpen: (o: boolean) => void }) {
  const ref = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (!open) return;
    const down = (e: MouseEvent) => !ref.current?.contains(e.target as Node) && setOpen(false);
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        setOpen(false);
        button.current?.focus();
      }
    };
    document.addEventListener("mousedown", down);
    document.addEventListener("keydown", key);
    return () => {
      document.removeEventListener("mousedown", down);
      document.removeEventListener("keydown", key);
    };
  }, [open, setOpen]);
  return (
    <div className="chip-pop" ref={ref}>
      {/* The name a screen reader gives holds the text shown on the chip (a
          chosen value, the number of saved views) as well as its purpose. */}
      <button
        ref={button}
        type="button"
        className="filter-chip"
        aria-label={title.toLowerCase().includes(label.toLowerCase()) ? title : `${title}, ${label}`}
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        {label}
      </button>
      {open && <div className="popup">{children}</div>}
    </div>
  );
}

// Rows re-render only when their own entry, terms or selection change: a
// keystroke or a selection re-renders the section, not every row in it.
const Row = memo(function Row({
  entry,
  terms,
  store,
  dictionary,
  selectable,
  fmt,
}: {
  entry: HistoryEntry;
  terms: string[];
  store: HistoryStore;
  dictionary: DictionaryStore;
  selectable: boolean;
  fmt: Intl.DateTimeFormat;
}) {
  const selected = useSyncExternalStore((l) => store.subscribe(l), () => store.get().selected.has(entry.id));
  const [mode, setMode] = useState<"normal" | "delete" | "dictionary">("normal");
  const [copied, setCopied] = useState(false);
  const [word, setWord] = useState("");
  const [wordError, setWordError] = useState("");
  const [busy, setBusy] = useState(false);
  const time = timeText(entry.timestamp, fmt);
  const bucket = pathBucket(entry);

  const copy = async () => {
    try {
      await store.copyEntry(entry.id);
      setCopied(true);
      setTimeout(() => setCopied(false), 1500);
    } catch (e) {
      console.error("Failed to copy:", e);
    }
  };
  const addWord = async () => {
    const w = word.trim();
    if (!w) return setWordError("Word must not be empty.");
    if (w.length > MAX_WORD_UNITS) return setWordError(`Word must be ${MAX_WORD_UNITS} characters or fewer.`);
    setBusy(true);
    const answer = await dictionary.add(w);
    setBusy(false);
    if (answer.ok) setMode("normal");
    else setWordError(answer.message);
  };

  return (
    <li className={`history-row ${mode}`}>
      {selectable && (
        <input
          type="checkbox"
          checked={selected}
          aria-label={`Select transcript from ${time}: ${snippetOf(entry.text)}`}
          onChange={() => store.toggleSelection(entry.id)}
        />
      )}
      <div className="history-main">
        <div className="meta">
          <span className="time">{time}</span>
          {entry.model && <span className="pill">{entry.model}</span>}
          {entry.language && <span className="pill">{entry.language}</span>}
          {entry.targetAppName && <span className="pill">{entry.targetAppName}</span>}
          {bucket !== "unknown" && <span className="pill">{PATH_LABELS[bucket]}</span>}
        </div>
        {mode === "delete" ? (
          <div className="confirm">
            <span>Delete this transcript?</span>
            <button type="button" onClick={() => setMode("normal")}>
              Cancel
            </button>
            <button
              type="button"
              className="danger"
              onClick={async () => {
                try {
                  await store.deleteEntry(entry.id);
                } catch (e) {
                  console.error("Failed to delete transcript:", e);
                  setMode("normal");
                }
              }}
            >
              Delete
            </button>
          </div>
        ) : mode === "dictionary" ? (
          <div className="add-word">
            <label>
              Add to dictionary:
              <input
                autoFocus
                type="text"
                aria-label="Word or phrase to add to dictionary"
                maxLength={MAX_WORD_UNITS}
                value={word}
                onChange={(e) => {
                  setWord(e.target.value);
                  setWordError("");
                }}
                onKeyDown={(e) => {
                  if (e.key === "Enter") void addWord();
                  if (e.key === "Escape") setMode("normal");
                }}
              />
            </label>
            <button type="button" onClick={() => setMode("normal")}>
              Cancel
            </button>
            <button type="button" disabled={busy || !word.trim()} onClick={addWord}>
              {busy ? "Adding..." : "Add"}
            </button>
            {wordError && (
              <p className="error" role="alert">
                {wordError}
              </p>
            )}
          </div>
        ) : (
          <p className="text">
            {entry.text
              ? highlight(entry.text, terms).map((p, i) => (p.mark ? <mark key={i}>{p.text}</mark> : <span key={i}>{p.text}</span>))
              : "(empty transcript)"}
          </p>
        )}
      </div>
      {mode === "normal" && (
        <div className="row-actions">
          <button type="button" className="icon" title="Copy to clipboard" aria-label="Copy to clipboard" onClick={copy}>
            {copied ? "Copied!" : <Icon name="copy" />}
          </button>
          {selectable && (
            <>
              <button
                type="button"
                className="icon"
                title="Add to dictionary"
                aria-label="Add to dictionary"
                onClick={() => {
                  setWord((entry.text ?? "").slice(0, MAX_WORD_UNITS).trim());
                  setWordError("");
                  setMode("dictionary");
                }}
              >
                <Icon name="plus" />
              </button>
              <button type="button" className="icon danger-hover" title="Delete transcript" aria-label="Delete transcript" onClick={() => setMode("delete")}>
                <Icon name="trash" />
              </button>
            </>
          )}
        </div>
      )}
    </li>
  );
});

export function HistoryRows({ entries, terms, store, dictionary, selectable, fmt: given }: { entries: HistoryEntry[]; terms: string[]; store: HistoryStore; dictionary: DictionaryStore; selectable: boolean; fmt?: Intl.DateTimeFormat }) {
  const fmt = useMemo(() => given ?? TIME_FORMAT(), [given]);
  return (
    <ul className="history-rows">
      {entries.map((e) => (
        <Row key={e.id} entry={e} terms={terms} store={store} dictionary={dictionary} selectable={selectable} fmt={fmt} />
      ))}
    </ul>
  );
}

export function HistorySection({ store, dictionary }: { store: HistoryStore; dictionary: DictionaryStore }) {
  const s = useSyncExternalStore((l) => store.subscribe(l), () => store.get());
  const now = usePageClock();
  const [open, setOpen] = useState<string | null>(null);
  const [viewName, setViewName] = useState("");

  useEffect(() => {
    void store.loadHistory();
  }, [store]);

  const lastRun = useRef<SearchRun | null>(null);
  const results = useMemo(() => (lastRun.current = searchFrom(lastRun.current, s.entries, s.search, s.filters)).results, [s.entries, s.search, s.filters]);
  const allGroups = useMemo(() => groupResults(results, s.search, now), [results, s.search, now]);
  const choices = useMemo(() => filterChoices(s.entries), [s.entries]);
  const terms = results[0]?.highlightTerms ?? NO_TERMS;
  const active = hasActiveFilters(s.search, s.filters);
  const selectedEntries = useMemo(() => s.entries.filter((e) => s.selected.has(e.id)), [s.entries, s.selected]);
  const visible = useMemo(() => results.map((r) => r.entry), [results]);

  const pick = (key: keyof HistoryFilters, values: string[], all: string, label: (v: string) => string = (v) => v) => (
    <div role="listbox">
      {["", ...values].map((v) => (
        <button
          key={v || "all"}
          type="button"
          role="option"
          aria-selected={s.filters[key] === v}
          onClick={() => {
            store.setFilter(key, v as never);
            setOpen(null);
          }}
        >
          {v ? label(v) : all}
        </button>
      ))}
    </div>
  );
  const chip = (key: string, name: string, title: string, value: string, body: React.ReactNode) => (
    <Chip label={value || name} title={title} open={open === key} setOpen={(o) => setOpen(o ? key : null)}>
      {body}
    </Chip>
  );

  return (
    <section className="section history">
      <input
        type="search"
        className="history-search"
        aria-label="Search transcript history"
        placeholder='Search transcriptions, apps, models, or "exact phrases"...'
        value={s.search}
        onChange={(e) => store.setSearch(e.target.value)}
      />
      <div className="filter-bar" role="group" aria-label="History filters">
        {chip("app", "App", "Filter by app", s.filters.app, pick("app", choices.app, "All apps"))}
        {chip("language", "Language", "Filter by language", s.filters.language, pick("language", choices.language, "All languages"))}
        {chip("model", "Model", "Filter by model", s.filters.model, pick("model", choices.model, "All models"))}
        {chip(
          "path",
          "Path",
          "Filter by processing path",
          s.filters.processingPath ? PATH_LABELS[s.filters.processingPath] : "",
          pick("processingPath", choices.processingPath, "All paths", (v) => PATH_LABELS[v as PathBucket]),
        )}
        {chip(
          "date",
          "Date range",
          "Filter by date range",
          s.filters.dateFrom || s.filters.dateTo ? dateRangeChip(s.filters.dateFrom, s.filters.dateTo) : "",
          <div className="dates">
            <label>
              From
              <input type="date" aria-label="Filter from date" value={s.filters.dateFrom} onChange={(e) => store.setFilter("dateFrom", e.target.value)} />
            </label>
            <label>
              To
              <input type="date" aria-label="Filter to date" value={s.filters.dateTo} onChange={(e) => store.setFilter("dateTo", e.target.value)} />
            </label>
          </div>,
        )}
        <Chip
          label={s.savedViews.length ? `Saved views ${s.savedViews.length}` : "Saved views"}
          title="Saved history views"
          open={open === "views"}
          setOpen={(o) => setOpen(o ? "views" : null)}
        >
          {s.savedViews.length === 0 ? (
            <p className="muted">No saved views yet.</p>
          ) : (
            <ul className="views">
              {s.savedViews.map((v) => (
                <li key={v.id} className={s.appliedViewId === v.id ? "applied" : ""}>
                  <button
                    type="button"
                    onClick={() => {
                      store.applyView(v.id);
                      setOpen(null);
                    }}
                  >
                    {v.name}
                  </button>
                  <button type="button" className="icon" aria-label={`Delete saved view ${v.name}`} onClick={() => store.deleteView(v.id)}>
                    <Icon name="close" size={14} />
                  </button>
                </li>
              ))}
            </ul>
          )}
          <div className="save-view">
            <input type="text" aria-label="Saved view name" placeholder="Name this view…" value={viewName} onChange={(e) => setViewName(e.target.value)} />
            <button
              type="button"
              disabled={!viewName.trim()}
              onClick={() => {
                store.saveView(viewName);
                setViewName("");
              }}
            >
              Save
            </button>
          </div>
        </Chip>
        {active && (
          <button type="button" onClick={() => store.clearFilters()}>
            Reset
          </button>
        )}
      </div>

      {!s.loading && results.length > 0 && (
        <div className="results-bar">
          <span>
            {results.length} result{results.length === 1 ? "" : "s"}
            {s.selected.size > 0 ? `, ${s.selected.size} selected` : ""}
          </span>
          <button type="button" onClick={() => store.selectOnly(visible.map((e) => e.id))}>
            Select results
          </button>
          {s.selected.size > 0 ? (
            <>
              <button type="button" onClick={() => store.clearSelection()}>
                Clear selection
              </button>
              <button type="button" onClick={() => void store.exportEntries(selectedEntries)}>
                Export selected
              </button>
              <button type="button" onClick={() => void store.deleteEntries([...s.selected])}>
                Delete selected
              </button>
            </>
          ) : (
            <>
              <button type="button" onClick={() => void store.exportEntries(visible)}>
                Export results
              </button>
              <button type="button" onClick={() => void store.deleteEntries(visible.map((e) => e.id))}>
                Delete results
              </button>
            </>
          )}
        </div>
      )}

      {s.loading && <p className="muted">Loading history...</p>}
      {!s.loading && s.error ? (
        <p className="error" role="alert">
          {s.error}
        </p>
      ) : !s.loading && results.length === 0 ? (
        <p className="muted">
          {s.search.trim()
            ? `No transcripts matching '${s.search}'`
            : active
              ? "No transcripts match the active filters."
              : "No transcriptions yet."}
        </p>
      ) : (
        // Pages and their parts are keyed by place, not label: the first
        // rows are kept when a search turns the day groups into its one group.
        <HistoryPages groups={allGroups} layout={JSON.stringify([s.search, s.filters])} terms={terms} store={store} dictionary={dictionary} />
      )}
    </section>
  );
}

// The dialog of the header's "Clear History" button.
export function ClearHistoryDialog({ store, onClose }: { store: HistoryStore; onClose: () => void }) {
  const entries = useSyncExternalStore((l) => store.subscribe(l), () => store.get().entries);
  const [reference] = useState(() => Date.now());
  const choices = useMemo(() => clearChoices(entries, reference), [entries, reference]);
  const [choice, setChoice] = useState(0);
  const [confirming, setConfirming] = useState(false);
  const [busy, setBusy] = useState(false);
  const c = choices[choice];
  const all = c.days === null;
  const box = useRef<HTMLDivElement>(null);
  useModal(box, onClose);
  return (
    <div className="dialog-backdrop">
      <div className="dialog" ref={box} tabIndex={-1} role="dialog" aria-modal="true" aria-labelledby="clear-title">
        {!confirming ? (
          <>
            <h3 id="clear-title">Clear history</h3>
            <p className="sr-only">Choose which transcript history entries to delete.</p>
            <fieldset>
              <legend>Entries to delete</legend>
              {choices.map((x, i) => (
                <label key={x.label}>
                  <input type="radio" name="clear-choice" checked={i === choice} onChange={() => setChoice(i)} />
                  {x.label} <span className="muted">{x.count}</span>
                </label>
              ))}
            </fieldset>
            <div className="buttons">
              <button type="button" onClick={onClose}>
                Cancel
              </button>
              <button type="button" className="danger" disabled={c.count === 0} onClick={() => setConfirming(true)}>
                Delete {c.count} {entriesWord(c.count)}
              </button>
            </div>
          </>
        ) : (
          <>
            <h3 id="clear-title">{all ? `Delete all ${c.count} ${entriesWord(c.count)}?` : `Delete ${c.count} ${entriesWord(c.count)}?`}</h3>
            <p>
              {all
                ? "Your entire transcript history will be permanently deleted. This cannot be undone."
                : `Transcripts ${c.label.toLowerCase()} will be permanently deleted. This cannot be undone.`}
            </p>
            <div className="buttons">
              <button type="button" autoFocus disabled={busy} onClick={() => setConfirming(false)}>
                Back
              </button>
              <button
                type="button"
                className="danger"
                disabled={busy}
                onClick={async () => {
                  setBusy(true);
                  await store.clearHistory(c.cutoff);
                  onClose();
                }}
              >
                Delete
              </button>
            </div>
          </>
        )}
      </div>
    </div>
  );
}
