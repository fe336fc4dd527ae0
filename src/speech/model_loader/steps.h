#pragma once
// The two outside steps of a load, replaceable so the loader's rules can be
// exercised against fakes: finding or fetching the model files, and starting
// a backend on them. Empty members mean the real steps (the model cache with
// its verified download, and the speech-engine child).
#include <functional>
#include <memory>
#include <string>

#include "core/util/result.h"
#include "speech/model_files/files.h"
#include "speech/transcriber/backend.h"

namespace quor::model_loader {

struct Steps {
  std::function<Result<model_files::ModelFilesLocation>(const std::string& model, const model_files::ProgressFn&,
                                                        const model_files::CancelToken&)>
      ensure_files;
  std::function<Result<std::unique_ptr<transcriber::TranscriberBackend>>(const std::string& model,
                                                                         const model_files::ModelFilesLocation&)>
      start_backend;
};

void set_steps(Steps steps);

}  // namespace quor::model_loader
