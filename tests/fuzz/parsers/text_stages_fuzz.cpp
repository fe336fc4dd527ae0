// The text stages take any bytes a recogniser or a cloud answer can produce;
// none may crash, and valid UTF-8 must stay valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/util/utf8.h"
#include "text/rules/text.h"

using namespace quor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the switches, the rest is the text (split at the
  // first 0x00 into text and the words around the caret).
  const unsigned flags = data[0];
  std::string_view all(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto cut = all.find('\0');
  const std::string_view in = all.substr(0, cut);
  const std::string_view around = cut == std::string_view::npos ? std::string_view() : all.substr(cut + 1);
  const bool cleanup = flags & 1, english = flags & 2, live = flags & 4;
  const char* languages[] = {"en", "cs", "ru", "de"};
  const std::string_view language = languages[(flags >> 3) & 3];
  const bool must_stay_valid = utf8::valid(in) && utf8::valid(around);

  std::vector<std::string> outs;
  outs.push_back(text::cleanup_with_capitalization(in, cleanup, english, live));
  outs.push_back(text::normalize_inline_punctuation_spacing(in));
  if (auto family = text::language_family_from_code(language))
    outs.push_back(text::local_standard_pass(in, text::rules_for(*family), live));
  outs.push_back(text::normalize_trigger(in));
  const text::SnippetTrigger snippets[] = {{"my address", "1 Main St {{date}}"}, {around, in}};
  if (auto m = text::match_transcript(in, snippets, 1'700'000'000)) outs.push_back(*m);
  text::DictionaryCorrector corrector({"GitHub", "OpenAI", std::string(around)});
  outs.push_back(corrector.correct(in));
  const std::optional<FormattingProfile> profiles[] = {
      std::nullopt, FormattingProfile::Formal, FormattingProfile::Casual, FormattingProfile::Code,
      FormattingProfile::Plain};
  outs.push_back(text::apply_formatting_profile(in, profiles[(flags >> 5) % 5]));
  outs.push_back(text::upper_first_letter(in));
  text::InsertionContext context;
  context.before_text = std::string(around);
  context.after_text = std::string(around);
  outs.push_back(text::apply_insertion_context(in, context, language));
  outs.push_back(text::trim_left_context(in, 3));
  if (must_stay_valid)
    for (const auto& out : outs)
      if (!utf8::valid(out)) __builtin_trap();
  return 0;
}
