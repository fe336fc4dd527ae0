// The main window's page exactly as the window mounts it, with its
// Diagnostics section and feedback dialog, for the browser test; the bridge
// is the test's stand-in (window.webkit installed before the page loads).
import "../../../src/main/index.tsx";
