import * as Sentry from "@sentry/browser";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import {
  crashReportingStateForTests,
  initCrashReporting,
  redactPageValue,
  resetCrashReportingForTests,
  scrubPageBreadcrumb,
  scrubPageEvent,
  setCrashReportingEnabled,
  type TransportFactory,
} from "./crashReporting";
import { setTransport, type Reply } from "./ipc";

const CANARY = "CANARY-TRANSCRIPT call mum at six";
const ENDPOINT = "http://publickey@127.0.0.1:9/1";

type Pending = { resolve: (r: Reply) => void };

function bridge(): Pending[] {
  const calls: Pending[] = [];
  setTransport({ postMessage: () => new Promise<Reply>((resolve) => calls.push({ resolve })) });
  return calls;
}

// Hands each envelope to a callback instead of the network.
const recordingTransport =
  (sink: (body: string | Uint8Array) => void): TransportFactory =>
  (options) =>
    Sentry.createTransport(options, async (request) => {
      sink(request.body);
      return { statusCode: 200 };
    });

const flush = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => resetCrashReportingForTests());
afterEach(() => setTransport(null));

describe("page scrubber", () => {
  it("drops everything while the switch is off", () => {
    expect(scrubPageEvent({ message: "x" })).toBeNull();
    expect(scrubPageBreadcrumb({ message: "x" })).toBeNull();
  });

  it("keeps no dictation content, user or request detail", () => {
    setCrashReportingEnabled(true);
    const out = scrubPageEvent({
      server_name: "ann-laptop",
      message: CANARY,
      user: { id: "u1", email: "ann@example.com" },
      request: { url: `https://app.local/page?q=${CANARY}#frag`, headers: { a: "b" }, cookies: { c: "d" }, data: CANARY },
      breadcrumbs: [{ message: CANARY, data: { clipboard: CANARY }, category: "ui.click" }],
      exception: { values: [{ type: "TypeError", value: CANARY }] },
      logentry: { message: `said ${CANARY}`, params: [CANARY] },
      tags: { os: "macOS", page: CANARY },
      extra: { count: 3, InputText: CANARY, err: new RangeError(CANARY), deep: { a: { b: { c: { d: { e: { f: { g: { h: 1 } } } } } } } } },
      contexts: { clipboard: { text: CANARY }, page: { items: [1, "x"] } },
    } as never) as unknown as Record<string, any>;
    expect(JSON.stringify(out)).not.toMatch(/CANARY|ann@|ann-laptop|macOS|frag/);
    expect(out.user).toEqual({ id: "u1" });
    expect(out.request).toEqual({ url: "https://app.local/page" });
    expect(out.breadcrumbs).toEqual([{ message: "[redacted transcript]", category: "ui.click" }]);
    expect(out.exception.values[0]).toEqual({ type: "TypeError", value: "[redacted transcript]" });
    expect(out.logentry).toEqual({ message: "[redacted transcript]" });
    expect(out.tags).toEqual({ os: "[redacted transcript]", page: "[redacted transcript]" });
    expect(out.extra.count).toBe(3);
    expect(out.extra.err).toEqual({ name: "RangeError", message: "[redacted transcript]" });
    expect(out.extra.deep.a.b.c.d.e.f.g.h).toBe("[redacted nested value]");
    expect(out.contexts.clipboard).toBe("[redacted transcript]");
    expect(out.contexts.page.items).toEqual([1, "[redacted transcript]"]);
  });

  it("keeps no dictation content in culprit, transaction, fingerprint or stack frames", () => {
    setCrashReportingEnabled(true);
    const frame = () => ({
      filename: `app://localhost/assets/index.js?q=${CANARY}`,
      abs_path: `app://localhost/assets/index.js#${CANARY}`,
      function: "render",
      lineno: 12,
      colno: 4,
      context_line: `const said = "${CANARY}";`,
      pre_context: [CANARY],
      post_context: [CANARY, CANARY],
      vars: { text: CANARY, count: 2 },
    });
    const out = scrubPageEvent({
      culprit: `at ${CANARY}`,
      transaction: `/dictation/${CANARY}`,
      fingerprint: ["{{ default }}", CANARY],
      exception: { values: [{ type: "Error", value: "x", stacktrace: { frames: [frame()] }, raw_stacktrace: { frames: [frame()] } }] },
      stacktrace: { frames: [frame()] },
      threads: { values: [{ id: 1, stacktrace: { frames: [frame()] } }] },
    } as never) as unknown as Record<string, any>;
    expect(JSON.stringify(out)).not.toMatch(/CANARY/);
    expect(out.culprit).toBe("[redacted transcript]");
    expect(out.transaction).toBe("[redacted transcript]");
    expect(out.fingerprint).toEqual(["{{ default }}", "[redacted transcript]"]);
    expect(out.stacktrace.frames[0]).toEqual({
      filename: "app://localhost/assets/index.js",
      abs_path: "app://localhost/assets/index.js",
      function: "render",
      lineno: 12,
      colno: 4,
      context_line: "[redacted transcript]",
      pre_context: ["[redacted transcript]"],
      post_context: ["[redacted transcript]", "[redacted transcript]"],
      vars: { text: "[redacted transcript]", count: 2 },
    });
    expect(out.threads.values[0].stacktrace.frames[0]).toEqual(out.stacktrace.frames[0]);
    expect(out.exception.values[0].raw_stacktrace.frames[0]).toEqual(out.stacktrace.frames[0]);
  });

  it("redacts by depth and forbidden names", () => {
    const cases: [unknown, unknown][] = [
      ["text", "[redacted transcript]"],
      [7, 7],
      [null, null],
      [{ "Raw-Transcript": 5 }, { "Raw-Transcript": "[redacted transcript]" }],
      [{ wav_bytes: 1, wavbytes: 2, other: 3 }, { wav_bytes: "[redacted transcript]", wavbytes: "[redacted transcript]", other: 3 }],
      [[[[[[[[[[1]]]]]]]]], [[[[[[[[["[redacted nested value]"]]]]]]]]]],
    ];
    for (const [input, output] of cases) expect(redactPageValue(input)).toEqual(output);
  });

  it("a URL that does not parse keeps what precedes its query", () => {
    setCrashReportingEnabled(true);
    const out = scrubPageEvent({ request: { url: "not a url?x=1#y" } } as never) as unknown as Record<string, any>;
    expect(out.request.url).toBe("not a url");
  });
});

describe("page switch", () => {
  it("an answer without the setting turns reports on", async () => {
    const calls = bridge();
    initCrashReporting({ endpoint: ENDPOINT, transport: recordingTransport(() => {}) });
    expect(crashReportingStateForTests().enabled).toBe(false);
    calls[0].resolve({ ok: true, value: {} });
    await flush();
    expect(crashReportingStateForTests().enabled).toBe(true);
  });

  it("a failing get_settings turns reports off", async () => {
    const calls = bridge();
    initCrashReporting({ endpoint: ENDPOINT, transport: recordingTransport(() => {}) });
    calls[0].resolve({ ok: false, error: "boom" });
    await flush();
    expect(crashReportingStateForTests().enabled).toBe(false);
  });

  it("an answer that arrives after a later switch change is ignored", async () => {
    const calls = bridge();
    initCrashReporting({ endpoint: ENDPOINT, transport: recordingTransport(() => {}) });
    setCrashReportingEnabled(false);
    calls[0].resolve({ ok: true, value: { crashReports: { enabled: true } } });
    await flush();
    expect(crashReportingStateForTests().enabled).toBe(false);
  });

  it("without an endpoint nothing starts and no settings are asked", () => {
    const calls = bridge();
    initCrashReporting({ endpoint: "  " });
    expect(crashReportingStateForTests().started).toBe(false);
    expect(calls).toHaveLength(0);
  });

  it("the running client sends scrubbed events only while on", async () => {
    const sent: string[] = [];
    bridge();
    initCrashReporting({ endpoint: ENDPOINT, transport: recordingTransport((b) => sent.push(String(b))) });
    setCrashReportingEnabled(true);
    setCrashReportingEnabled(false);
    Sentry.captureException(new Error(CANARY));
    await Sentry.flush(1000);
    expect(sent).toHaveLength(0);
    setCrashReportingEnabled(true);
    Sentry.captureException(new Error(CANARY));
    await Sentry.flush(1000);
    expect(sent).toHaveLength(1);
    expect(sent[0]).not.toContain("CANARY");
    expect(sent[0]).toContain("[redacted transcript]");
  });
});
