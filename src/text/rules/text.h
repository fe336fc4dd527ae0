#pragma once
// The text stages of a dictation, in the order the pipeline driver runs them.
//
// Every function here is pure: it reads only its arguments (the settings it
// needs are passed in by the caller), keeps no state, takes no lock and may be
// called from any thread. Text is UTF-8 throughout; bytes that are not valid
// UTF-8 pass through unchanged wherever a stage leaves a character alone.
// "White space" always means the Unicode White_Space property; a "token" is a
// maximal run of characters that are not white space.
//
//   raw transcript
//     1. cleanup_transcript / cleanup_live_transcript   markers, hesitations,
//        repetitions, numbers, capitals, final mark
//     2. local_standard_pass                             per-language rules
//        (English, Czech, Russian), sentence by sentence
//        [cloud refinement and the cue-hallucination filter belong to the driver]
//     3. match_transcript                                spoken commands and
//        user snippets that replace the whole text
//     4. DictionaryCorrector::correct                    camel-case names from
//        the user's dictionary (skipped for "code" and "plain" applications)
//     5. apply_formatting_profile                        per-application shape
//        of the first letter and the closing marks
//     6. apply_insertion_context                         a space before / after
//        the text depending on the characters around the caret
//   text to insert
//
//   count_fixes compares the raw transcript with the processed text for the
//   history entry.
#include <array>
#include <bitset>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/app_types.h"
#include "platform/ports/insertion_context.h"

namespace quor::text {

// ===========================================================================
// 1. Transcript cleanup
// ===========================================================================
//
// Always: bracketed non-speech tags ("[BLANK_AUDIO]", "(music)", "<noise>")
// are removed anywhere together with the punctuation glued to them, tokens of
// music symbols (U+2669..U+266F) go, and white space is collapsed. Bare marker
// words ("music", "silence", "laughter", ...) are dropped only when the whole
// text is made of markers: that is the tag a model writes on silence, while
// "I like music" is speech.
//
// With cleanup on and an English dictation, a whole dictation additionally:
//   - drops hesitation sounds ("um", "uh", "hmm"; "mm" after a number stays a unit),
//   - drops the filler "like" unless the words around it make it a verb or a
//     comparison ("I like pizza", "it would like"),
//   - drops repeated words, repeated phrases of 2..20 words and a repeated tail,
//   - writes "may fifth" as "May 5",
//   - turns spoken numbers of two or more words into digits ("twenty five" ->
//     "25", "two hundred and five" -> "205"). A word joins the number only when
//     it fits its place value, so "five twenty" and "one two three" stay words,
//   - capitalises sentence starts and the pronoun "I" (".", "!" or "?" ends a
//     sentence only when white space or the end of the text follows it, so
//     "notes.txt" keeps its case),
//   - ends the text with a sentence mark.
// A live segment gets only the hesitation pass, keeping the sentence marks
// that the dropped words carried, an upper-case first letter when the segment
// began with one, the pronoun "I", and no final mark.
// The result is empty when nothing alphabetic or numeric is left; the driver
// turns that into "empty_cleanup".

// The english flag the driver passes: after ASCII lower-casing the code is
// "en" or starts with "en-" (no trimming).
bool is_english_language(std::string_view language_code);

std::string cleanup_with_capitalization(std::string_view text, bool cleanup_enabled, bool english,
                                        bool live);
// Whole dictation (live = false).
std::string cleanup_transcript(std::string_view text, bool cleanup_enabled, bool english);
// One live segment (live = true).
std::string cleanup_live_transcript(std::string_view text, bool cleanup_enabled, bool english);
// Both variants share this shape, so the driver can hold the chosen one.
using CleanupFn = std::string (*)(std::string_view, bool, bool);

struct SpokenNumber {
  std::uint32_t value = 0;
  std::size_t tokens_consumed = 0;
  friend bool operator==(const SpokenNumber&, const SpokenNumber&) = default;
};
// Reads a spoken number of at least two tokens from the front of `tokens`
// (compared case-insensitively without surrounding punctuation). Each word must
// fit the place left open by the words before it; the number ends at the first
// word that does not. A number needs a tens word or "hundred"/"thousand";
// an "and" belongs to it only when a word continuing the number follows
// ("two hundred and five"). Arithmetic saturates at 2^32 - 1.
std::optional<SpokenNumber> parse_conservative_number(std::span<const std::string_view> tokens);

// "i" -> "I", "(i)" -> "(I)", "i'm" / "i’d" -> "I'm" / "I’d"; "it", "i.e." stay.
std::string capitalize_pronoun_i_token(std::string_view token);

// ===========================================================================
// 2. Post-processing modes and per-language rules ("local standard" pass)
// ===========================================================================

// Stored settings value -> mode. Trimmed and ASCII-lower-cased; "standard" and
// "auto" are older names. No value gives Off silently; anything unknown gives
// Off with the warning "unknown post-process mode".
PostProcessMode post_process_mode_from_store_value(std::optional<std::string_view> value);

enum class LanguageFamily { English, Czech, Russian };
// "en", "EN", "en-GB" -> English; "cs" -> Czech; "ru-RU" -> Russian; "eng",
// "en_US", " en", "de" and "" -> none.
std::optional<LanguageFamily> language_family_from_code(std::string_view code);

// A language's rule set; stateless, so one shared instance per family.
class LocalStandardRules {
 public:
  virtual ~LocalStandardRules() = default;
  // Once per word, before the words are joined.
  virtual std::string normalize_word(std::string_view word) const = 0;
  // Once per sentence of a whole dictation, on its list of words.
  virtual void after_words(std::vector<std::string>& words) const = 0;
  // Once per joined sentence (whole dictation) or per segment (live).
  virtual std::string after_join(std::string text) const = 0;
  // The mark for a sentence that has none of its own (whole dictation only).
  virtual std::string_view terminal_punctuation(std::string_view sentence) const = 0;
};

// English: pronoun "i" on every token; "." at the end.
class EnglishRules final : public LocalStandardRules {
 public:
  std::string normalize_word(std::string_view word) const override;
  void after_words(std::vector<std::string>& words) const override;
  std::string after_join(std::string text) const override;
  std::string_view terminal_punctuation(std::string_view sentence) const override;
};

// Czech: diacritics of six common words ("zitra," -> "zítra,"), a comma after
// a leading greeting in sentences of three or more words, "?" for a greeting
// question ("Ahoj, jak se máš"), else ".".
class CzechRules final : public LocalStandardRules {
 public:
  std::string normalize_word(std::string_view word) const override;
  void after_words(std::vector<std::string>& words) const override;
  std::string after_join(std::string text) const override;
  std::string_view terminal_punctuation(std::string_view sentence) const override;
};

// Russian: only the capital at the start and the final ".".
class RussianRules final : public LocalStandardRules {
 public:
  std::string normalize_word(std::string_view word) const override;
  void after_words(std::vector<std::string>& words) const override;
  std::string after_join(std::string text) const override;
  std::string_view terminal_punctuation(std::string_view sentence) const override;
};

const LocalStandardRules& rules_for(LanguageFamily family);

// ", " spacing: no space before ",", ":" or ";", one space after it unless
// punctuation or white space follows; "10:30" and "1,000" stay joined.
std::string normalize_inline_punctuation_spacing(std::string_view text);

// One sentence: words normalised, inline spacing, a capital on its first
// letter when no digit comes before it (leading quotes and brackets are
// skipped; "3.5 percent" keeps its case), the rules' after_join,
// then its own mark or the rules' terminal mark. A sentence that is only a
// mark gives the empty string.
std::string format_sentence(std::string_view sentence, const LocalStandardRules& rules);

// Whole dictation (live = false): split into sentences at ".", "!", "?"
// followed by white space or the end, and at "!" / "?" followed by anything
// ("Really?Yes"); format each and join them with single spaces.
// Live segment (live = true): words and after_join only; no sentences,
// capitals or closing marks.
std::string local_standard_pass(std::string_view text, const LocalStandardRules& rules, bool live);

// ===========================================================================
// 3. Spoken commands and snippet matching
// ===========================================================================
//
// The whole text (never a part of it) is compared, after normalize_trigger,
// first with five built-in commands and then with the user's snippet triggers
// in list order (newest first). A trigger that normalises to nothing never
// matches. Snippet bodies may hold "{{date}}" (YYYY-MM-DD) and "{{time}}"
// (HH:MM), filled in the user's local time zone at the moment of the match.

struct SpokenCommand {
  std::string_view phrase;
  std::string_view output;
};
inline constexpr std::array<SpokenCommand, 5> kBuiltinSpokenCommands{{
    {"new line", "\n"},
    {"new paragraph", "\n\n"},
    {"period", "."},
    {"comma", ","},
    {"question mark", "?"},
}};

// A user snippet as the matcher sees it (views into the caller's records).
struct SnippetTrigger {
  std::string_view trigger;
  std::string_view body;
};

// Full lower-casing; ".", ",", "!", "?" become spaces; white space collapsed;
// ASCII punctuation and then white space trimmed from both ends.
std::string normalize_trigger(std::string_view text);

// Offset of local time from UTC at that instant (daylight saving included).
std::int32_t local_utc_offset_seconds(std::int64_t unix_seconds);
// Replaces "{{date}}" and then "{{time}}" (case-sensitive) for the instant
// `unix_seconds` (clamped at 0) shifted by `utc_offset_seconds`.
std::string fill_snippet_placeholders(std::string_view body, std::int64_t unix_seconds,
                                      std::int32_t utc_offset_seconds);
// The replacement for the whole transcript, or none. Placeholders are filled
// for `unix_seconds` in the local time zone.
std::optional<std::string> match_transcript(std::string_view transcript,
                                            std::span<const SnippetTrigger> snippets,
                                            std::int64_t unix_seconds);

// ===========================================================================
// 4. Dictionary corrector
// ===========================================================================
//
// Rewrites the user's camel-case dictionary names (GitHub, OpenAI, macOS
// Ventura) where the recogniser got their shape wrong: "github", "Github" and,
// mid-sentence with capitals on every piece, "Git Hub" become "GitHub".
// Entries without a hump, with a key under 4 characters, with characters other
// than letters, digits and spaces, or with more than 4 parts are not taken in.
// Text in capitals, pieces across punctuation or line breaks, and one-letter
// pieces are left alone. Everything not replaced stays byte for byte.

// Lower-cased alphanumeric characters of a text, in order (full mappings).
std::u32string key_chars(std::string_view text);
// A lower-case letter directly followed by an upper-case one.
bool is_camel_case(std::string_view part);

struct Term {
  std::string canonical;                    // the replacement text
  std::vector<std::size_t> word_breaks;     // key offsets where parts 2.. start
  std::vector<std::size_t> camel_breaks;    // key offsets of humps inside parts
  std::vector<std::optional<char32_t>> fixed_chars;  // per non-space character
};

class DictionaryCorrector {
 public:
  // `words` in dictionary order (newest first); of two words with the same
  // key the earlier one wins.
  explicit DictionaryCorrector(const std::vector<std::string>& words);
  std::string correct(std::string_view text) const;
  std::size_t size() const { return table_.size(); }
  const Term* find(const std::u32string& key) const;

 private:
  struct KeyHash {
    std::size_t operator()(const std::u32string& k) const noexcept;
  };
  std::unordered_map<std::u32string, Term, KeyHash> table_;
  // Length and first character of every key: most windows miss the table,
  // and this rejects them without hashing.
  static std::size_t shape_bit(const std::u32string& key);
  std::bitset<4096> shapes_;
  std::size_t max_key_ = 0;
};

// ===========================================================================
// 5. Formatting profiles
// ===========================================================================
//
//   formal  unchanged (the default)
//   casual  trailing "." removed, first character lower-cased
//   code    trailing ".", "!", "?" removed
//   plain   trailing ".", "!", "?" removed, first character lower-cased
// The first character stays when the first word is mixed-case ("iPhone",
// "JSON") or it is the pronoun "I" ("I", "I think", "I'm", "I’m").

// The 37 built-in applications, in table order.
std::vector<std::pair<std::string, FormattingProfile>> default_mappings();
// The built-in row for an application name (byte-exact), if any.
std::optional<FormattingProfile> default_mapping_for(std::string_view app_name);
// The built-in row a Linux application's X11 class (WM_CLASS, any letter
// case) stands for: "XTerm", "Gnome-terminal", "konsole" -> "Terminal",
// "TelegramDesktop" -> "Telegram", "code" -> "Code", "jetbrains-idea" ->
// "IntelliJ IDEA". None for classes without a row (browsers among them).
std::optional<std::string_view> linux_application_row(std::string_view wm_class);
// The application's mapped profile ignoring the switch and the global profile:
// the reported name in the custom map, then in the built-in table; then the
// same for the row of its X11 class. Gates the dictionary corrector.
std::optional<FormattingProfile> mapped_profile_for(
    const std::map<std::string, FormattingProfile, std::less<>>& custom, std::string_view app_name);
// The effective profile from copies of the three settings: none when disabled,
// else the global profile, else the mapped profile, else Formal.
std::optional<FormattingProfile> choose_formatting_profile(
    bool enabled, std::optional<FormattingProfile> global,
    const std::map<std::string, FormattingProfile, std::less<>>& custom, std::string_view app_name);

bool starts_with_mixed_case_word(std::string_view text);
// The first letter, wherever it is (digits and marks before it are skipped),
// replaced by its full upper-case mapping; unchanged without a letter.
std::string upper_first_letter(std::string_view text);
std::string apply_formatting_profile(std::string_view text, std::optional<FormattingProfile> profile);

// ===========================================================================
// 6. Insertion-context spacing
// ===========================================================================
//
// Adds at most one space before and one after the text so that pasted words
// do not run into the words around the caret, without putting a space before
// punctuation or after an opening bracket or quote. Never removes anything.

// Text right before the caret / selection start and right after the caret /
// selection end, as the platform's insertion-context port reads it.
using InsertionContext = platform::InsertionContext;

std::string apply_insertion_context(std::string_view text, const std::optional<InsertionContext>& context,
                                    std::string_view language_code);
bool is_no_space_prefix(char32_t c, std::string_view language_code);
bool is_opening_delimiter_context(std::string_view before_text, char32_t last);
// The last / first n extended grapheme clusters (the whole text when shorter).
std::string trim_left_context(std::string_view text, std::size_t n);
std::string trim_right_context(std::string_view text, std::size_t n);

// ===========================================================================
// Fix counting (history)
// ===========================================================================

namespace fixes {
// A word's comparison key: non-alphanumeric characters trimmed from both ends,
// then fully lower-cased ("Hello," -> "hello", "«Dog»" -> "dog", "—" -> "").
std::string normalize_token(std::string_view word);
}  // namespace fixes

// Word-level edit distance between the raw and the processed text; case and
// surrounding punctuation do not count. Symmetric.
std::uint32_t count_fixes(std::string_view raw, std::string_view processed);

}  // namespace quor::text
