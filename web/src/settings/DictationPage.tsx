// The Dictation page: spoken language with favourites, processing source
// with the voice consent, and the local model with its downloads.
import { useState } from "react";
import { commands } from "../generated/bindings";
import { errorText } from "../shell";
import { LANGUAGES, cloudTranscriptionOffered, engineOf, fittingModels, languageLabel } from "./constants";
import { Card, Menu, Notice, Row, Segmented, SettingsIcon } from "./controls";
import {
  audioConsentPending,
  canDeleteModel,
  chooseLanguage,
  cloudAvailability,
  deleteQuestion,
  modelBadge,
  modelState,
  starState,
  toggleFavorite,
} from "./form";
import type { SettingsState, SettingsStore } from "./state";

export function DictationPage({ store, s }: { store: SettingsStore; s: SettingsState }) {
  const f = s.form;
  const cloud = cloudAvailability(s.account);
  const offered = cloudTranscriptionOffered(f.language);
  const cloudChosen = offered && f.transcription.source === "cloud";
  const pending = audioConsentPending(f, cloud);
  const langLabel = languageLabel(f.language);

  const processingDescription = pending
    ? "Still on this computer until you allow cloud transcription."
    : cloudChosen
      ? "Audio is sent to Vantor Vuzoz servers and transcribed there."
      : "Audio stays on this computer.";

  let processingNotice = null;
  if (!offered) {
    processingNotice = <Notice kind="warning">{`Cloud transcription is not available for ${langLabel}. Local models remain available.`}</Notice>;
  } else if (!cloud.available) {
    processingNotice = <Notice kind="warning">{`${cloud.reason} Local transcription remains available.`}</Notice>;
  } else if (pending) {
    processingNotice = (
      <Notice
        action={
          <button type="button" className="primary" onClick={() => store.update((x) => ({ ...x, transcription: { ...x.transcription, cloudAudioConsentAccepted: true } }))}>
            Allow cloud transcription
          </button>
        }
      >
        Cloud transcription sends your voice recording to Vantor Vuzoz servers over an encrypted connection. Vantor does not persist it in Vantor-controlled storage; no provider retention configuration is approved for production, so cloud processing remains disabled there.
      </Notice>
    );
  }

  const models = fittingModels(f.language);
  const installed = models.filter((m) => modelState(m.id, s.modelStatus, s.availability, s.availabilityLoaded).installed).length;

  return (
    <Card>
      <Row
        id="language"
        title="Spoken language"
        description="Starred languages show up in the indicator's quick switch."
        control={
          <LanguageMenu store={store} s={s} />
        }
      />
      <Row
        id="processing"
        title="Processing"
        description={processingDescription}
        control={
          <Segmented
            label="Processing source"
            value={cloudChosen ? "cloud" : "local"}
            pending={pending}
            segments={[
              { value: "local", label: "Local", icon: <SettingsIcon name="monitor" /> },
              { value: "cloud", label: "Cloud", icon: <SettingsIcon name="cloud" />, disabled: !offered || !cloud.available },
            ]}
            onChange={(v) => {
              if (v === "cloud" && (!offered || !cloud.available)) return;
              store.update((x) => ({ ...x, transcription: { ...x.transcription, source: v === "cloud" ? "cloud" : "local_model" } }));
            }}
          />
        }
      >
        {processingNotice}
      </Row>
      {!cloudChosen || pending ? (
        <Row
          id="model"
          title="Model"
          description={s.availabilityLoaded ? `${installed} of ${models.length} installed. Others download on first use.` : "Checking installed models..."}
          control={<ModelMenu store={store} s={s} />}
        >
          {s.modelLine ? (
            <div className="model-line" role="status" aria-live="polite">
              <span className="spinner" aria-hidden="true" />
              {s.modelLine}
            </div>
          ) : null}
          {(f.language === "ja" || f.language === "zh") && f.sttEngine === "whisper" ? (
            <Notice>{`${langLabel} uses Whisper models. Parakeet is hidden for this language.`}</Notice>
          ) : null}
        </Row>
      ) : null}
    </Card>
  );
}

function LanguageMenu({ store, s }: { store: SettingsStore; s: SettingsState }) {
  const f = s.form;
  return (
    <Menu
      label="Spoken language"
      value={f.language}
      shown={languageLabel(f.language)}
      onChange={(code) => store.update((x) => chooseLanguage(x, code))}
      entries={LANGUAGES.map(([code, label]) => {
        const star = starState(f, code, label);
        return {
          value: code,
          label,
          action: (
            <button
              type="button"
              className={`star${star.starred ? " starred" : ""}`}
              disabled={star.disabled}
              title={star.title}
              aria-label={star.title}
              aria-pressed={star.starred}
              onClick={(e) => {
                e.stopPropagation();
                store.update((x) => toggleFavorite(x, code));
              }}
            >
              <SettingsIcon name="star" filled={star.starred} />
            </button>
          ),
        };
      })}
    />
  );
}

function ModelMenu({ store, s }: { store: SettingsStore; s: SettingsState }) {
  const f = s.form;
  const [confirming, setConfirming] = useState<string | null>(null);
  const [deleting, setDeleting] = useState(false);
  const [deleteError, setDeleteError] = useState<string | null>(null);
  const models = fittingModels(f.language);
  const shownModel = models.find((m) => m.id === f.model) ?? models[0];

  const remove = async (id: string) => {
    setDeleting(true);
    setDeleteError(null);
    try {
      await commands.deleteModel(id);
      setConfirming(null);
      await store.reloadAvailability();
    } catch (e) {
      setDeleteError(errorText(e));
    } finally {
      setDeleting(false);
    }
  };

  return (
    <Menu
      label="Model"
      value={f.model}
      shown={
        <span className="option-text">
          <span className="option-label">{shownModel.label}</span>
          <span className="option-description">{shownModel.description}</span>
        </span>
      }
      onChange={(id) => store.update((x) => ({ ...x, model: id, sttEngine: engineOf(id) }))}
      entries={models.map((m) => {
        const state = modelState(m.id, s.modelStatus, s.availability, s.availabilityLoaded);
        const badge = modelBadge(m.id, s.modelStatus, state);
        const size = s.availability.get(m.id)?.size_bytes;
        if (confirming === m.id) {
          return {
            value: m.id,
            label: m.label,
            content: (
              <div className="model-confirm" role="group" aria-label={`Confirm deletion of ${m.label}`}>
                <div className="question">{deleteQuestion(m.label, size)}</div>
                <div className="muted">You will need to download it again to use it.</div>
                {deleteError ? <div className="error" role="alert">{deleteError}</div> : null}
                <div className="confirm-buttons">
                  <button type="button" disabled={deleting} onClick={() => { setConfirming(null); setDeleteError(null); }}>Cancel</button>
                  <button type="button" className="danger" disabled={deleting} onClick={() => void remove(m.id)}>{deleting ? "Deleting..." : "Delete"}</button>
                </div>
              </div>
            ),
          };
        }
        return {
          value: m.id,
          label: m.label,
          description: m.description,
          dimmed: badge === "Download",
          badge: (
            <span className={`badge badge-${badge.replace(/\W/g, "").toLowerCase()}`}>
              {badge === "Ready" ? <span className="dot" aria-hidden="true" /> : null}
              {badge === "Download" ? <SettingsIcon name="download" size={12} /> : null}
              {badge}
            </span>
          ),
          action: canDeleteModel(m.id, f.model, s.modelStatus, state) ? (
            <button
              type="button"
              className="icon delete-model"
              aria-label={`Delete ${m.label} model`}
              title={`Delete ${m.label}`}
              onClick={(e) => {
                e.stopPropagation();
                setDeleteError(null);
                setConfirming(m.id);
              }}
            >
              <SettingsIcon name="trash" />
            </button>
          ) : undefined,
        };
      })}
    />
  );
}
