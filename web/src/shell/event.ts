// Events from the core (and from other pages). The shell delivers an event
// only to windows whose page listens to it, so the first handler of a name
// subscribes this window and the last one unsubscribes it.
import { installEventSink, invoke } from "./ipc";

export type EventHandler<T> = (payload: T) => void;
export type UnlistenFn = () => void;

const handlers = new Map<string, Set<EventHandler<unknown>>>();

installEventSink({
  event({ event, payload }) {
    for (const h of [...(handlers.get(event) ?? [])]) {
      try {
        h(payload);
      } catch (e) {
        console.error(`listener of ${event} failed`, e);
      }
    }
  },
});

export async function listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  let set = handlers.get(event);
  const first = !set || set.size === 0;
  if (!set) handlers.set(event, (set = new Set()));
  set.add(handler as EventHandler<unknown>);
  if (first) {
    try {
      await invoke("plugin:event|listen", { event });
    } catch (e) {
      set.delete(handler as EventHandler<unknown>);
      throw e;
    }
  }
  let done = false;
  return () => {
    if (done) return;
    done = true;
    set!.delete(handler as EventHandler<unknown>);
    if (set!.size === 0) void invoke("plugin:event|unlisten", { event }).catch(() => {});
  };
}

export async function once<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  const unlisten = await listen<T>(event, (payload) => {
    unlisten();
    handler(payload);
  });
  return unlisten;
}

// To every window that listens.
export function emit(event: string, payload: unknown = null): Promise<void> {
  return invoke("plugin:event|emit", { event, payload });
}

// To the window with this label only.
export function emitTo(target: string, event: string, payload: unknown = null): Promise<void> {
  return invoke("plugin:event|emit_to", { target, event, payload });
}
