// Message boxes of the shell (the file dialogs are opened by core commands).
import { invoke } from "./ipc";

export type MessageKind = "info" | "warning" | "error";

export function message(text: string, options: { title?: string; kind?: MessageKind } = {}): Promise<boolean> {
  return invoke<boolean>("plugin:dialog|message", { message: text, buttons: "ok", ...options });
}

export function ask(text: string, options: { title?: string; kind?: MessageKind } = {}): Promise<boolean> {
  return invoke<boolean>("plugin:dialog|message", { message: text, buttons: "yes-no", ...options });
}

export function confirm(text: string, options: { title?: string; kind?: MessageKind } = {}): Promise<boolean> {
  return invoke<boolean>("plugin:dialog|message", { message: text, buttons: "ok-cancel", ...options });
}
