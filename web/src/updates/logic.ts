// The main page's update state: the check at page start and every day while
// automatic checks are on, the manual check, skipping a version, and the
// download and install followed by the restart. The two choices live in
// settings.json, read and written by the page itself.
import { Observable } from "../sections/common";

export type UpdateStatus = "idle" | "checking" | "available" | "up_to_date" | "downloading" | "installing" | "error";
export type CheckAnswer = "installing" | "idle" | "available" | "up_to_date" | "error";

export interface FoundUpdate {
  version: string;
  notes?: string | null;
  date?: string | null;
}

export type DownloadEvent =
  | { event: "Started"; contentLength?: number | null }
  | { event: "Progress"; chunkLength: number }
  | { event: "Finished" };

export interface UpdatePorts {
  check(): Promise<FoundUpdate | null>;
  downloadAndInstall(onEvent: (e: DownloadEvent) => void): Promise<void>;
  restart(): Promise<void>;
  getVersion(): Promise<string>;
  // settings.json through the shell's store; a missing key reads undefined.
  readSetting(key: string): Promise<unknown>;
  writeSetting(key: string, value: unknown): Promise<void>;
}

export interface UpdateState {
  status: UpdateStatus;
  newVersion: string | null;
  releaseNotes: string | null;
  downloadProgress: number | null;
  error: string | null;
  autoCheckEnabled: boolean;
  skippedVersion: string | null;
  runningVersion: string;
}

export const ENABLED_KEY = "auto_update.enabled";
export const SKIPPED_KEY = "auto_update.skipped_version";
export const DAY_MS = 86_400_000;
export const UP_TO_DATE_MS = 3000;

export const CHECK_TEXTS = {
  feed: "Could not find a published stable update feed. Confirm the public updater metadata and assets are available.",
  network: "Could not reach the update server. Check your connection and try again.",
  empty: "Could not check for updates. Confirm the public stable update feed is available and try again.",
} as const;
export const INSTALL_TEXTS = {
  signature:
    "The update downloaded, but its signature could not be verified. Confirm the release artifacts were signed correctly and try again.",
  network:
    "Could not download the update because the update server could not be reached. Check your connection and try again.",
  empty: "Update installation failed. Try again from Settings.",
} as const;

const FEED_WORDS = ["404", "latest.json", "not found", "no release found", "could not fetch a valid release"];
const SIGNATURE_WORDS = ["signature", "verify", "verification", "checksum", "pubkey"];
const NETWORK_WORDS = ["network", "timed out", "timeout", "dns", "offline", "socket", "connection", "failed to fetch", "could not connect"];

function failureText(error: unknown): string {
  if (typeof error === "string") return error.trim();
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string")
    return (error as { message: string }).message.trim();
  return "";
}

function has(text: string, words: readonly string[]): boolean {
  const t = text.toLowerCase();
  return words.some((w) => t.includes(w));
}

export function checkMessage(error: unknown): string {
  const text = failureText(error);
  if (has(text, FEED_WORDS)) return CHECK_TEXTS.feed;
  if (has(text, NETWORK_WORDS)) return CHECK_TEXTS.network;
  return text || CHECK_TEXTS.empty;
}

export function installMessage(error: unknown): string {
  const text = failureText(error);
  if (has(text, SIGNATURE_WORDS)) return INSTALL_TEXTS.signature;
  if (has(text, NETWORK_WORDS)) return INSTALL_TEXTS.network;
  return text || INSTALL_TEXTS.empty;
}

const HEADING = /^(what['\u2019]?s new|changes in this release|changes since .+)$/i;
const MORE_FIXES = /^And \d+ more fixes and improvements$/;

// The notes as the banner and the dialog list them.
export function noteLines(notes: string | null | undefined): string[] {
  if (!notes || notes.trim() === "") return [];
  return notes
    .split(/\r?\n/)
    .map((l) => l.trim().replace(/^[-*\u2022]\s+/, ""))
    .filter((l) => l !== "" && !HEADING.test(l));
}

// "1 change." / "{n} changes.", left out when the notes sum up the rest.
export function changeCount(lines: string[]): string | null {
  if (lines.length === 0 || lines.some((l) => MORE_FIXES.test(l))) return null;
  return lines.length === 1 ? "1 change." : `${lines.length} changes.`;
}

export class UpdateModel extends Observable<UpdateState> {
  private pending: FoundUpdate | null = null;
  private installing = false;
  private generation = 0;
  private started = false;
  private daily: ReturnType<typeof setInterval> | null = null;
  private backToIdle: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly ports: UpdatePorts) {
    super({
      status: "idle", newVersion: null, releaseNotes: null, downloadProgress: null, error: null,
      autoCheckEnabled: true, skippedVersion: null, runningVersion: "0.1.0",
    });
  }

  async start(): Promise<void> {
    if (this.started) return;
    this.started = true;
    this.ports.getVersion().then((v) => this.set({ runningVersion: v }), () => {});
    this.daily = setInterval(() => {
      if (!this.state.autoCheckEnabled || this.installing) return;
      void this.automaticCheck(false);
    }, DAY_MS);
    this.set({ autoCheckEnabled: await this.readEnabled(), skippedVersion: await this.readSkipped() });
    if (!(await this.readEnabled())) return;
    this.set({ skippedVersion: await this.readSkipped() });
    if (this.installing) return;
    await this.automaticCheck(true);
  }

  stop(): void {
    if (this.daily) clearInterval(this.daily);
    if (this.backToIdle) clearTimeout(this.backToIdle);
    this.daily = this.backToIdle = null;
  }

  async checkForUpdate(): Promise<CheckAnswer> {
    if (this.installing) return "installing";
    const generation = this.generation;
    this.set({ status: "checking", error: null });
    let found: FoundUpdate | null;
    try {
      found = await this.ports.check();
    } catch (e) {
      if (generation !== this.generation) return "installing";
      this.set({ status: "error", error: checkMessage(e) });
      return "error";
    }
    if (generation !== this.generation) return "installing";
    if (found && found.version === this.state.skippedVersion) {
      this.set({ status: "idle" });
      return "idle";
    }
    if (found) {
      this.offer(found);
      return "available";
    }
    this.set({ status: "up_to_date" });
    if (this.backToIdle) clearTimeout(this.backToIdle);
    this.backToIdle = setTimeout(() => {
      this.backToIdle = null;
      if (this.state.status === "up_to_date") this.set({ status: "idle" });
    }, UP_TO_DATE_MS);
    return "up_to_date";
  }

  async downloadAndInstall(): Promise<void> {
    if (!this.pending) return;
    this.installing = true;
    this.generation++;
    this.set({ status: "downloading", downloadProgress: 0 });
    let total: number | null = null;
    let received = 0;
    try {
      await this.ports.downloadAndInstall((e) => {
        if (e.event === "Started") {
          total = typeof e.contentLength === "number" ? e.contentLength : null;
        } else if (e.event === "Progress") {
          received += e.chunkLength;
          if (total !== null && total > 0)
            this.set({ downloadProgress: Math.min(99, Math.round((received / total) * 100)) });
        } else if (e.event === "Finished") {
          this.set({ downloadProgress: 100, status: "installing" });
        }
      });
      await this.ports.restart();
    } catch (e) {
      this.installing = false;
      this.set({ status: "error", downloadProgress: null, error: installMessage(e) });
    }
  }

  skipVersion(): void {
    const version = this.state.newVersion;
    if (!version) return;
    this.set({ skippedVersion: version, status: "idle" });
    void this.write(SKIPPED_KEY, version);
  }

  setAutoCheckEnabled(on: boolean): void {
    this.set({ autoCheckEnabled: on });
    void this.write(ENABLED_KEY, on);
  }

  private offer(found: FoundUpdate): void {
    this.pending = found;
    this.set({ newVersion: found.version, releaseNotes: found.notes ? found.notes : null, status: "available" });
  }

  private async automaticCheck(clearError: boolean): Promise<void> {
    const generation = this.generation;
    this.set(clearError ? { status: "checking", error: null } : { status: "checking" });
    try {
      const found = await this.ports.check();
      if (generation !== this.generation) return;
      if (!found || found.version === this.state.skippedVersion) this.set({ status: "idle" });
      else this.offer(found);
    } catch {
      if (generation !== this.generation) return;
      this.set({ status: "idle" });
    }
  }

  private async readEnabled(): Promise<boolean> {
    try {
      const v = await this.ports.readSetting(ENABLED_KEY);
      return typeof v === "boolean" ? v : true;
    } catch {
      return true;
    }
  }

  private async readSkipped(): Promise<string | null> {
    try {
      const v = await this.ports.readSetting(SKIPPED_KEY);
      return typeof v === "string" ? v : null;
    } catch {
      return null;
    }
  }

  private async write(key: string, value: unknown): Promise<void> {
    try {
      await this.ports.writeSetting(key, value);
    } catch {
      // The choice holds for this page's life; the next start reads the default.
    }
  }
}
