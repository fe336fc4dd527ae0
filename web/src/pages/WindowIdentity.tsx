import { useEffect, useState } from "react";
import { app, errorText } from "../shell";

// What every window shows until its feature lands: which window this is.
// The version comes from the shell where the window's grants allow it.
export function WindowIdentity({ label, title }: { label: string; title: string }) {
  const [version, setVersion] = useState<string | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  useEffect(() => {
    app.getVersion().then(setVersion, (e) => setProblem(errorText(e)));
  }, []);
  return (
    <main className="identity" data-window={label}>
      <h1>{title}</h1>
      <p>
        Window <code>{label}</code>
        {version ? <> · version <span data-testid="version">{version}</span></> : null}
      </p>
      {problem ? <p className="note">{problem}</p> : null}
    </main>
  );
}
