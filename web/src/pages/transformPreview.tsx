import { invoke, listen, windowByLabel } from "../shell";
import { mountPage } from "../shell/page";
import { PreviewPage, type PreviewPorts } from "../transformPreview/PreviewPage";
import "./style.css";

const self = windowByLabel("transform-preview");
const ports: PreviewPorts = {
  invoke,
  listen: (event, handler) => listen(event, handler),
  setSize: (w, h) => self.setSize(w, h),
};

mountPage(<PreviewPage ports={ports} />);
