// The three shortcut commands of the core; each stores, applies and answers
// the shortcut, or fails with a text for the user.
import { invoke } from "../shell";
import type { HotkeyResponse, RecordingModeGesture, RecordingModeResponse } from "../generated/bindings";

export interface ShortcutCommands {
  setHotkey(keys: string[]): Promise<HotkeyResponse>;
  setTransformHotkey(keys: string[]): Promise<HotkeyResponse>;
  setRecordingModeHotkey(enabled: boolean, gesture: RecordingModeGesture, keys: string[]): Promise<RecordingModeResponse>;
}

export const shortcutCommands: ShortcutCommands = {
  setHotkey: (keys) => invoke<HotkeyResponse>("set_hotkey", { keys }),
  setTransformHotkey: (keys) => invoke<HotkeyResponse>("set_transform_hotkey", { keys }),
  setRecordingModeHotkey: (enabled, gesture, keys) => invoke<RecordingModeResponse>("set_recording_mode_hotkey", { enabled, gesture, keys }),
};
