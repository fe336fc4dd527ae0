#pragma once
// The files the companion shares with coding agents: private companion
// directories in the temporary folders, the reply files written into their
// "responses" subdirectory, and the disable markers of "disabled". Nothing
// here creates a companion directory; a reply only ever lands in one owned by
// this user and writable by nobody else, and replaces its target in one step.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/result.h"

namespace quor::agent_companion {

namespace stdfs = std::filesystem;

enum class AgentResponseAction { Send, Dismiss, DisableForSession };

struct AgentResponsePayload {
  std::uint16_t version = 1;
  std::string session_id;
  AgentResponseAction action = AgentResponseAction::Send;
  std::optional<std::string> text;
  std::optional<std::string> add_rule;
};

// The payload as the agents read it: two-space indented, no final newline.
std::string serialize_response(const AgentResponsePayload& payload);

std::vector<stdfs::path> companion_base_dirs();
Result<void> ensure_private_dir(const stdfs::path& path);
Result<stdfs::path> resolve_companion_subdir(const stdfs::path& base, std::string_view subdir);
Result<stdfs::path> resolve_handoff_path(const stdfs::path& requested, std::string_view subdir,
                                      const std::vector<stdfs::path>& bases);
Result<void> write_response_payload_in(const stdfs::path& requested, const AgentResponsePayload& payload,
                                       const std::vector<stdfs::path>& bases);
Result<void> write_response_payload(const stdfs::path& requested, const AgentResponsePayload& payload);

// Removes the temporary reply files that writers which died mid-write left in
// the private "responses" directories (a write does the same in its own).
void remove_stale_reply_temporaries_in(const std::vector<stdfs::path>& bases);
void remove_stale_reply_temporaries();

std::string sanitize(std::string_view session_id);
void remove_disabled_marker_in(std::string_view agent, std::string_view session_id, const std::vector<stdfs::path>& bases);
void remove_disabled_marker(std::string_view agent, std::string_view session_id);

}  // namespace quor::agent_companion
