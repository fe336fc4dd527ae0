export { invoke, errorText, setTransport } from "./ipc";
export type { Transport, Reply } from "./ipc";
export { listen, once, emit, emitTo } from "./event";
export type { UnlistenFn, EventHandler } from "./event";
export { windowByLabel, ShellWindow, onMoved } from "./window";
export * as dialog from "./dialog";
export { Store } from "./store";
export * as updater from "./updater";
export * as app from "./app";
