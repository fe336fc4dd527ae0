// The main shell joined to the shell's bridge: the ports of the real window.
import { commands, events } from "../generated/bindings";
import { app, dialog, invoke, listen, windowByLabel } from "../shell";
import { mainUpdates } from "../updates";
import { AccountModel } from "./account";
import { SIGN_OUT_CONFIRM } from "./AccountScreens";
import type { ShellPorts } from "./MainShell";

export function bridgePorts(): ShellPorts {
  const inShell = Boolean((globalThis as { webkit?: { messageHandlers?: { ipc?: unknown } } }).webkit?.messageHandlers?.ipc);
  const main = windowByLabel("main");
  return {
    inShell,
    chrome: {
      setWindowChrome: (mode) => commands.setWindowChrome(mode),
      clearEffects: () => invoke("plugin:window|set_effects", { label: "main", effects: [] }),
    },
    hideWindow: () => main.hide(),
    startDragging: () => main.startDragging(),
    getVersion: () => app.getVersion(),
    readiness: {
      report: (event, payload) => void invoke("native_smoke_emit_readiness", { event, payload }).catch(() => {}),
    },
    getModelStatus: () => commands.getModelStatus(),
    onModelStatus: (h) => events.modelStatus.listen(h),
    onMainNavigate: (h) => events.mainNavigate.listen(h),
    onCheckForUpdates: (h) => listen("check-for-updates", () => h()),
    checkForUpdate: () => mainUpdates().checkForUpdate(),
  };
}

export function bridgeAccount(inShell: boolean): AccountModel {
  return new AccountModel({
    getAccountState: () => commands.getAccountState(),
    beginSignIn: () => commands.accountBeginSignIn(),
    signOut: () => commands.accountSignOut(),
    onStateChanged: (h) => events.accountStateChanged.listen(h),
    onSignInFailed: (h) => events.accountSignInFailed.listen(h),
    confirmSignOut: () =>
      inShell
        ? dialog.confirm(SIGN_OUT_CONFIRM, { title: "Sign Out", kind: "warning" })
        : Promise.resolve(window.confirm(SIGN_OUT_CONFIRM)),
  });
}
