#pragma once
// Voice snippets: snippets.json in the data folder, one object whose
// "entries" lists Snippet records newest first, at most 50 after an add.
// Nothing is cached: every operation reads the list from the store and a
// change writes the whole list back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/ipc.h"
#include "core/util/json.h"
#include "core/util/result.h"
#include "text/rules/text.h"

namespace quor::snippets {

inline constexpr const char* kStoreName = "snippets.json";
inline constexpr std::size_t kMaxSnippets = 50;

struct Snippet {
  std::string id;  // "sn-<unix nanos>-<counter>"
  std::string trigger;
  std::string body;
  std::int64_t created_at = 0;  // Unix milliseconds
  bool operator==(const Snippet&) const = default;
};

json::OrderedJson to_json(const Snippet& s);
// The value of "entries" (or nothing) as a list; throws json::DecodeError.
std::vector<Snippet> decode_snippets(const json::Json* entries);

// The stored list, newest first. An entry that does not decode is set aside
// beside the file with one warning and the readable ones are answered.
Result<std::vector<Snippet>> list_snippets();
Result<Snippet> add_snippet(std::string trigger, std::string body);
// Nothing when no record has the id.
Result<std::optional<Snippet>> update_snippet(const std::string& id, std::string trigger, std::string body);
// Whether a record was removed.
Result<bool> delete_snippet(const std::string& id);

// The replacement for a whole transcript: a spoken command or the first
// snippet whose trigger matches; a store that cannot be read leaves the
// spoken commands working.
std::optional<std::string> match_transcript(std::string_view transcript, std::int64_t unix_seconds);

// The snippets bundle: four commands and "snippets-updated".
ipc::FeatureIpc ipc();

}  // namespace quor::snippets
