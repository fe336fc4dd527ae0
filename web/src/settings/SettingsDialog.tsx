// The Settings dialog of the main window: a rail with the search field and
// the pages, and the chosen page's rows in the panel. There is no Save
// button: the form saves itself.
import { useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { AgentsPage } from "./AgentsPage";
import type { ShortcutCapture } from "./capture";
import { DictationPage } from "./DictationPage";
import { LookSoundPage } from "./LookSoundPage";
import { OutputPage } from "./OutputPage";
import { PrivacyPage } from "./PrivacyPage";
import { SettingsIcon } from "./controls";
import { audioConsentPending, cloudAvailability, textConsentPending } from "./form";
import { PAGES, hintText, noMatchText, pageLabel, searchSettings, type PageId, type SearchResult } from "./search";
import { ShortcutsPage } from "./ShortcutsPage";
import type { SettingsStore } from "./state";
import { polishOffered } from "./constants";
import { useModal } from "../shell/modal";
import "./settings.css";

const PAGE_ICONS: Record<PageId, Parameters<typeof SettingsIcon>[0]["name"]> = {
  dictation: "mic",
  shortcuts: "keyboard",
  output: "output",
  appearance: "palette",
  agents: "agent",
  privacy: "shield",
  updates: "download",
};

export const HIGHLIGHT_MS = 1600;

function isTextTarget(el: Element | null): boolean {
  if (!el) return false;
  const tag = el.tagName;
  return tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT" || (el as HTMLElement).isContentEditable;
}

export function SettingsDialog({
  store, capture, onClose, updatesPage,
}: {
  store: SettingsStore; capture: ShortcutCapture; onClose: () => void;
  // The Updates page comes from the updater's own code; without it the rail leaves it out.
  updatesPage?: ReactNode;
}) {
  const s = useSyncExternalStore((l) => store.subscribe(l), () => store.get());
  const pages = PAGES.filter((p) => p.id !== "updates" || updatesPage !== undefined);
  const pageIds = new Set(pages.map((p) => p.id));
  const [page, setPage] = useState<PageId>("dictation");
  const [query, setQuery] = useState("");
  const [locate, setLocate] = useState<{ id: string; n: number } | null>(null);
  const lastQuery = useRef("");
  const field = useRef<HTMLInputElement>(null);
  const rail = useRef<HTMLDivElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  const dialog = useRef<HTMLDivElement>(null);
  const highlight = useRef<{ el: HTMLElement; timer: ReturnType<typeof setTimeout> } | null>(null);

  const results = searchSettings(query, pageIds);
  const searching = results !== null;

  useEffect(() => {
    field.current?.focus();
    return () => {
      if (highlight.current) clearTimeout(highlight.current.timer);
    };
  }, []);

  const focusField = () => {
    const el = field.current;
    if (!el) return;
    if (el.value === "" && lastQuery.current) setQuery(lastQuery.current);
    el.focus();
    requestAnimationFrame(() => el.select());
  };

  // Ctrl+F anywhere, or "/" outside a text field, goes to the search.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented) return;
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "f") {
        e.preventDefault();
        focusField();
      } else if (e.key === "/" && !e.ctrlKey && !e.metaKey && !e.altKey && !isTextTarget(document.activeElement) && document.activeElement?.getAttribute("role") !== "listbox") {
        e.preventDefault();
        focusField();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  });

  const choosePage = (id: PageId) => {
    setQuery("");
    setPage(id);
    panel.current?.scrollTo({ top: 0 });
  };

  const openSetting = (id: string) => {
    const entry = results?.find((r) => r.entry.id === id)?.entry ?? searchEntry(id);
    if (!entry) return;
    if (query.trim()) lastQuery.current = query;
    setPage(entry.page);
    setQuery("");
    setLocate({ id, n: (locate?.n ?? 0) + 1 });
  };

  // Once the page is shown: the row to the middle of the panel, focused and
  // highlighted for a moment.
  useLayoutEffect(() => {
    if (!locate) return;
    const row = panel.current?.querySelector<HTMLElement>(`[data-setting-id="${locate.id}"]`);
    if (!row) return;
    const reduced = typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
    row.scrollIntoView?.({ block: "center", behavior: reduced ? "auto" : "smooth" });
    row.focus({ preventScroll: true });
    if (highlight.current) {
      clearTimeout(highlight.current.timer);
      highlight.current.el.classList.remove("highlighted");
    }
    row.classList.add("highlighted");
    highlight.current = {
      el: row,
      timer: setTimeout(() => {
        row.classList.remove("highlighted");
        highlight.current = null;
      }, HIGHLIGHT_MS),
    };
  }, [locate]);

  // Escape clears a search left in the field, else closes the dialog.
  useModal(dialog, () => {
    if (field.current && field.current.value !== "") {
      setQuery("");
      field.current.focus();
    } else onClose();
  });

  const railItems = () => [...(rail.current?.querySelectorAll<HTMLButtonElement>("button.rail-item") ?? [])];
  const onRailKey = (e: React.KeyboardEvent) => {
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    const items = railItems();
    const i = items.indexOf(document.activeElement as HTMLButtonElement);
    if (i < 0) return;
    e.preventDefault();
    if (e.key === "ArrowUp" && i === 0 && searching) return field.current?.focus();
    items[(i + (e.key === "ArrowDown" ? 1 : -1) + items.length) % items.length]?.focus();
  };

  const f = s.form;
  const cloud = cloudAvailability(s.account);
  const consentPending = audioConsentPending(f, cloud) || textConsentPending(f, polishOffered(f.language), cloud);
  const indicator = consentPending || s.captureActive ? null : s.saveState;

  let content: ReactNode;
  if (searching) content = <p className="search-pick">Pick a result to open its setting.</p>;
  else if (page === "dictation") content = <DictationPage store={store} s={s} />;
  else if (page === "shortcuts") content = <ShortcutsPage s={s} capture={capture} />;
  else if (page === "output") content = <OutputPage store={store} s={s} />;
  else if (page === "appearance") content = <LookSoundPage store={store} s={s} />;
  else if (page === "agents") content = <AgentsPage store={store} s={s} />;
  else if (page === "privacy") content = <PrivacyPage store={store} s={s} openSetting={openSetting} />;
  else content = updatesPage;

  return (
    <div className="settings-backdrop">
      <div className="settings-dialog" ref={dialog} tabIndex={-1} role="dialog" aria-modal="true" aria-label="Settings" aria-description="Configure dictation, shortcuts, indicator, and app preferences.">
        <nav className="settings-rail" ref={rail} onKeyDown={onRailKey}>
          <div className="settings-search">
            <SettingsIcon name="search" size={14} />
            <input
              ref={field}
              type="search"
              placeholder="Search settings"
              aria-label="Search settings"
              value={query}
              onChange={(e) => setQuery(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "ArrowDown") {
                  e.preventDefault();
                  railItems()[0]?.focus();
                } else if (e.key === "Enter" && results && results.length > 0) {
                  e.preventDefault();
                  openSetting(results[0].entry.id);
                } else if (e.key === "Escape" && query !== "") {
                  e.preventDefault();
                  e.stopPropagation();
                  e.nativeEvent.stopImmediatePropagation();
                  setQuery("");
                  field.current?.focus();
                }
              }}
            />
            {query === "" ? (
              <kbd className="key-hint" aria-hidden="true">/</kbd>
            ) : (
              <button type="button" className="icon clear" aria-label="Clear search" onClick={() => { setQuery(""); field.current?.focus(); }}>
                <SettingsIcon name="close" size={12} />
              </button>
            )}
          </div>
          {searching ? <SearchResults results={results} query={query} onOpen={openSetting} /> : (
            <ul className="rail-pages">
              {pages.map((p, i) => (
                <li key={p.id}>
                  {p.caption && pages[i - 1]?.caption !== p.caption ? <div className="rail-caption">{p.caption}</div> : null}
                  <button type="button" data-page={p.id} className={`rail-item${page === p.id ? " current" : ""}`} aria-current={page === p.id ? "page" : undefined} onClick={() => choosePage(p.id)}>
                    <SettingsIcon name={PAGE_ICONS[p.id]} />
                    {p.label}
                  </button>
                </li>
              ))}
            </ul>
          )}
        </nav>
        <div className="settings-panel">
          <header className="settings-head">
            <div className="breadcrumb">
              <span>Settings</span>
              <span className="sep" aria-hidden="true">/</span>
              <span className="crumb">{searching ? "Search" : pageLabel(page)}</span>
            </div>
            <SaveIndicator state={indicator} />
            <button type="button" className="icon close" aria-label="Close settings" onClick={onClose}>
              <SettingsIcon name="close" />
            </button>
          </header>
          <div className="settings-content" ref={panel}>
            {s.settingsError ? <p className="settings-error" role="alert">{s.settingsError}</p> : null}
            {content}
          </div>
        </div>
      </div>
    </div>
  );
}

function searchEntry(id: string) {
  return searchSettings(id)?.find((r) => r.entry.id === id)?.entry ?? null;
}

function SaveIndicator({ state }: { state: string | null }) {
  if (state === "saving") return <span className="save-indicator saving" role="status">Saving…</span>;
  if (state === "saved") return <span className="save-indicator saved" role="status"><SettingsIcon name="check" size={12} />Saved</span>;
  if (state === "error") return <span className="save-indicator error" role="status"><span aria-hidden="true">⚠</span>Couldn't save</span>;
  return <span className="save-indicator" role="status" />;
}

function SearchResults({ results, query, onOpen }: { results: SearchResult[]; query: string; onOpen: (id: string) => void }) {
  if (results.length === 0) return <p className="no-results">{noMatchText(query)}</p>;
  return (
    <>
      <ul className="search-results">
        {results.map(({ entry, hint }, i) => (
          <li key={entry.id}>
            <button type="button" className="rail-item result" onClick={() => onOpen(entry.id)}>
              <span className="result-label">{entry.label}</span>
              <span className="result-page">
                {pageLabel(entry.page)}
                {hint ? (
                  <span className="result-hint" data-hint={hintText(hint)}>
                    {" · "}
                    {hint.kind === "option" ? <><mark>{hint.option}</mark> ({hint.keyword})</> : <>matches <mark>{hint.keyword}</mark></>}
                  </span>
                ) : null}
              </span>
              {i === 0 ? <span className="enter-hint" aria-label="Enter opens this">↵</span> : null}
            </button>
          </li>
        ))}
      </ul>
      <div className="search-keys" aria-hidden="true">
        <span>↑↓ move</span>
        <span>↵ open</span>
        <span>esc clear</span>
      </div>
    </>
  );
}
