// The interface look and the native chrome that follows it. The chrome calls
// are chained: each starts once the previous one has settled, so the window
// ends at the last look asked for.
export type Look = "new" | "draft";

export const LOOK_KEY = "quor.uiLook";
export const OLD_LOOK_KEY = "quor.dev.uiLook";

export function readLook(storage: Storage): Look {
  const stored = storage.getItem(LOOK_KEY) ?? storage.getItem(OLD_LOOK_KEY);
  return stored === "draft" ? "draft" : "new";
}

export function storeLook(storage: Storage, look: Look): void {
  storage.setItem(LOOK_KEY, look);
  storage.removeItem(OLD_LOOK_KEY);
}

export interface ChromePort {
  setWindowChrome(mode: "new" | "draft" | "clear"): Promise<unknown>;
  clearEffects(): Promise<unknown>;
}

export class ChromeChain {
  private tail: Promise<void> = Promise.resolve();
  constructor(private readonly port: ChromePort) {}

  private then(step: () => Promise<unknown>): void {
    this.tail = this.tail.then(() => step().then(() => undefined, () => undefined));
  }

  // Leaving `from` (null on the first apply) for `to`.
  apply(from: Look | null, to: Look): Promise<void> {
    if (from === to) return this.tail;
    if (from === "new") this.then(() => this.port.setWindowChrome("clear"));
    if (from === "draft") {
      this.then(() => this.port.setWindowChrome("clear"));
      this.then(() => this.port.clearEffects());
    }
    this.then(() => this.port.setWindowChrome(to));
    if (to === "new") this.then(() => this.port.clearEffects());
    return this.tail;
  }

  settled(): Promise<void> {
    return this.tail;
  }
}
