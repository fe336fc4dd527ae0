// The shell's signed updater, as the main page drives it: the feed check,
// the download and install (its course arrives as DOWNLOAD_EVENT events to
// the asking page) and the restart into the installed version.
import { invoke } from "./ipc";

export interface UpdateInfo {
  version: string;
  notes?: string;
  date?: string;
}

export const DOWNLOAD_EVENT = "updater-download";

export function check(): Promise<UpdateInfo | null> {
  return invoke<UpdateInfo | null>("plugin:updater|check");
}

export function downloadAndInstall(): Promise<void> {
  return invoke("plugin:updater|download_and_install");
}

export function restart(): Promise<void> {
  return invoke("plugin:process|restart");
}
