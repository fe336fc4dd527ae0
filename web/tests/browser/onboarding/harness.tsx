// The onboarding window's page as the window mounts it, for the browser test;
// the bridge is the test's stand-in (window.webkit installed before the page
// loads).
import { OnboardingWindowPage } from "../../../src/onboarding/wire";
import { mountPage } from "../../../src/shell/page";
import icon from "../../../public/icon.png";

mountPage(<OnboardingWindowPage icon={icon} />);
