// Small rules shared by the main window's sections.

// A tiny observable state holder: sections re-render when it changes.
export class Observable<S> {
  private listeners = new Set<() => void>();
  constructor(protected state: S) {}
  get(): S {
    return this.state;
  }
  protected set(patch: Partial<S>): void {
    this.state = { ...this.state, ...patch };
    for (const l of [...this.listeners]) l();
  }
  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
}

// "1 word", "2 words".
export function plural(n: number, one: string, many: string): string {
  return `${n} ${n === 1 ? one : many}`;
}

// A command's error text when it has one (a non-empty string, or an error
// object's non-empty message), else the fallback.
export function commandError(error: unknown, fallback: string): string {
  if (typeof error === "string" && error.length > 0) return error;
  if (error && typeof error === "object") {
    const m = (error as { message?: unknown }).message;
    if (typeof m === "string" && m.length > 0) return m;
  }
  return fallback;
}

// Resolves once every CSS transition running in the element has ended (at
// once without an element or without running transitions). The caller has
// already let the page lay out the change that starts them.
export function transitionsSettled(el: Element | null | undefined): Promise<void> {
  if (!el || typeof (el as HTMLElement).getAnimations !== "function") return Promise.resolve();
  const running = (el as HTMLElement)
    .getAnimations({ subtree: true })
    .filter((a) => typeof CSSTransition !== "undefined" && a instanceof CSSTransition);
  return Promise.all(running.map((a) => a.finished.catch(() => undefined))).then(() => undefined);
}

// Waits for the next layout of the page (two animation frames).
export function nextLayout(): Promise<void> {
  if (typeof requestAnimationFrame !== "function") return Promise.resolve();
  return new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(() => ok())));
}
