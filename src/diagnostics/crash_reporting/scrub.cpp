/*
 * Removes private content from crash events and breadcrumbs. scrub_event and scrub_breadcrumb are
 * the gates: both read CRASH_REPORTING_ENABLED first and answer nothing when it is off, else they
 * edit their own copy and return it. Underneath, fixed members are erased or overwritten,
 * free-form maps go through redact_value_map and redact_value, and strings that hold paths go
 * through redact_home_paths. The helpers work on the JSON in place and pass over absent members.
 */
#include "diagnostics/crash_reporting/scrub.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include "core/util/utf8.h"

namespace quor::crash_reporting {

std::atomic<bool> CRASH_REPORTING_ENABLED{true};

namespace {

// Both sides are compared through normalize_field_name, so one entry covers inputText, input-text
// and INPUT_TEXT. The whole name must match: audio_level passes although audio is listed. The
// array size is spelled out and must grow with the list.
constexpr std::array<std::string_view, 29> kForbidden = {
    "input_text",         "output_text",   "raw_transcript",   "refined_transcript", "transcript",
    "prompt",             "provider_response", "provider_response_text", "audio",  "audio_bytes",
    "wav",                "pcm",           "samples",          "audio_base64",       "audio_payload",
    "audio_body",         "recording",     "voice_recording",  "instruction",        "instructions",
    "custom_instruction", "snippet",       "snippet_body",     "snippets",           "clipboard",
    "clipboard_text",     "insertion_context", "context_left", "context_right",
};

// Contexts of the protocol's typed kinds keep their shape; anything else is a
// free-form map whose values may carry anything.
constexpr std::array<std::string_view, 12> kTypedContexts = {
    "device", "os", "runtime", "app", "browser", "trace", "gpu", "culture", "cloud_resource", "response",
    "profile", "state",
};

// By the context's name alone: a context's own "type" member is as free-form
// as the rest of it.
bool is_typed_context(std::string_view name) {
  for (auto k : kTypedContexts)
    if (k == name) return true;
  return false;
}

void home_scrub_string(Event& v) {
  if (v.is_string()) v = redact_home_paths(v.get_ref<const std::string&>());
}

void home_scrub_member(Event& obj, const char* name) {
  if (!obj.is_object()) return;
  auto it = obj.find(name);
  if (it != obj.end()) home_scrub_string(*it);
}

// The protocol carries lists either bare or as {"values": [...]}.
Event* values_of(Event& holder) {
  if (holder.is_array()) return &holder;
  if (holder.is_object()) {
    auto it = holder.find("values");
    if (it != holder.end() && it->is_array()) return &*it;
  }
  return nullptr;
}

void scrub_member_stacktraces(Event& owner) {
  if (!owner.is_object()) return;
  for (const char* key : {"stacktrace", "raw_stacktrace"}) {
    auto it = owner.find(key);
    if (it != owner.end()) scrub_stacktrace(*it);
  }
}

}  // namespace

// Keeps ASCII digits and letters, lowered, and drops all other bytes: "Audio-Bytes" and
// "audio_bytes" both become "audiobytes".
std::string normalize_field_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(static_cast<char>(c));
  }
  return out;
}

bool is_forbidden_key(std::string_view name) {
  std::string n = normalize_field_name(name);
  if (n.empty()) return false;
  for (auto entry : kForbidden)
    if (normalize_field_name(entry) == n) return true;
  return false;
}

std::optional<CurrentHome> current_home() {
  const char* home = std::getenv("HOME");
  // The fallback covers an unset or badly encoded HOME only. A blank HOME is not replaced by
  // USERPROFILE; it ends the lookup below.
  if (home == nullptr || !utf8::valid(home)) home = std::getenv("USERPROFILE");
  if (home == nullptr || !utf8::valid(home)) return std::nullopt;
  if (utf8::blank(home)) return std::nullopt;
  CurrentHome c;
  c.home = home;
  // The report names files as the system resolved them: a home reached
  // through a symbolic link appears under its real path.
  if (char* real = ::realpath(home, nullptr)) {
    c.resolved = real;
    std::free(real);
  }
  // An empty needle is not looked for. A resolved path equal to home would repeat the same search,
  // and "/" would turn each slash into "~".
  if (c.resolved == c.home || c.resolved == "/") c.resolved.clear();
  passwd entry{};
  passwd* found = nullptr;
  char buf[4096];
  // When the lookup fails or the entry does not fit the buffer, user stays empty and only the
  // folder needles apply.
  if (::getpwuid_r(::geteuid(), &entry, buf, sizeof buf, &found) == 0 && found && found->pw_name)
    c.user = found->pw_name;
  return c;
}

// Looks the home up afresh on each call. With HOME=/home/ann, "/home/ann/app/x.cpp" becomes
// "~/app/x.cpp"; without a usable home the text comes back unchanged.
std::string redact_home_paths(std::string_view text) {
  auto home = current_home();
  if (!home) return std::string(text);
  std::string out;
  out.reserve(text.size());
  redact_home_paths_with(text, home->needles(), [&](const char* p, std::size_t n) { out.append(p, n); });
  return out;
}

// Strings are replaced; numbers, booleans and null survive unless they sit under a forbidden key
// or too deep. An object level costs two and an array level one. From redact_value_map, which
// starts at 1, nested objects reach depths 3, 5, 7 and 9, and at 9 the value is replaced whole,
// whatever its type. This also bounds the recursion.
void redact_value(Event& value, int depth) {
  if (depth > kMaxDepth) {
    value = kRedacted;
    return;
  }
  if (value.is_string()) {
    value = kRedacted;
  } else if (value.is_array()) {
    for (auto& e : value) redact_value(e, depth + 1);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      // A forbidden key loses its whole value, so a list under "samples" does not get through as
      // plain numbers.
      if (is_forbidden_key(it.key())) it.value() = kRedacted;
      else redact_value(it.value(), depth + 2);
    }
  }
}

void redact_value_map(Event& map) {
  if (!map.is_object()) {
    // A map that arrived in another shape is still walked, never passed raw.
    if (!map.is_null()) redact_value(map, 1);
    return;
  }
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (is_forbidden_key(it.key())) it.value() = kRedacted;
    else redact_value(it.value(), 1);
  }
}

// Takes an object with a frames list or the bare list. Local variables may hold dictated text, so
// they follow the free-form map rule, while frame members not named here stay.
void scrub_stacktrace(Event& stacktrace) {
  Event* frames = nullptr;
  if (stacktrace.is_object()) {
    auto it = stacktrace.find("frames");
    if (it != stacktrace.end() && it->is_array()) frames = &*it;
  } else if (stacktrace.is_array()) {
    frames = &stacktrace;
  }
  if (!frames) return;
  for (auto& frame : *frames) {
    if (!frame.is_object()) continue;
    home_scrub_member(frame, "abs_path");
    home_scrub_member(frame, "filename");
    // A frame's package is the path of the image it came from.
    home_scrub_member(frame, "package");
    auto vars = frame.find("vars");
    if (vars != frame.end()) redact_value_map(*vars);
  }
}

void scrub_contexts(Event& contexts) {
  if (!contexts.is_object()) return;
  // Forbidden contexts go whole, name included, in a pass of their own. erase answers the next
  // position, so the iterator is advanced only when nothing was removed.
  for (auto it = contexts.begin(); it != contexts.end();) {
    if (is_forbidden_key(it.key())) it = contexts.erase(it);
    else ++it;
  }
  for (auto it = contexts.begin(); it != contexts.end(); ++it) {
    Event& ctx = it.value();
    if (it.key() == "device") {
      if (ctx.is_object()) ctx.erase("name");
    } else if (!is_typed_context(it.key())) {
      redact_value_map(ctx);
    }
  }
}

void scrub_breadcrumb_inner(Event& breadcrumb) {
  if (!breadcrumb.is_object()) return;
  auto data = breadcrumb.find("data");
  if (data != breadcrumb.end()) *data = Event::object();
  auto message = breadcrumb.find("message");
  if (message != breadcrumb.end()) *message = kRedacted;
}

std::optional<Event> scrub_breadcrumb(Event breadcrumb) {
  if (!CRASH_REPORTING_ENABLED.load()) return std::nullopt;
  scrub_breadcrumb_inner(breadcrumb);
  return breadcrumb;
}

std::optional<Event> scrub_event(Event event) {
  if (!CRASH_REPORTING_ENABLED.load()) return std::nullopt;
  // Anything but an object has no members to scrub, so it is dropped instead of being passed on
  // raw.
  if (!event.is_object()) return std::nullopt;
  event.erase("server_name");
  event.erase("user");
  event.erase("request");
  if (event.contains("message")) event["message"] = kRedacted;
  if (auto le = event.find("logentry"); le != event.end() && le->is_object()) {
    (*le)["message"] = kRedacted;
    if (le->contains("params")) (*le)["params"] = Event::array();
  }
  home_scrub_member(event, "culprit");
  home_scrub_member(event, "transaction");
  if (auto tags = event.find("tags"); tags != event.end()) {
    if (tags->is_object()) {
      for (auto& [name, value] : tags->items()) value = kRedacted;
    } else if (tags->is_array()) {
      // Tags may also travel as [name, value] pairs.
      for (auto& pair : *tags)
        if (pair.is_array() && pair.size() == 2) pair[1] = kRedacted;
    }
  }
  if (auto extra = event.find("extra"); extra != event.end()) redact_value_map(*extra);
  if (auto ctx = event.find("contexts"); ctx != event.end()) scrub_contexts(*ctx);
  if (auto crumbs = event.find("breadcrumbs"); crumbs != event.end()) {
    if (Event* list = values_of(*crumbs))
      for (auto& b : *list) scrub_breadcrumb_inner(b);
  }
  if (auto exc = event.find("exception"); exc != event.end()) {
    if (Event* list = values_of(*exc)) {
      for (auto& value : *list) {
        if (!value.is_object()) continue;
        // The exception's text is replaced but its type stays, so reports can still be told apart
        // by kind.
        if (value.contains("value")) value["value"] = kRedacted;
        scrub_member_stacktraces(value);
      }
    }
  }
  if (auto st = event.find("stacktrace"); st != event.end()) scrub_stacktrace(*st);
  if (auto threads = event.find("threads"); threads != event.end()) {
    if (Event* list = values_of(*threads))
      for (auto& t : *list) scrub_member_stacktraces(t);
  }
  // The loaded images and module lists name files under the home folder too.
  if (auto dm = event.find("debug_meta"); dm != event.end() && dm->is_object()) {
    if (auto images = dm->find("images"); images != dm->end() && images->is_array()) {
      for (auto& image : *images) {
        home_scrub_member(image, "code_file");
        home_scrub_member(image, "debug_file");
      }
    }
  }
  if (auto modules = event.find("modules"); modules != event.end() && modules->is_object()) {
    // Keys cannot be changed in place, so the map is rebuilt. Should two names scrub to the same
    // text, the later one's version stands.
    Event renamed = Event::object();
    for (auto& [name, version] : modules->items()) {
      Event v = version;
      home_scrub_string(v);
      renamed[redact_home_paths(name)] = std::move(v);
    }
    *modules = std::move(renamed);
  }
  return event;
}

}  // namespace quor::crash_reporting
