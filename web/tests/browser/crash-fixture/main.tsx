// A page that starts like every window's page and fails to render once the
// test asks it to, with dictation-like text in the error.
import { useState } from "react";
import { mountPage } from "../../../src/shell/page";

function Failing(): never {
  throw new Error(`CANARY-TRANSCRIPT ${(window as unknown as { __canary: string }).__canary}`);
}

function Root() {
  const [fail, setFail] = useState(false);
  (window as unknown as { __fail: () => void }).__fail = () => setFail(true);
  return <main data-ready="yes">{fail ? <Failing /> : <p>fine</p>}</main>;
}

mountPage(<Root />);
