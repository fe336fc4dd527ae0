// The Agent Companion page: what this build offers, the companion switches,
// the agents' plugins and the active sessions.
import { AGENT_ICONS } from "../agentReply/icons";
import { agentLook } from "../agentReply/logic";
import { useCallback, useEffect, useRef, useState } from "react";
import { commands, events, type AgentCompanionInstallStatus, type AgentSessionPayload } from "../generated/bindings";
import { errorText } from "../shell";
import { Card, Row, SettingsIcon, Switch } from "./controls";
import type { SettingsState, SettingsStore } from "./state";

function AgentRowIcon({ agent }: { agent: string }) {
  const icon = agentLook(agent).icon;
  return icon ? <img className="agent-row-icon" src={AGENT_ICONS[icon]} alt="" width={18} height={18} /> : null;
}

export const AGENTS: ReadonlyArray<readonly [string, string]> = [
  ["claude-code", "Claude Code"],
  ["opencode", "OpenCode"],
  ["codex", "Codex"],
];

const agentName = (id: string) => AGENTS.find(([a]) => a === id)?.[1] ?? id;

export function sessionDescription(s: AgentSessionPayload): string {
  const context = s.contextLabel || s.cwd || s.sessionId;
  const status = s.enabled ? s.status.charAt(0).toUpperCase() + s.status.slice(1) : "Muted";
  return `${context} · ${status}`;
}

export function pluginDescription(status: AgentCompanionInstallStatus | undefined, error: string | undefined): string {
  if (error) return error;
  if (!status) return "Checking...";
  if (!status.installed) return "Not installed";
  if (status.needsUpdate) return "Update available";
  return status.installedVersion ? `Installed v${status.installedVersion}` : "Installed, version unknown";
}

type Availability = "checking" | "failed" | "no" | "yes";

export function AgentsPage({ store, s }: { store: SettingsStore; s: SettingsState }) {
  const [availability, setAvailability] = useState<Availability>("checking");
  const check = useCallback(() => {
    setAvailability("checking");
    commands.isAgentCompanionAvailable().then(
      (yes) => setAvailability(yes === true ? "yes" : "no"),
      () => {
        console.error("[agent-companion] failed to load availability");
        setAvailability("failed");
      },
    );
  }, []);
  useEffect(check, [check]);

  if (availability !== "yes") {
    return (
      <Card title="Companion">
        {availability === "checking" ? <Row title="Checking availability…" /> : null}
        {availability === "failed" ? (
          <Row
            title="Couldn't check availability"
            description="Could not check Agent Companion availability."
            control={<button type="button" onClick={check}>Retry</button>}
          />
        ) : null}
        {availability === "no" ? <Row title="Not in this build" description="Agent Companion is available in the stable build only." /> : null}
      </Card>
    );
  }
  return <CompanionTab store={store} s={s} />;
}

function CompanionTab({ store, s }: { store: SettingsStore; s: SettingsState }) {
  const a = s.form.agentCompanion;
  const [sessions, setSessions] = useState<AgentSessionPayload[]>([]);
  const [statuses, setStatuses] = useState<AgentCompanionInstallStatus[]>([]);
  const [installing, setInstalling] = useState<Record<string, boolean>>({});
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [refreshing, setRefreshing] = useState(false);
  const alive = useRef(true);

  const loadSessions = useCallback(() => {
    commands.getAgentSessions().then(
      (list) => alive.current && setSessions(list),
      () => console.error("[agent-companion] failed to load agent sessions"),
    );
  }, []);
  const loadStatuses = useCallback(
    (log = "[agent-companion] failed to load install statuses") =>
      commands.getAgentCompanionInstallStatuses().then(
        (list) => {
          if (alive.current) setStatuses(list);
        },
        () => console.error(log),
      ),
    [],
  );

  useEffect(() => {
    alive.current = true;
    let offs: Array<() => void> = [];
    Promise.all([events.agentSessionsUpdated.listen(loadSessions), events.agentInstallStatusUpdated.listen(() => void loadStatuses())])
      .then((fns) => {
        if (alive.current) offs = fns;
        else fns.forEach((f) => f());
      })
      .catch(() => console.error("[agent-companion] failed to subscribe to updates"))
      .finally(() => {
        if (!alive.current) return;
        loadSessions();
        void loadStatuses();
      });
    return () => {
      alive.current = false;
      offs.forEach((f) => f());
    };
  }, [loadSessions, loadStatuses]);

  const refresh = async () => {
    setRefreshing(true);
    await loadStatuses("[agent-companion] failed to refresh install statuses");
    if (alive.current) setRefreshing(false);
  };

  const install = async (agent: string) => {
    setErrors((e) => ({ ...e, [agent]: "" }));
    setInstalling((i) => ({ ...i, [agent]: true }));
    try {
      const status = await commands.installAgentCompanion(agent);
      if (!alive.current) return;
      setStatuses((list) => [...list.filter((x) => x.agent !== agent), status]);
      await refresh();
    } catch (e) {
      if (alive.current) setErrors((x) => ({ ...x, [agent]: errorText(e) }));
    } finally {
      if (alive.current) setInstalling((i) => ({ ...i, [agent]: false }));
    }
  };

  const setCompanion = (patch: Partial<typeof a>) => store.update((x) => ({ ...x, agentCompanion: { ...x.agentCompanion, ...patch } }));

  return (
    <>
      <Card title="Overlay">
        <Row
          id="companion-overlay"
          title="Companion overlay"
          description="Shows agent replies and lets you answer by voice."
          control={<Switch label="Companion overlay" checked={a.enabled} onChange={(on) => setCompanion({ enabled: on })} />}
        />
        <Row indented disabled={!a.enabled} title="Reply sound" description="Plays when an agent replies." control={<Switch label="Reply sound" checked={a.soundEnabled} disabled={!a.enabled} onChange={(on) => setCompanion({ soundEnabled: on })} />} />
        <Row
          indented
          disabled={!a.enabled}
          title="Show what the agent was asked"
          description="A short summary of your prompt above each reply."
          control={<Switch label="Show what the agent was asked" checked={a.showPromptTail} disabled={!a.enabled} onChange={(on) => setCompanion({ showPromptTail: on })} />}
        />
      </Card>
      <Card title="Agent plugins">
        <div className="card-tools">
          <button type="button" className={`icon${refreshing ? " spinning" : ""}`} aria-label="Refresh agent plugin install status" title="Refresh install status" disabled={refreshing} onClick={() => void refresh()}>
            <SettingsIcon name="refresh" />
          </button>
        </div>
        {AGENTS.map(([agent, label], i) => {
          const status = statuses.find((x) => x.agent === agent);
          const busy = installing[agent] === true;
          const text = busy ? "Installing..." : status?.needsUpdate ? "Update" : status?.installed ? "Reinstall" : "Install";
          return (
            <Row
              key={agent}
              id={i === 0 ? "agent-plugins" : undefined}
              title={
                <span className={`agent-name agent-${agent}`}>
                  <AgentRowIcon agent={agent} />
                  {label}
                </span>
              }
              description={pluginDescription(status, errors[agent] || undefined)}
              control={
                <button type="button" className={status?.needsUpdate && !busy ? "primary" : undefined} disabled={busy} onClick={() => void install(agent)}>
                  {busy ? <span className="spinner" aria-hidden="true" /> : text === "Install" || text === "Update" ? <SettingsIcon name="download" size={14} /> : null}
                  {text}
                </button>
              }
            />
          );
        })}
      </Card>
      <Card title="Active sessions">
        {sessions.length === 0 ? (
          <Row id="agent-sessions" title="No sessions yet" description="Sessions appear here once an agent with the plugin starts." />
        ) : (
          sessions.map((session, i) => (
            <Row
              key={session.sessionId}
              id={i === 0 ? "agent-sessions" : undefined}
              title={agentName(session.agent)}
              description={sessionDescription(session)}
              control={
                <button
                  type="button"
                  onClick={() =>
                    void (session.enabled ? commands.disableAgentCompanionSession(session.sessionId) : commands.reenableAgentCompanionSession(session.sessionId)).catch(() => {})
                  }
                >
                  {session.enabled ? "Mute" : "Unmute"}
                </button>
              }
            />
          ))
        )}
      </Card>
    </>
  );
}
