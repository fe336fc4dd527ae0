#pragma once
// Makes the backend that a "load" request names (inside the child only).
#include <memory>
#include <string>

#include "speech_engine/protocol.h"
#include "transcriber/backend.h"
#include "util/result.h"

namespace quor::speech_engine {

Result<std::unique_ptr<transcriber::TranscriberBackend>> load_location(const ModelLocation& location,
                                                                       const std::string& model_id);

}  // namespace quor::speech_engine
