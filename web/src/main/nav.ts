// Where the main window is: the sections, the address fragment that holds the
// current one, and the texts of the header.
import type { ModelStatusPayload } from "../generated/bindings";

export const SECTION_IDS = [
  "home", "insights", "history", "snippets", "dictionary", "transforms", "diagnostics", "account", "settings", "feedback",
] as const;
export type SectionId = (typeof SECTION_IDS)[number];
export type PageSection = Exclude<SectionId, "settings" | "feedback">;

export const SIDEBAR_ENTRIES: { id: PageSection; label: string }[] = [
  { id: "home", label: "Dashboard" },
  { id: "insights", label: "Insights" },
  { id: "history", label: "History" },
  { id: "snippets", label: "Snippets" },
  { id: "dictionary", label: "Dictionary" },
  { id: "transforms", label: "Transforms" },
  { id: "diagnostics", label: "Diagnostics" },
];

export const HEADER_TITLES: Record<Exclude<SectionId, "home" | "feedback">, string> = {
  insights: "Insights",
  settings: "Settings",
  history: "History",
  snippets: "Snippets",
  dictionary: "Dictionary",
  transforms: "Transforms",
  account: "Account",
  diagnostics: "Diagnostics",
};

export function isSectionId(value: unknown): value is SectionId {
  return typeof value === "string" && (SECTION_IDS as readonly string[]).includes(value);
}

export function isDialogSection(id: SectionId): id is "settings" | "feedback" {
  return id === "settings" || id === "feedback";
}

// The section the fragment names, else "home".
export function sectionFromHash(hash: string): SectionId {
  const id = hash.startsWith("#") ? hash.slice(1) : hash;
  return isSectionId(id) ? id : "home";
}

// The page section shown: the section itself, or behind a dialog the last
// page section shown before it ("home" when the page began in a dialog).
export function pageBehind(section: SectionId, lastPage: PageSection): PageSection {
  return isDialogSection(section) ? lastPage : section;
}

// The right-hand pill of the dashboard header.
export type ModelPill = { kind: "badge"; text: string } | { kind: "pill"; text: string; ready: boolean };

export function modelStatusPill(status: ModelStatusPayload | null): ModelPill {
  if (status === null) return { kind: "pill", text: "Loading Model...", ready: false };
  switch (status.phase) {
    case "error":
      return { kind: "badge", text: "Model unavailable" };
    case "ready":
      return { kind: "pill", text: "Model Ready", ready: true };
    case "checking_cache":
      return { kind: "pill", text: "Checking Cache...", ready: false };
    case "initializing":
      return { kind: "pill", text: "Initializing Model...", ready: false };
    case "downloading": {
      const total = status.total_bytes;
      if (total !== null && total > 0)
        return { kind: "pill", text: `Downloading ${Math.trunc((status.downloaded_bytes / total) * 100)}%`, ready: false };
      return { kind: "pill", text: "Downloading Model...", ready: false };
    }
    case "not_loaded":
      return { kind: "pill", text: status.message, ready: false };
    default:
      return { kind: "pill", text: status.message || "Loading Model...", ready: false };
  }
}

// "3 snippets.", "1 word."
export function countLine(n: number, one: string, many: string): string {
  return `${n} ${n === 1 ? one : many}.`;
}
