/*
 * Interprets stored setting texts and model ids. The three store readers share one pattern: a
 * missing value gives the default at once, other text is trimmed and ASCII-lowered before it is
 * compared, and unknown text falls back to the default without an error.
 */
#include "settings/preferences/values.h"

#include <array>

#include <spdlog/spdlog.h>

#include "settings/preferences/text.h"

namespace quor::settings {

namespace {
constexpr std::array<std::string_view, 8> kModels = {
    "tiny", "base", "small", "medium", "large-v3", "large-v3-turbo", "distil-large-v3", "parakeet-tdt-v3-int8"};
}

bool is_known_model(std::string_view id) {
  for (auto m : kModels)
    if (m == id) return true;
  return false;
}

std::string engine_for_model(std::string_view id) { return id == kParakeetModelId ? "parakeet" : "whisper"; }

TranscriptionSource transcription_source_from_store_value(const std::optional<std::string>& v) {
  if (!v) return TranscriptionSource::LocalModel;
  return ascii_lower(utf8::trim(*v)) == "cloud" ? TranscriptionSource::Cloud : TranscriptionSource::LocalModel;
}

PostProcessMode post_process_mode_from_store_value(const std::optional<std::string>& v) {
  if (!v) return PostProcessMode::Off;
  auto t = ascii_lower(utf8::trim(*v));
  if (t == "off") return PostProcessMode::Off;
  if (t == "standard" || t == "local_standard") return PostProcessMode::LocalStandard;
  // Two spellings lead to this mode, as with the local one above; both must stay readable for
  // stores that hold either.
  if (t == "auto" || t == "secure_cloud") return PostProcessMode::SecureCloud;
  spdlog::warn("[settings] unknown post-process mode: {}", *v);
  return PostProcessMode::Off;
}

PlatformCloudRefineRole cloud_role_from_store_value(const std::optional<std::string>& v) {
  if (!v) return PlatformCloudRefineRole::Refine;
  const auto trimmed = utf8::trim(*v);
  auto t = ascii_lower(trimmed);
  if (t.empty()) return PlatformCloudRefineRole::Refine;
  if (auto r = parse_transform_role(t)) return *r;
  // The id itself is dropped here: "custom:abc" has 10 characters and quietly gives Refine, while
  // a bare "custom:" has exactly 7 and goes on to the warning.
  if (t.size() > 7 && t.rfind("custom:", 0) == 0) return PlatformCloudRefineRole::Refine;
  spdlog::warn("[settings] unrecognized cloud refine role demoting to default refine: {}", trimmed);
  return PlatformCloudRefineRole::Refine;
}

}  // namespace quor::settings
