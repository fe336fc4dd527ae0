import { mountPage } from "../shell/page";
import { OnboardingWindowPage } from "../onboarding/wire";

mountPage(<OnboardingWindowPage />);
