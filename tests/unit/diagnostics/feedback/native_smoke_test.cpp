// The self-test switch and output rules over given environments and
// arguments, the line format, the window probe and the readiness command.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "core/app_state.h"
#include "core/build_info/build_info.h"
#include "diagnostics/native_smoke/native_smoke.h"
#include "support/temp_dir.h"
#include "support/test_shell.h"

namespace quor::native_smoke {
namespace {

using json::Json;
using Kind = NativeSmokeOutput::Kind;

NativeSmokeConfig config(std::map<std::string, std::string> env, std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/vantor-vuzoz");
  return config_from([&](const char* k) -> std::optional<std::string> {
    auto it = env.find(k);
    if (it == env.end()) return std::nullopt;
    return it->second;
  }, args);
}

TEST(NativeSmokeConfig, SwitchAndOutputRules) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    bool enabled;
    NativeSmokeOutput output;
  };
  const Case cases[] = {
      {{}, {}, false, {Kind::Stderr, ""}},
      {{{"VANTOR_NATIVE_SMOKE", "1"}}, {}, true, {Kind::Stderr, ""}},
      {{{"VANTOR_NATIVE_SMOKE", "yes"}}, {}, true, {Kind::Stderr, ""}},
      {{{"VANTOR_NATIVE_SMOKE", "Yes"}}, {}, false, {Kind::Stderr, ""}},
      {{{"QUOR_NATIVE_SMOKE", "TRUE"}}, {}, true, {Kind::Stderr, ""}},
      {{{"QUOR_NATIVE_SMOKE", "on"}}, {}, false, {Kind::Stderr, ""}},
      // The first variable decides even when off; the option still switches on.
      {{{"VANTOR_NATIVE_SMOKE", "0"}, {"QUOR_NATIVE_SMOKE", "1"}}, {}, false, {Kind::Stderr, ""}},
      {{{"VANTOR_NATIVE_SMOKE", "0"}, {"QUOR_NATIVE_SMOKE", "1"}}, {"--quor-native-smoke"}, true, {Kind::Stderr, ""}},
      {{{"QUOR_NATIVE_SMOKE_OUTPUT", "-"}}, {}, false, {Kind::Stdout, ""}},
      {{{"QUOR_NATIVE_SMOKE_OUTPUT", "stderr"}}, {}, false, {Kind::Stderr, ""}},
      {{{"QUOR_NATIVE_SMOKE_OUTPUT", "/tmp/m"}}, {}, false, {Kind::File, "/tmp/m"}},
      {{{"VANTOR_NATIVE_SMOKE_MARKER_PATH", "/tmp/a"}},
       {"--quor-native-smoke-output", "stdout"},
       false,
       {Kind::File, "/tmp/a"}},
      {{}, {"--quor-native-smoke-output", "stdout"}, false, {Kind::Stdout, ""}},
      {{}, {"--quor-native-smoke-output"}, false, {Kind::Stderr, ""}},
      {{}, {"--quor-native-smoke-output=a", "--quor-native-smoke-output=b"}, false, {Kind::File, "a"}},
      {{}, {"--quor-native-smoke-output=", "x"}, false, {Kind::File, ""}},
      {{}, {"--quor-native-smoke-output", "--quor-native-smoke"}, true, {Kind::File, "--quor-native-smoke"}},
      {{}, {"--quor-native-smoke-output=STDOUT"}, false, {Kind::File, "STDOUT"}},
  };
  for (const auto& c : cases) {
    auto got = config(c.env, c.args);
    EXPECT_EQ(got.enabled, c.enabled) << ::testing::PrintToString(c.args);
    EXPECT_EQ(got.output, c.output) << ::testing::PrintToString(c.args) << " " << got.output.path;
  }
  EXPECT_EQ(config({{"QUOR_NATIVE_SMOKE_OUTPUT", "/tmp/m"}}, {"--quor-native-smoke"}).to_json().dump(),
            R"({"enabled":true,"output":{"kind":"file","value":"/tmp/m"}})");
  EXPECT_EQ(config({}, {}).to_json().dump(), R"({"enabled":false,"output":{"kind":"stderr"}})");
}

class NativeSmokeLines : public ::testing::Test {
 protected:
  NativeSmokeLines() {
    for (const char* v : {"VANTOR_NATIVE_SMOKE", "QUOR_NATIVE_SMOKE", "VANTOR_NATIVE_SMOKE_MARKER_PATH",
                          "QUOR_NATIVE_SMOKE_OUTPUT"})
      unsetenv(v);
    out = dir.path() / "markers" / "lines.jsonl";
    std::filesystem::create_directories(out.parent_path());
    setenv("QUOR_NATIVE_SMOKE_OUTPUT", out.c_str(), 1);
  }
  ~NativeSmokeLines() override {
    unsetenv("QUOR_NATIVE_SMOKE_OUTPUT");
    unsetenv("QUOR_NATIVE_SMOKE");
  }
  std::vector<Json> lines() {
    std::vector<Json> v;
    std::ifstream in(out);
    for (std::string l; std::getline(in, l);) v.push_back(json::parse_bounded(l));
    return v;
  }
  std::string raw() {
    std::ifstream in(out);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  test::TempDir dir;
  std::filesystem::path out;
};

TEST_F(NativeSmokeLines, OffWritesNothingOnWritesSortedLines) {
  EXPECT_EQ(emit_event("x", Json::object()).value(), false);
  emit_startup_marker();
  EXPECT_FALSE(std::filesystem::exists(out));

  setenv("QUOR_NATIVE_SMOKE", "1", 1);
  json::OrderedJson payload = json::OrderedJson::object();
  payload["z"] = json::OrderedJson{{"y", 1}, {"b", 2}};
  payload["a"] = json::OrderedJson::array({json::OrderedJson{{"k", 1}, {"c", 2}}});
  EXPECT_EQ(emit_event("frontend.x", Json(payload)).value(), true);
  emit_startup_marker();
  const std::string text = raw();
  const auto first = text.substr(0, text.find('\n'));
  EXPECT_TRUE(std::regex_match(first, std::regex(R"(\{"event":"frontend\.x","payload":\{"a":\[\{"c":2,"k":1\}\],"z":\{"b":2,"y":1\}\},"schema":"com\.vantor-voice\.native-smoke\.v1","timestampMs":[1-9][0-9]{12}\})")))
      << first;
  auto v = lines();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[1]["event"], "native-startup");
  EXPECT_EQ(v[1]["payload"],
            (Json{{"app", "Vantor Vuzoz Beta"}, {"build", Json(build_info::BUILD_STAMP.to_json())}}));
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(std::filesystem::status(out).permissions() & std::filesystem::perms::owner_write,
            std::filesystem::perms::owner_write);

  // A folder that cannot be opened as the output: the error names the path.
  setenv("QUOR_NATIVE_SMOKE_OUTPUT", dir.path().c_str(), 1);
  auto failed = emit_event("x", Json());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "failed to open native smoke output " + dir.path().string() + ": Is a directory");
  emit_startup_marker();  // logs, never fails
}

TEST_F(NativeSmokeLines, StateMarkerAndReadinessCommand) {
  setenv("QUOR_NATIVE_SMOKE", "1", 1);
  auto state = std::make_shared<AppState>();
  test::TestApp app(state, {"main", "agent-reply", "onboarding"});
  emit_native_state_marker(app, diagnostics::PermissionView{"granted", "denied", "not_determined"},
                           "Vantor Vuzoz Beta \u2014 hold Right Option or use the floating pill to dictate");
  auto v = lines();
  ASSERT_EQ(v.size(), 1u);
  const Json& p = v[0]["payload"];
  EXPECT_EQ(v[0]["event"], "native-state");
  EXPECT_EQ(p["permissions"], (Json{{"accessibility", "denied"}, {"input_monitoring", "not_determined"},
                                    {"microphone", "granted"}}));
  // The test shell answers no visibility: configured windows read as hidden.
  EXPECT_EQ(p["windows"]["main"], (Json{{"configured", true}, {"expectedTitle", "Vantor Vuzoz Beta"},
                                        {"expectedVisible", true}, {"label", "main"}, {"visible", false}}));
  EXPECT_EQ(p["windows"]["overlay"], (Json{{"configured", false}, {"expectedTitle", nullptr},
                                           {"expectedVisible", false}, {"label", "overlay"}, {"visible", false}}));
  EXPECT_EQ(p["windows"]["onboarding"]["expectedTitle"], "Welcome to Vantor Vuzoz Beta");
  EXPECT_EQ(p["windows"]["agentReply"]["label"], "agent-reply");
  EXPECT_EQ(p["tray"]["constructed"], false);
  EXPECT_EQ(p["tray"]["tooltipHasExpectedPrefix"], true);
  EXPECT_EQ(p["tray"]["tooltipPrefix"], "Vantor Vuzoz Beta \u2014");
  EXPECT_EQ(p["tray"]["items"][3], (Json{{"enabled", true}, {"id", "quit"}, {"label", "Quit Vantor Vuzoz Beta"}}));
  EXPECT_EQ(p["tray"]["status"]["allowedLabels"], (Json{"Loading model...", "Ready"}));
  // The prefix alone still has it; anything shorter does not.
  for (auto [tooltip, has] : {std::pair{"Vantor Vuzoz Beta \u2014", true}, std::pair{"Vantor Vuzoz Beta", false}}) {
    emit_native_state_marker(app, {}, tooltip);
    EXPECT_EQ(lines().back()["payload"]["tray"]["tooltipHasExpectedPrefix"], has) << tooltip;
  }

  auto registry = ipc::Ipc::create([] {
    std::vector<ipc::FeatureIpc> b;
    b.push_back(ipc());
    return b;
  }());
  auto r = app.invoke(registry.invoke_handler(), "native_smoke_emit_readiness",
                      Json{{"event", "frontend.welcome_gate.ready"}, {"payload", {{"screen", "WelcomeGate"}}}});
  ASSERT_TRUE(r->wait());
  EXPECT_EQ(r->value(), true);
  EXPECT_EQ(lines().back()["event"], "frontend.welcome_gate.ready");
  r = app.invoke(registry.invoke_handler(), "native_smoke_is_enabled");
  ASSERT_TRUE(r->wait());
  EXPECT_EQ(r->text(), R"({"enabled":true,"output":{"kind":"file","value":")" + out.string() + R"("}})");

  unsetenv("QUOR_NATIVE_SMOKE");
  const auto before = lines().size();
  r = app.invoke(registry.invoke_handler(), "native_smoke_emit_readiness", Json{{"event", "e"}, {"payload", nullptr}});
  ASSERT_TRUE(r->wait());
  EXPECT_EQ(r->value(), false);
  EXPECT_EQ(lines().size(), before);
}

}  // namespace
}  // namespace quor::native_smoke
