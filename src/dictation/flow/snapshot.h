#pragma once
// What one dictation fixes at its start and keeps to its end: the language,
// the recogniser prompt from the user's dictionary, the loaded backend and
// the text settings. A settings change during a dictation does not reach it.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_types.h"
#include "dictation/dictation_pipeline/pipeline.h"

namespace quor {
struct AppState;
}
namespace quor::transcriber {
class LoadedBackend;
}

namespace quor::dictation {

using TextSettings = dictation_pipeline::TextSettings;

struct DictationSpec {
  std::string language;
  // Local transcription only: the dictionary words joined by ", ", at most
  // 400 characters.
  std::optional<std::string> prompt;
  // Local transcription only: the backend in the model slot at the start.
  std::shared_ptr<transcriber::LoadedBackend> backend;
  TextSettings text_settings;
};

inline constexpr std::size_t kPromptCharLimit = 400;
// Words in stored order, separated by ", ", up to the first word that would
// make the text longer than 400 Unicode scalar values; none when empty.
std::optional<std::string> build_dictionary_prompt(const std::vector<std::string>& words);

}  // namespace quor::dictation
