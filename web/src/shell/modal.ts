// The open layers of a page (dialogs, menus, pop-ups), innermost last.
// Escape closes the innermost one only; a modal dialog keeps the keyboard
// focus inside itself while no layer above it is open, takes the focus when
// it opens and gives it back when it closes.
import { useEffect, useRef, type RefObject } from "react";

interface Layer {
  close(): void;
  box: RefObject<HTMLElement | null> | null;
}

const layers: Layer[] = [];
let listening = false;

// Bubbling on the window: a control that handles Escape itself (a search
// field clearing its text, a shortcut being captured) stops it before.
function onKey(e: KeyboardEvent): void {
  if (e.defaultPrevented || e.isComposing) return;
  const top = layers[layers.length - 1];
  if (!top) return;
  if (e.key === "Escape") {
    e.preventDefault();
    top.close();
  } else if (e.key === "Tab") {
    for (let i = layers.length - 1; i >= 0; i--) {
      const el = layers[i].box?.current;
      if (el) return trapTab(e, el);
    }
  }
}

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function focusables(box: HTMLElement): HTMLElement[] {
  return [...box.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => el.getClientRects().length > 0);
}

function trapTab(e: KeyboardEvent, box: HTMLElement): void {
  const items = focusables(box);
  const active = document.activeElement;
  if (items.length === 0) {
    e.preventDefault();
    box.focus();
    return;
  }
  const first = items[0];
  const last = items[items.length - 1];
  if (!box.contains(active)) {
    e.preventDefault();
    (e.shiftKey ? last : first).focus();
  } else if (e.shiftKey && (active === first || active === box)) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && active === last) {
    e.preventDefault();
    first.focus();
  }
}

function push(layer: Layer): () => void {
  layers.push(layer);
  if (!listening) {
    window.addEventListener("keydown", onKey);
    listening = true;
  }
  return () => {
    const i = layers.indexOf(layer);
    if (i >= 0) layers.splice(i, 1);
  };
}

// A layer that Escape closes while `open`. The latest `close` is called, so
// a fresh callback on every render neither re-registers nor reorders it.
export function useEscapeLayer(open: boolean, close: () => void): void {
  const latest = useRef(close);
  latest.current = close;
  useEffect(() => {
    if (!open) return;
    return push({ close: () => latest.current(), box: null });
  }, [open]);
}

// A modal dialog whose frame is `box`. On opening the focus goes to the
// first control inside (or to the frame with `focus: "frame"`) unless the
// dialog already placed it inside itself.
export function useModal(box: RefObject<HTMLElement | null>, close: () => void, { focus = "first" }: { focus?: "first" | "frame" } = {}): void {
  const latest = useRef(close);
  latest.current = close;
  useEffect(() => {
    const el = box.current;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    if (el && !el.contains(document.activeElement)) {
      const target = focus === "first" ? (focusables(el)[0] ?? el) : el;
      target.focus({ preventScroll: true });
    }
    const pop = push({ close: () => latest.current(), box });
    return () => {
      pop();
      if (before?.isConnected && (!el || !el.contains(before))) before.focus({ preventScroll: true });
    };
  }, [box, focus]);
}
