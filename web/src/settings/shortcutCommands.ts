// The three shortcut commands of the core; each stores, applies and answers
// the shortcut, or fails with a text for the user. Tests bring their own.
import { commands, type HotkeyResponse, type RecordingModeGesture, type RecordingModeResponse } from "../generated/bindings";

export interface ShortcutCommands {
  setHotkey(keys: string[]): Promise<HotkeyResponse>;
  setTransformHotkey(keys: string[]): Promise<HotkeyResponse>;
  setRecordingModeHotkey(enabled: boolean, gesture: RecordingModeGesture, keys: string[]): Promise<RecordingModeResponse>;
}

export const shortcutCommands: ShortcutCommands = {
  setHotkey: (keys) => commands.setHotkey(keys),
  setTransformHotkey: (keys) => commands.setTransformHotkey(keys),
  setRecordingModeHotkey: (enabled, gesture, keys) => commands.setRecordingModeHotkey(enabled, gesture, keys),
};
