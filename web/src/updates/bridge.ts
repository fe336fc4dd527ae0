// The update state's ports on the shell: its updater, the process restart,
// the app version and the settings.json store.
import { Store, app, listen, updater } from "../shell";
import type { DownloadEvent, UpdatePorts } from "./logic";

const SETTINGS_FILE = "settings.json";

export function bridgeUpdatePorts(): UpdatePorts {
  let store: Promise<Store> | null = null;
  const settings = () => (store ??= Store.load(SETTINGS_FILE).catch((e) => {
    store = null;
    throw e;
  }));
  return {
    check: () => updater.check(),
    async downloadAndInstall(onEvent) {
      const off = await listen<DownloadEvent>(updater.DOWNLOAD_EVENT, onEvent);
      try {
        await updater.downloadAndInstall();
      } finally {
        off();
      }
    },
    restart: () => updater.restart(),
    getVersion: () => app.getVersion(),
    readSetting: async (key) => (await settings()).get(key),
    async writeSetting(key, value) {
      const s = await settings();
      await s.set(key, value);
      await s.save();
    },
  };
}
