import { mountPage } from "../shell/page";
import { WindowIdentity } from "./WindowIdentity";
import "./style.css";

mountPage(<WindowIdentity label="overlay" title="Vantor Vuzoz Indicator" />);
