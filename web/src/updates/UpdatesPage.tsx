// The settings dialog's Updates tab.
import { Card, Row, Switch } from "../settings/controls";
import type { UpdateModel } from "./logic";
import { useUpdates } from "./UpdateBanner";

const BUSY: Record<string, string> = { checking: "Checking…", downloading: "Downloading…", installing: "Installing…" };

export function UpdatesPage({ model }: { model: UpdateModel }) {
  const s = useUpdates(model);
  const error = s.status === "error" && s.error ? s.error : null;
  let line: string;
  if (error) line = error;
  else if (s.status === "available" && s.newVersion) line = `${s.newVersion} is available.`;
  else if (s.status === "up_to_date") line = "You're up to date.";
  else line = "A banner appears when a new version is ready.";
  const busy = BUSY[s.status];
  const control =
    s.status === "available" && s.newVersion ? (
      <button type="button" className="primary" onClick={() => void model.downloadAndInstall()}>Install {s.newVersion}</button>
    ) : (
      <button type="button" disabled={busy !== undefined} aria-busy={busy !== undefined} onClick={() => void model.checkForUpdate()}>
        {busy ? <><span className="spinner" aria-hidden="true" /> {busy}</> : "Check now"}
      </button>
    );
  return (
    <Card>
      <Row
        id="version"
        title={`Version ${s.runningVersion}`}
        alert={s.status === "error"}
        description={<span aria-live={s.status === "error" ? undefined : "polite"}>{line}</span>}
        control={control}
      />
      <Row
        id="auto-update"
        title="Check automatically"
        description="At launch and daily. You choose when to install."
        control={<Switch label="Check for updates automatically" checked={s.autoCheckEnabled} onChange={(on) => model.setAutoCheckEnabled(on)} />}
      />
    </Card>
  );
}
