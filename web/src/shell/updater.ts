// The shell's signed updater, as the main page drives it. The shell answers
// with an error until checking and installing are part of the build.
import { invoke } from "./ipc";

export interface UpdateInfo {
  version: string;
  notes?: string;
  date?: string;
}

export function check(): Promise<UpdateInfo | null> {
  return invoke<UpdateInfo | null>("plugin:updater|check");
}

export function downloadAndInstall(): Promise<void> {
  return invoke("plugin:updater|download_and_install");
}

export function restart(): Promise<void> {
  return invoke("plugin:process|restart");
}
