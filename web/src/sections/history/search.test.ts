import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { HistoryEntry } from "../../generated/bindings";
import {
  categoryOf,
  clearChoices,
  dashboardFigures,
  modelLabel,
  shareTiles,
  exportFileName,
  groupResults,
  highlight,
  insights,
  NO_FILTERS,
  parseSearch,
  readSavedViews,
  searchFrom,
  searchHistory,
  speedBadge,
  timeSavedText,
  tokenScore,
  withSavedView,
  type SavedView,
} from "./search";

const entry = (id: string, text: string, more: Partial<HistoryEntry> = {}): HistoryEntry => ({
  id,
  timestamp: 1_000,
  text,
  targetAppName: "",
  model: "small",
  language: "en",
  ...more,
});

describe("search", () => {
  it.each([
    ['"weekly report" slack', { phrases: ["weekly report"], terms: ["slack"] }],
    ['"slack', { phrases: [], terms: ["slack"] }],
    ['  "  " a  b ', { phrases: [], terms: ["a", "b"] }],
    ['"', { phrases: [], terms: [] }],
    ['x "open', { phrases: [], terms: ["x", "open"] }],
  ])("parses %j", (text, want) => expect(parseSearch(text)).toEqual(want));

  it("scores fields with their weights; an app equal to the word ties with one mention in the text", () => {
    const byApp = entry("a", "nothing here", { targetAppName: "Slack", timestamp: 5 });
    const byText = entry("b", "we use slack daily", { timestamp: 9 });
    expect(tokenScore(byApp, "slack")).toBe(20);
    expect(tokenScore(byText, "slack")).toBe(20);
    // Equal scores: the newer first.
    expect(searchHistory([byApp, byText], "SLACK", NO_FILTERS).map((r) => r.entry.id)).toEqual(["b", "a"]);
    // Non-overlapping occurrences; equality and prefix bonuses.
    expect(tokenScore(entry("c", "aaaa"), "aa")).toBe(20 * 2 + 20);
    expect(tokenScore(entry("d", "en"), "en")).toBe(20 + 40 + 20 + (3 + 6 + 3));
  });

  it("every phrase and term must match; phrases add 80", () => {
    const e1 = entry("1", "the weekly report is done", { targetAppName: "Slack" });
    const e2 = entry("2", "weekly and report", { targetAppName: "Slack" });
    const e3 = entry("3", "the weekly report", { targetAppName: "Mail" });
    const r = searchHistory([e1, e2, e3], '"weekly report" slack', NO_FILTERS);
    expect(r.map((x) => x.entry.id)).toEqual(["1"]);
    expect(r[0].score).toBe(20 + 80 + 20);
    expect(r[0].highlightTerms).toEqual(["weekly report", "slack"]);
    expect(searchHistory([e1, e2], "", NO_FILTERS).map((x) => x.score)).toEqual([0, 0]);
  });

  // Typing on searches only the previous run's matches; each step must give
  // what a search of the whole history gives, in the same order, and a step
  // that widens the search must look at the whole history again.
  it.each([
    ["typing a phrase out and closing its quote", ['"', '"we', '"weekly', '"weekly rep', '"weekly report', '"weekly report"', '"weekly report" sl']],
    ["deleting back widens", ["weekly report", "weekly rep", "weekly", "week", ""]],
    ["replacing a word", ["mail", "mai", "slack"]],
    ["a closed phrase reopened", ['"report is"', '"report is', '"report']],
    ["case changes", ["Weekly", "WEEKLY r", "weekly R"]],
  ])("a search run from the last one matches a fresh search: %s", (_, steps) => {
    const list = [
      entry("1", "the weekly report is done", { targetAppName: "Slack", timestamp: 3 }),
      entry("2", "weekly and report", { targetAppName: "Slack", timestamp: 3 }),
      entry("3", "the weekly report", { targetAppName: "Mail", timestamp: 7 }),
      entry("4", "report is weekly", { targetAppName: "Mail", timestamp: 3 }),
      entry("5", "nothing", { targetAppName: "Code", timestamp: 9 }),
    ];
    let run = searchFrom(null, list, "", NO_FILTERS);
    for (const text of steps) {
      run = searchFrom(run, list, text, NO_FILTERS);
      expect(run.results.map((r) => [r.entry.id, r.score]), text).toEqual(searchHistory(list, text, NO_FILTERS).map((r) => [r.entry.id, r.score]));
    }
    // New entries or other filters are searched in full.
    const more = [...list, entry("6", "weekly report again", { timestamp: 1 })];
    expect(searchFrom(run, more, run.text, NO_FILTERS).results.length).toBe(searchHistory(more, run.text, NO_FILTERS).length);
    const slack = { ...NO_FILTERS, app: "Slack" };
    const wide = searchFrom(searchFrom(null, list, "", slack), list, "weekly", NO_FILTERS);
    expect(wide.results.map((r) => r.entry.id)).toEqual(searchHistory(list, "weekly", NO_FILTERS).map((r) => r.entry.id));
  });

  it("filters by value, path bucket and local dates", () => {
    const day = new Date(2026, 2, 4, 12).getTime();
    const list = [
      entry("a", "x", { processingPath: "local_live", timestamp: day }),
      entry("b", "x", { processingPath: "cloud", timestamp: day + 86_400_000 }),
      entry("c", "x", { timestamp: day - 86_400_000 }),
    ];
    const ids = (f: Partial<typeof NO_FILTERS>) => searchHistory(list, "", { ...NO_FILTERS, ...f }).map((r) => r.entry.id);
    expect(ids({ processingPath: "unknown" })).toEqual(["a", "c"]);
    expect(ids({ dateFrom: "2026-03-04", dateTo: "2026-03-04" })).toEqual(["a"]);
    expect(ids({ dateFrom: "garbage" })).toEqual(["a", "b", "c"]);
  });
});

// The page runs in the user's zone; the test pins one through Node's TZ.
const env = (globalThis as unknown as { process: { env: Record<string, string | undefined> } }).process.env;

describe("grouping across a daylight-saving change", () => {
  const saved = env.TZ;
  beforeAll(() => {
    env.TZ = "America/New_York";
  });
  afterAll(() => {
    if (saved === undefined) delete env.TZ;
    else env.TZ = saved;
  });
  it("labels local days, newest first", () => {
    // Clocks go forward on 8 March 2026 at 02:00 in New York.
    const now = new Date(2026, 2, 9, 0, 30).getTime();
    const at = (d: number, h: number, m = 0) => new Date(2026, 2, d, h, m).getTime();
    const list = [
      entry("sun-early", "a", { timestamp: at(8, 0, 10) }),
      entry("sun-late", "b", { timestamp: at(8, 23, 50) }),
      entry("mon", "c", { timestamp: at(9, 0, 5) }),
      entry("sat", "d", { timestamp: at(7, 23, 59) }),
    ];
    const groups = groupResults(searchHistory(list, "", NO_FILTERS), "", now);
    expect(groups.map((g) => [g.label, g.entries.map((e) => e.id)])).toEqual([
      ["Today", ["mon"]],
      ["Yesterday", ["sun-late", "sun-early"]],
      ["March 7, 2026", ["sat"]],
    ]);
    expect(groupResults(searchHistory(list, "zzz", NO_FILTERS), "zzz", now)).toEqual([]);
    expect(groupResults(searchHistory(list, "a", NO_FILTERS), "a", now)[0].label).toBe("Best matches");
  });
});

describe("highlighting", () => {
  it("marks terms literally, longest first, ignoring case", () => {
    expect(highlight("A.B a.b report Reports", ["a.b", "report", "reports", " "])).toEqual([
      { text: "A.B", mark: true },
      { text: " ", mark: false },
      { text: "a.b", mark: true },
      { text: " ", mark: false },
      { text: "report", mark: true },
      { text: " ", mark: false },
      { text: "Reports", mark: true },
    ]);
    expect(highlight("x(y", ["(y"])).toEqual([
      { text: "x", mark: false },
      { text: "(y", mark: true },
    ]);
  });
});

describe("saved views", () => {
  const store = (value: string) => ({ getItem: () => value });
  it("keeps only well-formed views", () => {
    const good = { id: "history-view-1", name: "Work", filters: { ...NO_FILTERS, app: "Slack" } };
    const views = [
      good,
      { ...good, id: "2", query: "x" },
      { ...good, id: "3", filters: { ...NO_FILTERS, processingPath: "local_live" } },
      { ...good, id: "4", filters: [] },
      { ...good, id: "5", query: 5 },
      { id: "6", filters: NO_FILTERS },
    ];
    expect(readSavedViews(store(JSON.stringify(views))).map((v) => v.id)).toEqual(["history-view-1", "2"]);
    expect(readSavedViews(store("{not json"))).toEqual([]);
    expect(readSavedViews(store('{"a":1}'))).toEqual([]);
    expect(readSavedViews({ getItem: () => { throw new Error("denied"); } })).toEqual([]);
  });
  it("a thirteenth view drops the oldest; a known name moves first", () => {
    let views: SavedView[] = [];
    for (let i = 0; i < 13; i++) views = withSavedView(views, `v${i}`, "", NO_FILTERS, i);
    expect(views.length).toBe(12);
    expect(views.at(-1)!.name).toBe("v1");
    views = withSavedView(views, " v5 ", "q", NO_FILTERS, 99);
    expect(views.length).toBe(12);
    expect(views[0]).toEqual({ id: "history-view-99", name: "v5", query: "q", filters: NO_FILTERS });
    expect(views.filter((v) => v.name === "v5").length).toBe(1);
    expect(withSavedView(views, "  ", "", NO_FILTERS, 1)).toBe(views);
  });
});

describe("clear choices and export name", () => {
  it("counts entries below each cutoff", () => {
    const now = 100 * 86_400_000;
    const list = [entry("a", "", { timestamp: now - 95 * 86_400_000 }), entry("b", "", { timestamp: now - 10 * 86_400_000 })];
    expect(clearChoices(list, now).map((c) => [c.label, c.count])).toEqual([
      ["Older than 90 days", 1],
      ["Older than 30 days", 1],
      ["Older than 7 days", 2],
      ["All history", 2],
    ]);
    expect(clearChoices([entry("c", "", { timestamp: now })], now)[0].count).toBe(0);
    expect(exportFileName(Date.UTC(2026, 11, 14, 23, 30))).toBe("vantor-history-2026-12-14.json");
  });
});

describe("insights", () => {
  it("apps and categories by words, blank names under Unknown, ties in first-seen order", () => {
    const i = insights([
      entry("1", "", { wordCount: 10, targetAppName: "Slack" }),
      entry("2", "", { wordCount: 10, targetAppName: " " }),
      entry("3", "", { wordCount: 30, targetAppName: "Code" }),
      entry("4", "", { wordCount: 10, targetAppName: "Discord" }),
    ]);
    expect(i.apps.map((a) => [a.name, a.words])).toEqual([["Code", 30], ["Slack", 10], ["Unknown", 10], ["Discord", 10]]);
    expect(i.categories.map((c) => [c.label, c.words, c.share])).toEqual([["code", 30, 0.5], ["work messages", 20, 1 / 3], ["other tasks", 10, 1 / 6]]);
    expect(shareTiles(i).map((t) => t.value)).toEqual(["60", "50%", "4 apps"]);
  });
  it("dashboard counts text words and seven days inclusive", () => {
    const now = 10 * 86_400_000;
    const d = dashboardFigures([entry("a", " two  words ", { wordCount: 99, timestamp: now - 604_800_000 }), entry("b", "x", { timestamp: now - 604_800_001 })], now);
    expect(d).toEqual({ sevenDayEntries: 1, wordsTotal: 3 });
    expect([modelLabel("large-v3-turbo"), modelLabel("custom")]).toEqual(["Turbo", "custom"]);
  });
  it("speed, time saved, badge and measured counts", () => {
    const list = [
      entry("a", "", { wordCount: 60, recordingDurationMs: 20_000 }),
      entry("b", "", { wordCount: 60 }),
      entry("c", "", { wordCount: 60 }),
    ];
    const i = insights(list);
    expect(i.wpm).toBe(180);
    expect(speedBadge(i.wpm!)).toBe("Top 1%");
    expect(i.minutesSaved).toBe(4);
    expect(i.speedMeasured).toBe(1);
    expect(i.totalWords).toBe(180);
    // 300 words in 2 minutes: 150 wpm and 5.5 rounded up to 6 minutes saved.
    const spoken = insights([entry("d", "w ".repeat(300), { recordingDurationMs: 120_000 })]);
    expect([spoken.wpm, speedBadge(spoken.wpm!), spoken.minutesSaved]).toEqual([150, "Top 5%", 6]);
    // Slower than typing saves nothing.
    expect(insights([entry("e", "", { wordCount: 30, recordingDurationMs: 60_000 })]).minutesSaved).toBe(0);
    expect(insights([]).wpm).toBeNull();
  });
  it("fixes per 1,000 words over the entries that measured them", () => {
    expect(insights([entry("a", "", { wordCount: 200, fixCount: 3 }), entry("b", "", { wordCount: 800 })]).fixesPerThousandWords).toBe(15);
    expect(insights([entry("a", "", { wordCount: 3000, fixCount: 1 })]).fixesPerThousandWords).toBe(0.3);
    expect(insights([entry("a", "x")]).fixesPerThousandWords).toBeNull();
    expect(insights([entry("a", "", { wordCount: 2000, fixCount: 7 }), entry("b", "", { wordCount: 50 })]).fixesPerThousandWords).toBe(3.5);
  });
  it.each([
    ["Notes", "documents"],
    ["Acme Editor", "code"],
    ["Daily", "other"],
    ["Slack", "work_messages"],
    ["my ai tool", "ai_prompts"],
    ["Gmail Desktop", "emails"],
    ["", "other"],
    ["Visual Studio Code", "code"],
    ["Claude Desktop", "ai_prompts"],
    ["Apple Notes", "documents"],
    ["Safari", "other"],
    ["Unknown", "other"],
    ["mail", "emails"],
  ])("category of %j", (app, cat) => expect(categoryOf(app)).toBe(cat));
  it.each([
    [45, "45 min"],
    [60, "1h"],
    [135, "2h 15m"],
    [160, "Top 1%"],
    [94, "Building speed"],
  ])("%i", (n, want) => expect(typeof n === "number" && want.startsWith("Top") || want === "Building speed" ? speedBadge(n) : timeSavedText(n)).toBe(want));
});
