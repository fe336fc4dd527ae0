#pragma once
// Readers of stored setting values whose rules other subsystems define (model
// catalogue, transcription source, post-process mode, cloud role). They live
// here until those subsystems expose their own; every settings path reads
// these values through this one set so the rules cannot drift apart.
#include <optional>
#include <string>
#include <string_view>

#include "core/app_types.h"

namespace quor::settings {

// Exact, case-sensitive catalogue ids.
bool is_known_model(std::string_view id);
// "parakeet" for the Parakeet model id, else "whisper".
std::string engine_for_model(std::string_view id);
inline constexpr const char* kParakeetModelId = "parakeet-tdt-v3-int8";

// Trimmed, ASCII-lowered "cloud" is cloud; everything else (and absent) local.
TranscriptionSource transcription_source_from_store_value(const std::optional<std::string>& v);

// "off" / "standard" / "local_standard" / "auto" / "secure_cloud" after trim
// and ASCII lowering; absent is off silently, anything else off with a warning.
PostProcessMode post_process_mode_from_store_value(const std::optional<std::string>& v);

// The built-in cloud role of a stored selection text: absent or blank is
// refine; the four role names (trimmed, ASCII-lowered) give their role; a
// "custom:<id>" text gives refine silently; anything else refine with a warning.
PlatformCloudRefineRole cloud_role_from_store_value(const std::optional<std::string>& v);

}  // namespace quor::settings
