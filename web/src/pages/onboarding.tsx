import { mountPage } from "../shell/page";
import { WindowIdentity } from "./WindowIdentity";
import "./style.css";

mountPage(<WindowIdentity label="onboarding" title="Welcome to Vantor Vuzoz" />);
