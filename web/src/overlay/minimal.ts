// The minimal look's zone: when its toolbar shows, which menu is open, and
// when the window takes the pointer. The window lets clicks through outside
// its controls, so it may never see the pointer enter; the core reports the
// cursor ("overlay-cursor") and its nearness ("overlay-proximity") instead.
import type { Timers } from "./logic";

export const COLLAPSE_MS = 160;

export type Menu = "language" | "profile" | null;

// What lies under a point of the page.
export interface PointTarget {
  // Inside the toolbar, a locked speaking pill or the hint card.
  capture: boolean;
  // The control that gets the forced hover look, if any.
  hover: string | null;
}

export interface ZonePorts {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  timers: Timers;
  at(x: number, y: number): PointTarget;
  changed(): void;
}

export class MinimalZone {
  expanded = false;
  menu: Menu = null;
  hover: string | null = null;
  // The fix button's group stays open while the pointer moves onto its chevron.
  fixGroupOpen = false;
  private cursorInside = false;
  private collapse: unknown = null;
  private capture: boolean | null = null;
  // A card that needs the pointer wherever it is (the consent card).
  private held = false;
  // Menus and the toolbar give way while speaking or transforming.
  private busy = false;

  constructor(private readonly p: ZonePorts) {}

  setBusy(busy: boolean): void {
    this.busy = busy;
    if (busy) {
      this.menu = null;
      this.cancelCollapse();
      this.expanded = false;
    }
    this.p.changed();
  }

  pointerEnter(): void {
    if (this.cursorInside) this.expand();
  }

  pointerLeave(): void {
    this.scheduleCollapse();
  }

  proximity(payload: unknown): void {
    if ((payload as { inside?: unknown } | null)?.inside === true) this.expand();
    else this.scheduleCollapse();
  }

  cursor(payload: unknown): void {
    const c = payload as { x?: unknown; y?: unknown; inside?: unknown } | null;
    if (c?.inside === true && typeof c.x === "number" && typeof c.y === "number") {
      this.cursorInside = true;
      const target = this.p.at(c.x, c.y);
      this.requestCapture(this.held || target.capture);
      if (target.hover !== this.hover) {
        this.fixGroupOpen = target.hover === "fix" || (this.fixGroupOpen && target.hover === "fix-menu");
        this.hover = target.hover;
        this.p.changed();
      }
      return;
    }
    this.cursorInside = false;
    this.hover = null;
    this.fixGroupOpen = false;
    this.p.changed();
    this.scheduleCollapse();
  }

  openMenu(menu: Menu): void {
    if (this.busy && menu) return;
    this.menu = this.menu === menu ? null : menu;
    this.p.changed();
  }

  closeMenu(): void {
    if (!this.menu) return;
    this.menu = null;
    this.p.changed();
  }

  holdCapture(on: boolean): void {
    if (this.held === on) return;
    this.held = on;
    this.requestCapture(on);
  }

  // The core cleared the capture when it hid the window.
  hidden(): void {
    this.capture = null;
  }

  // The page goes away: a capture it holds is released.
  close(): void {
    if (this.capture) void this.p.invoke("set_overlay_pointer_capture", { capture: false }).catch(() => {});
    this.capture = null;
  }

  private requestCapture(want: boolean): void {
    if (this.capture === want) return;
    this.capture = want;
    this.p.invoke("set_overlay_pointer_capture", { capture: want }).catch(() => {
      // Forgotten, so that the next cursor report asks again.
      this.capture = null;
    });
  }

  private expand(): void {
    this.cancelCollapse();
    if (this.busy || this.expanded) return;
    this.expanded = true;
    this.p.changed();
  }

  private scheduleCollapse(): void {
    if (this.menu || this.collapse !== null || !this.expanded) return;
    this.collapse = this.p.timers.setTimeout(() => {
      this.collapse = null;
      if (this.menu) return;
      this.expanded = false;
      this.p.changed();
    }, COLLAPSE_MS);
  }

  private cancelCollapse(): void {
    if (this.collapse !== null) this.p.timers.clearTimeout(this.collapse);
    this.collapse = null;
  }
}
