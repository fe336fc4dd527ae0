// The settings dialog's pages and its search over settings.

export type PageId = "dictation" | "shortcuts" | "output" | "appearance" | "agents" | "privacy" | "updates";

export const PAGES: ReadonlyArray<{ id: PageId; label: string; caption: string | null }> = [
  { id: "dictation", label: "Dictation", caption: null },
  { id: "shortcuts", label: "Shortcuts", caption: null },
  { id: "output", label: "Output", caption: null },
  { id: "appearance", label: "Look & sound", caption: null },
  { id: "agents", label: "Agent Companion", caption: "Integrations" },
  { id: "privacy", label: "Privacy", caption: "App" },
  { id: "updates", label: "Updates", caption: "App" },
];

export function pageLabel(id: PageId): string {
  return PAGES.find((p) => p.id === id)!.label;
}

export type IndexEntry = { id: string; label: string; page: PageId; keywords: string[]; options?: Record<string, string> };

// The crash-report service's name among the crash row's search words.
export const CRASH_SERVICE_NAME = "sentry";

export const SEARCH_INDEX: ReadonlyArray<IndexEntry> = [
  { id: "processing", label: "Processing", page: "dictation", keywords: ["local", "cloud", "on device", "transcription source", "speech"], options: { local: "Local", "on device": "Local", cloud: "Cloud" } },
  { id: "language", label: "Language", page: "dictation", keywords: ["spoken language", "favorite", "favourite", "star", "quick switch"] },
  { id: "model", label: "Model", page: "dictation", keywords: ["parakeet", "whisper", "download", "accuracy", "speed"] },
  { id: "hold-hotkey", label: "Hold to dictate", page: "shortcuts", keywords: ["hotkey", "push to talk", "key", "record"] },
  { id: "hands-free", label: "Hands-free", page: "shortcuts", keywords: ["record mode", "toggle", "double tap", "lock", "hotkey"] },
  { id: "transform-hotkey", label: "Rewrite selection", page: "shortcuts", keywords: ["transform", "shortcut", "selected text", "hotkey"] },
  {
    id: "insert-text", label: "Insert text", page: "output",
    keywords: ["insertion", "live", "as i speak", "after recording", "paste", "streaming"],
    options: { live: "As I speak", "as i speak": "As I speak", streaming: "As I speak", "after recording": "After I stop", paste: "After I stop" },
  },
  { id: "cleanup", label: "Remove filler words", page: "output", keywords: ["cleanup", "um", "uh", "stutter", "filler"] },
  { id: "refine", label: "Polish", page: "output", keywords: ["refine", "post-process", "punctuation", "capitalization", "cloud ai", "quality"], options: { "cloud ai": "Cloud AI" } },
  { id: "cloud-role", label: "Cloud AI transform", page: "output", keywords: ["role", "rewrite", "prompt", "transform"] },
  { id: "app-formatting", label: "Formatting", page: "output", keywords: ["match the app", "app-aware", "profile", "casual", "formal", "code", "plain"] },
  { id: "indicator-style", label: "Indicator style", page: "appearance", keywords: ["voice indicator", "overlay", "classic", "minimal", "pill"] },
  { id: "bar-color", label: "Bar color", page: "appearance", keywords: ["color", "colour", "accent", "custom color"] },
  { id: "sound-cues", label: "Start and stop sounds", page: "appearance", keywords: ["audio feedback", "cue", "sound", "beep", "preset"] },
  { id: "companion-overlay", label: "Companion overlay", page: "agents", keywords: ["agent", "claude code", "codex", "opencode", "reply", "reply sound"] },
  { id: "agent-plugins", label: "Agent plugins", page: "agents", keywords: ["install", "claude code", "codex", "opencode", "plugin"] },
  { id: "agent-sessions", label: "Active sessions", page: "agents", keywords: ["session", "agent", "disable"] },
  { id: "cloud-audio-consent", label: "Cloud transcription consent", page: "privacy", keywords: ["revoke", "consent", "cloud", "recording", "audio"] },
  { id: "cloud-text-consent", label: "Cloud AI polish consent", page: "privacy", keywords: ["revoke", "consent", "cloud", "refinement", "text"] },
  { id: "crash-reports", label: "Send crash reports", page: "privacy", keywords: ["crash", CRASH_SERVICE_NAME, "telemetry", "error reporting", "diagnostics"] },
  { id: "auto-update", label: "Check for updates automatically", page: "updates", keywords: ["update", "version", "release", "check now"] },
];

// The hint after a result's page label: none when the label itself matches,
// else the option the first matching keyword stands for, or that keyword.
export type Hint = null | { kind: "option"; option: string; keyword: string } | { kind: "keyword"; keyword: string };
export type SearchResult = { entry: IndexEntry; hint: Hint };

export function searchSettings(query: string, pages: ReadonlySet<PageId> | null = null): SearchResult[] | null {
  const q = query.trim().toLowerCase();
  if (q.length === 0) return null;
  const scored: Array<{ score: number; order: number; result: SearchResult }> = [];
  SEARCH_INDEX.forEach((entry, order) => {
    if (pages && !pages.has(entry.page)) return;
    const label = entry.label.toLowerCase();
    const keyword = entry.keywords.find((k) => k.toLowerCase().includes(q));
    let score: number;
    if (label.startsWith(q)) score = 0;
    else if (label.includes(q)) score = 1;
    else if (keyword !== undefined || pageLabel(entry.page).toLowerCase().includes(q)) score = 2;
    else return;
    let hint: Hint = null;
    if (!label.includes(q) && keyword !== undefined) {
      const option = entry.options?.[keyword];
      hint = option ? { kind: "option", option, keyword } : { kind: "keyword", keyword };
    }
    scored.push({ score, order, result: { entry, hint } });
  });
  return scored.sort((a, b) => a.score - b.score || a.order - b.order).map((s) => s.result);
}

// The hint as plain text (what the marked parts read together).
export function hintText(hint: Hint): string {
  if (!hint) return "";
  return hint.kind === "option" ? ` · ${hint.option} (${hint.keyword})` : ` · matches ${hint.keyword}`;
}

export function noMatchText(query: string): string {
  return `No settings match “${query.trim()}”.`;
}
