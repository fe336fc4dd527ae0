#pragma once
// Makes the backend that a "load" request names (inside the child only).
#include <memory>
#include <string>

#include "core/util/result.h"
#include "speech/speech_engine/protocol.h"
#include "speech/transcriber/backend.h"

namespace quor::speech_engine {

Result<std::unique_ptr<transcriber::TranscriberBackend>> load_location(const ModelLocation& location,
                                                                       const std::string& model_id);

}  // namespace quor::speech_engine
