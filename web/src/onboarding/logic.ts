// The onboarding flow apart from React: the steps, the permission polling and
// its auto-advance, the requests, the restart flag and the finish. Every
// answer may arrive after the user moved on, so each one is judged against
// the step shown when it arrives, never the one it was asked from.
import type { AppDragRegion, OnboardingContext, PermissionStatus } from "../generated/bindings";
import { Observable, commandError } from "../sections/common";

export type Permission = "microphone" | "accessibility" | "input_monitoring";
export type Step = "welcome" | Permission | "complete";

export const PERMISSION_ORDER: readonly Permission[] = ["microphone", "accessibility", "input_monitoring"];
export const POLL_MS = 1200;
export const ADVANCE_MS = 450;

export const PRODUCT = "Vantor Vuzoz";

// The desktop grants nothing through a prompt: the microphone is an input
// source of the sound server, accessibility the desktop's own switch. Texts
// that would send the user to another system's settings say what to do here.
export const SCREENS: Record<Permission, { eyebrow: string; title: string; description: string; hint: string; button: string }> = {
  microphone: {
    eyebrow: "Microphone",
    title: `Let ${PRODUCT} hear you`,
    description: `${PRODUCT} uses the microphone only while you are actively dictating.`,
    hint: "Your sound settings open if no microphone is found.",
    button: "Allow Microphone",
  },
  accessibility: {
    eyebrow: "Accessibility",
    title: "Paste your words anywhere",
    description: "Used to place dictated text correctly in whichever app you are using.",
    hint: "Turn on accessibility for your desktop, then return here.",
    button: "Open Accessibility Settings",
  },
  input_monitoring: {
    eyebrow: "Input Monitoring",
    title: "Use your shortcut in every app",
    description: `Lets ${PRODUCT} notice your dictation shortcut while another app is active.`,
    hint: "Only your configured shortcut is acted on.",
    button: "Allow Input Monitoring",
  },
};

type Screen = (typeof SCREENS)[Permission];

// Where the desktop's portals stand in for those settings (GNOME, KDE on
// Wayland), its own dialogs ask: for keyboard control, which pastes, and for
// binding the shortcuts.
export const DESKTOP_SCREENS: Record<Permission, Screen> = {
  ...SCREENS,
  accessibility: {
    eyebrow: "Keyboard control",
    title: "Paste your words anywhere",
    description: `Your desktop asks whether ${PRODUCT} may control the keyboard, to place dictated text in whichever app you are using.`,
    hint: "Choose Allow in your desktop's dialog; it asks once per start.",
    button: "Allow Keyboard Control",
  },
  input_monitoring: {
    eyebrow: "Shortcuts",
    title: "Use your shortcut in every app",
    description: `Your desktop binds your dictation shortcut for ${PRODUCT} and may ask you to confirm it.`,
    hint: "Confirm the shortcuts in your desktop's dialog.",
    button: "Bind Shortcuts",
  },
};

export function screensFor(desktopAsks: boolean): Record<Permission, Screen> {
  return desktopAsks ? DESKTOP_SCREENS : SCREENS;
}

export const TEXTS = {
  welcomeHeading: `Welcome to ${PRODUCT}`,
  welcomeLine: "Three quick permissions, guided one at a time.",
  getStarted: "Get Started",
  granted: "Permission granted.",
  waiting: "Waiting for the system...",
  continue: "Continue",
  dragPrompt: `Not listed? Drag ${PRODUCT} into the app list.`,
  dragLabel: `Drag ${PRODUCT}`,
  dragName: `Drag ${PRODUCT} into the app list`,
  dragError: "Drag is unavailable here. Use the settings button instead.",
  requestError: "Could not open the settings. Open your desktop's Settings app.",
  finishFallback: "Could not finish setup. Check that every permission is still granted.",
  completeEyebrow: "Setup complete",
  completeHeading: "You are ready to dictate",
  completeDescription: `${PRODUCT} can now listen, paste, and respond to your shortcut.`,
  start: `Start using ${PRODUCT}`,
  restart: `Restart ${PRODUCT}`,
  opening: "Opening...",
  restarting: "Restarting...",
  back: "Go to previous step",
  progress: "Setup progress",
} as const;

export function isPermission(step: Step): step is Permission {
  return (PERMISSION_ORDER as readonly string[]).includes(step);
}

export function firstMissing(status: PermissionStatus | null): Permission | null {
  if (!status) return null;
  return PERMISSION_ORDER.find((p) => status[p] !== "granted") ?? null;
}

export function nextStep(status: PermissionStatus | null): Step {
  return firstMissing(status) ?? "complete";
}

export function previousStep(step: Step): Step {
  if (step === "complete") return "input_monitoring";
  if (step === "welcome" || step === "microphone") return "welcome";
  return PERMISSION_ORDER[PERMISSION_ORDER.indexOf(step) - 1];
}

// Accessibility and key observation reach a process only when it starts.
export function restartNeeded(status: PermissionStatus): boolean {
  return status.accessibility !== "granted" || status.input_monitoring !== "granted";
}

export function newlyGranted(before: PermissionStatus | null, after: PermissionStatus): boolean {
  if (!before) return false;
  return (["accessibility", "input_monitoring"] as const).some((p) => before[p] !== "granted" && after[p] === "granted");
}

// How each progress dot is named and coloured.
export type DotState = "complete" | "current" | "not complete";
export function progressDots(step: Step, status: PermissionStatus | null): { permission: Permission; state: DotState; label: string }[] {
  return PERMISSION_ORDER.map((p, i) => {
    const current = step === p || (step === "complete" && i === PERMISSION_ORDER.length - 1);
    const state: DotState = status?.[p] === "granted" ? "complete" : current ? "current" : "not complete";
    return { permission: p, state, label: `${SCREENS[p].eyebrow}: ${state}` };
  });
}

export interface OnboardingPorts {
  // False when the page is opened outside the application shell.
  inShell: boolean;
  getContext(): Promise<OnboardingContext>;
  checkPermissions(): Promise<PermissionStatus>;
  request(permission: Permission): Promise<unknown>;
  complete(restart: boolean): Promise<unknown>;
  setDragRegion(region: AppDragRegion | null): Promise<unknown>;
  onDragEnded(handler: (dropped: boolean) => void): Promise<() => void>;
  // A change the core learned of after it last answered a check.
  onPermissionsChanged(handler: (status: PermissionStatus) => void): Promise<() => void>;
}

export interface OnboardingState {
  step: Step;
  status: PermissionStatus | null;
  pending: Permission | null;
  completing: boolean;
  restartRequired: boolean;
  // The desktop's own dialogs grant keyboard control and the shortcuts:
  // what they grant reaches the running application, no restart needed.
  desktopAsks: boolean;
  error: string | null;
  dragError: string | null;
}

export const INITIAL: OnboardingState = {
  step: "welcome", status: null, pending: null, completing: false, restartRequired: false, desktopAsks: false, error: null,
  dragError: null,
};

export class OnboardingFlow extends Observable<OnboardingState> {
  private inFlight = new Set<Permission>();
  private advance: ReturnType<typeof setTimeout> | null = null;
  private poll: ReturnType<typeof setInterval> | null = null;
  private unlisten: (() => void)[] = [];
  private stopped = false;
  private dragChain: Promise<unknown> = Promise.resolve();

  constructor(private ports: OnboardingPorts) {
    super({ ...INITIAL });
  }

  async start(): Promise<void> {
    this.stopped = false;
    if (!this.ports.inShell) return;
    try {
      const off = await this.ports.onDragEnded((dropped) => this.dragEnded(dropped));
      if (this.stopped) off();
      else this.unlisten.push(off);
    } catch (e) {
      console.error("[onboarding] failed to listen for app drag results", e);
    }
    // The polls go on; the event only brings a change sooner.
    try {
      const off = await this.ports.onPermissionsChanged((status) => {
        if (!this.stopped) this.apply(status);
      });
      if (this.stopped) off();
      else this.unlisten.push(off);
    } catch (e) {
      console.error("[onboarding] failed to listen for permission changes", e);
    }
    let context: OnboardingContext;
    try {
      context = await this.ports.getContext();
    } catch (e) {
      console.error("[onboarding] failed to load onboarding context", e);
      return;
    }
    if (this.stopped) return;
    this.set({ status: context.permissions, desktopAsks: context.desktopAsks === true });
    const missing = firstMissing(context.permissions);
    // A permission withdrawn after a finished onboarding: straight to it.
    if (context.completed && missing) {
      if (!this.state.desktopAsks && restartNeeded(context.permissions)) this.set({ restartRequired: true });
      this.goTo(missing);
    }
  }

  stop(): void {
    this.stopped = true;
    this.cancelAdvance();
    this.stopPolling();
    for (const off of this.unlisten) off();
    this.unlisten = [];
  }

  getStarted(): void {
    this.goTo(this.state.status ? nextStep(this.state.status) : "microphone");
  }

  back(): void {
    if (this.state.step !== "welcome") this.goTo(previousStep(this.state.step));
  }

  permissionButton(): void {
    const step = this.state.step;
    if (!isPermission(step)) return;
    if (this.state.status?.[step] === "granted") this.goTo(nextStep(this.state.status));
    else void this.request(step);
  }

  // Window focus: the user may be back from the settings.
  focused(): void {
    if (isPermission(this.state.step)) void this.refresh();
  }

  async refresh(): Promise<PermissionStatus | null> {
    if (!this.ports.inShell) return null;
    let next: PermissionStatus;
    try {
      next = await this.ports.checkPermissions();
    } catch {
      return null;
    }
    if (this.stopped) return null;
    return this.apply(next);
  }

  // A status read by a poll or announced by the core.
  private apply(next: PermissionStatus): PermissionStatus {
    const previous = this.state.status;
    this.set({ status: next, ...(!this.state.desktopAsks && newlyGranted(previous, next) ? { restartRequired: true } : {}) });
    const step = this.state.step;
    if (isPermission(step) && previous?.[step] !== "granted" && next[step] === "granted" && this.advance === null) {
      this.set({ error: null });
      this.advance = setTimeout(() => {
        this.advance = null;
        if (this.state.step === step && this.state.status?.[step] === "granted") this.goTo(nextStep(this.state.status));
      }, ADVANCE_MS);
    }
    return next;
  }

  async request(permission: Permission): Promise<void> {
    this.set({ pending: permission });
    if (this.inFlight.has(permission)) return;
    this.inFlight.add(permission);
    this.set({ error: null });
    try {
      await this.ports.request(permission);
    } catch (e) {
      console.error("[onboarding] permission request failed", permission, e);
      if (this.state.step === permission) this.set({ error: TEXTS.requestError });
    } finally {
      this.inFlight.delete(permission);
      if (this.state.pending === permission) this.set({ pending: null });
      if (this.state.step === permission && !this.stopped) void this.refresh();
    }
  }

  async finish(): Promise<void> {
    if (this.state.step !== "complete" || this.state.completing) return;
    this.set({ completing: true, error: null });
    try {
      await this.ports.complete(this.state.restartRequired);
    } catch (e) {
      console.error("[onboarding] failed to complete onboarding", e);
      this.set({ completing: false });
      await this.refresh();
      const missing = firstMissing(this.state.status);
      if (missing) this.goTo(missing);
      this.set({ error: commandError(e, TEXTS.finishFallback) });
    }
  }

  // The drag control is shown only on its two steps, while the permission is missing.
  showsDrag(): boolean {
    const { step, status } = this.state;
    return (step === "accessibility" || step === "input_monitoring") && status?.[step] !== "granted";
  }

  // Each registration starts only once the one before it has settled, so the
  // core always ends with the last rectangle the page asked for.
  registerDrag(region: AppDragRegion | null): Promise<void> {
    const run = this.dragChain.then(
      () => this.ports.setDragRegion(region),
      () => this.ports.setDragRegion(region),
    );
    this.dragChain = run.catch(() => undefined);
    return run.then(
      () => undefined,
      (e) => {
        if (region) {
          console.error("[onboarding] failed to register app drag target", e);
          this.dragFailed();
        } else {
          console.error("[onboarding] failed to remove app drag target", e);
        }
      },
    );
  }

  // Keyboard activation, a failed registration or a refused drop.
  dragFailed(): void {
    this.set({ dragError: TEXTS.dragError });
  }

  dragEnded(dropped: boolean): void {
    this.set({ dragError: dropped ? null : TEXTS.dragError });
  }

  private goTo(step: Step): void {
    this.cancelAdvance();
    this.set({ step, error: null, dragError: null });
    this.stopPolling();
    if (isPermission(step)) this.enterPermission(step);
  }

  private enterPermission(permission: Permission): void {
    const wasInFlight = this.inFlight.has(permission);
    if (wasInFlight) this.set({ pending: permission });
    void this.refresh().then((status) => {
      if (!status || wasInFlight || this.state.step !== permission || permission === "microphone") return;
      // The microphone waits for its button; the other two open at once.
      if (status[permission] !== "granted" && !this.inFlight.has(permission)) void this.request(permission);
    });
    if (this.ports.inShell) this.poll = setInterval(() => void this.refresh(), POLL_MS);
  }

  private cancelAdvance(): void {
    if (this.advance !== null) clearTimeout(this.advance);
    this.advance = null;
  }

  private stopPolling(): void {
    if (this.poll !== null) clearInterval(this.poll);
    this.poll = null;
  }
}
