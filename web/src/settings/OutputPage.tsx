// The Output page: how text is inserted, filler removal, Polish with its
// cloud role and consent, and the formatting profile.
import type { FormattingProfile } from "../generated/bindings";
import { INSERTION_MODES, cloudRoles, polishOffered } from "./constants";
import { Card, Menu, Notice, Row, Segmented, Switch } from "./controls";
import { cloudAvailability, polishChoice, textConsentPending, type PolishChoice } from "./form";
import type { SettingsState, SettingsStore } from "./state";

const capital = (s: string) => s.charAt(0).toUpperCase() + s.slice(1);

export function OutputPage({ store, s }: { store: SettingsStore; s: SettingsState }) {
  const f = s.form;
  const cloud = cloudAvailability(s.account);
  const offered = polishOffered(f.language);
  const choice = polishChoice(f, offered);
  const cloudInUse = choice === "cloud" && cloud.available;
  const pending = textConsentPending(f, offered, cloud);

  const insertDescription =
    f.transcription.source === "cloud"
      ? "Cloud transcription always inserts after you stop. Switch Dictation to Local to type as you speak."
      : f.insertionMode === "live"
        ? "Hands-free types as you talk. Hold mode pastes on release."
        : "The full transcript is pasted once you stop recording.";

  const polishDescription = !offered
    ? "Available for English, Czech, and Russian. Your choice comes back when you switch to one of them."
    : pending
      ? "Still local until you allow Cloud AI below."
      : choice === "cloud"
        ? "Uses the Transform below. Falls back to Local."
        : choice === "local"
          ? "Fixes punctuation, spacing, and capitalization on this computer."
          : "Inserts the transcript as recognized.";
  const skippedLive = cloudInUse && f.insertionMode === "live" && f.transcription.source !== "cloud";

  const roles = cloudRoles(f.optionalBuiltinRolesEnabled, f.customTransforms);
  const role = roles.find((r) => r.value === f.transcriptPostProcess.cloudRole);

  const formattingValue = !f.appFormatting.enabled ? "off" : (f.appFormatting.globalProfile ?? "auto");
  const formattingDescription =
    formattingValue === "off"
      ? "Inserts text without app-specific formatting."
      : formattingValue === "auto"
        ? "Casual in chat, formal in email, code in editors, plain in terminals."
        : `Always uses ${formattingValue.toLowerCase()} formatting.`;

  const choosePolish = (v: PolishChoice) => {
    if (v === "cloud" && !cloud.available) return;
    store.update((x) => ({
      ...x,
      transcriptPostProcess:
        v === "off"
          ? { ...x.transcriptPostProcess, enabled: false }
          : { ...x.transcriptPostProcess, enabled: true, mode: v === "cloud" ? "secure_cloud" : "local_standard" },
    }));
  };

  return (
    <>
      <Card title="Insertion">
        <Row
          id="insert-text"
          title="Insert text"
          description={insertDescription}
          control={
            <Segmented
              label="Insert text"
              value={f.insertionMode}
              segments={INSERTION_MODES.map(([value, label]) => ({ value, label }))}
              onChange={(v) => store.update((x) => ({ ...x, insertionMode: v }))}
            />
          }
        />
      </Card>
      <Card title="Text">
        <Row
          id="cleanup"
          title="Remove filler words"
          description="Drops um, uh, stutters, and [noise] tags."
          control={
            <Switch label="Remove filler words" checked={f.transcriptCleanup.enabled} onChange={(on) => store.update((x) => ({ ...x, transcriptCleanup: { enabled: on } }))} />
          }
        />
        <Row
          id="refine"
          title="Polish"
          description={
            <>
              {polishDescription}
              {skippedLive ? <span className="inline-warning"> Skipped for text inserted as you speak.</span> : null}
            </>
          }
          control={
            <Segmented
              label="Polish"
              value={choice}
              disabled={!offered}
              pending={pending}
              segments={[
                { value: "off", label: "Off" },
                { value: "local", label: "Local" },
                { value: "cloud", label: "Cloud AI", disabled: !cloud.available, title: cloud.available ? undefined : cloud.reason },
              ]}
              onChange={choosePolish}
            />
          }
        >
          {offered && !cloud.available ? <Notice kind="warning">{cloud.reason}</Notice> : null}
          {pending ? (
            <Notice
              action={
                <button
                  type="button"
                  className="primary"
                  onClick={() => store.update((x) => ({ ...x, transcriptPostProcess: { ...x.transcriptPostProcess, cloudConsentAccepted: true } }))}
                >
                  Allow cloud processing
                </button>
              }
            >
              Cloud refinement sends your dictated text to Vantor Vuzoz servers over an encrypted connection. Text is processed and returned without being stored. Until you allow this, dictation keeps using local processing.
            </Notice>
          ) : null}
        </Row>
        {cloudInUse && f.transcriptPostProcess.cloudConsentAccepted ? (
          <Row
            id="cloud-role"
            indented
            title="Transform"
            description={role?.description}
            control={
              <Menu
                label="Cloud AI transform"
                value={f.transcriptPostProcess.cloudRole}
                entries={roles.map((r) => ({ value: r.value, label: r.label }))}
                onChange={(v) => {
                  if (!roles.some((r) => r.value === v)) return;
                  store.update((x) => ({ ...x, transcriptPostProcess: { ...x.transcriptPostProcess, cloudRole: v } }));
                }}
              />
            }
          />
        ) : null}
        <Row
          id="app-formatting"
          title="Formatting"
          description={formattingDescription}
          control={
            <Menu
              label="Formatting"
              value={formattingValue}
              entries={[
                { value: "off", label: "Off" },
                { value: "auto", label: "Match the app" },
                ...f.appFormatting.profiles.map((p) => ({ value: p as string, label: capital(p) })),
              ]}
              onChange={(v) =>
                store.update((x) => ({
                  ...x,
                  appFormatting:
                    v === "off"
                      ? { ...x.appFormatting, enabled: false }
                      : v === "auto"
                        ? { ...x.appFormatting, enabled: true, globalProfile: null }
                        : { ...x.appFormatting, enabled: true, globalProfile: v as FormattingProfile },
                }))
              }
            />
          }
        />
      </Card>
    </>
  );
}
