// The pages' side of the shell's bridge. Every call is one message to the
// "ipc" handler that the shell installs in each window's webview; the shell
// answers it with {ok, value} or {ok: false, error}.

export type Args = Record<string, unknown>;

export type Reply = { ok: true; value: unknown } | { ok: false; error: unknown };

export interface Transport {
  postMessage(message: { cmd: string; args: Args }): Promise<Reply>;
}

interface ShellWindow {
  webkit?: { messageHandlers?: { ipc?: Transport } };
  __QUOR_IPC__?: { event(message: { event: string; payload: unknown }): void };
}

let override: Transport | null = null;

// Tests and page previews outside the shell install their own transport.
export function setTransport(t: Transport | null): void {
  override = t;
}

function transport(): Transport {
  if (override) return override;
  const handler = (globalThis as unknown as ShellWindow).webkit?.messageHandlers?.ipc;
  if (!handler) throw new Error("not running inside the application shell");
  return handler;
}

// Calls an application command (or, with a "plugin:" name, one of the
// shell's own operations). Rejects with the command's error value unchanged.
export async function invoke<T = unknown>(cmd: string, args: Args = {}): Promise<T> {
  const reply = await transport().postMessage({ cmd, args });
  if (reply && reply.ok === true) return reply.value as T;
  throw reply ? reply.error : new Error("no answer from the shell");
}

// The one rule by which pages show a failed call.
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string")
    return (error as { message: string }).message;
  return "Operation failed.";
}

export function eventSink(): NonNullable<ShellWindow["__QUOR_IPC__"]> | undefined {
  return (globalThis as unknown as ShellWindow).__QUOR_IPC__;
}

export function installEventSink(sink: NonNullable<ShellWindow["__QUOR_IPC__"]>): void {
  (globalThis as unknown as ShellWindow).__QUOR_IPC__ = sink;
}
