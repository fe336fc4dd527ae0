/*
 * Loads a model from a given location with the engine its kind calls for and hands it back behind
 * the common backend interface, passing a load error on unchanged.
 */
#include "speech/speech_engine/backends.h"

#include "speech/transcriber/whisper_transcriber.h"
#include "speech/transcriber_parakeet/parakeet_backend.h"

namespace quor::speech_engine {

Result<std::unique_ptr<transcriber::TranscriberBackend>> load_location(const ModelLocation& location,
                                                                       const std::string& model_id) {
  // Any kind other than Whisper is loaded as a Parakeet directory, so a new kind needs its own
  // branch.
  if (location.kind == ModelLocation::Kind::Whisper) {
    auto t = transcriber::Transcriber::load_from_path(location.path, model_id);
    if (!t.ok()) return std::move(t).take_error();
    return std::unique_ptr<transcriber::TranscriberBackend>(std::move(*t));
  }
  // The backend's id is its own, whatever id the request carried.
  auto p = parakeet::ParakeetBackend::from_dir(location.path);
  if (!p.ok()) return std::move(p).take_error();
  return std::unique_ptr<transcriber::TranscriberBackend>(std::move(*p));
}

}  // namespace quor::speech_engine
