/*
 * Converts five enumerations to fixed lower-case names and back. The two directions mirror each
 * other: the name that to_string gives for an enumerator is turned back into the same enumerator
 * by the matching parse function, so a new or renamed value has to be entered in both. Unknown
 * text gives nullopt instead of a default, which leaves the fallback to the caller.
 */
#include "core/app_types.h"

namespace quor {

// Everything other than Live comes out as "batch", so a third enumerator would need a case of its
// own here.
std::string_view to_string(InsertionMode v) { return v == InsertionMode::Live ? "live" : "batch"; }
std::string_view to_string(TranscriptionSource v) {
  return v == TranscriptionSource::Cloud ? "cloud" : "local_model";
}
std::string_view to_string(PostProcessMode v) {
  switch (v) {
    case PostProcessMode::Off: return "off";
    case PostProcessMode::LocalStandard: return "local_standard";
    case PostProcessMode::SecureCloud: return "secure_cloud";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer; without
  // this return the function would end without a result.
  return "off";
}
std::string_view to_string(FormattingProfile v) {
  switch (v) {
    case FormattingProfile::Formal: return "formal";
    case FormattingProfile::Casual: return "casual";
    case FormattingProfile::Code: return "code";
    case FormattingProfile::Plain: return "plain";
  }
  return "plain";
}
std::string_view to_string(PlatformCloudRefineRole v) {
  switch (v) {
    case PlatformCloudRefineRole::Refine: return "refine";
    case PlatformCloudRefineRole::Autofix: return "autofix";
    case PlatformCloudRefineRole::PromptEngineer: return "prompt_engineer";
    case PlatformCloudRefineRole::SalesEmailSame: return "sales_email_same";
  }
  return "refine";
}

// The comparison is exact and case-sensitive: "Live", " live" and empty text all give nullopt.
std::optional<InsertionMode> parse_insertion_mode(std::string_view s) {
  if (s == "live") return InsertionMode::Live;
  if (s == "batch") return InsertionMode::Batch;
  return std::nullopt;
}
std::optional<TranscriptionSource> parse_transcription_source(std::string_view s) {
  if (s == "local_model") return TranscriptionSource::LocalModel;
  if (s == "cloud") return TranscriptionSource::Cloud;
  return std::nullopt;
}
std::optional<PostProcessMode> parse_post_process_mode(std::string_view s) {
  if (s == "off") return PostProcessMode::Off;
  if (s == "local_standard") return PostProcessMode::LocalStandard;
  if (s == "secure_cloud") return PostProcessMode::SecureCloud;
  return std::nullopt;
}
std::optional<FormattingProfile> parse_formatting_profile(std::string_view s) {
  if (s == "formal") return FormattingProfile::Formal;
  if (s == "casual") return FormattingProfile::Casual;
  if (s == "code") return FormattingProfile::Code;
  if (s == "plain") return FormattingProfile::Plain;
  return std::nullopt;
}
std::optional<PlatformCloudRefineRole> parse_transform_role(std::string_view s) {
  if (s == "refine") return PlatformCloudRefineRole::Refine;
  if (s == "autofix") return PlatformCloudRefineRole::Autofix;
  if (s == "prompt_engineer") return PlatformCloudRefineRole::PromptEngineer;
  if (s == "sales_email_same") return PlatformCloudRefineRole::SalesEmailSame;
  return std::nullopt;
}

}  // namespace quor
