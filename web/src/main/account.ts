// The main page's one account view-model: the last known account state, the
// sign-in and action errors, and the action that runs. Fed by the account
// commands and events; a state event that arrives while a load is still
// answering wins over that answer.
import type { AccountStatePayload, SignInFailed } from "../generated/bindings";
import { Observable } from "../sections/common";

export const SIGN_IN_FAILED = "Sign-in failed. Please try again.";
export const OPERATION_FAILED = "Operation failed.";

export type PendingAction = "signIn" | "signOut" | null;

export interface AccountView {
  account: AccountStatePayload | null;
  signInError: string;
  actionError: string;
  pendingAction: PendingAction;
  loadFailed: boolean;
}

export interface AccountPort {
  getAccountState(): Promise<AccountStatePayload>;
  beginSignIn(): Promise<unknown>;
  signOut(): Promise<unknown>;
  onStateChanged(handler: (payload: AccountStatePayload) => void): Promise<() => void>;
  onSignInFailed(handler: (payload: SignInFailed) => void): Promise<() => void>;
  // The sign-out confirmation; true for OK.
  confirmSignOut(): Promise<boolean>;
}

export function failureText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string")
    return (error as { message: string }).message;
  return OPERATION_FAILED;
}

export class AccountModel extends Observable<AccountView> {
  private changes = 0;
  private running = false;
  private unlisten: (() => void)[] = [];

  constructor(private readonly port: AccountPort) {
    super({ account: null, signInError: "", actionError: "", pendingAction: null, loadFailed: false });
  }

  // Subscribes, then loads once both listeners stand.
  async start(): Promise<void> {
    if (await this.subscribe_()) await this.load();
  }

  stop(): void {
    for (const u of this.unlisten.splice(0)) u();
  }

  private async subscribe_(): Promise<boolean> {
    this.stop();
    try {
      this.unlisten.push(await this.port.onStateChanged((p) => this.stateChanged(p)));
      this.unlisten.push(await this.port.onSignInFailed((p) => this.signInFailed(p)));
      return true;
    } catch (e) {
      this.stop();
      this.set({ account: null, loadFailed: true, actionError: failureText(e) });
      return false;
    }
  }

  private stateChanged(payload: AccountStatePayload): void {
    this.changes++;
    this.set({
      account: payload,
      loadFailed: false,
      actionError: this.state.loadFailed ? "" : this.state.actionError,
      signInError: payload.signed_in ? "" : this.state.signInError,
    });
  }

  private signInFailed(payload: SignInFailed): void {
    const message = payload && typeof payload.message === "string" ? payload.message : "";
    this.set({ signInError: message || SIGN_IN_FAILED });
  }

  async load(): Promise<void> {
    const seen = this.changes;
    try {
      const account = await this.port.getAccountState();
      if (this.changes === seen) this.set({ account });
    } catch (e) {
      if (this.changes === seen) this.set({ loadFailed: true, actionError: failureText(e) });
    }
  }

  async retry(): Promise<void> {
    this.set({ actionError: "", loadFailed: false });
    await this.start();
  }

  private async act(name: "signIn" | "signOut", body: () => Promise<unknown>): Promise<void> {
    if (this.running) return;
    this.running = true;
    this.set({ pendingAction: name, actionError: "" });
    try {
      await body();
    } catch (e) {
      this.set({ actionError: failureText(e) });
    } finally {
      this.running = false;
      this.set({ pendingAction: null });
    }
  }

  signIn(): Promise<void> {
    return this.act("signIn", () => {
      this.set({ signInError: "" });
      return this.port.beginSignIn();
    });
  }

  async signOut(): Promise<void> {
    if (this.running) return;
    if (!(await this.port.confirmSignOut())) return;
    await this.act("signOut", () => this.port.signOut());
  }

  dismissSignInError(): void {
    this.set({ signInError: "" });
  }

  dismissActionError(): void {
    this.set({ actionError: "" });
  }
}

// The gate while nothing is known, or while signed out with a readable
// keyring; the workspace otherwise.
export function showsWorkspace(account: AccountStatePayload | null): boolean {
  return account !== null && (account.signed_in || account.keychain_unavailable);
}
