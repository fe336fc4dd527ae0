// The Privacy page: the two cloud consents and the crash-report switch.
import { Card, Row, Switch } from "./controls";
import type { SettingsState, SettingsStore } from "./state";

export function PrivacyPage({ store, s, openSetting }: { store: SettingsStore; s: SettingsState; openSetting: (id: string) => void }) {
  const f = s.form;
  const audio = f.transcription.cloudAudioConsentAccepted;
  const text = f.transcriptPostProcess.cloudConsentAccepted;
  const consent = (allowed: boolean, revokeName: string, revoke: () => void, goLabel: string, goName: string, target: string) => (
    <span className="consent-control">
      <span className={`consent-state${allowed ? " allowed" : ""}`}>{allowed ? "Allowed" : "Not allowed"}</span>
      {allowed ? (
        <button type="button" aria-label={revokeName} onClick={revoke}>Revoke</button>
      ) : (
        <button type="button" aria-label={goName} onClick={() => openSetting(target)}>{goLabel}</button>
      )}
    </span>
  );
  return (
    <>
      <Card title="Cloud processing">
        <Row
          id="cloud-audio-consent"
          title="Cloud transcription"
          description="Sends recordings to Vantor Vuzoz servers."
          control={consent(
            audio,
            "Revoke cloud transcription",
            () => store.update((x) => ({ ...x, transcription: { ...x.transcription, cloudAudioConsentAccepted: false } })),
            "Go to Dictation",
            "Go to Dictation to allow cloud transcription",
            "processing",
          )}
        />
        <Row
          id="cloud-text-consent"
          title="Cloud AI polish"
          description="Sends transcripts to Vantor Vuzoz servers."
          control={consent(
            text,
            "Revoke cloud AI polish",
            () => store.update((x) => ({ ...x, transcriptPostProcess: { ...x.transcriptPostProcess, cloudConsentAccepted: false } })),
            "Go to Output",
            "Go to Output to allow cloud AI polish",
            "refine",
          )}
        />
      </Card>
      <Card>
        <Row
          id="crash-reports"
          title="Send crash reports"
          description="Stack traces and device info. Never audio, text, or clipboard."
          control={<Switch label="Send crash reports" checked={f.crashReports.enabled} onChange={(on) => store.update((x) => ({ ...x, crashReports: { enabled: on } }))} />}
        />
      </Card>
    </>
  );
}
