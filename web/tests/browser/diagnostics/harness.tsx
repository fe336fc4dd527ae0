// The main window's shell page with the Diagnostics section and the feedback
// dialog in its registry, as the window mounts them, for the browser test;
// the bridge is the test's stand-in (window.webkit installed before the page
// loads).
import { MainWindowPage } from "../../../src/main/wire";
import { diagnosticsSections } from "../../../src/sections/diagnostics";
import { mountPage } from "../../../src/shell/page";
import { mainUpdates } from "../../../src/updates";
import "../../../src/pages/style.css";
import icon from "../../../public/icon.png";

void mainUpdates().start();
mountPage(<MainWindowPage logo={icon} sections={diagnosticsSections()} />);
