import { OverlayPage } from "../overlay/OverlayPage";
import { mountPage } from "../shell/page";
import "./style.css";

mountPage(<OverlayPage />);
