// Notifications of the main window: success and info close themselves, an
// error stays until dismissed.
import { Observable } from "../sections/common";

export type ToastKind = "success" | "info" | "error";
export interface Toast {
  id: number;
  kind: ToastKind;
  message: string;
}

const LIFETIME_MS: Record<ToastKind, number | null> = { success: 3500, info: 4000, error: null };

export class Toasts extends Observable<{ toasts: Toast[] }> {
  private next = 1;
  private timers = new Map<number, ReturnType<typeof setTimeout>>();

  constructor() {
    super({ toasts: [] });
  }

  show(kind: ToastKind, message: string): number {
    const id = this.next++;
    this.set({ toasts: [...this.state.toasts, { id, kind, message }] });
    const life = LIFETIME_MS[kind];
    if (life !== null) this.timers.set(id, setTimeout(() => this.dismiss(id), life));
    return id;
  }

  dismiss(id: number): void {
    const timer = this.timers.get(id);
    if (timer !== undefined) clearTimeout(timer);
    this.timers.delete(id);
    if (this.state.toasts.some((t) => t.id === id)) this.set({ toasts: this.state.toasts.filter((t) => t.id !== id) });
  }
}
