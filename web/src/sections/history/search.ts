// The history's figures computed in the page: search and its scoring,
// filters, day groups, highlights, saved views, the clear choices and the
// Insights figures. Pure functions of their arguments.
import type { HistoryEntry } from "../../generated/bindings";

export type PathBucket = "local_model" | "cloud" | "unknown";
export type HistoryFilters = {
  app: string;
  language: string;
  model: string;
  processingPath: "" | PathBucket;
  dateFrom: string;
  dateTo: string;
};
export const NO_FILTERS: HistoryFilters = { app: "", language: "", model: "", processingPath: "", dateFrom: "", dateTo: "" };

export function pathBucket(e: HistoryEntry): PathBucket {
  return e.processingPath === "cloud" || e.processingPath === "local_model" ? e.processingPath : "unknown";
}
export const PATH_LABELS: Record<PathBucket, string> = { local_model: "Local", cloud: "Cloud", unknown: "Unknown" };

// ---- search ---------------------------------------------------------------

export type Tokens = { phrases: string[]; terms: string[] };

export function parseSearch(text: string): Tokens {
  const s = text.trim();
  const phrases: string[] = [];
  const terms: string[] = [];
  let i = 0;
  while (i < s.length) {
    if (/\s/.test(s[i])) {
      i++;
      continue;
    }
    if (s[i] === '"') {
      const close = s.indexOf('"', i + 1);
      if (close !== -1) {
        const p = s.slice(i + 1, close).trim();
        if (p) phrases.push(p);
        i = close + 1;
        continue;
      }
    }
    let j = i;
    while (j < s.length && !/\s/.test(s[j])) j++;
    let term = s.slice(i, j);
    if (term.startsWith('"') && term.length > 1) term = term.slice(1);
    term = term.trim();
    if (term && term !== '"') terms.push(term);
    i = j;
  }
  return { phrases, terms };
}

function occurrences(haystack: string, needle: string): number {
  let n = 0;
  for (let at = haystack.indexOf(needle); at !== -1; at = haystack.indexOf(needle, at + needle.length)) n++;
  return n;
}

const FIELDS: [(e: HistoryEntry) => string, number][] = [
  [(e) => e.text ?? "", 20],
  [(e) => e.targetAppName ?? "", 5],
  [(e) => e.model ?? "", 3],
  [(e) => e.language ?? "", 3],
  [(e) => PATH_LABELS[pathBucket(e)], 2],
];

// The searched fields of an entry, lower-cased once per loaded entry rather
// than once per entry, token and keystroke.
const loweredFields = new WeakMap<HistoryEntry, string[]>();
function searchFields(e: HistoryEntry): string[] {
  let f = loweredFields.get(e);
  if (!f) loweredFields.set(e, (f = FIELDS.map(([field]) => field(e).toLowerCase())));
  return f;
}

function loweredScore(fields: string[], t: string): number {
  let score = 0;
  for (let k = 0; k < FIELDS.length; k++) {
    const v = fields[k];
    const n = occurrences(v, t);
    if (n === 0) continue;
    const weight = FIELDS[k][1];
    score += weight * n;
    if (v === t) score += 2 * weight;
    if (v.startsWith(t)) score += weight;
  }
  return score;
}

export function tokenScore(e: HistoryEntry, token: string): number {
  return loweredScore(searchFields(e), token.toLowerCase());
}

function localDayStart(ymd: string): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(ymd);
  if (!m) return null;
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  return Number.isNaN(d.getTime()) ? null : d.getTime();
}
function localDayEnd(ymd: string): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(ymd);
  if (!m) return null;
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), 23, 59, 59, 999);
  return Number.isNaN(d.getTime()) ? null : d.getTime();
}

export function passesFilters(e: HistoryEntry, f: HistoryFilters): boolean {
  if (f.app && e.targetAppName !== f.app) return false;
  if (f.language && e.language !== f.language) return false;
  if (f.model && e.model !== f.model) return false;
  if (f.processingPath && pathBucket(e) !== f.processingPath) return false;
  const from = f.dateFrom ? localDayStart(f.dateFrom) : null;
  if (from !== null && !(e.timestamp >= from)) return false;
  const to = f.dateTo ? localDayEnd(f.dateTo) : null;
  if (to !== null && !(e.timestamp <= to)) return false;
  return true;
}

export type SearchResult = { entry: HistoryEntry; highlightTerms: string[]; score: number };

const NO_TERMS: string[] = [];

// One search's outcome, kept so that the next keystroke can start from it:
// the matching entries in their loaded order, and the results by score.
export type SearchRun = {
  entries: HistoryEntry[];
  filters: HistoryFilters;
  text: string;
  matched: HistoryEntry[];
  results: SearchResult[];
};

const searchTokens = (text: string) => {
  const { phrases, terms } = parseSearch(text);
  return [...phrases, ...terms].map((t) => t.toLowerCase());
};

// Whether every entry that matches `next` also matches `prev`: each token of
// `prev` lies inside a token of `next`, so a field holding the longer one
// holds the shorter one too.
export function narrows(prev: string, next: string): boolean {
  const before = searchTokens(prev);
  const after = searchTokens(next);
  return before.every((o) => after.some((n) => n.includes(o)));
}

// Searches the entries, or only those the previous run matched when the new
// text narrows its text over the same entries and filters: typing on in the
// search box then looks at the few rows still shown, not at the whole history.
export function searchFrom(prev: SearchRun | null, entries: HistoryEntry[], text: string, filters: HistoryFilters): SearchRun {
  const reuse = prev !== null && prev.entries === entries && prev.filters === filters && narrows(prev.text, text);
  const pool = reuse ? prev.matched : entries.filter((e) => passesFilters(e, filters));
  const { phrases, terms } = parseSearch(text);
  if (phrases.length === 0 && terms.length === 0)
    return { entries, filters, text, matched: pool, results: pool.map((entry) => ({ entry, highlightTerms: NO_TERMS, score: 0 })) };
  const lowPhrases = phrases.map((p) => p.toLowerCase());
  const lowTerms = terms.map((t) => t.toLowerCase());
  // One list shared by every result: the rows compare it by identity.
  const highlightTerms = [...phrases, ...terms];
  const matched: HistoryEntry[] = [];
  const out: SearchResult[] = [];
  for (const entry of pool) {
    const fields = searchFields(entry);
    let score = 0;
    let all = true;
    for (const p of lowPhrases) {
      const s = loweredScore(fields, p);
      if (s <= 0) {
        all = false;
        break;
      }
      score += s + 80;
    }
    if (!all) continue;
    for (const t of lowTerms) {
      const s = loweredScore(fields, t);
      if (s <= 0) {
        all = false;
        break;
      }
      score += s;
    }
    if (!all) continue;
    matched.push(entry);
    out.push({ entry, highlightTerms, score });
  }
  // A stable sort over the loaded order: ties come out alike however the
  // pool was reached.
  out.sort((a, b) => b.score - a.score || b.entry.timestamp - a.entry.timestamp);
  return { entries, filters, text, matched, results: out };
}

export function searchHistory(entries: HistoryEntry[], text: string, filters: HistoryFilters): SearchResult[] {
  return searchFrom(null, entries, text, filters).results;
}

export function hasActiveFilters(text: string, f: HistoryFilters): boolean {
  return text.trim() !== "" || Object.values(f).some((v) => v.trim() !== "");
}

// ---- filter choices -------------------------------------------------------

export function filterChoices(entries: HistoryEntry[]) {
  const distinct = (pick: (e: HistoryEntry) => string) =>
    [...new Set(entries.map(pick).filter((v) => v !== ""))].sort((a, b) => a.localeCompare(b));
  return {
    app: distinct((e) => e.targetAppName ?? ""),
    language: distinct((e) => e.language ?? ""),
    model: distinct((e) => e.model ?? ""),
    processingPath: distinct(pathBucket) as PathBucket[],
  };
}

// ---- grouping -------------------------------------------------------------

// A formatter keeps the time zone it was made in and is costly to make: one
// is kept until the zone's offsets change.
let cachedFormat: { zone: string; format: Intl.DateTimeFormat } | null = null;
function dayFormat(): Intl.DateTimeFormat {
  const zone = `${new Date(2026, 0, 1).getTimezoneOffset()}/${new Date(2026, 6, 1).getTimezoneOffset()}`;
  if (cachedFormat?.zone !== zone)
    cachedFormat = { zone, format: new Intl.DateTimeFormat("en-US", { month: "long", day: "numeric", year: "numeric" }) };
  return cachedFormat.format;
}

function sameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

export function dayLabel(timestamp: number, now: number, format = dayFormat()): string {
  const d = new Date(timestamp);
  const today = new Date(now);
  if (sameDay(d, today)) return "Today";
  const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
  if (sameDay(d, yesterday)) return "Yesterday";
  return format.format(d);
}

export type Group = { label: string; entries: HistoryEntry[] };

export function groupResults(results: SearchResult[], searchText: string, now: number): Group[] {
  if (searchText.trim() !== "") return results.length ? [{ label: "Best matches", entries: results.map((r) => r.entry) }] : [];
  const sorted = results.map((r) => r.entry).sort((a, b) => b.timestamp - a.timestamp);
  const groups: Group[] = [];
  const format = dayFormat();
  // Formatting is costly; one label per local day.
  const labels = new Map<number, string>();
  for (const e of sorted) {
    const d = new Date(e.timestamp);
    const key = d.getFullYear() * 10000 + d.getMonth() * 100 + d.getDate();
    let label = labels.get(key);
    if (label === undefined) labels.set(key, (label = dayLabel(e.timestamp, now, format)));
    const last = groups.at(-1);
    if (last && last.label === label) last.entries.push(e);
    else groups.push({ label, entries: [e] });
  }
  return groups;
}

// ---- highlighting ---------------------------------------------------------

export type Piece = { text: string; mark: boolean };

// Every case-insensitive occurrence of a term, the longest term first, as
// plain text (no pattern characters).
export function highlight(text: string, terms: string[]): Piece[] {
  const list = [...new Set(terms.map((t) => t.trim()).filter(Boolean))].sort((a, b) => b.length - a.length);
  if (list.length === 0) return text ? [{ text, mark: false }] : [];
  const lower = text.toLowerCase();
  const lowered = list.map((t) => t.toLowerCase());
  const pieces: Piece[] = [];
  let plain = "";
  let i = 0;
  while (i < text.length) {
    const hit = lowered.find((t) => lower.startsWith(t, i));
    if (hit) {
      if (plain) pieces.push({ text: plain, mark: false });
      plain = "";
      pieces.push({ text: text.slice(i, i + hit.length), mark: true });
      i += hit.length;
    } else {
      plain += text[i++];
    }
  }
  if (plain) pieces.push({ text: plain, mark: false });
  return pieces;
}

// ---- saved views ----------------------------------------------------------

export const SAVED_VIEWS_KEY = "vantor.history.savedViews.v1";
export const MAX_SAVED_VIEWS = 12;
export type SavedView = { id: string; name: string; query?: string; filters: HistoryFilters };

function validView(v: unknown): v is SavedView {
  if (!v || typeof v !== "object") return false;
  const o = v as Record<string, unknown>;
  if (typeof o.id !== "string" || typeof o.name !== "string") return false;
  if (o.query !== undefined && typeof o.query !== "string") return false;
  const f = o.filters as Record<string, unknown> | undefined;
  if (!f || typeof f !== "object" || Array.isArray(f)) return false;
  for (const k of ["app", "dateFrom", "dateTo", "language", "model"]) if (typeof f[k] !== "string") return false;
  return ["", "local_model", "cloud", "unknown"].includes(f.processingPath as string);
}

export function readSavedViews(storage: Pick<Storage, "getItem"> | undefined): SavedView[] {
  try {
    const raw = storage?.getItem(SAVED_VIEWS_KEY);
    if (!raw) return [];
    const parsed: unknown = JSON.parse(raw);
    return Array.isArray(parsed) ? parsed.filter(validView) : [];
  } catch {
    return [];
  }
}

export function writeSavedViews(storage: Pick<Storage, "setItem"> | undefined, views: SavedView[]): void {
  try {
    storage?.setItem(SAVED_VIEWS_KEY, JSON.stringify(views));
  } catch {
    // A failed write is ignored.
  }
}

export function withSavedView(views: SavedView[], name: string, query: string, filters: HistoryFilters, nowMs: number): SavedView[] {
  const n = name.trim();
  if (!n) return views;
  const view: SavedView = { id: `history-view-${nowMs}`, name: n, query, filters: { ...filters } };
  return [view, ...views.filter((v) => v.name !== n)].slice(0, MAX_SAVED_VIEWS);
}

// ---- clearing -------------------------------------------------------------

export type ClearChoice = { label: string; days: number | null; cutoff: number | null; count: number };

export function clearChoices(entries: HistoryEntry[], reference: number): ClearChoice[] {
  const rows: [string, number | null][] = [
    ["Older than 90 days", 90],
    ["Older than 30 days", 30],
    ["Older than 7 days", 7],
    ["All history", null],
  ];
  return rows.map(([label, days]) => {
    const cutoff = days === null ? null : reference - days * 86_400_000;
    const count = cutoff === null ? entries.length : entries.filter((e) => e.timestamp < cutoff).length;
    return { label, days, cutoff, count };
  });
}

export const entriesWord = (n: number) => (n === 1 ? "entry" : "entries");

// ---- export name ----------------------------------------------------------

export function exportFileName(nowMs: number): string {
  return `vantor-history-${new Date(nowMs).toISOString().slice(0, 10)}.json`;
}

// ---- dashboard and insights -----------------------------------------------

export function textWords(text: string): number {
  const t = (text ?? "").trim();
  return t ? t.split(/\s+/).length : 0;
}

export function entryWords(e: HistoryEntry): number {
  return typeof e.wordCount === "number" && e.wordCount >= 0 ? e.wordCount : textWords(e.text);
}

export type Category = "ai_prompts" | "work_messages" | "personal_messages" | "documents" | "emails" | "code" | "other";
export const CATEGORY_LABELS: Record<Category, string> = {
  ai_prompts: "AI prompts",
  work_messages: "work messages",
  personal_messages: "personal messages",
  documents: "documents",
  emails: "emails",
  code: "code",
  other: "other tasks",
};
const EXACT: [Category, string[]][] = [
  ["ai_prompts", ["ChatGPT", "Claude", "Perplexity", "Cursor", "Cursor Helper", "Windsurf", "Copilot", "Gemini"]],
  ["code", ["Code", "Visual Studio Code", "VSCodium", "Xcode", "Zed", "Nova", "IntelliJ IDEA", "PyCharm", "WebStorm", "GoLand", "CLion",
    "RubyMine", "Rider", "DataGrip", "Android Studio", "Fleet", "Terminal", "iTerm2", "Warp", "Ghostty", "Alacritty", "kitty", "Hyper"]],
  ["work_messages", ["Slack", "Microsoft Teams", "Teams", "Zoom", "Discord", "Linear", "Jira", "Notion", "Asana"]],
  ["personal_messages", ["Messages", "WhatsApp", "Telegram", "Signal", "Messenger", "Beeper", "Texts"]],
  ["emails", ["Mail", "Outlook", "Microsoft Outlook", "Spark", "Airmail", "Superhuman", "Mimestream", "Canary"]],
  ["documents", ["Pages", "Microsoft Word", "Word", "Google Docs", "Bear", "Obsidian", "Ulysses", "Craft", "TextEdit", "Notes", "Scrivener"]],
];
const SUBSTRINGS: [Category, (string | RegExp)[]][] = [
  ["ai_prompts", ["chatgpt", "claude", "perplexity", "copilot", "gemini", /\bai\b/]],
  ["code", ["code", "xcode", "terminal", "iterm", "warp", "studio", "editor"]],
  ["emails", ["mail", "outlook", "gmail", "spark"]],
  ["work_messages", ["slack", "teams", "zoom", "discord", "jira", "linear", "notion", "asana"]],
  ["personal_messages", ["messages", "whatsapp", "telegram", "signal", "messenger"]],
  ["documents", ["pages", "word", "docs", "notes", "bear", "obsidian", "ulysses", "craft"]],
];

export function categoryOf(app: string): Category {
  if (!app.trim()) return "other";
  for (const [cat, names] of EXACT) if (names.includes(app)) return cat;
  const lower = app.toLowerCase();
  for (const [cat, rules] of SUBSTRINGS)
    if (rules.some((r) => (typeof r === "string" ? lower.includes(r) : r.test(lower)))) return cat;
  return "other";
}

// Halves round upwards.
const roundHalfUp = (x: number) => Math.floor(x + 0.5);

export function speedBadge(wpm: number): string {
  if (wpm >= 160) return "Top 1%";
  if (wpm >= 145) return "Top 5%";
  if (wpm >= 130) return "Top 10%";
  if (wpm >= 115) return "Top 25%";
  if (wpm >= 95) return "Top 50%";
  return "Building speed";
}

export function timeSavedText(minutes: number): string {
  if (minutes < 60) return `${minutes} min`;
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  return m === 0 ? `${h}h` : `${h}h ${m}m`;
}

export type Insights = {
  totalWords: number;
  totalClips: number;
  longestDictationWords: number;
  totalFixes: number;
  wpm: number | null;
  speedMeasured: number;
  unmeasured: number;
  minutesSaved: number | null;
  fixesPerThousandWords: number | null;
  apps: { name: string; words: number; clips: number; share: number }[];
  appsUsed: number;
  categories: { category: Category; label: string; words: number; clips: number; share: number }[];
  averageWords: number;
};

export function insights(entries: HistoryEntry[]): Insights {
  let totalWords = 0, longest = 0, totalFixes = 0, fixWords = 0, speedWords = 0, speedMinutes = 0, speedMeasured = 0, unmeasured = 0;
  const apps = new Map<string, { words: number; clips: number }>();
  for (const e of entries) {
    const w = entryWords(e);
    totalWords += w;
    longest = Math.max(longest, w);
    const fix = typeof e.fixCount === "number";
    if (fix) {
      totalFixes += e.fixCount!;
      fixWords += w;
    }
    const speed = typeof e.recordingDurationMs === "number" && e.recordingDurationMs > 0 && w > 0;
    if (speed) {
      speedWords += w;
      speedMinutes += e.recordingDurationMs! / 60000;
      speedMeasured++;
    }
    if (!fix && !speed) unmeasured++;
    const name = (e.targetAppName ?? "").trim() || "Unknown";
    const a = apps.get(name) ?? { words: 0, clips: 0 };
    a.words += w;
    a.clips++;
    apps.set(name, a);
  }
  const wpm = speedMinutes > 0 ? roundHalfUp(speedWords / speedMinutes) : null;
  const appList = [...apps.entries()]
    .map(([name, a]) => ({ name, ...a, share: totalWords ? a.words / totalWords : 0 }))
    .sort((a, b) => b.words - a.words);
  const cats = new Map<Category, { words: number; clips: number }>();
  for (const a of appList) {
    const c = categoryOf(a.name);
    const v = cats.get(c) ?? { words: 0, clips: 0 };
    v.words += a.words;
    v.clips += a.clips;
    cats.set(c, v);
  }
  return {
    totalWords,
    totalClips: entries.length,
    longestDictationWords: longest,
    totalFixes,
    wpm,
    speedMeasured,
    unmeasured,
    minutesSaved: wpm ? Math.max(0, roundHalfUp(totalWords / 40 - totalWords / wpm)) : null,
    fixesPerThousandWords: fixWords > 0 ? roundHalfUp((totalFixes / fixWords) * 1000 * 10) / 10 : null,
    apps: appList,
    appsUsed: appList.length,
    categories: [...cats.entries()]
      .filter(([, v]) => v.words > 0)
      .map(([category, v]) => ({ category, label: CATEGORY_LABELS[category], ...v, share: totalWords ? v.words / totalWords : 0 }))
      .sort((a, b) => b.words - a.words),
    averageWords: entries.length ? roundHalfUp(totalWords / entries.length) : 0,
  };
}

// ---- dashboard -------------------------------------------------------------

export const SEVEN_DAYS_MS = 604_800_000;

export function dashboardFigures(entries: HistoryEntry[], now: number) {
  return {
    sevenDayEntries: entries.filter((e) => now - e.timestamp <= SEVEN_DAYS_MS).length,
    wordsTotal: entries.reduce((n, e) => n + textWords(e.text), 0),
  };
}

const MODEL_LABELS: Record<string, string> = {
  tiny: "Tiny",
  base: "Base",
  small: "Small",
  medium: "Medium",
  "large-v3-turbo": "Turbo",
  "parakeet-tdt-v3-int8": "Parakeet",
  "distil-large-v3": "Distil",
  "large-v3": "Large",
};
export function modelLabel(id: string): string {
  return MODEL_LABELS[id] ?? id;
}

// The share image's tiles, in order, the first four kept.
export function shareTiles(i: Insights): { value: string; label: string }[] {
  const n = (x: number) => x.toLocaleString();
  const tiles: { value: string; label: string }[] = [];
  if (i.wpm !== null) tiles.push({ value: `${i.wpm} words per minute`, label: "average speed" });
  tiles.push({ value: n(i.totalWords), label: "total words dictated" });
  if (i.minutesSaved !== null && i.minutesSaved > 0) tiles.push({ value: `${n(i.minutesSaved)} min`, label: "time saved" });
  else if (i.categories[0]) tiles.push({ value: `${roundHalfUp(i.categories[0].share * 100)}%`, label: i.categories[0].label });
  tiles.push({ value: i.appsUsed === 1 ? "1 app" : `${n(i.appsUsed)} apps`, label: "total apps used" });
  return tiles.slice(0, 4);
}

export function percent(share: number): string {
  return `${roundHalfUp(share * 100)}%`;
}
