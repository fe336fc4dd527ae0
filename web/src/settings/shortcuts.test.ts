import { describe, expect, it } from "vitest";
import { desktopShortcutsLine } from "./ShortcutsPage";

describe("the line of a desktop that binds the shortcuts itself", () => {
  const cases: [string, Parameters<typeof desktopShortcutsLine>[0], string][] = [
    ["asking", { confirming: true, bound: [{ id: "dictation", trigger: "Alt_R" }] }, "Your desktop asks you to confirm these shortcuts: answer its dialog."],
    ["refused", { confirming: false, bound: [] }, "Your desktop has not bound these shortcuts. Change one to ask it again."],
    [
      "bound",
      { confirming: false, bound: [{ id: "dictation", trigger: "Right Alt" }, { id: "transform", trigger: "Ctrl+Shift+F12" }, { id: "custom:t1", trigger: "unassigned" }] },
      "Your desktop binds these shortcuts and may ask you to confirm a change. It reports Hold to dictate: Right Alt, Rewrite selection: Ctrl+Shift+F12, Polish: unassigned.",
    ],
  ];
  it.each(cases)("%s", (_, desktop, line) => {
    expect(desktopShortcutsLine(desktop, { t1: "Polish" })).toBe(line);
  });
});
