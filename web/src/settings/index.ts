// The Settings dialog and the form behind it, for the main window's page.
export { SettingsDialog } from "./SettingsDialog";
export { SettingsStore } from "./state";
export type { SettingsState, SaveState } from "./state";
export { ShortcutCapture } from "./capture";
