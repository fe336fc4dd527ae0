/*
 * Drives the history store and its page commands against a temporary home folder, a fake clock and
 * a test shell. Entries go in through append_entry or as text written straight to the store file,
 * and results are read back through the commands, list_entries or the raw file. The fixture
 * installs its clock as the default one, so ids and timestamps can be predicted, and it takes the
 * clock out again at the end. A test that rewrites the file after the store has been used resets
 * the store's registry first, so that the new text is what gets read.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "core/app_state.h"
#include "core/store/kv_store.h"
#include "dictation/paste/clipboard.h"
#include "settings/history/history.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/test_shell.h"

using namespace quor;
using json::Json;

namespace {

// Holds a single text in memory in place of the desktop's pasteboard. A successful stage_text or
// restore raises the change count by one; a refused stage_text changes neither text nor count.
class FakePasteboard : public platform::PasteboardPort {
 public:
  std::string text = "before";
  std::int64_t count = 1;
  bool refuse = false;
  Result<platform::ClipboardSnapshot> snapshot() override {
    platform::ClipboardSnapshot s;
    s.items.push_back({{{"text/plain", std::vector<std::uint8_t>(text.begin(), text.end())}}});
    return s;
  }
  Result<void> restore(platform::ClipboardSnapshot s) override {
    // at() throws when the snapshot has no item or no representation, instead of reading past the
    // end. The position matches the one that snapshot() fills.
    auto& d = s.items.at(0).representations.at(0).data;
    text.assign(d.begin(), d.end());
    ++count;
    return ok();
  }
  Result<std::int64_t> change_count() override { return count; }
  bool stage_text(const std::string& t) override {
    if (refuse) return false;
    text = t;
    ++count;
    return true;
  }
  Result<std::string> read_text() override { return text; }
};

// A file that cannot be opened gives an empty string rather than an error, so a missing store
// shows up later as a parse failure or a mismatch.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void write(const std::filesystem::path& p, const std::string& s) {
  // An ofstream does not create folders: without this the write would fail silently when the data
  // folder is not there yet.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << s;
}

class History : public testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<test::FakeClock>();
    // The digits below a millisecond are not zero on purpose of the append test:
    // 1,700,000,000,123,456,789 ns cut to milliseconds is 1,700,000,000,123, so an id built from
    // nanoseconds and a timestamp in milliseconds can be told apart.
    clock_->set_unix_nanos(1'700'000'000'123'456'789);
    set_default_clock(clock_);
    state_ = std::make_shared<AppState>();
    app_ = std::make_unique<test::TestApp>(state_);
    reg_ = std::make_unique<ipc::Ipc>([] {
      std::vector<ipc::FeatureIpc> b;
      b.push_back(history::ipc());
      return ipc::Ipc::create(std::move(b));
    }());
  }
  // The default clock outlives the fixture, so a fake left in place would still be there for the
  // next test.
  void TearDown() override { set_default_clock(nullptr); }

  std::filesystem::path file() const { return home_.data_dir() / history::kStoreName; }

  // Returns once the responder has been waited for, so callers can read the outcome at once. A
  // failed wait is recorded but does not end the test.
  std::shared_ptr<test::RecordingResponder> call(const std::string& cmd, Json args = Json::object()) {
    auto r = app_->invoke(reg_->invoke_handler(), cmd, std::move(args));
    EXPECT_TRUE(r->wait());
    return r;
  }

  history::NewHistoryEntry entry(std::string text) {
    history::NewHistoryEntry n;
    n.text = std::move(text);
    n.target_app_name = "Editor";
    n.model = "small";
    n.language = "en";
    return n;
  }

  // Counts over the app's whole event log, which is not cleared in between, so the numbers a test
  // expects add up from its start.
  int updates() {
    int n = 0;
    for (const auto& e : app_->events()) n += e.event == "history-updated";
    return n;
  }

  // Declared first, so the folder exists before the other members are built and goes after they
  // are destroyed.
  test::TempHome home_;
  std::shared_ptr<test::FakeClock> clock_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<test::TestApp> app_;
  std::unique_ptr<ipc::Ipc> reg_;
};

}  // namespace

TEST_F(History, AppendCreatesFileNewestFirstAndOmitsAbsentOptionals) {
  auto a = history::append_entry(entry("first"));
  ASSERT_TRUE(a.ok()) << a.error();
  // rfind with position 0 is a starts-with check. The part after the second dash is left open; it
  // is what separates two ids made in the same nanosecond.
  EXPECT_EQ(a->id.rfind("tx-1700000000123456789-", 0), 0u);
  EXPECT_EQ(a->timestamp, 1700000000123);
  auto n = entry("second");
  n.word_count = 1;
  n.processing_path = "local_model";
  auto b = history::append_entry(n);
  ASSERT_TRUE(b.ok());
  EXPECT_NE(a->id, b->id);  // same nanosecond, different counter

  // The raw file is parsed because it shows whether a key is absent, which a decoded entry cannot
  // tell from a null.
  auto stored = Json::parse(slurp(file()));
  ASSERT_EQ(stored["entries"].size(), 2u);
  EXPECT_EQ(stored["entries"][0]["text"], "second");
  EXPECT_FALSE(stored["entries"][1].contains("wordCount"));
  EXPECT_FALSE(stored["entries"][1].contains("processingPath"));

  auto r = call("get_history");
  ASSERT_TRUE(r->resolved());
  // The page sees record order, optionals only when present.
  EXPECT_EQ(r->text(), "[{\"id\":\"" + b->id + "\",\"timestamp\":1700000000123,\"text\":\"second\","
                       "\"targetAppName\":\"Editor\",\"model\":\"small\",\"language\":\"en\",\"wordCount\":1,"
                       "\"processingPath\":\"local_model\"},{\"id\":\"" + a->id + "\",\"timestamp\":1700000000123,"
                       "\"text\":\"first\",\"targetAppName\":\"Editor\",\"model\":\"small\",\"language\":\"en\"}]");
}

// The cap goes by position, not by timestamp. The file starts full with tx-0 to tx-4999; the
// append puts "new" in front, which makes 5001, and the last one, tx-4999, is dropped although its
// timestamp is the highest of the old ones. So tx-4998 ends the list.
TEST_F(History, CapAt5000DropsTheOldest) {
  Json arr = Json::array();
  for (int i = 0; i < 5000; ++i)
    arr.push_back({{"id", "tx-" + std::to_string(i)}, {"timestamp", i}, {"text", "t"}, {"targetAppName", "a"},
                   {"model", "m"}, {"language", "en"}});
  write(file(), Json{{"entries", arr}}.dump());
  ASSERT_TRUE(history::append_entry(entry("new")).ok());
  auto list = history::list_entries();
  ASSERT_EQ(list->size(), 5000u);
  EXPECT_EQ(list->front().text, "new");
  EXPECT_EQ(list->back().id, "tx-4998");
}

// An entry decodes from an object or from an array in field order. Null optionals and unknown
// members are accepted in an object, and an array may stop after the six required values. With
// three values it fails, and the message gives the full length of 10.
TEST_F(History, DecodingForms) {
  struct Case {
    std::string entries;
    std::optional<std::string> error;  // nullopt: decodes
  };
  std::vector<Case> cases = {
      {R"([{"id":"a","timestamp":1,"text":"t","targetAppName":"x","model":"m","language":"en","wordCount":null,"extra":1}])",
       std::nullopt},
      {R"([["a",1,"t","x","m","en"]])", std::nullopt},
      {R"([["a",1,"t","x","m","en",3,null,2,"cloud"]])", std::nullopt},
      {R"([{"id":"a","timestamp":1,"targetAppName":"x","model":"m","language":"en"}])",
       "Failed to decode history entries: missing field `text`"},
      {R"([{"id":"a","timestamp":"1","text":"t","targetAppName":"x","model":"m","language":"en"}])",
       "Failed to decode history entries: invalid type: string \"1\", expected i64"},
      {R"([["a",1,"t"]])", "Failed to decode history entries: invalid length 3, expected struct HistoryEntry with 10 elements"},
      {R"(["a"])", "Failed to decode history entries: invalid type: string \"a\", expected struct HistoryEntry"},
      {R"({"a":1})", "Failed to decode history entries: invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    // Drops what the store loaded in the previous round, so that get_history reads the file
    // written next.
    store::JsonStore::reset_registry();
    write(file(), R"({"entries":)" + c.entries + "}");
    auto r = call("get_history");
    EXPECT_EQ(r->resolved(), !c.error) << c.entries;
    if (c.error) EXPECT_EQ(r->value(), Json(*c.error)) << c.entries;
  }
  // A file without the entries key counts as an empty history, not as a decoding error.
  store::JsonStore::reset_registry();
  write(file(), "{}");
  EXPECT_EQ(call("get_history")->value(), Json::array());
}

// One entry that does not decode must not block a new dictation. The append keeps the entries that
// do decode and leaves the earlier contents, with the bad entry, in a file beside the store.
TEST_F(History, AppendSurvivesAnUnreadableOldEntryAndKeepsItAside) {
  write(file(), R"({"entries":[{"id":"good","timestamp":1,"text":"t","targetAppName":"x","model":"m","language":"en"},)"
                R"({"id":"bad","timestamp":2}]})");
  auto r = history::append_entry(entry("fresh dictation"));
  ASSERT_TRUE(r.ok()) << r.error();
  auto list = history::list_entries();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].text, "fresh dictation");
  EXPECT_EQ((*list)[1].id, "good");
  // The folder is searched by prefix because the end of the set-aside file's name is not predicted
  // here.
  bool aside = false;
  for (auto& e : std::filesystem::directory_iterator(home_.data_dir()))
    if (e.path().filename().string().rfind("transcript_history.json.corrupt-", 0) == 0)
      aside = slurp(e.path()).find("\"bad\"") != std::string::npos;
  EXPECT_TRUE(aside);
}

TEST_F(History, DeeplyNestedFileIsSetAsideAndTheFirstAppendStands) {
  // The brackets balance, so it is the depth of 60,000 arrays and not the syntax that keeps this
  // file from loading.
  const std::string deep = R"({"entries":[)" + std::string(60000, '[') + std::string(60000, ']') + "]}";
  write(file(), deep);
  ::mode_t old = ::umask(022);
  auto r = history::append_entry(entry("fresh dictation"));
  ::umask(old);
  ASSERT_TRUE(r.ok()) << r.error();
  auto list = history::list_entries();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  // Adds one for each exact copy of the old text; the test wants the whole file kept, and kept
  // once.
  std::size_t aside = 0;
  for (auto& e : std::filesystem::directory_iterator(home_.data_dir()))
    if (e.path().filename().string().rfind("transcript_history.json.corrupt-", 0) == 0) aside += slurp(e.path()) == deep;
  EXPECT_EQ(aside, 1u);
  // The user's words are the owner's alone.
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(History, FolderAndFileAreCreatedPrivate) {
  ::mode_t old = ::umask(022);
  // With the mask 022 a file created with the usual 0666 would end up as 0644 and a folder created
  // with 0777 as 0755, so the 0600 and 0700 below have to come from the store. The mask belongs to
  // the whole process and is put back before the first ASSERT can leave the test.
  auto r = history::append_entry(entry("words"));
  ::umask(old);
  ASSERT_TRUE(r.ok()) << r.error();
  struct stat st {};
  ASSERT_EQ(::stat(home_.data_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(History, DeleteCommandsAndEvents) {
  for (int i = 0; i < 3; ++i) {
    // Spaces the timestamps 10 ms apart, ending in 133, 143 and 153, so that a cutoff can separate
    // them.
    clock_->advance(std::chrono::milliseconds(10));
    ASSERT_TRUE(history::append_entry(entry("e" + std::to_string(i))).ok());
  }
  auto list = *history::list_entries();
  auto mtime = std::filesystem::last_write_time(file());

  // Unknown id: success, file untouched, event still sent.
  auto r = call("delete_history_entry", {{"id", "tx-none"}});
  EXPECT_TRUE(r->resolved());
  EXPECT_EQ(std::filesystem::last_write_time(file()), mtime);
  EXPECT_EQ(updates(), 1);

  // Cutoff equal to an entry's timestamp keeps it; older cutoff removes none and emits nothing.
  r = call("delete_history_before", {{"cutoffMs", list[2].timestamp - 1}});
  EXPECT_EQ(r->value(), Json(0));
  EXPECT_EQ(updates(), 1);
  // The list is newest first, so list[1] ends in 143. The comparison is strict: 133 goes, 143
  // itself stays.
  r = call("delete_history_before", {{"cutoffMs", list[1].timestamp}});
  EXPECT_EQ(r->value(), Json(1));
  EXPECT_EQ(updates(), 2);
  r = call("delete_history_before", {{"cutoffMs", -5}});  // signed
  EXPECT_EQ(r->value(), Json(0));

  r = call("delete_history_entry", {{"id", list[0].id}});
  EXPECT_TRUE(r->resolved());
  EXPECT_EQ(history::list_entries()->size(), 1u);
  r = call("clear_history");
  EXPECT_TRUE(r->resolved());
  EXPECT_EQ(history::list_entries()->size(), 0u);
  // One event each for the unknown id, the cutoff that removed an entry, the single delete and the
  // clear. The appends, made without a command, sent none.
  EXPECT_EQ(updates(), 4);

  // A file whose entries do not decode can still be cleared.
  store::JsonStore::reset_registry();
  write(file(), R"({"entries":[{"id":1}]})");
  // Deleting one entry has to decode the list first and fails on the numeric id; clearing does not
  // depend on the old entries.
  EXPECT_FALSE(call("delete_history_entry", {{"id", "x"}})->resolved());
  EXPECT_TRUE(call("clear_history")->resolved());
}

TEST_F(History, CopyEntryThroughThePasteboard) {
  auto pb = std::make_shared<FakePasteboard>();
  paste::set_pasteboard(pb);
  auto e = *history::append_entry(entry("copy me ✓"));
  auto r = call("copy_history_entry", {{"id", "tx-missing"}});
  EXPECT_EQ(r->value(), Json("History entry not found."));
  EXPECT_EQ(pb->text, "before");
  r = call("copy_history_entry", {{"id", e.id}});
  EXPECT_TRUE(r->resolved());
  EXPECT_EQ(pb->text, "copy me ✓");
  // A new text is set along with the refusal, so that "kept" can be told from the copy that
  // succeeded before.
  pb->refuse = true;
  pb->text = "kept";
  r = call("copy_history_entry", {{"id", e.id}});
  EXPECT_EQ(r->value(), Json("Failed to copy text to clipboard."));
  EXPECT_EQ(pb->text, "kept");
  paste::set_pasteboard(nullptr);
  // Copying does not change the history, so no page is told to refresh.
  EXPECT_EQ(updates(), 0);
}

TEST_F(History, ExportThroughTheSaveDialog) {
  auto older = *history::append_entry(entry("old"));
  clock_->advance(std::chrono::milliseconds(5));
  auto newer = *history::append_entry(entry("new \"quoted\""));
  auto out = home_.path() / "out.json";

  // Cancelled: null, nothing written, the dialog proposed the default name.
  auto r = call("export_history_entries", {{"ids", {older.id}}, {"suggestedName", "  "}});
  // No answer has been given to the dialog yet, which the command sees as a cancel: it resolves
  // with null. The blank suggested name was replaced by the default.
  EXPECT_TRUE(r->resolved());
  EXPECT_TRUE(r->value().is_null());
  ASSERT_EQ(app_->dialog_requests.size(), 1u);
  EXPECT_EQ(app_->dialog_requests[0].file_name, "vantor-history.json");
  EXPECT_EQ(app_->dialog_requests[0].filters[0].name, "JSON files");
  EXPECT_FALSE(std::filesystem::exists(out));

  app_->dialog_answer = std::optional<shell::DialogSelection>(shell::DialogSelection{out.string(), std::nullopt});
  r = call("export_history_entries", {{"ids", {"tx-none"}}, {"suggestedName", "dir/mine.json"}});
  // The dialog is asked before the ids are matched: a second request is recorded although nothing
  // matches, and the chosen file is not created. The folder part of the suggested name is cut off.
  EXPECT_EQ(r->value(), Json("No matching history entries to export."));
  EXPECT_EQ(app_->dialog_requests[1].file_name, "mine.json");
  EXPECT_FALSE(std::filesystem::exists(out));

  clock_->set_unix_nanos(1'700'000'999'000'000'000);
  // Four ids name two existing entries: the repeat and the unknown one are ignored, giving 2. The
  // entries come out in history order, newest first, not in the order asked for.
  r = call("export_history_entries", {{"ids", {older.id, newer.id, older.id, "tx-none"}}});
  EXPECT_EQ(r->value(), Json(2));
  std::string expected = std::string("{\n  \"count\": 2,\n  \"entries\": [\n") +
                         "    {\n      \"id\": \"" + newer.id + "\",\n      \"language\": \"en\",\n" +
                         "      \"model\": \"small\",\n      \"targetAppName\": \"Editor\",\n" +
                         "      \"text\": \"new \\\"quoted\\\"\",\n      \"timestamp\": " +
                         std::to_string(newer.timestamp) + "\n    },\n" + "    {\n      \"id\": \"" + older.id +
                         "\",\n      \"language\": \"en\",\n      \"model\": \"small\",\n" +
                         "      \"targetAppName\": \"Editor\",\n      \"text\": \"old\",\n      \"timestamp\": " +
                         std::to_string(older.timestamp) + "\n    }\n  ],\n  \"exportedAt\": 1700000999000\n}";
  // Compared byte for byte: two-space indentation, keys in alphabetical order and no newline at
  // the end. exportedAt is the clock's time in milliseconds.
  EXPECT_EQ(slurp(out), expected);
}

TEST_F(History, ConcurrentAppendsUnderTheLockLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Held to the end of the iteration, so one append's read, insert and write cannot mix with
        // another thread's. With 4 threads of 10 appends, 40 entries must remain.
        auto g = state_->history.lock.lock();
        ASSERT_TRUE(history::append_entry(entry(std::to_string(t))).ok());
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(history::list_entries()->size(), 40u);
}

