/*
 * Covers the shared helpers: the poisoning mutex, atomic and private file writes, base64, ids,
 * JSON decoding and bounded parsing, polling, threads and user directories. File tests work in
 * temporary directories and read back contents, names and modes; polling runs on a fake clock, so
 * its sleeps can be compared exactly. Some tests change state that belongs to the whole process,
 * namely the umask, the environment or OpenSSL's random source, and put it back before later tests
 * depend on it.
 */
#include <gtest/gtest.h>

#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "core/timing/poll_until.h"
#include "core/util/atomic_file.h"
#include "core/util/base64.h"
#include "core/util/ids.h"
#include "core/util/json.h"
#include "core/util/panic.h"
#include "core/util/paths.h"
#include "core/util/poison_mutex.h"
#include "core/util/result.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

using namespace quor;
using namespace std::chrono_literals;

TEST(PoisonMutex, FailedHolderPoisonsNextLockUnlessTakenOver) {
  PoisonMutex<int> m(1);
  // The exception unwinds through the guard, which marks the mutex as poisoned while releasing it.
  // The value 2 written before the throw is not rolled back, as the takeover below shows.
  EXPECT_THROW(
      {
        auto g = m.lock();
        *g = 2;
        throw std::runtime_error("holder failed");
      },
      std::runtime_error);
  try {
    (void)m.lock("settings lock poisoned");
    FAIL();
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "settings lock poisoned");
  }
  bool was = false;
  {
    // Taking over succeeds on a poisoned mutex, reports through the flag that it was poisoned, and
    // clears that state. The caller thereby accepts a value that may be half changed.
    auto g = m.lock_take_over(&was);
    EXPECT_EQ(*g, 2);
  }
  EXPECT_TRUE(was);
  EXPECT_EQ(*m.lock(), 2);  // taken over: usable again
}

TEST(PoisonMutex, NormalUnlockDoesNotPoison) {
  PoisonMutex<std::string> m(std::string("a"));
  { auto g = m.lock(); *g = "b"; }
  try {
    throw std::runtime_error("unrelated");
  } catch (...) {
    // A guard taken and released while an exception is already in flight is not a failure.
    auto g = m.lock();
  }
  EXPECT_EQ(m.get(), "b");
  EXPECT_FALSE(m.is_poisoned());
}

TEST(AtomicFile, WritesReplacesAndLeavesNoTemporaries) {
  test::TempDir dir;
  // The folder "sub" does not exist yet, so the first write has to create it.
  auto p = dir / "sub" / "f.json";
  ASSERT_TRUE(fs::write_atomic(p, "one").ok());
  ASSERT_TRUE(fs::write_atomic(p, "two").ok());
  auto r = fs::read_file(p);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(**r, "two");
  std::size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(p.parent_path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
  auto missing = fs::read_file(dir / "nope");
  // A missing file is a success holding an empty optional, which lets callers tell "not there yet"
  // from a failed read. That is why the contents above need two dereferences.
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

// Kept as downloads are: the name, then the next free "(n)", none replaced,
// also when a name that looks free is taken between two tries.
TEST(AtomicFile, NewFilesTakeTheNextFreeNameAndReplaceNone) {
  test::TempDir dir;
  auto folder = dir / "Downloads";
  // The rows depend on their order, since each one adds a file that the next must avoid. The third
  // "stats.png" finds the plain name, (1) and the planted (2) taken, and so lands on (3).
  const std::pair<const char*, const char*> cases[] = {
      {"stats.png", "stats.png"}, {"stats.png", "stats (1).png"}, {"stats.png", "stats (3).png"},
      {"notes", "notes"},         {"notes", "notes (1)"},
  };
  std::filesystem::create_directories(folder);
  { std::ofstream(folder / "stats (2).png") << "theirs"; }
  int n = 0;
  for (const auto& [name, expected] : cases) {
    auto written = fs::write_atomic_new(folder, name, std::to_string(n));
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(*written, folder / expected);
    // Each file holds its own row number, so a write that replaced an earlier file would be
    // noticed by its text.
    EXPECT_EQ(**fs::read_file(*written), std::to_string(n++));
  }
  EXPECT_EQ(**fs::read_file(folder / "stats (2).png"), "theirs");
  std::size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(folder)) files += e.is_regular_file();
  // Five files written by the rows plus the planted one.
  EXPECT_EQ(files, 6u) << "no temporaries left";
  // A folder that is not there yet is made.
  EXPECT_TRUE(fs::write_atomic_new(dir / "new" / "folder", "a.png", "x").ok());
}

TEST(Base64, RoundTripsSkipsBlanksAndRefusesOtherText) {
  // The length is given because the data contains a zero byte, where a plain C string would end.
  // Ten bytes make three full groups and one byte over, hence 16 characters with "==".
  const std::string bytes("\x89PNG\r\n\x1a\n\0\xff", 10);
  EXPECT_EQ(base64::encode(bytes), "iVBORw0KGgoA/w==");
  EXPECT_EQ(base64::decode("iVBORw0KGgoA/w=="), bytes);
  EXPECT_EQ(base64::decode("iVBO Rw0K\r\nGgoA\t/w==\n"), bytes);
  EXPECT_EQ(base64::decode(""), "");
  // Refused in turn: one padding sign short, no padding, a foreign character, and twice more text
  // after the padding.
  for (const char* bad : {"iVBORw0KGgoA/w=", "iVBORw0KGgoA/w", "iVBO*w0K", "aGk=aGk=", "aGk=x"})
    EXPECT_FALSE(base64::decode(bad).has_value()) << bad;
}

TEST(AtomicFile, CorruptFileIsSetAsideWithTimestamp) {
  test::TempDir dir;
  auto p = dir / "settings.json";
  { std::ofstream(p) << "{not json"; }
  auto aside = fs::set_aside_corrupt(p, "settings");
  ASSERT_TRUE(aside.ok());
  EXPECT_FALSE(std::filesystem::exists(p));
  EXPECT_EQ(aside->filename().string().rfind("settings.json.corrupt-", 0), 0u);
  std::ifstream in(*aside);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "{not json");
}

TEST(Ids, CounterIsSharedAndIdsDifferWithinOneTick) {
  std::set<std::string> seen;
  // The time stays at 42 throughout, so only the counter part can keep the 3000 ids apart.
  for (int i = 0; i < 1000; ++i) {
    EXPECT_TRUE(seen.insert(ids::history_id(42)).second);
    EXPECT_TRUE(seen.insert(ids::record_id("dw", 42)).second);
    EXPECT_TRUE(seen.insert(ids::record_id("sn", 42)).second);
  }
  auto a = ids::history_id(1700000000123456789);
  EXPECT_EQ(a.rfind("tx-1700000000123456789-", 0), 0u);
  // A time before the epoch is written as 0, so the id gets no second dash from a minus sign.
  EXPECT_EQ(ids::record_id("sn", -5).rfind("sn-0-", 0), 0u);
  auto u = ids::uuid_v4();
  ASSERT_EQ(u.size(), 36u);
  // Position 14 holds the version digit, and position 19 the variant, which for this kind of UUID
  // is 8, 9, a or b.
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
}

// A random source that gives nothing, in place of the process's own for the
// length of one test.
int no_random_bytes(unsigned char*, int) { return 0; }
// Zero tells OpenSSL that the source is not seeded.
int random_status() { return 0; }

// The only way in OpenSSL 3 to make the process's own source fail.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
TEST(Ids, UuidWithoutRandomnessFailsWithItsText) {
  // OpenSSL keeps the pointer rather than a copy, so the table is static. The two filled byte
  // slots are for ordinary and pseudo-random requests.
  static const RAND_METHOD failing{nullptr, no_random_bytes, nullptr, nullptr, no_random_bytes, random_status};
  const RAND_METHOD* before = RAND_get_rand_method();
  ASSERT_EQ(RAND_set_rand_method(&failing), 1);
  std::string what;
  try {
    (void)ids::uuid_v4();
  } catch (const std::exception& e) {
    what = e.what();
  }
  // Reached after the exception has been caught, so the former source is back before the checks
  // run and later tests get random bytes again.
  RAND_set_rand_method(before);
  EXPECT_EQ(what.rfind("secure randomness unavailable: ", 0), 0u) << what;
  EXPECT_GT(what.size(), std::string("secure randomness unavailable: ").size()) << what;
}
#pragma GCC diagnostic pop

TEST(JsonDecode, ErrorTexts) {
  using json::Json;
  struct Case {
    // Wrapped in a function so that the decoding, and its exception, happens inside the try block
    // of the loop and not while the table is built.
    std::function<void()> decode;
    std::string expected;
  };
  // "invalid type" is for the wrong kind of value, "invalid value" for an integer of the right
  // kind that does not fit: -1 for u64, or 3000000000 for i32, whose maximum is 2147483647.
  std::vector<Case> cases = {
      {[] { json::decode<bool>(Json("yes")); }, "invalid type: string \"yes\", expected a boolean"},
      {[] { json::decode<std::string>(Json(5)); }, "invalid type: integer `5`, expected a string"},
      {[] { json::decode<std::int32_t>(Json(1.5)); }, "invalid type: floating point `1.5`, expected i32"},
      {[] { json::decode<std::uint64_t>(Json(-1)); }, "invalid value: integer `-1`, expected u64"},
      {[] { json::decode<std::int32_t>(Json(3000000000LL)); }, "invalid value: integer `3000000000`, expected i32"},
      {[] { json::decode<std::vector<std::string>>(Json::object()); }, "invalid type: map, expected a sequence"},
      {[] { json::decode<std::vector<std::string>>(Json::array({1})); },
       "invalid type: integer `1`, expected a string"},
      {[] { json::decode<std::string>(Json()); }, "invalid type: null, expected a string"},
      {[] { json::decode<bool>(Json::array()); }, "invalid type: sequence, expected a boolean"},
      {[] { json::expect_struct(Json(true), "SettingsPayload"); },
       "invalid type: boolean `true`, expected struct SettingsPayload"},
      {[] { json::field<std::string>(Json::object(), "id"); }, "missing field `id`"},
  };
  for (const auto& c : cases) {
    try {
      c.decode();
      ADD_FAILURE() << "no error for: " << c.expected;
    } catch (const json::DecodeError& e) {
      EXPECT_EQ(e.what(), c.expected);
    }
  }
  // An optional target accepts both null and a missing field, the two inputs that are errors for a
  // plain string above.
  EXPECT_EQ(json::decode<std::optional<std::string>>(Json()), std::nullopt);
  EXPECT_EQ(json::field<std::optional<int>>(Json::object(), "x"), std::nullopt);
  EXPECT_EQ(json::decode<double>(Json(3)), 3.0);
}

TEST(PollUntil, ProbesSleepsAndDeadline) {
  struct Case {
    Clock::Duration timeout, interval;
    int answer_after_probes;  // -1: never
    std::vector<Clock::Duration> sleeps;
    int probes;
    bool value;
  };
  // With 250 ms and 100 ms the probes fall at 0, 100, 200 and 250 ms: the last sleep is cut to the
  // 50 ms left, and one more probe follows at the deadline. A zero timeout still probes once.
  std::vector<Case> cases = {
      {800ms, 20ms, 1, {}, 1, true},
      {250ms, 100ms, -1, {100ms, 100ms, 50ms}, 4, false},
      {0ms, 100ms, -1, {}, 1, false},
      {100ms, 20ms, 3, {20ms, 20ms}, 3, true},
  };
  for (const auto& c : cases) {
    test::FakeClock clock;
    int probes = 0;
    auto r = timing::poll_until(clock, c.timeout, c.interval, [&]() -> std::optional<int> {
      ++probes;
      if (c.answer_after_probes > 0 && probes >= c.answer_after_probes) return probes;
      return std::nullopt;
    });
    EXPECT_EQ(r.has_value(), c.value);
    EXPECT_EQ(probes, c.probes);
    EXPECT_EQ(clock.sleeps(), c.sleeps);
  }
  // 800 ms at 20 ms probes 41 times and never overruns.
  test::FakeClock clock;
  int probes = 0;
  auto start = clock.now();
  auto r = timing::poll_until(clock, 800ms, 20ms, [&]() -> std::optional<int> {
    ++probes;
    return std::nullopt;
  });
  EXPECT_FALSE(r);
  // 800 / 20 gives 40 sleeps, with one probe before the first and one after each.
  EXPECT_EQ(probes, 41);
  EXPECT_EQ(clock.now() - start, Clock::Duration(800ms));
}

TEST(Threads, PanicsEndOnlyTheirThreadAndStackThreadReportsFailure) {
  std::atomic<bool> after{false};
  // Linux allows 15 characters for a thread name, so this longer one also checks that the thread
  // still starts and runs.
  auto t = spawn_named("quor-test-thread-long-name", [&] {
    panic("boom");
    after = true;
  });
  t.join();
  EXPECT_FALSE(after);

  StackThread st;
  std::string err;
  std::size_t seen_stack = 0;
  // The thread measures its own stack. Reading seen_stack is correct only after join(), which
  // orders the thread's write before the read.
  ASSERT_TRUE(st.start(8 * 1024 * 1024, [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &seen_stack);
    pthread_attr_destroy(&attr);
  }, &err));
  EXPECT_TRUE(st.join());
  EXPECT_GE(seen_stack, 8u * 1024 * 1024);

  StackThread failing;
  // start() reports only whether the thread could be created. The exception in its body shows up
  // later, as false from join().
  ASSERT_TRUE(failing.start(1 << 20, [] { throw std::runtime_error("x"); }, &err));
  EXPECT_FALSE(failing.join());
}

TEST(JsonBounded, NestingPastTheLimitIsDiscardedOrCut) {
  using json::Json;
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_FALSE(json::parse_bounded(nested(json::kMaxDepth)).is_discarded());
  EXPECT_FALSE(json::parse_bounded_ordered(R"({"a":{"b":[1,"x",null]}})").is_discarded());
  // Besides the two texts that nest too deeply, an unfinished object, text after the value and a
  // broken UTF-8 sequence are discarded as well.
  for (const std::string& text : {nested(json::kMaxDepth + 1), nested(100000), std::string("{\"a\":"),
                                  std::string("[1] x"), std::string("\"caf\xC3\"")}) {
    EXPECT_TRUE(json::parse_bounded(text).is_discarded()) << text.substr(0, 20);
    EXPECT_TRUE(json::parse_bounded_ordered(text).is_discarded()) << text.substr(0, 20);
  }
  // Members keep their order and the last of a repeated name wins, as with the plain parser.
  EXPECT_EQ(json::parse_bounded_ordered(R"({"b":1,"a":2,"b":3})").dump(), R"({"b":3,"a":2})");

  // Only the argument that is too deep is cut, so the message and its command can still be
  // answered; refuse_argument then turns the cut value into an error text.
  Json cut = json::parse_message(R"({"cmd":"x","args":{"k":)" + nested(5000) + R"(,"n":1}})");
  ASSERT_TRUE(cut.is_object());
  EXPECT_EQ(cut["args"]["n"], 1);  // what follows the cut is still read
  EXPECT_EQ(json::refuse_argument(cut["args"]["k"]), "recursion limit exceeded");
  EXPECT_EQ(json::refuse_argument(Json::parse(nested(50))), std::nullopt);
  // Cutting applies to depth alone, and malformed text is still discarded whole.
  EXPECT_TRUE(json::parse_message("{\"cmd\":").is_discarded());
}

namespace {
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so
  // results compare directly with values such as 0600.
  return st.st_mode & 07777;
}
}  // namespace

TEST(AtomicFile, FilesAndTheFoldersItCreatesAreTheOwnersOnly) {
  test::TempDir dir;
  ::mode_t old = ::umask(022);
  // Under umask 022 ordinary creation would give 0644 files and 0755 folders, so the 0600 and 0700
  // expected below must come from write_atomic itself.
  auto p = dir / "a" / "b" / "history.json";
  ASSERT_TRUE(fs::write_atomic(p, "{}").ok());
  // A file written before with a wider mode is replaced by a private one.
  ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  ASSERT_TRUE(fs::write_atomic(p, "{\"x\":1}").ok());
  ::umask(old);
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a" / "b"), 0700u);
  // An existing folder keeps the mode its owner gave it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_TRUE(fs::write_atomic(dir / "top.json", "{}").ok());
  EXPECT_EQ(mode_of(dir.path()), 0755u);
  EXPECT_EQ(mode_of(dir / "top.json"), 0600u);
}

// The application's own folders are closed to others also when they exist;
// a link the user put in their place keeps its target as the user has it.
TEST(AtomicFile, ApplicationFoldersAreMadePrivateUnlessTheyAreALink) {
  test::TempDir dir;
  ::mode_t old = ::umask(022);
  ASSERT_TRUE(fs::make_private_directory(dir / "new" / "webkit").ok());
  // Both folders start at 0755 under this umask. One is then passed directly and the other through
  // a link, so any difference in their final modes comes from the link.
  std::filesystem::create_directory(dir / "open");
  std::filesystem::create_directory(dir / "shared");
  ::umask(old);
  std::filesystem::create_directory_symlink(dir / "shared", dir / "link");
  ASSERT_TRUE(fs::make_private_directory(dir / "open").ok());
  ASSERT_TRUE(fs::make_private_directory(dir / "link").ok());
  EXPECT_EQ(mode_of(dir / "new"), 0700u);
  EXPECT_EQ(mode_of(dir / "new" / "webkit"), 0700u);
  EXPECT_EQ(mode_of(dir / "open"), 0700u);
  EXPECT_EQ(mode_of(dir / "shared"), 0755u);
}

TEST(Paths, HomeFallsBackToThePasswordDatabaseAndRelativeXdgIsIgnored) {
  test::TempHome home;
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  struct Case {
    std::optional<std::string> home, data, cache;
    std::filesystem::path want_data, want_cache;
  };
  const std::filesystem::path h = home.path(), db = pw->pw_dir;
  // The data path gets the bundle identifier appended and the cache path does not. Row two ignores
  // relative paths in favour of the defaults under HOME; rows three and four show that an empty
  // variable counts like an unset one, and that without HOME the password entry supplies the base.
  const std::vector<Case> cases = {
      {h.string(), (h / "d").string(), (h / "c").string(), h / "d" / paths::kBundleIdentifier, h / "c"},
      {h.string(), "rel/data", "./cache", h / ".local/share" / paths::kBundleIdentifier, h / ".cache"},
      {std::nullopt, std::nullopt, "", db / ".local/share" / paths::kBundleIdentifier, db / ".cache"},
      {"", "data", std::nullopt, db / ".local/share" / paths::kBundleIdentifier, db / ".cache"},
  };
  for (const auto& c : cases) {
    // All three are replaced together, since a value from the environment the tests run in would
    // otherwise change the result.
    test::ScopedEnv e1("HOME", c.home), e2("XDG_DATA_HOME", c.data), e3("XDG_CACHE_HOME", c.cache);
    auto data = paths::user_data_dir();
    auto cache = paths::user_cache_dir();
    ASSERT_TRUE(data.ok() && cache.ok());
    EXPECT_EQ(*data, c.want_data);
    EXPECT_EQ(*cache, c.want_cache);
    EXPECT_EQ(paths::data_dir(), c.want_data);
  }
}
