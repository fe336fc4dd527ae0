#pragma once
// Agents' turn summaries, Markdown to HTML for the agent-reply page, which
// inserts the result unchanged: raw HTML comes out as visible text, links
// keep only web and mail destinations, and images become a text placeholder.
#include <optional>
#include <string>
#include <string_view>

namespace quor::agent_companion {

// Nothing for an empty or blank text.
std::optional<std::string> render_agent_markdown(std::string_view markdown);

}  // namespace quor::agent_companion
