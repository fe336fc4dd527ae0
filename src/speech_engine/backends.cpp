/*
 * Picks the backend by the location's kind: Whisper loads a transcriber from the path and passes a
 * load error on unchanged, while another kind is answered with an error that names the path.
 */
#include "speech_engine/backends.h"

#include "transcriber/whisper_transcriber.h"

namespace quor::speech_engine {

Result<std::unique_ptr<transcriber::TranscriberBackend>> load_location(const ModelLocation& location,
                                                                       const std::string& model_id) {
  if (location.kind == ModelLocation::Kind::Whisper) {
    auto t = transcriber::Transcriber::load_from_path(location.path, model_id);
    if (!t.ok()) return std::move(t).take_error();
    return std::unique_ptr<transcriber::TranscriberBackend>(std::move(*t));
  }
  // The Parakeet backend is not part of this build yet.
  return errf("Parakeet models are not supported by this speech engine ({})", location.path);
}

}  // namespace quor::speech_engine
