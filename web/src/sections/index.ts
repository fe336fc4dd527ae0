// The sections of the main window built here, for the page shell to mount:
// each comes with its title, its content-header text and the listener the
// shell keeps while the page lives.
export { DictionarySection, attachDictionary, dictionaryHeaderText, DICTIONARY_TITLE, DICTIONARY_HELP_LABEL, DICTIONARY_HELP_TOOLTIP } from "./dictionary/DictionarySection";
export { DictionaryStore } from "./dictionary/state";
export { SnippetsSection, attachSnippets, snippetsHeader, SNIPPETS_TITLE } from "./snippets/SnippetsSection";
export { SnippetsStore } from "./snippets/state";
import "./sections.css";
export { HistorySection, HistoryRows, ClearHistoryDialog, attachHistory, usePageClock, HISTORY_TITLE } from "./history/HistorySection";
export { HistoryStore } from "./history/state";
export { InsightsSection, DashboardSection, DASHBOARD_EYEBROW, DASHBOARD_TITLE } from "./insights/InsightsSection";
export type { Notify } from "./insights/InsightsSection";
export { renderShareImage, SHARE_WIDTH, SHARE_HEIGHT, SHARE_SCALE } from "./insights/shareImage";
