// The main window's frame around a part a harness mounts alone: the window's
// style sheets, and the look the user chose read from the page's storage and
// put on the document root and the shell as the main window does. A test
// picks the look as a user's stored choice does, never through the system
// colour scheme.
import type { CSSProperties, ReactNode } from "react";
import { readLook } from "../../src/main/look";
import "../../src/main/main.css";
import "../../src/main/page.css";

export function MainFrame({ children, style }: { children: ReactNode; style?: CSSProperties }) {
  const look = readLook(window.localStorage);
  document.documentElement.dataset.look = look;
  return (
    <div className="main-shell" data-window="main" data-look={look} style={style}>
      {children}
    </div>
  );
}
