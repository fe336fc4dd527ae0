/*
 * Declares the enumerations and, for each, a conversion to its text name and one back. The
 * to_string functions always give a name, as a view of a string literal that stays valid for the
 * whole run, while the parse functions give nullopt for text that is not exactly one of the names.
 */
#pragma once
// Small enumerations shared by several subsystems, with their JSON names.
#include <optional>
#include <string>
#include <string_view>

namespace quor {

enum class InsertionMode { Live, Batch };
enum class TranscriptionSource { LocalModel, Cloud };
enum class PostProcessMode { Off, LocalStandard, SecureCloud };
enum class FormattingProfile { Formal, Casual, Code, Plain };
// Built-in cloud roles of the Transforms.
enum class PlatformCloudRefineRole { Refine, Autofix, PromptEngineer, SalesEmailSame };

std::string_view to_string(InsertionMode v);
std::string_view to_string(TranscriptionSource v);
std::string_view to_string(PostProcessMode v);
std::string_view to_string(FormattingProfile v);
std::string_view to_string(PlatformCloudRefineRole v);

std::optional<InsertionMode> parse_insertion_mode(std::string_view s);
std::optional<TranscriptionSource> parse_transcription_source(std::string_view s);
std::optional<PostProcessMode> parse_post_process_mode(std::string_view s);
std::optional<FormattingProfile> parse_formatting_profile(std::string_view s);
std::optional<PlatformCloudRefineRole> parse_transform_role(std::string_view s);

}  // namespace quor
