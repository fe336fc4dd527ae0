import { createRoot } from "react-dom/client";
import { WindowIdentity } from "./WindowIdentity";
import "./style.css";

createRoot(document.getElementById("root")!).render(<WindowIdentity label="transform-preview" title="Transform Preview" />);
