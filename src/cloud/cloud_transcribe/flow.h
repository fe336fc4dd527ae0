#pragma once
// Joins cloud transcription to the dictation flow: the realtime session at
// capture start, the flow's own commit, finish and cancel, and the batch
// upload of the whole capture at the end.
#include "dictation/flow/services.h"

namespace quor::cloud_transcribe {

void install_dictation_cloud(dictation::Services& services);

}  // namespace quor::cloud_transcribe
