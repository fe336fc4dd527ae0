// The Parakeet model directory: install from a generated archive (reused,
// or downloaded from a loopback repository), the unpacker's refusals, clean-up
// and deletion; and the backend's pure rules (words from tokens, threads).
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "speech/archive/unpack.h"
#include "speech/model_files/files.h"
#include "speech/model_files/sha256.h"
#include "speech/transcriber_parakeet/model_dir.h"
#include "speech/transcriber_parakeet/parakeet_backend.h"
#include "support/peers/http_peer.h"
#include "support/speech_engine/tiny_transducer.h"
#include "support/speech_engine/tiny_whisper.h"
#include "support/temp_dir.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;
namespace mf = model_files;
using transcriber::TimedWord;

// Gives the hex digest that the archive row expects, so a test can register whatever bytes it
// generated.
std::string sha256_of(const std::string& bytes) {
  mf::Sha256 h;
  h.update(bytes.data(), bytes.size());
  return h.hex_digest();
}

// Every path below root, relative, sorted.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it)
    out.push_back(fs::relative(it->path(), root).string());
  // Directory iteration has no defined order, so without sorting the comparisons with fixed lists
  // would depend on the file system.
  std::sort(out.begin(), out.end());
  return out;
}

// Each case gets its own home and cache folder and a small generated archive in place of the real
// download. Cases put files into the cache, call ensure() and compare the folder tree, the error
// and the recorded progress.
class ParakeetDir : public ::testing::Test {
 protected:
  void SetUp() override {
    archive = read_file(tiny_transducer_archive());
    // Verification compares the archive with this digest and size, so the generated one has to be
    // registered before ensure() can accept it.
    parakeet::set_test_archive_row({sha256_of(archive), archive.size()});
    fs::create_directories(cache);
  }
  // The hooks are the process's: a case that installs them takes them out
  // again, so the cases after it start without them.
  void TearDown() override {
    parakeet::set_test_archive_row({});
    mf::set_parakeet_hooks({});
  }
  Result<fs::path> ensure() { return parakeet::ensure_model_dir(parakeet::kModelId, record(), token); }
  mf::ProgressFn record() {
    // Keeps the kind of each progress event and drops the rest, which is enough to tell a cache
    // check from a download.
    return [this](const mf::LoadProgress& p) { seen.push_back(p.kind); };
  }
  void place_archive(const std::string& bytes) { write_file(cache / std::string(parakeet::kArchiveName), bytes); }

  // The order of these members matters. The cache variable is set from the temporary home, and
  // only then is the cache path looked up; another order would resolve a folder outside the test.
  TempHome home;
  ScopedEnv xdg{"XDG_CACHE_HOME", (home.path() / "cache").string()};
  fs::path cache = mf::model_cache_dir();
  fs::path installed = cache / parakeet::kModelId;
  std::string archive;
  // The token remembers generation 1 and points at this counter. Raising the counter to 2 makes
  // the token stale, which is how a case cancels a load.
  std::atomic<std::uint64_t> generation{1};
  mf::CancelToken token{&generation, 1};
  std::vector<mf::LoadProgress::Kind> seen;
};

TEST_F(ParakeetDir, AVerifiedArchiveInstallsByOneRenameAndIsKept) {
  place_archive(archive);
  auto r = ensure();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, installed);
  EXPECT_EQ(tree(cache), (std::vector<std::string>{
                             std::string(parakeet::kModelId), std::string(parakeet::kModelId) + "/decoder.int8.onnx",
                             std::string(parakeet::kModelId) + "/encoder.int8.onnx",
                             std::string(parakeet::kModelId) + "/joiner.int8.onnx",
                             std::string(parakeet::kModelId) + "/tokens.txt",
                             std::string(parakeet::kArchiveName)}))
      << "no scratch folder is left";
  EXPECT_EQ(read_file(installed / "tokens.txt"), read_file(tiny_transducer_dir() + "/tokens.txt"));
  // A cache check and nothing else: the archive already in place was used, with no download.
  EXPECT_EQ(seen, std::vector<mf::LoadProgress::Kind>{mf::LoadProgress::Kind::CheckingCache});
  // The general model list can't see the Parakeet install until the hooks connect it, although the
  // files are already on disk.
  EXPECT_EQ(mf::model_install_state().back().installed, false) << "hooks not installed in this test yet";
  parakeet::install_model_files_hooks();
  EXPECT_EQ(mf::model_install_state().back(), (mf::InstallState{"parakeet-tdt-v3-int8", true, 674'414'592}));
  // The same install has to be reachable through the general entry point, which also accepts a
  // null progress function.
  auto through_files = mf::ensure_model_files("parakeet-tdt-v3-int8", nullptr, token);
  ASSERT_TRUE(through_files.ok()) << through_files.error();
  EXPECT_EQ(through_files->kind, mf::ModelFilesLocation::Kind::Parakeet);
  EXPECT_EQ(through_files->path, installed);
}

TEST_F(ParakeetDir, InstalledDirectoriesAreFoundByTheirFourFiles) {
  // A folder named as in the archive counts as installed too. One byte per file is enough, because
  // detection looks at the files' presence and not at their content.
  const fs::path own = cache / parakeet::kArchiveDir;
  fs::create_directories(own);
  for (const char* f : parakeet::kRequiredFiles) write_file(own / f, "x");
  EXPECT_EQ(parakeet::installed_model_dir(), own);
  fs::copy(own, installed);
  EXPECT_EQ(parakeet::installed_model_dir(), installed) << "the model id's folder comes first";
  fs::remove(installed / "joiner.int8.onnx");
  // The name exists again but as a folder, so a plain existence test would accept it; the search
  // has to move on to the other directory.
  fs::create_directory(installed / "joiner.int8.onnx");
  EXPECT_EQ(parakeet::installed_model_dir(), own) << "a folder in a file's place does not count";

  auto missing = parakeet::required_model_file(installed, "joiner.int8.onnx");
  EXPECT_EQ(missing.error(), "Missing Parakeet model file '" + (installed / "joiner.int8.onnx").string() + "'.");
  // The byte 0xFF can't occur in UTF-8. The message stays valid text because the byte is replaced
  // with U+FFFD, written here as EF BF BD.
  auto bad = parakeet::required_model_file(fs::path("/tmp/\xff"), "tokens.txt");
  EXPECT_EQ(bad.error(), "Path contains invalid UTF-8: '/tmp/\xEF\xBF\xBD/tokens.txt'.");
}

TEST_F(ParakeetDir, AnIncompleteDirectoryAndALeftoverScratchFolderAreReplaced) {
  place_archive(archive);
  fs::create_directories(installed);
  // Only one of the four files is present and its content is wrong, so the folder doesn't count as
  // installed and must be replaced as a whole, not filled up.
  write_file(installed / "encoder.int8.onnx", "stale");
  // The scratch folder has a fixed name beside the target, so what a killed install left is in the
  // way of the next one and has to be cleared first.
  const fs::path scratch = cache / (std::string(parakeet::kModelId) + ".tmpdir");
  fs::create_directories(scratch / "half");
  write_file(scratch / "half" / "file", "from a killed install");
  auto r = ensure();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(fs::exists(scratch));
  EXPECT_EQ(read_file(installed / "encoder.int8.onnx"), read_file(tiny_transducer_dir() + "/encoder.int8.onnx"));
}

// Each hostile archive fails the install cleanly: the specified error, no
// scratch folder, no model directory, and nothing written outside.
TEST_F(ParakeetDir, HostileOrWrongArchivesAreRefusedWithNothingWrittenOutside) {
  struct Case {
    const char* extra;
    std::string error;
  };
  // Entry names in the errors include the archive's top folder, except for the absolute path,
  // which is reported as it stands.
  const std::string top = std::string(parakeet::kArchiveDir) + "/";
  const std::string failed = "Failed to extract Parakeet archive: entry '";
  const std::string not_plain = "' is not a regular file or folder";
  // The first archive unpacks without complaint but under another top folder, so it fails the
  // later search for the expected files. The others are stopped at the offending entry.
  const std::vector<Case> cases = {
      {"--top other-name", "Parakeet archive did not contain the expected model files."},
      {"--extra traversal", failed + top + "../../escaped.txt' leaves the folder"},
      {"--extra absolute", failed + "/tmp/quor-unpack-escaped.txt' has an absolute path"},
      {"--extra symlink", failed + top + "link" + not_plain},
      {"--extra hardlink", failed + top + "hard" + not_plain},
      {"--extra fifo", failed + top + "pipe" + not_plain},
      {"--extra device", failed + top + "dev" + not_plain},
  };
  for (const auto& c : cases) {
    // Turns the option into a file name, so "--extra fifo" becomes "__extra_fifo.tar.bz2" and each
    // case keeps its own archive.
    std::string name = c.extra;
    for (char& ch : name)
      if (ch == ' ' || ch == '-') ch = '_';
    const std::string bytes = read_file(tiny_transducer_archive(name + ".tar.bz2", c.extra));
    // Registers the hostile archive as the expected one. Otherwise the digest check would turn it
    // down and the unpacker would not be reached.
    parakeet::set_test_archive_row({sha256_of(bytes), bytes.size()});
    place_archive(bytes);
    // Taken after the archive is placed and over the whole home folder, so a file that escaped
    // from the cache into its surroundings would show as a difference.
    auto before = tree(home.path());
    auto r = ensure();
    ASSERT_FALSE(r.ok()) << c.extra;
    EXPECT_EQ(r.error(), c.error) << c.extra;
    EXPECT_EQ(tree(home.path()), before) << c.extra << ": only the archive stays";
    // This path lies outside the home folder, where the tree comparison can't see it.
    EXPECT_FALSE(fs::exists("/tmp/quor-unpack-escaped.txt"));
  }
}

TEST_F(ParakeetDir, AnUnpackNeverFollowsALinkAlreadyThere) {
  TempDir outside;
  TempDir dest;
  // A link where the archive's top folder goes: the unpack must not write
  // through it.
  fs::create_directory_symlink(outside.path(), dest / std::string(parakeet::kArchiveDir));
  // Calls the unpacker directly, because the case depends on what already stands in the
  // destination.
  auto r = archive::unpack(tiny_transducer_archive(), dest.path());
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST_F(ParakeetDir, AMissingOrWrongArchiveIsDownloadedWithProgress) {
  TempDir repo;
  write_file(repo / std::string(parakeet::kArchiveName), archive);
  HttpPeer peer(repo.path(), 110);
  // Points the download at the loopback server for this case.
  ScopedEnv host("QUOR_MODEL_HOST", peer.base());
  std::string wrong = archive;
  // Flipping one bit keeps the size, so the digest alone can reveal the wrong archive.
  wrong[wrong.size() / 2] ^= 1;
  place_archive(wrong);  // the right size, another digest
  auto r = ensure();
  ASSERT_TRUE(r.ok()) << r.error();
  // The bad archive must have been replaced by the downloaded one, not just passed over.
  EXPECT_EQ(read_file(cache / std::string(parakeet::kArchiveName)), archive);
  ASSERT_FALSE(peer.log().empty());
  EXPECT_EQ(peer.log()[0]["path"], "/k2-fsa/sherpa-onnx/releases/download/asr-models/" + std::string(parakeet::kArchiveName));
  EXPECT_NE(std::find(seen.begin(), seen.end(), mf::LoadProgress::Kind::Downloading), seen.end());
}

TEST_F(ParakeetDir, ACancelledLoadTouchesNeitherTheScratchFolderNorTheInstall) {
  place_archive(archive);
  ASSERT_TRUE(ensure().ok());
  // With one required file gone the directory is incomplete, so the second call can't return early
  // and would have to unpack again.
  fs::remove(installed / "tokens.txt");  // needs a new install
  const fs::path scratch = cache / (std::string(parakeet::kModelId) + ".tmpdir");
  fs::create_directories(scratch);
  write_file(scratch / "newer", "a newer load's unpack");
  generation = 2;  // a newer selection
  // The token still carries 1 while the counter says 2. The call has to stop before its usual
  // clean-up, because the scratch folder at this shared path now belongs to the newer load.
  auto r = ensure();
  EXPECT_EQ(r.error(), "Model load cancelled");
  EXPECT_TRUE(fs::exists(scratch / "newer"));
  EXPECT_TRUE(fs::exists(installed / "encoder.int8.onnx"));
}

TEST_F(ParakeetDir, DeleteRemovesTheModelTheArchiveAndItsLeftovers) {
  place_archive(archive);
  ASSERT_TRUE(ensure().ok());
  const std::string a = (cache / std::string(parakeet::kArchiveName)).string();
  // Sets up each kind of leftover: the folder named as in the archive, an unfinished unpack, a
  // partial download and its record. The unrelated model beside them has to survive.
  fs::create_directories(cache / parakeet::kArchiveDir);
  fs::create_directories(cache / (std::string(parakeet::kModelId) + ".tmpdir"));
  write_file(a + ".tmp", "part");
  write_file(a + ".download.json", "{}");
  write_file(cache / "ggml-tiny.bin", "another model");
  ASSERT_TRUE(parakeet::delete_model().ok());
  EXPECT_EQ(tree(cache), std::vector<std::string>{"ggml-tiny.bin"});
  EXPECT_FALSE(parakeet::installed_model_dir());
}

TEST(ParakeetWords, TokensBecomeTimedWords) {
  struct Case {
    const char* name;
    std::vector<std::string> tokens;
    std::vector<float> times;
    float seconds;
    std::vector<TimedWord> want;
  };
  const std::vector<Case> cases = {
      {"sub-word joins", {"\u2581Hel", "lo", "\u2581world"}, {0.32f, 0.40f, 0.56f}, 2, {{"Hello", 0.32f}, {"world", 0.56f}}},
      {"a bare marker keeps its start", {"\u2581", "ok"}, {1.00f, 1.08f}, 2, {{"ok", 1.00f}}},
      {"a first token without a marker", {"so", "\u2581it"}, {0.2f, 0.3f}, 2, {{"so", 0.2f}, {"it", 0.3f}}},
      {"punctuation joins its word", {"\u2581yes", ",", "\u2581no", "."}, {0.1f, 0.2f, 0.3f, 0.4f}, 2,
       {{"yes,", 0.1f}, {"no.", 0.3f}}},
      {"leading spaces as the library writes them", {" hello", " world"}, {0.0f, 0.16f}, 1, {{"hello", 0.0f}, {"world", 0.16f}}},
      {"more tokens than times", {"\u2581a", "\u2581b", "\u2581c"}, {0.1f, 0.2f}, 1, {{"a", 0.1f}, {"b", 0.2f}}},
      {"starts held within the audio", {"\u2581early", "\u2581late", "\u2581odd"}, {-0.5f, 3.0f, NAN}, 1.5f,
       {{"early", 0.0f}, {"late", 1.5f}, {"odd", 0.0f}}},
      {"nothing", {}, {}, 1, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parakeet::assemble_words(c.tokens, c.times, c.seconds), c.want) << c.name;
}

TEST(ParakeetThreads, HalfTheCoresBetweenTwoAndEight) {
  // Half the cores, rounded down and held between 2 and 8: 5 gives 2, 6 gives 3, and 24 would give
  // 12 but stops at 8. A count of 0, which the standard library reports when it can't tell, also
  // gives 2.
  const std::vector<std::pair<unsigned, int>> cases = {{0, 2}, {1, 2}, {4, 2}, {5, 2}, {6, 3}, {8, 4}, {16, 8}, {24, 8}};
  for (auto [cores, want] : cases) EXPECT_EQ(parakeet::recognizer_threads(cores), want) << cores;
}

}  // namespace
}  // namespace quor::test
