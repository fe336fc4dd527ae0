// The onboarding flow joined to the shell's bridge.
import { useMemo } from "react";
import { commands, events } from "../generated/bindings";
import { windowByLabel } from "../shell";
import { OnboardingPage } from "./OnboardingPage";
import { OnboardingFlow, type OnboardingPorts, type Permission } from "./logic";

const REQUESTS: Record<Permission, () => Promise<null>> = {
  microphone: () => commands.requestMicrophonePermission(),
  accessibility: () => commands.requestAccessibilityPermission(),
  input_monitoring: () => commands.requestInputMonitoringPermission(),
};

export function bridgePorts(): OnboardingPorts {
  return {
    inShell: Boolean((globalThis as { webkit?: { messageHandlers?: { ipc?: unknown } } }).webkit?.messageHandlers?.ipc),
    getContext: () => commands.getOnboardingContext(),
    checkPermissions: () => commands.checkPermissions(),
    request: (p) => REQUESTS[p](),
    complete: (restart) => commands.completeOnboarding(restart),
    setDragRegion: (region) => commands.setOnboardingAppDragRegion(region),
    onDragEnded: (h) => events.onboardingAppDragEnded.listen(h),
    onPermissionsChanged: (h) => events.permissionsChanged.listen(h),
  };
}

export function OnboardingWindowPage({ icon = "./icon.png" }: { icon?: string }) {
  const onboarding = windowByLabel("onboarding");
  const flow = useMemo(() => new OnboardingFlow(bridgePorts()), []);
  return (
    <OnboardingPage
      flow={flow}
      icon={icon}
      startDragging={() => void onboarding.startDragging().catch(() => {})}
    />
  );
}
