// The Shortcuts page: the three global shortcuts, each changed by capturing
// it from the keyboard; where the desktop's own key bindings call the
// application instead, what to bind there; where the desktop binds the
// captured shortcuts itself, the triggers it reports.
import { useSyncExternalStore } from "react";
import { cloudRoleLabel } from "./constants";
import { Card, KeyCaps, Menu, Row } from "./controls";
import type { ShortcutCapture, ShortcutRow } from "./capture";
import type { SettingsState } from "./state";

const NAMES: Record<ShortcutRow, string> = {
  hotkey: "hold to dictate shortcut",
  recordingMode: "hands-free shortcut",
  transformHotkey: "rewrite selection shortcut",
};

// The lines the desktop's bindings run, for a press and for a release.
export const BINDING_COMMANDS = [
  ["Hold to dictate", "vantor-vuzoz --hotkey press", "vantor-vuzoz --hotkey release"],
  ["Rewrite selection", "vantor-vuzoz --transform-hotkey press", "vantor-vuzoz --transform-hotkey release"],
] as const;

// The desktop decides the keys, so there is nothing to capture here.
function DesktopBindings() {
  return (
    <Card>
      <Row
        id="desktop-bindings"
        title="Shortcuts come from your desktop"
        description="This desktop lets no application watch the keyboard. Bind a key in your compositor's settings to run the first command when it goes down and the second when it comes up. Hold it to dictate; tap it twice to start hands-free, twice again to stop."
      />
      {BINDING_COMMANDS.map(([title, press, release]) => (
        <Row key={title} indented title={title}>
          <pre className="binding-lines">{`${press}\n${release}`}</pre>
        </Row>
      ))}
      <Row indented title="sway">
        <pre className="binding-lines">{"bindsym --no-repeat Alt_R exec vantor-vuzoz --hotkey press\nbindsym --release Alt_R exec vantor-vuzoz --hotkey release"}</pre>
      </Row>
      <Row indented title="Hyprland">
        <pre className="binding-lines">{"bind = , Alt_R, exec, vantor-vuzoz --hotkey press\nbindr = , Alt_R, exec, vantor-vuzoz --hotkey release"}</pre>
      </Row>
    </Card>
  );
}

const DESKTOP_NAMES: Record<string, string> = { dictation: "Hold to dictate", transform: "Rewrite selection" };

// The one line of a desktop that binds the shortcuts itself (and may ask the
// user to confirm them): what it reports, or that it is asking.
export function desktopShortcutsLine(d: { confirming: boolean; bound: { id: string; trigger: string }[] }, customNames: Record<string, string>): string {
  if (d.confirming) return "Your desktop asks you to confirm these shortcuts: answer its dialog.";
  if (d.bound.length === 0) return "Your desktop has not bound these shortcuts. Change one to ask it again.";
  const named = d.bound.map((b) => `${DESKTOP_NAMES[b.id] ?? customNames[b.id.replace(/^custom:/, "")] ?? b.id}: ${b.trigger}`);
  return `Your desktop binds these shortcuts and may ask you to confirm a change. It reports ${named.join(", ")}.`;
}

export function ShortcutsPage({ s, capture }: { s: SettingsState; capture: ShortcutCapture }) {
  if (s.form.hotkeySource === "compositor_bindings") return <DesktopBindings />;
  return <CapturedShortcuts s={s} capture={capture} />;
}

function CapturedShortcuts({ s, capture }: { s: SettingsState; capture: ShortcutCapture }) {
  const c = useSyncExternalStore((l) => capture.subscribe(l), () => capture.get());
  const f = s.form;
  const active = capture.activeRow();
  const doubleTap = f.recordingMode.gesture === "double_tap";
  const role = cloudRoleLabel(f.transcriptPostProcess.cloudRole, f.customTransforms) ?? "your selected Transform";

  const description = (row: ShortcutRow, capturing: string, otherwise: string) => {
    const st = c[row];
    const text = st.active ? capturing : (st.message ?? otherwise);
    return { text, alert: !st.active && (st.message ?? "").startsWith("Unsupported key") };
  };

  const control = (row: ShortcutRow, keys: string[], single = false) => {
    const st = c[row];
    return (
      <span className="capture-control">
        {st.active ? <span className="listening">{single ? "Press a key" : "Press keys"}</span> : <KeyCaps keys={keys} doubleTap={single} />}
        <button
          type="button"
          // The name begins with the word the button shows.
          aria-label={st.active ? `Cancel. Listening for ${NAMES[row]}. Esc cancels` : `Change ${NAMES[row]}`}
          disabled={active !== null && active !== row}
          className={st.active ? "capturing" : undefined}
          onClick={() => capture.toggle(row)}
        >
          {st.active ? "Cancel" : "Change"}
        </button>
      </span>
    );
  };

  const hold = description("hotkey", "Press the key or combination, then let go. Esc cancels.", "Hold, speak, release. Text is inserted when you let go.");
  const trigger = doubleTap
    ? description("recordingMode", "Press the key you want to double-tap. Esc cancels.", "Tap it twice to start, twice again to stop.")
    : description("recordingMode", "Press the combination, then let go. Esc cancels.", "Press once to start, again to stop.");
  const rewrite = description("transformHotkey", "Press the combination, then let go. Esc cancels.", `Rewrites selected text in any app with the ${role} transform.`);

  const customNames = Object.fromEntries(f.customTransforms.map((t) => [t.id, t.name]));
  return (
    <Card>
      {f.hotkeySource === "desktop_shortcuts" && (
        <Row id="desktop-shortcuts" title="Bound by your desktop" description={desktopShortcutsLine(f.desktopShortcuts, customNames)} />
      )}
      <Row id="hold-hotkey" title="Hold to dictate" description={hold.text} alert={hold.alert} control={control("hotkey", f.hotkey.keys)} />
      <Row
        id="hands-free"
        title="Hands-free"
        description="Start and stop recording without holding a key."
        control={
          <Menu
            label="Hands-free trigger"
            value={f.recordingMode.gesture}
            entries={[
              { value: "double_tap", label: "Double-tap a key" },
              { value: "combo", label: "Key combination" },
            ]}
            onChange={(g) => void capture.changeGesture(g)}
          />
        }
      />
      <Row
        indented
        title={doubleTap ? "Key to double-tap" : "Key combination"}
        description={trigger.text}
        alert={trigger.alert}
        control={control("recordingMode", f.recordingMode.keys, doubleTap)}
      />
      <Row id="transform-hotkey" title="Rewrite selection" description={rewrite.text} alert={rewrite.alert} control={control("transformHotkey", f.transformHotkey.keys)} />
    </Card>
  );
}
