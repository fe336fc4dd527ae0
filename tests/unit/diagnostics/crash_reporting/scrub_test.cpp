#include "diagnostics/crash_reporting/scrub.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quor::crash_reporting {
namespace {

using E = Event;

constexpr const char* kTranscript = "CANARY-TRANSCRIPT meet me at noon";
constexpr const char* kClipboard = "CANARY-CLIPBOARD hunter2";

struct HomeGuard {
  explicit HomeGuard(const char* home, const char* profile = nullptr) {
    if (const char* h = getenv("HOME")) saved_home = h;
    if (const char* p = getenv("USERPROFILE")) saved_profile = p;
    home ? setenv("HOME", home, 1) : unsetenv("HOME");
    profile ? setenv("USERPROFILE", profile, 1) : unsetenv("USERPROFILE");
  }
  ~HomeGuard() {
    saved_home ? setenv("HOME", saved_home->c_str(), 1) : unsetenv("HOME");
    saved_profile ? setenv("USERPROFILE", saved_profile->c_str(), 1) : unsetenv("USERPROFILE");
    CRASH_REPORTING_ENABLED.store(true);
  }
  std::optional<std::string> saved_home, saved_profile;
};

TEST(Scrub, ForbiddenNamesCompareAfterNormalisation) {
  struct Case {
    const char* name;
    bool forbidden;
  } cases[] = {
      {"raw_transcript", true}, {"Raw-Transcript", true}, {"RAWTRANSCRIPT", true}, {"InputText", true},
      {"clip board", true},     {"context_right", true},  {"wav", true},           {"wav_bytes", false},
      {"transcripts", false},   {"", false},              {"--", false},         {"count", false},
      {"tr\xc3\xa4nscript", false},  // a non-ASCII letter is dropped, so "trnscript"
  };
  for (const auto& c : cases) EXPECT_EQ(is_forbidden_key(c.name), c.forbidden) << c.name;
  EXPECT_EQ(normalize_field_name("Raw-Trän_script 2"), "rawtrnscript2");
}

TEST(Scrub, ValuesKeepNumbersToDepthEightAndLoseEveryString) {
  E extra = E::parse(R"({"InputText":"x","count":3,"meta":{"note":"y","ok":true,"n":null},
    "list":[1,"s",[2]],
    "deep4":{"b":{"c":{"d":7}}},
    "deep5":{"b":{"c":{"d":{"e":7}}}},
    "prompt":{"nested":1}})");
  redact_value_map(extra);
  EXPECT_EQ(extra, E::parse(R"({"InputText":"[redacted]","count":3,"meta":{"note":"[redacted]","ok":true,"n":null},
    "list":[1,"[redacted]",[2]],
    "deep4":{"b":{"c":{"d":7}}},
    "deep5":{"b":{"c":{"d":{"e":"[redacted]"}}}},
    "prompt":"[redacted]"})"));
}

TEST(Scrub, HomePathsFollowTheEnvironmentOnEveryCall) {
  struct Case {
    const char* home;
    const char* profile;
    const char* in;
    const char* out;
  } cases[] = {
      {"/Users/ann", nullptr, "/Users/ann/work/notes.txt", "~/work/notes.txt"},
      {"/Users/ann", nullptr, "at /Users/ann/a and /Users/ann/b", "at ~/a and ~/b"},
      {"", "/home/p", "/home/p/x", "/home/p/x"},          // empty HOME: no fallback
      {"   ", nullptr, "/x/   /y", "/x/   /y"},             // blank counts as empty
      {nullptr, "/home/p", "/home/p/x", "~/x"},            // HOME unset: USERPROFILE
      {nullptr, nullptr, "/home/p/x", "/home/p/x"},
      {"/h", nullptr, "/h/h", "~~"},                         // no overlap, left to right
  };
  for (const auto& c : cases) {
    HomeGuard g(c.home, c.profile);
    EXPECT_EQ(redact_home_paths(c.in), c.out) << (c.home ? c.home : "(unset)") << " " << c.in;
  }
}

// The report names files by their resolved paths: a home reached through a
// symbolic link is found under both names, and the user's name where it
// stands alone as a folder of its own.
TEST(Scrub, HomeThroughASymlinkAndTheUsersNameAreRedacted) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  const std::string real = std::filesystem::canonical(dir / "real").string();
  const std::string link = (dir / "link").string();
  HomeGuard g(link.c_str());
  EXPECT_EQ(redact_home_paths(real + "/.local/bin/app and " + link + "/notes"), "~/.local/bin/app and ~/notes");

  const passwd* pw = ::getpwuid(::geteuid());
  ASSERT_TRUE(pw && pw->pw_name && *pw->pw_name);
  const std::string u = pw->pw_name;
  EXPECT_EQ(redact_home_paths("/media/" + u + "/disk/lib.so /mnt/" + u + " /x/" + u + "kit /opt/" + u + ".d " + u),
            "/media/[redacted]/disk/lib.so /mnt/[redacted] /x/" + u + "kit /opt/" + u + ".d " + u);
}

// A context's kind is its name: a free-form context that calls itself "os"
// or "device" is still free-form.
TEST(Scrub, ContextsAreClassifiedByTheirName) {
  HomeGuard g("/home/ann");
  auto out = scrub_event(E::parse(R"({"contexts":{
      "os":{"type":"os","name":"Linux"},
      "note":{"type":"os","text":"CANARY-TRANSCRIPT"},
      "gadget":{"type":"device","name":"CANARY-HOST","count":2}}})"));
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["contexts"], E::parse(R"({"os":{"type":"os","name":"Linux"},
      "note":{"type":"[redacted]","text":"[redacted]"},
      "gadget":{"type":"[redacted]","name":"[redacted]","count":2}})"));
}

TEST(Scrub, SwitchOffDropsEverything) {
  HomeGuard g("/home/ann");
  CRASH_REPORTING_ENABLED.store(false);
  EXPECT_FALSE(scrub_event(E::parse(R"({"level":"fatal"})")));
  EXPECT_FALSE(scrub_breadcrumb(E::parse(R"({"message":"m"})")));
  CRASH_REPORTING_ENABLED.store(true);
  auto crumb = scrub_breadcrumb(E::parse(R"({"type":"default","category":"ui","level":"info","message":"m","data":{"a":"b"}})"));
  ASSERT_TRUE(crumb);
  EXPECT_EQ(*crumb, E::parse(R"({"type":"default","category":"ui","level":"info","message":"[redacted]","data":{}})"));
}

// One event with canaries in every field the protocol carries: none survives,
// while what the report needs (types, functions, lines, levels) stays.
TEST(Scrub, NoCanaryLeavesAnEvent) {
  HomeGuard g("/home/ann");
  std::string t = kTranscript, c = kClipboard;
  E event = {
      {"event_id", "abc"},
      {"level", "fatal"},
      {"platform", "native"},
      {"server_name", "ann-laptop"},
      {"user", {{"id", "u1"}, {"email", "ann@example.com"}}},
      {"request", {{"url", "https://x/?q=" + t}, {"data", t}}},
      {"message", t},
      {"logentry", {{"message", "said %s"}, {"params", {t}}}},
      {"culprit", "/home/ann/src/app.cpp"},
      {"transaction", "/home/ann/t"},
      {"tags", {{"os", "macOS"}, {"clip", c}}},
      {"extra", {{"raw_transcript", t}, {"note", {{"text", c}}}, {"count", 3}}},
      {"contexts",
       {{"device", {{"type", "device"}, {"name", "ann-laptop"}, {"model", "X1"}, {"family", "ThinkPad"}}},
        {"os", {{"type", "os"}, {"name", "Linux"}}},
        {"Clip-Board", {{"text", c}}},
        {"dictation", {{"last", t}, {"segments", 2}}}}},
      {"breadcrumbs", {{"values", {{{"message", t}, {"data", {{"clipboard", c}}}, {"category", "paste"}}}}}},
      {"exception",
       {{"values",
         {{{"type", "Panic"},
           {"value", t},
           {"module", "dictation"},
           {"mechanism", {{"type", "panic"}, {"handled", false}}},
           {"stacktrace",
            {{"frames",
              {{{"function", "quor::run"},
                {"abs_path", "/home/ann/src/run.cpp"},
                {"filename", "/home/ann/src/run.cpp"},
                {"package", "/home/ann/bin/app"},
                {"lineno", 12},
                {"vars", {{"text", t}, {"clipboard_text", c}, {"n", 4}}}}}}}},
           {"raw_stacktrace", {{"frames", {{{"abs_path", "/home/ann/raw.cpp"}}}}}}}}}}},
      {"stacktrace", {{"frames", {{{"filename", "/home/ann/own.cpp"}, {"vars", {{"prompt", t}}}}}}}},
      {"threads",
       {{"values",
         {{{"name", "worker"},
           {"stacktrace", {{"frames", {{{"abs_path", "/home/ann/t.cpp"}, {"vars", {{"snippet", c}}}}}}}},
           {"raw_stacktrace", {{"frames", {{{"abs_path", "/home/ann/r.cpp"}}}}}}}}}}},
      {"debug_meta", {{"images", {{{"code_file", "/home/ann/bin/app"}, {"debug_file", "/home/ann/bin/app.debug"}}}}}},
      {"modules", {{"/home/ann/lib/libx.so", "1.0"}}},
  };
  auto out = scrub_event(event);
  ASSERT_TRUE(out);
  std::string text = out->dump();
  for (const char* canary : {"CANARY", "/home/ann", "ann-laptop", "ann@example.com", "macOS"})
    EXPECT_EQ(text.find(canary), std::string::npos) << canary << " in " << text;
  const E& o = *out;
  EXPECT_FALSE(o.contains("user"));
  EXPECT_FALSE(o.contains("request"));
  EXPECT_EQ(o["tags"]["os"], "[redacted]");
  EXPECT_EQ(o["logentry"]["params"], E::array());
  EXPECT_EQ(o["culprit"], "~/src/app.cpp");
  EXPECT_EQ(o["extra"]["count"], 3);
  EXPECT_EQ(o["contexts"]["device"], E::parse(R"({"type":"device","model":"X1","family":"ThinkPad"})"));
  EXPECT_EQ(o["contexts"]["os"]["name"], "Linux");
  EXPECT_FALSE(o["contexts"].contains("Clip-Board"));
  EXPECT_EQ(o["contexts"]["dictation"]["segments"], 2);
  EXPECT_EQ(o["breadcrumbs"]["values"][0]["category"], "paste");
  const E& exc = o["exception"]["values"][0];
  EXPECT_EQ(exc["type"], "Panic");
  EXPECT_EQ(exc["module"], "dictation");
  EXPECT_EQ(exc["mechanism"]["type"], "panic");
  const E& frame = exc["stacktrace"]["frames"][0];
  EXPECT_EQ(frame["function"], "quor::run");
  EXPECT_EQ(frame["lineno"], 12);
  EXPECT_EQ(frame["abs_path"], "~/src/run.cpp");
  EXPECT_EQ(frame["vars"]["n"], 4);
  EXPECT_EQ(o["threads"]["values"][0]["name"], "worker");
  EXPECT_EQ(o["modules"]["~/lib/libx.so"], "1.0");
}

TEST(Scrub, OddShapesNeverThrow) {
  for (const char* text : {R"(null)", R"([1,2])", R"({"exception":5,"threads":"x","tags":[["a","b"],3],
      "contexts":[1],"breadcrumbs":{"values":7},"extra":"s","stacktrace":{"frames":[1,null]}})"}) {
    E e = E::parse(text);
    EXPECT_NO_THROW(scrub_event(e)) << text;
  }
  auto out = scrub_event(E::parse(R"({"tags":[["os","macOS"]],"extra":"s"})"));
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["tags"][0][1], "[redacted]");
  EXPECT_EQ((*out)["extra"], "[redacted]");
}

}  // namespace
}  // namespace quor::crash_reporting
