// The main window's shell page as the window will mount it, for the browser
// test; the bridge is the test's stand-in (window.webkit installed before the
// page loads).
import { MainWindowPage } from "../../../src/main/wire";
import { mountPage } from "../../../src/shell/page";
import "../../../src/pages/style.css";
import icon from "../../../public/icon.png";

mountPage(<MainWindowPage logo={icon} />);
