// Per-application formatting profiles.
#include <array>

#include "text/rules/text.h"
#include "text/rules/unicode.h"

namespace quor::text {

namespace {

// Both tables hold views of string literals, so a view taken from a row stays valid for the whole
// run.
struct Row {
  std::string_view app;
  FormattingProfile profile;
};
using P = FormattingProfile;
// The array size is written out: one row too many fails to compile, but one too few leaves a blank
// row that would match an empty application name. Change the number together with the rows.
constexpr std::array<Row, 37> kDefaultMappings{{
    {"Slack", P::Casual},        {"Messages", P::Casual},   {"Telegram", P::Casual},
    {"WhatsApp", P::Casual},     {"Discord", P::Casual},    {"Signal", P::Casual},
    {"Beeper", P::Casual},       {"Texts", P::Casual},      {"Mail", P::Formal},
    {"Outlook", P::Formal},      {"Spark", P::Formal},      {"Airmail", P::Formal},
    {"Superhuman", P::Formal},   {"Mimestream", P::Formal}, {"Code", P::Code},
    {"Cursor", P::Code},         {"Windsurf", P::Code},     {"Xcode", P::Code},
    {"Nova", P::Code},           {"Zed", P::Code},          {"RubyMine", P::Code},
    {"IntelliJ IDEA", P::Code},  {"PyCharm", P::Code},      {"WebStorm", P::Code},
    {"Android Studio", P::Code}, {"Fleet", P::Code},        {"Goland", P::Code},
    {"CLion", P::Code},          {"Rider", P::Code},        {"DataGrip", P::Code},
    {"Terminal", P::Plain},      {"iTerm2", P::Plain},      {"Warp", P::Plain},
    {"Alacritty", P::Plain},     {"kitty", P::Plain},       {"Hyper", P::Plain},
    {"Ghostty", P::Plain},
}};

// Linux applications name themselves by their X11 class (WM_CLASS), which is
// rarely the name of the built-in row meant for them. Classes are compared
// in ASCII lower case.
struct ClassRow {
  // Must be lower case here, because the lookup lowers the incoming class but not this field.
  std::string_view wm_class;
  // Must match a name in kDefaultMappings byte for byte; otherwise the alias finds no built-in
  // profile.
  std::string_view app;
};
constexpr std::array<ClassRow, 60> kLinuxClasses{{
    // terminals
    {"xterm", "Terminal"}, {"uxterm", "Terminal"}, {"gnome-terminal", "Terminal"},
    {"gnome-terminal-server", "Terminal"}, {"org.gnome.terminal", "Terminal"}, {"kgx", "Terminal"},
    {"org.gnome.console", "Terminal"}, {"konsole", "Terminal"}, {"org.kde.konsole", "Terminal"},
    {"xfce4-terminal", "Terminal"}, {"mate-terminal", "Terminal"}, {"lxterminal", "Terminal"},
    {"qterminal", "Terminal"}, {"terminator", "Terminal"}, {"tilix", "Terminal"},
    {"com.gexperts.tilix", "Terminal"}, {"urxvt", "Terminal"}, {"rxvt", "Terminal"},
    {"st-256color", "Terminal"}, {"foot", "Terminal"}, {"wezterm", "Terminal"},
    {"org.wezfurlong.wezterm", "Terminal"}, {"sakura", "Terminal"}, {"guake", "Terminal"},
    {"terminology", "Terminal"}, {"alacritty", "Alacritty"}, {"kitty", "kitty"},
    {"com.mitchellh.ghostty", "Ghostty"}, {"ghostty", "Ghostty"}, {"dev.warp.warp", "Warp"},
    {"warp", "Warp"}, {"hyper", "Hyper"},
    // chat
    {"slack", "Slack"}, {"discord", "Discord"}, {"telegramdesktop", "Telegram"},
    {"telegram-desktop", "Telegram"}, {"org.telegram.desktop", "Telegram"}, {"signal", "Signal"},
    {"signal-desktop", "Signal"}, {"whatsapp-for-linux", "WhatsApp"}, {"beeper", "Beeper"},
    // editors
    {"code", "Code"}, {"code-oss", "Code"}, {"vscodium", "Code"}, {"cursor", "Cursor"},
    {"windsurf", "Windsurf"}, {"zed", "Zed"}, {"dev.zed.zed", "Zed"},
    {"jetbrains-idea", "IntelliJ IDEA"}, {"jetbrains-idea-ce", "IntelliJ IDEA"},
    {"jetbrains-pycharm", "PyCharm"}, {"jetbrains-pycharm-ce", "PyCharm"},
    {"jetbrains-webstorm", "WebStorm"}, {"jetbrains-goland", "Goland"}, {"jetbrains-clion", "CLion"},
    {"jetbrains-rider", "Rider"}, {"jetbrains-datagrip", "DataGrip"}, {"jetbrains-rubymine", "RubyMine"},
    {"jetbrains-studio", "Android Studio"}, {"jetbrains-fleet", "Fleet"},
}};

// Comparing single bytes is enough for UTF-8: no byte of a multi-byte character equals an ASCII
// mark, so popping marks cannot cut a character in half.
bool is_sentence_mark(char c) { return c == '.' || c == '!' || c == '?'; }

std::string lower_first_character(std::string text) {
  if (text.empty() || starts_with_mixed_case_word(text)) return text;
  if (text[0] == 'I') {
    const std::string_view rest = std::string_view(text).substr(1);
    // The pronoun, with either apostrophe: "I", "I think", "I'm", "I’m".
    if (rest.empty() || rest[0] == '\'' || rest[0] == ' ' || uni::first(rest) == 0x2019) return text;
  }
  // next moves i past the first character, so the append below copies everything after it. The
  // result goes into a new string because a lower-case mapping can take a different number of
  // bytes.
  std::size_t i = 0;
  const char32_t c = uni::next(text, i);
  if (c == uni::kReplacement) return text;  // keeps undecodable bytes as they were
  std::string out;
  out.reserve(text.size() + 2);
  uni::append_lower(out, c);
  out.append(text, i);
  return out;
}

}  // namespace

std::vector<std::pair<std::string, FormattingProfile>> default_mappings() {
  std::vector<std::pair<std::string, FormattingProfile>> out;
  out.reserve(kDefaultMappings.size());
  for (const auto& row : kDefaultMappings) out.emplace_back(std::string(row.app), row.profile);
  return out;
}

// Compares without folding case: "Slack" is found, "slack" is not and needs linux_application_row.
std::optional<FormattingProfile> default_mapping_for(std::string_view app_name) {
  for (const auto& row : kDefaultMappings) {
    if (row.app == app_name) return row.profile;
  }
  return std::nullopt;
}

// Returns a view into the static table, not into the lowered copy, so it outlives the call.
// "XTerm" is lowered to "xterm" and gives "Terminal".
std::optional<std::string_view> linux_application_row(std::string_view wm_class) {
  std::string lower(wm_class);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  for (const auto& row : kLinuxClasses)
    if (row.wm_class == lower) return row.app;
  return std::nullopt;
}

// Example: "konsole" is in no built-in row, so its alias "Terminal" is tried. A custom "Terminal"
// entry decides if there is one, otherwise the built-in row gives Plain. The map's transparent
// comparator lets find take the view directly.
std::optional<FormattingProfile> mapped_profile_for(
    const std::map<std::string, FormattingProfile, std::less<>>& custom, std::string_view app_name) {
  // The name as the application reports it wins in both tables; then the
  // row its X11 class stands for, so a user's "Terminal" mapping reaches
  // XTerm and konsole too.
  if (auto it = custom.find(app_name); it != custom.end()) return it->second;
  if (auto row = default_mapping_for(app_name)) return row;
  const auto alias = linux_application_row(app_name);
  // An alias equal to the reported name would only repeat the two lookups that have just failed.
  if (!alias || *alias == app_name) return std::nullopt;
  if (auto it = custom.find(*alias); it != custom.end()) return it->second;
  return default_mapping_for(*alias);
}

std::optional<FormattingProfile> choose_formatting_profile(
    bool enabled, std::optional<FormattingProfile> global,
    const std::map<std::string, FormattingProfile, std::less<>>& custom, std::string_view app_name) {
  if (!enabled) return std::nullopt;
  // A global profile ends the search here, so even a custom entry for this application has no
  // effect while one is set.
  if (global) return global;
  if (auto mapped = mapped_profile_for(custom, app_name)) return mapped;
  // Formal and no profile both leave the text unchanged in apply_formatting_profile, but a caller
  // can still tell "switched off" from "no mapping found".
  return FormattingProfile::Formal;
}

// True for "iPhone" and "JSON", false for "Hello World": the scan skips the first character and
// stops at the first white space, before the second capital.
bool starts_with_mixed_case_word(std::string_view text) {
  // Without this trim, leading white space would end the loop at once and hide the word.
  text = uni::trim_start(text);
  std::size_t i = 0;
  bool first = true;
  while (i < text.size()) {
    const char32_t c = uni::next(text, i);
    if (uni::is_white_space(c)) break;
    // U+00C0 is the first upper-case letter beyond ASCII, so lower code points skip the property
    // lookup.
    if (!first && ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && uni::is_uppercase(c)))) return true;
    first = false;
  }
  return false;
}

// Marks are removed before the first character is lowered, and the order matters: "I." first
// becomes "I", which is then kept as the pronoun, whereas "I." itself would be lowered to "i.".
// Text made only of removable marks ends up empty.
std::string apply_formatting_profile(std::string_view text, std::optional<FormattingProfile> profile) {
  std::string out(text);
  if (!profile) return out;
  switch (*profile) {
    case FormattingProfile::Formal: return out;
    // Removes the whole run of full stops but keeps other marks: "Wait..." becomes "wait" and
    // "Great!" becomes "great!".
    case FormattingProfile::Casual:
      while (!out.empty() && out.back() == '.') out.pop_back();
      return lower_first_character(std::move(out));
    // Strips all three marks but leaves the case alone: "Return Foo?!" becomes "Return Foo".
    case FormattingProfile::Code:
      while (!out.empty() && is_sentence_mark(out.back())) out.pop_back();
      return out;
    case FormattingProfile::Plain:
      while (!out.empty() && is_sentence_mark(out.back())) out.pop_back();
      return lower_first_character(std::move(out));
  }
  // Reached only by a value outside the four enumerators; the text is then returned as it came.
  return out;
}

}  // namespace quor::text
