// The Dashboard's update banner and its release-notes dialog.
import { useRef, useState, useSyncExternalStore } from "react";
import { useModal } from "../shell/modal";
import { changeCount, noteLines, type UpdateModel } from "./logic";
import "./updates.css";

export function useUpdates(model: UpdateModel) {
  return useSyncExternalStore((l) => model.subscribe(l), () => model.get());
}

export function UpdateBanner({ model }: { model: UpdateModel }) {
  const s = useUpdates(model);
  const [notesOpen, setNotesOpen] = useState(false);
  const version = s.newVersion;

  if (s.status === "error") {
    return (
      <section className="update-banner error" role="alert" data-testid="update-banner">
        <div className="update-text">
          <strong className="update-title">Update check failed</strong>
          <span className="update-detail">{s.error}</span>
        </div>
        <div className="update-actions">
          <button type="button" className="secondary-button" onClick={() => void model.checkForUpdate()}>Retry</button>
        </div>
      </section>
    );
  }
  if (s.status === "downloading" || s.status === "installing") {
    const p = s.downloadProgress;
    const title = s.status === "installing" ? "Installing update…" : p === null ? "Downloading update…" : `Downloading… ${p}%`;
    return (
      <section className="update-banner progress" data-testid="update-banner">
        <div className="update-text">
          <strong className="update-title" id="update-progress-title" aria-live="polite">{title}</strong>
          <div className="update-bar" role="progressbar" aria-labelledby="update-progress-title" aria-valuemin={0} aria-valuemax={100} aria-valuenow={p ?? undefined}>
            <div className="update-bar-fill" style={{ width: `${p ?? 0}%` }} />
          </div>
        </div>
      </section>
    );
  }
  if (s.status !== "available") return null;

  const lines = noteLines(s.releaseNotes);
  const count = changeCount(lines);
  const skipLabel = version ? `Skip version ${version}` : "Skip this version";
  return (
    <>
      <section className="update-banner available" data-testid="update-banner">
        <div className="update-text">
          <strong className="update-title">{version ? `Vantor Vuzoz ${version} is ready` : "A Vantor Vuzoz update is ready"}</strong>
          {lines.length > 0 ? (
            <span className="update-detail">
              {count ? <span className="update-count">{count} </span> : null}
              <button type="button" className="link-button" onClick={() => setNotesOpen(true)}>What’s new</button>
            </span>
          ) : null}
        </div>
        <div className="update-actions">
          <button type="button" className="primary-button" onClick={() => void model.downloadAndInstall()}>Update now</button>
          <button type="button" className="secondary-button" title={version ? `Skip ${version}` : "Skip this version"} aria-label={skipLabel} onClick={() => model.skipVersion()}>
            {skipLabel}
          </button>
        </div>
      </section>
      {notesOpen ? (
        <ReleaseNotes
          version={version}
          lines={lines}
          onClose={() => setNotesOpen(false)}
          onUpdate={() => {
            setNotesOpen(false);
            void model.downloadAndInstall();
          }}
        />
      ) : null}
    </>
  );
}

function ReleaseNotes({ version, lines, onClose, onUpdate }: { version: string | null; lines: string[]; onClose: () => void; onUpdate: () => void }) {
  const box = useRef<HTMLDivElement>(null);
  useModal(box, onClose);
  return (
    <div className="update-notes-backdrop">
      <div className="update-notes" ref={box} tabIndex={-1} role="dialog" aria-modal="true" aria-labelledby="update-notes-title" aria-description="Changes included in this update.">
        {version ? <div className="update-notes-version">Version {version}</div> : null}
        <h2 id="update-notes-title">What’s new</h2>
        <ul>
          {lines.map((l, i) => (
            <li key={i}>{l}</li>
          ))}
        </ul>
        <div className="update-actions">
          <button type="button" className="secondary-button" onClick={onClose}>Not now</button>
          <button type="button" className="primary-button" onClick={onUpdate}>Update now</button>
        </div>
      </div>
    </div>
  );
}
