import { createRoot } from "react-dom/client";
import { WindowIdentity } from "./WindowIdentity";
import "./style.css";

createRoot(document.getElementById("root")!).render(<WindowIdentity label="main" title="Vantor Vuzoz" />);
