// Crash reports of a page: the browser client runs only while the user's
// "crash_reports.enabled" is on, and nothing that could carry dictation
// content, the user or the request leaves the page. Every page starts this
// module at load (reports off until the setting is known) and wraps its root
// in CrashBoundary.
import * as Sentry from "@sentry/browser";
import type { Breadcrumb, ErrorEvent, Event } from "@sentry/browser";
import { Component, type ErrorInfo, type ReactNode } from "react";
import { invoke } from "./ipc";

declare const __QUOR_CRASH_REPORT_ENDPOINT__: string;

declare const __QUOR_PAGES_VERSION__: string;
// The product slug and the page bundle's own version.
const RELEASE = `vantor-voice@${typeof __QUOR_PAGES_VERSION__ === "string" ? __QUOR_PAGES_VERSION__ : "0.8.0-beta.137.1"}`;

export const REDACTED = "[redacted transcript]";
export const REDACTED_NESTED = "[redacted nested value]";
export const BREADCRUMB_LIMIT = 30;
export const FALLBACK_TEXT = "Something went wrong. Restart this window from the tray menu.";
const MAX_DEPTH = 8;

export const normalizeFieldName = (name: string): string => name.toLowerCase().replace(/[^a-z0-9]/g, "");

const FORBIDDEN = new Set(
  [
    "input_text", "output_text", "raw_transcript", "refined_transcript", "transcript", "prompt",
    "provider_response", "provider_response_text", "audio", "audio_bytes", "wav", "pcm", "samples",
    "audio_base64", "audio_payload", "audio_body", "wav_bytes", "recording", "voice_recording",
    "instruction", "instructions", "custom_instruction", "snippet", "snippet_body", "snippets",
    "clipboard", "clipboard_text", "insertion_context", "context_left", "context_right",
  ].map(normalizeFieldName),
);

export const isForbiddenPageKey = (name: string): boolean => {
  const n = normalizeFieldName(name);
  return n.length > 0 && FORBIDDEN.has(n);
};

type Transport = ReturnType<typeof Sentry.makeFetchTransport>;
export type TransportFactory = (options: Parameters<typeof Sentry.makeFetchTransport>[0]) => Transport;

interface PageState {
  started: boolean;
  clientStarted: boolean;
  endpoint: string;
  transport?: TransportFactory;
  enabled: boolean;
  generation: number;
}

const state: PageState = { started: false, clientStarted: false, endpoint: "", enabled: false, generation: 0 };

export function redactPageValue(value: unknown, depth = 0): unknown {
  if (depth > MAX_DEPTH) return REDACTED_NESTED;
  if (typeof value === "string") return REDACTED;
  if (value instanceof Error) return { name: value.name, message: REDACTED };
  if (Array.isArray(value)) return value.map((v) => redactPageValue(v, depth + 1));
  if (value === null || typeof value !== "object") return value;
  const out: Record<string, unknown> = {};
  for (const [name, member] of Object.entries(value as Record<string, unknown>)) {
    out[name] = isForbiddenPageKey(name) ? REDACTED : redactPageValue(member, depth + 1);
  }
  return out;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

function urlWithoutQuery(url: string): string {
  try {
    const u = new URL(url);
    u.search = "";
    u.hash = "";
    return u.toString();
  } catch {
    const cut = url.search(/[?#]/);
    return cut < 0 ? url : url.slice(0, cut);
  }
}

// A fingerprint's own variables ("{{ default }}") carry nothing of the user's.
const FINGERPRINT_VARIABLE = /^\{\{\s*[a-z._]+\s*\}\}$/;

// What the core does for its frames, in the page's terms: a frame's file
// loses its query and fragment, its variables and the source lines around
// it are redacted; function, module and line numbers stay.
function scrubFrames(stacktrace: unknown): void {
  if (!isObject(stacktrace) || !Array.isArray(stacktrace.frames)) return;
  for (const frame of stacktrace.frames) {
    if (!isObject(frame)) continue;
    for (const key of ["filename", "abs_path"]) if (typeof frame[key] === "string") frame[key] = urlWithoutQuery(frame[key] as string);
    if ("vars" in frame) frame.vars = redactPageValue(frame.vars, 0);
    if (typeof frame.context_line === "string") frame.context_line = REDACTED;
    for (const key of ["pre_context", "post_context"])
      if (Array.isArray(frame[key])) frame[key] = (frame[key] as unknown[]).map(() => REDACTED);
  }
}

function scrubStacktracesOf(owner: unknown): void {
  if (!isObject(owner)) return;
  scrubFrames(owner.stacktrace);
  scrubFrames(owner.raw_stacktrace);
}

export function scrubPageBreadcrumb(breadcrumb: Breadcrumb | null): Breadcrumb | null {
  try {
    if (!state.enabled || !isObject(breadcrumb)) return null;
    const b = breadcrumb as Breadcrumb & Record<string, unknown>;
    delete b.data;
    if (typeof b.message === "string") b.message = REDACTED;
    return b;
  } catch {
    return null;
  }
}

export function scrubPageEvent<T extends Event>(event: T | null): T | null {
  try {
    if (!state.enabled || !isObject(event)) return null;
    const e = event as T & Record<string, unknown>;
    delete e.server_name;
    if (isObject(e.request)) {
      const r = e.request as Record<string, unknown>;
      delete r.data;
      delete r.cookies;
      delete r.headers;
      delete r.query_string;
      if (typeof r.url === "string") r.url = urlWithoutQuery(r.url);
    }
    if (isObject(e.user)) {
      const id = (e.user as Record<string, unknown>).id;
      e.user = id === undefined ? {} : { id: id as string };
    }
    if (Array.isArray(e.breadcrumbs)) {
      e.breadcrumbs = e.breadcrumbs.map((b) => scrubPageBreadcrumb(b)).filter((b): b is Breadcrumb => b !== null);
    }
    if (typeof e.message === "string") e.message = REDACTED;
    const values = isObject(e.exception) ? (e.exception as { values?: unknown }).values : undefined;
    if (Array.isArray(values)) {
      for (const v of values) if (isObject(v) && typeof v.value === "string") v.value = REDACTED;
    }
    // The log entry's text and the tag values are redacted as the core does:
    // both can be built from what the user said.
    if (isObject(e.logentry)) {
      const le = e.logentry as Record<string, unknown>;
      delete le.params;
      if (typeof le.message === "string") le.message = REDACTED;
    }
    if (isObject(e.tags)) {
      for (const name of Object.keys(e.tags)) (e.tags as Record<string, unknown>)[name] = REDACTED;
    }
    const fields = e as Record<string, unknown>;
    for (const key of ["culprit", "transaction"]) if (typeof fields[key] === "string") fields[key] = REDACTED;
    if (Array.isArray(e.fingerprint)) {
      e.fingerprint = e.fingerprint.map((part) =>
        typeof part === "string" && FINGERPRINT_VARIABLE.test(part) ? part : REDACTED,
      );
    }
    if (Array.isArray(values)) for (const v of values) scrubStacktracesOf(v);
    scrubStacktracesOf(e);
    const threads = isObject(e.threads) ? (e.threads as { values?: unknown }).values : undefined;
    if (Array.isArray(threads)) for (const t of threads) scrubStacktracesOf(t);
    if ("extra" in e) e.extra = redactPageValue(e.extra, 0) as T["extra"];
    if ("contexts" in e) e.contexts = redactPageValue(e.contexts, 0) as T["contexts"];
    return e;
  } catch {
    return null;
  }
}

const DROPPED_INTEGRATIONS = ["replay", "profil", "log", "session"];

function startClient(): void {
  if (state.clientStarted || !state.endpoint) return;
  state.clientStarted = true;
  Sentry.init({
    dsn: state.endpoint,
    release: RELEASE,
    environment: "production",
    enabled: state.enabled,
    sendClientReports: false,
    dataCollection: {
      userInfo: false,
      cookies: false,
      httpHeaders: { request: false, response: false },
      httpBodies: [],
      urlQueryParams: false,
      graphQL: { document: false, variables: false },
      genAI: { inputs: false, outputs: false },
      mcp: { inputs: false, outputs: false },
      databaseQueryData: false,
      queues: false,
      stackFrameVariables: false,
    },
    maxBreadcrumbs: BREADCRUMB_LIMIT,
    integrations: (defaults) =>
      defaults.filter((i) => !DROPPED_INTEGRATIONS.some((word) => i.name.toLowerCase().includes(word))),
    beforeSend: (event: ErrorEvent) => scrubPageEvent(event),
    beforeBreadcrumb: (b: Breadcrumb) => scrubPageBreadcrumb(b),
    beforeSendLog: () => null,
    beforeSendMetric: () => null,
    ...(state.transport ? { transport: state.transport } : {}),
  });
}

export function setCrashReportingEnabled(on: boolean): void {
  state.generation += 1;
  state.enabled = on;
  if (on) startClient();
  const client = Sentry.getClient();
  if (client) client.getOptions().enabled = on;
}

// The name the settings code knows the page switch by.
export const setPageCrashReporting = setCrashReportingEnabled;

function askSettings(): void {
  const generation = state.generation;
  invoke<{ crashReports?: { enabled?: boolean } }>("get_settings").then(
    (settings) => {
      if (state.generation !== generation) return;
      setCrashReportingEnabled(settings?.crashReports?.enabled !== false);
    },
    () => {
      if (state.generation !== generation) return;
      setCrashReportingEnabled(false);
    },
  );
}

export interface CrashReportingOptions {
  endpoint?: string;
  transport?: TransportFactory;
}

export function initCrashReporting(options?: CrashReportingOptions): void {
  if (state.started) return;
  const built = typeof __QUOR_CRASH_REPORT_ENDPOINT__ === "string" ? __QUOR_CRASH_REPORT_ENDPOINT__ : "";
  const endpoint = (options?.endpoint ?? built).trim();
  if (!endpoint) return;
  state.started = true;
  state.endpoint = endpoint;
  state.transport = options?.transport;
  if (state.enabled) startClient();
  else askSettings();
}

// For the tests: a fresh page.
export function resetCrashReportingForTests(): void {
  Object.assign(state, { started: false, clientStarted: false, endpoint: "", transport: undefined, enabled: false, generation: 0 });
}

export const crashReportingStateForTests = (): Readonly<PageState> => ({ ...state });

interface BoundaryState {
  failed: boolean;
}

export class CrashBoundary extends Component<{ children: ReactNode }, BoundaryState> {
  state: BoundaryState = { failed: false };

  static getDerivedStateFromError(): BoundaryState {
    return { failed: true };
  }

  componentDidCatch(error: Error, info: ErrorInfo): void {
    Sentry.withScope((scope) => {
      scope.setExtra("componentStack", info.componentStack ?? "");
      Sentry.captureException(error);
    });
  }

  render(): ReactNode {
    if (this.state.failed) {
      return (
        <div className="crash-fallback" role="alert">
          {FALLBACK_TEXT}
        </div>
      );
    }
    return this.props.children;
  }
}
