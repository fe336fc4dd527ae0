import { afterEach, describe, expect, it, vi } from "vitest";
import type { AccountStatePayload, SignInFailed } from "../generated/bindings";
import { AccountModel, OPERATION_FAILED, SIGN_IN_FAILED, showsWorkspace, type AccountPort } from "./account";
import { ChromeChain, LOOK_KEY, OLD_LOOK_KEY, readLook, storeLook } from "./look";
import { modelStatusPill, pageBehind, sectionFromHash } from "./nav";
import { Toasts } from "./toasts";

const OUT: AccountStatePayload = { signed_in: false, keychain_unavailable: false, sign_in_pending: false };
const IN: AccountStatePayload = { signed_in: true, keychain_unavailable: false, sign_in_pending: false };

function deferred<T>() {
  let resolve!: (v: T) => void, reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}

function fakeAccount(over: Partial<AccountPort> = {}) {
  const state: { changed?: (p: AccountStatePayload) => void; failed?: (p: SignInFailed) => void } = {};
  const port: AccountPort = {
    getAccountState: vi.fn(async () => OUT),
    beginSignIn: vi.fn(async () => null),
    signOut: vi.fn(async () => null),
    onStateChanged: async (h) => ((state.changed = h), () => (state.changed = undefined)),
    onSignInFailed: async (h) => ((state.failed = h), () => (state.failed = undefined)),
    confirmSignOut: vi.fn(async () => true),
    ...over,
  };
  return { port, state, model: new AccountModel(port) };
}

describe("account view-model", () => {
  it("a state event during a load wins over the late answer, also over a late failure", async () => {
    for (const late of ["answer", "failure"] as const) {
      const answer = deferred<AccountStatePayload>();
      const { model, state } = fakeAccount({ getAccountState: () => answer.promise });
      const started = model.start();
      await vi.waitFor(() => expect(state.failed).toBeDefined());
      state.changed!(IN);
      if (late === "answer") answer.resolve(OUT);
      else answer.reject("keyring gone");
      await started;
      expect(model.get().account).toEqual(IN);
      expect(model.get().actionError).toBe("");
    }
  });

  it("sign-in failures: an empty message gets the fixed text, a signed-in event clears it", async () => {
    const { model, state } = fakeAccount();
    await model.start();
    state.failed!({ message: "" });
    expect(model.get().signInError).toBe(SIGN_IN_FAILED);
    state.failed!({ message: "The browser closed." });
    expect(model.get().signInError).toBe("The browser closed.");
    state.changed!(OUT);
    expect(model.get().signInError).toBe("The browser closed.");
    state.changed!(IN);
    expect(model.get().signInError).toBe("");
  });

  it("a failed subscription leaves no account and its error; retry subscribes again and loads", async () => {
    let fail = true;
    const { model, port } = fakeAccount({
      onStateChanged: async () => {
        if (fail) throw new Error("event bridge down");
        return () => {};
      },
    });
    await model.start();
    expect(model.get()).toMatchObject({ account: null, loadFailed: true, actionError: "event bridge down" });
    expect(port.getAccountState).not.toHaveBeenCalled();
    fail = false;
    await model.retry();
    expect(model.get()).toMatchObject({ account: OUT, loadFailed: false, actionError: "" });
  });

  it("one action at a time; failures become the action error in their own words or the fixed text", async () => {
    const opening = deferred<null>();
    const { model, port } = fakeAccount({ beginSignIn: vi.fn(() => opening.promise) });
    await model.start();
    const first = model.signIn();
    expect(model.get().pendingAction).toBe("signIn");
    await model.signIn();
    await model.signOut();
    expect(port.beginSignIn).toHaveBeenCalledTimes(1);
    expect(port.confirmSignOut).not.toHaveBeenCalled();
    opening.reject({ code: 7 });
    await first;
    expect(model.get()).toMatchObject({ pendingAction: null, actionError: OPERATION_FAILED });
  });

  it("sign-out runs only after OK", async () => {
    const { model, port } = fakeAccount({ confirmSignOut: vi.fn().mockResolvedValueOnce(false).mockResolvedValueOnce(true) });
    await model.start();
    await model.signOut();
    expect(port.signOut).not.toHaveBeenCalled();
    await model.signOut();
    expect(port.signOut).toHaveBeenCalledTimes(1);
  });

  it("the workspace shows when signed in or when the keyring cannot be read", () => {
    expect(showsWorkspace(null)).toBe(false);
    expect(showsWorkspace(OUT)).toBe(false);
    expect(showsWorkspace({ ...OUT, keychain_unavailable: true })).toBe(true);
    expect(showsWorkspace(IN)).toBe(true);
  });
});

describe("navigation and header", () => {
  it("the fragment names a section or home; a dialog keeps the page behind it", () => {
    expect(sectionFromHash("#snippets")).toBe("snippets");
    expect(sectionFromHash("#feedback")).toBe("feedback");
    expect(sectionFromHash("#nowhere")).toBe("home");
    expect(sectionFromHash("")).toBe("home");
    expect(pageBehind("settings", "history")).toBe("history");
    expect(pageBehind("dictionary", "history")).toBe("dictionary");
  });

  it("the model pill follows the model status", () => {
    const cases: [Parameters<typeof modelStatusPill>[0], string][] = [
      [{ phase: "ready", model: "small" }, "Model Ready"],
      [{ phase: "error", message: "bad file" }, "Model unavailable"],
      [{ phase: "checking_cache", model: "small" }, "Checking Cache..."],
      [{ phase: "initializing", model: "small" }, "Initializing Model..."],
      [{ phase: "downloading", model: "small", downloaded_bytes: 999, total_bytes: 1000, bytes_per_sec: null, eta_seconds: null }, "Downloading 99%"],
      [{ phase: "downloading", model: "small", downloaded_bytes: 5, total_bytes: null, bytes_per_sec: null, eta_seconds: null }, "Downloading Model..."],
      [{ phase: "not_loaded", message: "Cloud transcription is selected" }, "Cloud transcription is selected"],
      [{ phase: "loading", message: "" }, "Loading Model..."],
    ];
    for (const [status, text] of cases) expect(modelStatusPill(status).text).toBe(text);
  });
});

describe("look and chrome", () => {
  it("the older key is taken over and removed when the look is stored", () => {
    const items = new Map<string, string>();
    const localStorage = {
      getItem: (k: string) => items.get(k) ?? null,
      setItem: (k: string, v: string) => void items.set(k, v),
      removeItem: (k: string) => void items.delete(k),
    } as Storage;
    localStorage.setItem(OLD_LOOK_KEY, "draft");
    expect(readLook(localStorage)).toBe("draft");
    storeLook(localStorage, readLook(localStorage));
    expect(localStorage.getItem(LOOK_KEY)).toBe("draft");
    expect(localStorage.getItem(OLD_LOOK_KEY)).toBeNull();
    localStorage.setItem(LOOK_KEY, "sepia");
    expect(readLook(localStorage)).toBe("new");
  });

  it("chrome calls run one after another in order, a failure does not break the chain", async () => {
    const calls: string[] = [];
    const pending: (() => void)[] = [];
    const chain = new ChromeChain({
      setWindowChrome: (mode) => {
        calls.push(`start ${mode}`);
        return new Promise((resolve, reject) => pending.push(() => (calls.push(`end ${mode}`), mode === "draft" ? reject("no") : resolve(null))));
      },
      clearEffects: async () => void calls.push("clear effects"),
    });
    void chain.apply(null, "new");
    void chain.apply("new", "draft");
    const done = chain.apply("draft", "new");
    for (let i = 0; i < 20; i++) {
      await Promise.resolve();
      await Promise.resolve();
      pending.shift()?.();
    }
    await done;
    expect(calls.filter((c) => !c.startsWith("end"))).toEqual([
      "start new", "clear effects", "start clear", "start draft", "start clear", "clear effects", "start new", "clear effects",
    ]);
    for (let i = 0; i + 1 < calls.length; i++) if (calls[i].startsWith("start")) expect(calls[i + 1]).toBe(calls[i].replace("start", "end"));
  });
});

describe("toasts", () => {
  afterEach(() => vi.useRealTimers());
  it("success closes after 3.5 s, info after 4 s, an error stays; ids count up", () => {
    vi.useFakeTimers();
    const t = new Toasts();
    expect([t.show("success", "a"), t.show("info", "b"), t.show("error", "c")]).toEqual([1, 2, 3]);
    vi.advanceTimersByTime(3499);
    expect(t.get().toasts.map((x) => x.message)).toEqual(["a", "b", "c"]);
    vi.advanceTimersByTime(1);
    expect(t.get().toasts.map((x) => x.message)).toEqual(["b", "c"]);
    vi.advanceTimersByTime(500);
    expect(t.get().toasts.map((x) => x.message)).toEqual(["c"]);
    vi.advanceTimersByTime(60_000);
    t.dismiss(3);
    expect(t.get().toasts).toEqual([]);
  });
});
