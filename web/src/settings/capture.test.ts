// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CAPTURE_TIMEOUT_MS, MSG, ShortcutCapture } from "./capture";
import type { ShortcutCommands } from "./shortcutCommands";
import { SettingsStore } from "./state";

let calls: Array<[string, unknown[]]>;
let refuse: string | null;
const api: ShortcutCommands = {
  setHotkey: async (keys) => {
    calls.push(["set_hotkey", [keys]]);
    if (refuse) throw refuse;
    return { keys, label: keys.includes("AltRight") ? "Right Option" : "" };
  },
  setTransformHotkey: async (keys) => {
    calls.push(["set_transform_hotkey", [keys]]);
    return { keys, label: "" };
  },
  setRecordingModeHotkey: async (enabled, gesture, keys) => {
    calls.push(["set_recording_mode_hotkey", [enabled, gesture, keys]]);
    if (refuse) throw { message: refuse };
    return { enabled, gesture, keys, label: "" };
  },
};

let store: SettingsStore;
let capture: ShortcutCapture;
beforeEach(() => {
  vi.useFakeTimers();
  calls = [];
  refuse = null;
  store = new SettingsStore({ crashReporting: () => {} });
  capture = new ShortcutCapture(store, api);
});
afterEach(() => {
  capture.dispose();
  vi.useRealTimers();
});

const down = (code: string, extra: KeyboardEventInit = {}) => {
  const e = new KeyboardEvent("keydown", { code, key: code === "Escape" ? "Escape" : code, bubbles: true, cancelable: true, ...extra });
  window.dispatchEvent(e);
  return e;
};
const up = (code: string) => window.dispatchEvent(new KeyboardEvent("keyup", { code, bubbles: true, cancelable: true }));
const settle = () => vi.advanceTimersByTimeAsync(220);

describe("shortcut capture", () => {
  it("sends K with Super in canonical order after the last key-up", async () => {
    capture.toggle("hotkey");
    expect(capture.get().hotkey).toEqual({ active: true, message: MSG.started });
    expect(store.get().captureActive).toBe(true);
    const k = down("KeyK");
    expect(k.defaultPrevented).toBe(true);
    down("MetaLeft");
    down("MetaLeft", { repeat: true });
    up("KeyK");
    await vi.advanceTimersByTimeAsync(100);
    up("MetaLeft");
    await vi.advanceTimersByTimeAsync(219);
    expect(calls).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toEqual([["set_hotkey", [["MetaLeft", "KeyK"]]]]);
    expect(capture.get().hotkey).toEqual({ active: false, message: "Hotkey updated to Left Super + K." });
    expect(store.get().form.hotkey).toEqual({ keys: ["MetaLeft", "KeyK"], label: "Left Super + K" });
    expect(store.get().captureActive).toBe(false);
  });

  it("names the core's label with this keyboard's key names", async () => {
    capture.toggle("hotkey");
    down("AltRight");
    up("AltRight");
    await settle();
    expect(capture.get().hotkey.message).toBe("Hotkey updated to Right Alt.");
    expect(store.get().form.hotkey.label).toBe("Right Option");
  });

  it.each([
    ["hotkey", ["ShiftLeft", "KeyK"], MSG.needsModifier],
    ["recordingMode", ["KeyA"], MSG.doubleTapOnly],
  ] as const)("refuses %s %j without calling the core", async (row, keys, message) => {
    capture.toggle(row);
    for (const k of keys) down(k);
    for (const k of keys) up(k);
    await settle();
    expect(calls).toHaveLength(0);
    expect(capture.get()[row]).toEqual({ active: false, message });
  });

  it("keeps going past an unsupported key, cancels on Escape, on blur and on its button", async () => {
    capture.toggle("transformHotkey");
    down("CapsLock");
    expect(capture.get().transformHotkey).toEqual({ active: true, message: MSG.unsupported });
    const esc = down("Escape");
    expect(esc.defaultPrevented).toBe(true);
    expect(capture.get().transformHotkey).toEqual({ active: false, message: MSG.cancelled });
    capture.toggle("transformHotkey");
    window.dispatchEvent(new Event("blur"));
    expect(capture.get().transformHotkey).toEqual({ active: false, message: MSG.lostFocus });
    capture.toggle("transformHotkey");
    capture.toggle("transformHotkey");
    expect(capture.get().transformHotkey.message).toBe(MSG.cancelled);
    await settle();
    expect(calls).toHaveLength(0);
  });

  it("ends a capture left alone after 30 s, and only one capture runs at a time", async () => {
    capture.toggle("hotkey");
    capture.toggle("recordingMode");
    expect(capture.get().recordingMode.active).toBe(false);
    down("ControlLeft");
    await vi.advanceTimersByTimeAsync(CAPTURE_TIMEOUT_MS);
    expect(capture.get().hotkey).toEqual({ active: false, message: MSG.timedOut });
    expect(down("KeyK").defaultPrevented).toBe(false);
  });

  it("commits once after Ctrl is let go when F12 was tapped while holding it", async () => {
    capture.toggle("transformHotkey");
    down("ControlLeft");
    down("F12");
    up("F12");
    await vi.advanceTimersByTimeAsync(500);
    expect(calls).toHaveLength(0);
    up("ControlLeft");
    await settle();
    expect(calls).toEqual([["set_transform_hotkey", [["ControlLeft", "F12"]]]]);
  });

  it("keeps the last key of a double-tap capture and shows the core's refusal", async () => {
    capture.toggle("recordingMode");
    down("AltLeft");
    down("AltRight");
    up("AltLeft");
    up("AltRight");
    await settle();
    expect(calls).toEqual([["set_recording_mode_hotkey", [true, "double_tap", ["AltRight"]]]]);
    refuse = "This shortcut is already used for dictation.";
    capture.toggle("recordingMode");
    down("AltRight");
    up("AltRight");
    await settle();
    expect(capture.get().recordingMode.message).toBe(refuse);
  });

  it("switching to double-tap sends only the first key; a refusal keeps the gesture", async () => {
    store.setShortcut("recordingMode", { enabled: true, gesture: "combo", keys: ["ControlLeft", "KeyD"], label: "Left Ctrl + D" });
    await capture.changeGesture("double_tap");
    expect(calls).toEqual([["set_recording_mode_hotkey", [true, "double_tap", ["ControlLeft"]]]]);
    expect(store.get().form.recordingMode).toMatchObject({ gesture: "double_tap", keys: ["ControlLeft"], label: "Left Ctrl" });
    refuse = "Hotkey can include up to 4 keys.";
    await capture.changeGesture("combo");
    expect(store.get().form.recordingMode.gesture).toBe("double_tap");
    expect(capture.get().recordingMode.message).toBe(refuse);
  });
});
