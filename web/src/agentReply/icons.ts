// The three agents' icons, image assets of the pages (the agent-reply panel
// and the Settings dialog's plugin rows).
import claude from "./icons/claude.svg";
import codex from "./icons/codex.svg";
import opencode from "./icons/opencode.svg";

export const AGENT_ICONS = { claude, opencode, codex } as const;
export type AgentIcon = keyof typeof AGENT_ICONS;
