// Window operations by label. The shell checks each against the calling
// window's grants; a refused call rejects with "Command … not allowed by ACL".
import { listen, type UnlistenFn } from "./event";
import { invoke } from "./ipc";

export type WindowLabel = "main" | "overlay" | "transform-preview" | "agent-reply" | "onboarding";

function op<T = void>(label: string, name: string, args: Record<string, unknown> = {}): Promise<T> {
  return invoke<T>(`plugin:window|${name}`, { label, ...args });
}

export class ShellWindow {
  constructor(readonly label: string) {}
  show() { return op(this.label, "show"); }
  hide() { return op(this.label, "hide"); }
  close() { return op(this.label, "close"); }
  setFocus() { return op(this.label, "set_focus"); }
  setSize(width: number, height: number) { return op(this.label, "set_size", { width, height }); }
  setPosition(x: number, y: number) { return op(this.label, "set_position", { x, y }); }
  startDragging() { return op(this.label, "start_dragging"); }
  isVisible() { return op<boolean>(this.label, "is_visible"); }
  innerSize() { return op<{ width: number; height: number }>(this.label, "inner_size"); }
  outerPosition() { return op<{ x: number; y: number }>(this.label, "outer_position"); }
  title() { return op<string>(this.label, "title"); }
}

export function windowByLabel(label: WindowLabel | string): ShellWindow {
  return new ShellWindow(label);
}

// This window's own moved notification (physical pixels).
export function onMoved(handler: (position: { x: number; y: number }) => void): Promise<UnlistenFn> {
  return listen<{ x: number; y: number }>("window://moved", handler);
}
