// The status record as the pages read it, the tray texts, availability rows
// and the delete command's refusals, against a model cache in a temporary home.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/app_state.h"
#include "speech/model_files/catalogue.h"
#include "speech/model_files/download.h"
#include "speech/model_files/files.h"
#include "speech/model_status/status.h"
#include "support/temp_dir.h"
#include "support/test_shell.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;
using json::Json;
using model_status::ModelStatusPayload;

// The comparison is on dumped text, not on parsed values, so member order and explicit nulls are
// part of what the pages rely on. A default-constructed record is already a loading record with
// its own message. Unknown total, speed and remaining time stay in the object as null rather than
// being left out.
TEST(ModelStatusPayload, JsonFormOfEachPhase) {
  struct Case {
    ModelStatusPayload status;
    const char* json;
  };
  const std::vector<Case> cases = {
      {ModelStatusPayload{}, R"({"phase":"loading","message":"Loading model..."})"},
      {ModelStatusPayload::checking_cache("small"), R"({"phase":"checking_cache","model":"small"})"},
      {ModelStatusPayload::downloading("small", 1048576, 487601967, 5242880, 93),
       R"({"phase":"downloading","model":"small","downloaded_bytes":1048576,"total_bytes":487601967,"bytes_per_sec":5242880,"eta_seconds":93})"},
      {ModelStatusPayload::downloading("small", 7, std::nullopt, std::nullopt, std::nullopt),
       R"({"phase":"downloading","model":"small","downloaded_bytes":7,"total_bytes":null,"bytes_per_sec":null,"eta_seconds":null})"},
      {ModelStatusPayload::initializing("tiny"), R"({"phase":"initializing","model":"tiny"})"},
      {ModelStatusPayload::ready("tiny"), R"({"phase":"ready","model":"tiny"})"},
      {ModelStatusPayload::not_loaded("Cloud transcription selected"),
       R"({"phase":"not_loaded","message":"Cloud transcription selected"})"},
      {ModelStatusPayload::error("boom"), R"({"phase":"error","message":"boom"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status.to_json().dump(), c.json);
}

// With a known total the text shows a whole percentage, cut down and capped: 1 of 1000 is 0.1 %
// and prints 0%, and 1001 of 1000 prints 100%. A total that is absent or zero can't be divided by,
// so the byte count is shown instead, in steps of 1024: 524288 / 1024 gives 512.0 KB, while 1023
// stays in plain bytes.
TEST(ModelStatusTray, TextsByPhase) {
  struct Case {
    ModelStatusPayload status;
    std::optional<std::string> text;
  };
  // Remaining time drops a zero seconds part, so 60 gives 1m but 61 gives 1m 1s. The backslash in
  // the unknown-time text keeps two question marks and a closing parenthesis from forming a
  // trigraph. The ready phase gives no text at all, which differs from an empty string.
  const std::vector<Case> cases = {
      {ModelStatusPayload::loading("Preparing model 'small'..."), "Preparing model 'small'..."},
      {ModelStatusPayload::checking_cache("small"), "Checking cache for small..."},
      {ModelStatusPayload::downloading("small", 42, 100, 1, 65), "Downloading small: 42% (~1m 5s)"},
      {ModelStatusPayload::downloading("small", 1001, 1000, 1, 60), "Downloading small: 100% (~1m)"},
      {ModelStatusPayload::downloading("small", 1, 1000, 1, 59), "Downloading small: 0% (~59s)"},
      {ModelStatusPayload::downloading("small", 1, 1000, 1, 61), "Downloading small: 0% (~1m 1s)"},
      {ModelStatusPayload::downloading("small", 1, 1000, std::nullopt, std::nullopt), "Downloading small: 0% (~?\?)"},
      {ModelStatusPayload::downloading("small", 524288, std::nullopt, {}, {}), "Downloading small: 512.0 KB"},
      {ModelStatusPayload::downloading("small", 524288, 0, {}, {}), "Downloading small: 512.0 KB"},
      {ModelStatusPayload::downloading("small", 1023, std::nullopt, {}, {}), "Downloading small: 1023 B"},
      {ModelStatusPayload::downloading("small", 3u << 20, std::nullopt, {}, {}), "Downloading small: 3.0 MB"},
      {ModelStatusPayload::downloading("small", 3ull << 30, std::nullopt, {}, {}), "Downloading small: 3.0 GB"},
      {ModelStatusPayload::initializing("small"), "Initializing small..."},
      {ModelStatusPayload::ready("small"), std::nullopt},
      {ModelStatusPayload::not_loaded("Cloud transcription selected"), "Cloud transcription selected"},
      {ModelStatusPayload::error("disk full"), "Error: disk full"},
  };
  for (const auto& c : cases) EXPECT_EQ(model_status::tray_status_text(c.status), c.text) << c.status.to_json().dump();
}

// Runs the real command handlers through the test shell. Members are built in declaration order
// and destroyed in reverse, so the temporary home must stay first and the state must stay ahead of
// the app that takes it.
class ModelCommands : public ::testing::Test {
 protected:
  // Puts a model in the cache together with its checksum marker and sidecar, so a delete has all
  // three files to clear. The contents are placeholders. The id must be in the catalogue, because
  // the lookup result is dereferenced directly. Each stream is a temporary that closes at the end
  // of its statement, so the files are complete on return.
  void install(const std::string& id) {
    auto dir = model_files::model_cache_dir();
    fs::create_directories(dir);
    auto file = dir / model_files::find_model(id)->file_name;
    std::ofstream(file) << "model";
    std::ofstream(model_files::checksum_marker_path(file)) << "digest\n";
    std::ofstream(model_files::sidecar_path(file)) << "{}";
  }
  // Looks at the model file alone; the marker and sidecar need their own checks.
  bool present(const std::string& id) {
    return fs::exists(model_files::model_cache_dir() / model_files::find_model(id)->file_name);
  }
  // Returns once the command has answered, whether it resolved or was rejected, so callers must
  // check which. The wait uses EXPECT because a fatal assertion can't be used in a function that
  // returns a value.
  std::shared_ptr<RecordingResponder> call(const std::string& cmd, Json args = Json::object()) {
    auto r = app.invoke(registry.invoke_handler(), cmd, std::move(args));
    EXPECT_TRUE(r->wait());
    return r;
  }

  TempHome home;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  TestApp app{state};
  // Only the model status commands are registered. The vector is filled with push_back so that the
  // feature can be moved in; a braced list would copy it.
  ipc::Ipc registry = ipc::Ipc::create([] {
    std::vector<ipc::FeatureIpc> v;
    v.push_back(model_status::ipc());
    return v;
  }());
};

TEST_F(ModelCommands, AvailabilityFollowsTheCacheAndTheStatusOfItsOwnModel) {
  install("base");
  install("small");
  // The record names a model that is not in the cache, so its row can only get the downloading
  // status from the record, while the installed rows must ignore it.
  state->model.current_status.set(ModelStatusPayload::downloading("medium", 5, 10, {}, {}));
  auto r = call("get_model_availability");
  ASSERT_TRUE(r->resolved());
  auto rows = Json::parse(r->text());
  // Fatal, because rows are indexed up to 7 further down.
  ASSERT_EQ(rows.size(), 8u);
  std::map<std::string, std::pair<bool, std::string>> by_id;
  for (const auto& row : rows) by_id[row["name"]] = {row["installed"].get<bool>(), row["status"]};
  EXPECT_EQ(by_id["medium"], std::make_pair(false, std::string("downloading")));
  EXPECT_EQ(by_id["base"], std::make_pair(true, std::string("ready")));
  EXPECT_EQ(by_id["small"], std::make_pair(true, std::string("ready")));
  EXPECT_EQ(by_id["tiny"], std::make_pair(false, std::string("not_installed")));
  EXPECT_EQ(rows[7]["name"], "parakeet-tdt-v3-int8");
  // Member order as the page reads it.
  EXPECT_EQ(r->text().rfind(R"([{"name":"tiny","installed":false,"status":"not_installed","size_bytes":77691713},)", 0),
            0u);
  // A status without a model never changes a row.
  state->model.current_status.set(ModelStatusPayload::error("x"));
  // The rows are read by position here. With an error record that names no model, row 2 still
  // reports ready and row 3 falls back to what the cache says.
  rows = Json::parse(call("get_model_availability")->text());
  EXPECT_EQ(rows[2]["status"], "ready");
  EXPECT_EQ(rows[3]["status"], "not_installed");
}

TEST_F(ModelCommands, DeleteRefusesTheModelInUseAndUnknownIdsAndRemovesTheRest) {
  install("small");
  install("base");
  install("tiny");
  // Two separate reasons to refuse are set up: small is selected, and tiny is merely named by the
  // current record. That leaves base as the one installed model that may go.
  state->model.selected_model.set("small");
  state->model.current_status.set(ModelStatusPayload::initializing("tiny"));
  struct Case {
    std::string name;
    std::string error;
  };
  const std::vector<Case> refused = {
      {"small", "Cannot delete 'small' while it is selected or in use. Switch to another model first."},
      {"tiny", "Cannot delete 'tiny' while it is selected or in use. Switch to another model first."},
      {"xyz", "Unknown model: xyz"},
  };
  // A refusal rejects the call with a plain JSON string, so the whole message is compared.
  for (const auto& c : refused) {
    auto r = call("delete_model", {{"name", c.name}});
    EXPECT_FALSE(r->resolved()) << c.name;
    EXPECT_EQ(r->value(), Json(c.error));
  }
  // A refusal must have no side effects: the files stay and no event is sent.
  EXPECT_TRUE(present("small"));
  EXPECT_TRUE(present("tiny"));
  EXPECT_TRUE(app.events().empty());

  auto r = call("delete_model", {{"name", "base"}});
  EXPECT_TRUE(r->resolved());
  EXPECT_EQ(r->text(), "null");
  EXPECT_FALSE(present("base"));
  // The file name is spelled out to pin the cache layout. The companion paths are derived from it,
  // which shows that a delete leaves neither the marker nor the sidecar behind.
  auto file = model_files::model_cache_dir() / "ggml-base.bin";
  EXPECT_FALSE(fs::exists(model_files::checksum_marker_path(file)));
  EXPECT_FALSE(fs::exists(model_files::sidecar_path(file)));
  auto events = app.events();
  // One delete sends one event, and it repeats the current record unchanged: tiny is still
  // initializing, although base was the model removed.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "model-status");
  EXPECT_EQ(events[0].payload, Json::parse(R"({"phase":"initializing","model":"tiny"})"));

  // Without a name the answer identifies the command and the key, which sets it apart from the
  // unknown model message.
  auto missing = call("delete_model", Json::object());
  EXPECT_EQ(missing->value(), Json("command delete_model missing required key name"));
}

}  // namespace
}  // namespace quor::test
