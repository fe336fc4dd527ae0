/*
 * Exercises the steps that put a speech model on disk: catalogue lookup and download address, the
 * sidecar record of a download, the sorting of failures into retryable and fatal, SHA-256, and
 * ensure_model_files, which joins cache check, marker and download. Cache paths are computed from
 * the environment, so the tests replace the home directory and the variables before asking for a
 * path. Sparse files of the catalogue size stand in for real models, and a local HTTP peer for the
 * download host.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "speech/model_files/catalogue.h"
#include "speech/model_files/download.h"
#include "speech/model_files/files.h"
#include "speech/model_files/sha256.h"
#include "speech/model_files/transfer.h"
#include "support/peers/http_peer.h"
#include "support/temp_dir.h"

namespace mf = quor::model_files;
namespace fs = std::filesystem;
using quor::test::ScopedEnv;
using quor::test::TempDir;
using quor::test::TempHome;

namespace {

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A file of the catalogue size without writing the bytes.
void sparse_file(const fs::path& p, std::uint64_t size) {
  // The added length reads as zeros, so only the size matches the catalogue. Use it where the size
  // decides, not the contents.
  write_file(p, "");
  fs::resize_file(p, size);
}

// Keeps a copy of every progress report in order. The callback from fn() holds this, so the
// recorder must outlive every call that uses it.
struct Recorder {
  std::vector<mf::LoadProgress> seen;
  mf::ProgressFn fn() {
    return [this](const mf::LoadProgress& p) { seen.push_back(p); };
  }
  bool has(mf::LoadProgress::Kind k) const {
    for (auto& p : seen)
      if (p.kind == k) return true;
    return false;
  }
};

}  // namespace

TEST(Catalogue, IdsAndUrls) {
  EXPECT_EQ(mf::catalogue().size(), 7u);
  EXPECT_TRUE(mf::is_known_model("small"));
  EXPECT_TRUE(mf::is_known_model("parakeet-tdt-v3-int8"));
  EXPECT_FALSE(mf::is_known_model("Small"));
  EXPECT_FALSE(mf::is_known_model(""));
  const auto* small = mf::find_model("small");
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(small->size, 487'601'967u);
  {
    ScopedEnv host("QUOR_MODEL_HOST", std::nullopt);
    auto url = mf::model_url(*small);
    EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
    EXPECT_NE(url.find("/whisper.cpp/resolve/main/ggml-small.bin"), std::string::npos) << url;
  }
  // The override ends in a slash, and the expected address still has just one slash between host
  // and path.
  ScopedEnv host("QUOR_MODEL_HOST", "http://127.0.0.1:9/");
  EXPECT_EQ(mf::model_url(*mf::find_model("distil-large-v3")),
            "http://127.0.0.1:9/distil-whisper/distil-large-v3-ggml/resolve/main/ggml-distil-large-v3.bin");
}

TEST(Sidecar, TimeTextAndRoundTrip) {
  // The cases cover leap days, among them one in a century year divisible by 400, and a negative
  // time, which is written as the epoch instead of a date before it.
  EXPECT_EQ(mf::iso8601_utc(1709208005), "2024-02-29T12:00:05Z");
  EXPECT_EQ(mf::iso8601_utc(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(mf::iso8601_utc(-5), "1970-01-01T00:00:00Z");
  EXPECT_EQ(mf::iso8601_utc(951782400), "2000-02-29T00:00:00Z");

  mf::DownloadSpec spec{"https://h/x/ggml-small.bin", "/c/ggml-small.bin", std::string(64, 'a'), "small", 10, true};
  auto s = mf::fresh_sidecar(spec);
  EXPECT_EQ(s.dest_filename, "ggml-small.bin");
  EXPECT_EQ(s.started_at, s.updated_at);
  s.last_error = "HTTP 503";
  auto text = mf::serialize_sidecar(s);
  EXPECT_EQ(text.find("{\n  \"version\": 1,\n  \"url\""), 0u) << text;
  auto back = mf::parse_sidecar(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->last_error, "HTTP 503");
  EXPECT_EQ(back->url, spec.url);

  // No "started_at": accepted, and still absent when written again.
  auto j = nlohmann::json::parse(text);
  j.erase("started_at");
  // A member the reader does not know must be ignored, not refused.
  j["unknown"] = 5;
  auto lacking = mf::parse_sidecar(j.dump());
  ASSERT_TRUE(lacking.ok()) << lacking.error();
  EXPECT_FALSE(lacking->started_at);
  EXPECT_EQ(mf::serialize_sidecar(*lacking).find("started_at"), std::string::npos);
}

TEST(Sidecar, CorruptForms) {
  mf::DownloadSpec spec{"u", "/c/f.bin", std::string(64, 'a'), "small", 10, true};
  auto good = nlohmann::json::parse(mf::serialize_sidecar(mf::fresh_sidecar(spec)));
  // Each case changes a new copy of the valid record, so it holds a single defect and a wrong
  // acceptance points straight at it.
  auto with = [&](auto change) {
    auto j = good;
    change(j);
    return j.dump();
  };
  std::vector<std::string> bad = {
      "", "not json", "[1,2]", mf::serialize_sidecar(mf::fresh_sidecar(spec)) + " x",
      with([](auto& j) { j.erase("supports_range"); }),
      with([](auto& j) { j["downloaded_bytes"] = -1; }),
      with([](auto& j) { j["downloaded_bytes"] = "5"; }),
      with([](auto& j) { j["supports_range"] = 1; }),
      with([](auto& j) { j["version"] = 4294967296ull; }),
      with([](auto& j) { j["last_error"] = 3; }),
  };
  auto dup = mf::serialize_sidecar(mf::fresh_sidecar(spec));
  // A JSON object in memory cannot hold the same key twice, so the duplicate is put into the text
  // itself, right after the opening brace.
  dup.insert(1, "\"url\": \"other\",");
  bad.push_back(dup);
  for (const auto& b : bad) EXPECT_FALSE(mf::parse_sidecar(b).ok()) << b;
}

TEST(Classification, RetryAfterBodiesAndDiskFull) {
  // Whole seconds go in and milliseconds come out, capped at 30000, so "120" gives 30000. The last
  // entry is the largest count whose product with 1000 still fits in 64 bits, and it must reach
  // the cap without wrapping. The 23-digit number does not fit at all and counts as no value.
  struct {
    const char* in;
    std::optional<std::uint64_t> ms;
  } ra[] = {{"7", 7000}, {" +5 ", 5000}, {"120", 30000}, {"0", 0}, {"-1", std::nullopt}, {"5s", std::nullopt},
            {"+", std::nullopt}, {"", std::nullopt}, {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
            {"99999999999999999999999", std::nullopt}, {"18446744073709551", 30000}};
  for (const auto& c : ra) EXPECT_EQ(mf::parse_retry_after(c.in), c.ms) << c.in;

  // Each control character becomes one space, so \r, \n and the escape byte leave three; the one
  // at the end is dropped.
  EXPECT_EQ(mf::sanitize_body("gone\r\n\x1b[31mred\x07"), "gone   [31mred");
  EXPECT_EQ(mf::sanitize_body("ok \xff tail"), "ok \xEF\xBF\xBD tail");
  // Well-formed-looking sequences that are still not UTF-8 (surrogate,
  // overlong, past U+10FFFF) are replaced byte by byte; real ones are kept.
  const std::string rep = "\xEF\xBF\xBD";
  EXPECT_EQ(mf::sanitize_body("a\xED\xA0\x80z"), "a" + rep + rep + rep + "z");
  EXPECT_EQ(mf::sanitize_body("a\xE0\x80\xAFz"), "a" + rep + rep + rep + "z");
  EXPECT_EQ(mf::sanitize_body("a\xF4\x90\x80\x80z"), "a" + rep + rep + rep + rep + "z");
  EXPECT_EQ(mf::sanitize_body("\xF0\x9F\x98\x80 \xE2\x82\xAC \xC3\xA9"), "\xF0\x9F\x98\x80 \xE2\x82\xAC \xC3\xA9");
  auto long_body = mf::sanitize_body(std::string(5000, 'x'));
  EXPECT_EQ(long_body, std::string(200, 'x') + "...");
  // Never cut inside a character.
  std::string euros;
  for (int i = 0; i < 100; ++i) euros += "\xE2\x82\xAC";
  auto cut = mf::sanitize_body(euros);
  // The limit of 200 bytes has room for 66 whole three-byte characters, which is 198 bytes, and
  // three dots follow.
  EXPECT_EQ(cut.size(), 198u + 3u);

  using K = mf::AttemptError::Kind;
  EXPECT_EQ(mf::classify_io_error("Write error", ENOSPC, "No space left on device").kind, K::Fatal);
  EXPECT_EQ(mf::classify_io_error("Write error", EDQUOT, "Disk quota exceeded").kind, K::Fatal);
  // With an error code of 0 only the text can decide, and its letter case must not matter.
  EXPECT_EQ(mf::classify_io_error("Write error", 0, "backend: NO SPACE LEFT here").kind, K::Fatal);
  auto io = mf::classify_io_error("Read error", EIO, "Input/output error");
  EXPECT_EQ(io.kind, K::Retryable);
  EXPECT_EQ(io.message, "Read error: Input/output error");
  // The codes another platform uses for other things stay retryable here.
  EXPECT_EQ(mf::classify_io_error("Write error", 39, "Directory not empty").kind, K::Retryable);
}

TEST(ModelFiles, CacheDirAndInstallState) {
  TempHome home;
  {
    ScopedEnv xdg("XDG_CACHE_HOME", (home.path() / "xc").string());
    EXPECT_EQ(mf::model_cache_dir(), home.path() / "xc" / "quor" / "models");
  }
  ScopedEnv xdg("XDG_CACHE_HOME", std::nullopt);
  auto dir = mf::model_cache_dir();
  EXPECT_EQ(dir, home.path() / ".cache" / "quor" / "models");
  fs::create_directories(dir);
  // An empty file is enough for "base" to be reported as installed. The size in each entry is the
  // catalogue's, not the length found on disk.
  write_file(dir / "ggml-base.bin", "");
  auto state = mf::model_install_state();
  ASSERT_EQ(state.size(), 8u);
  EXPECT_EQ(state[0], (mf::InstallState{"tiny", false, 77'691'713}));
  EXPECT_EQ(state[1], (mf::InstallState{"base", true, 147'951'465}));
  EXPECT_EQ(state[7], (mf::InstallState{"parakeet-tdt-v3-int8", false, 674'414'592}));
}

class EnsureTest : public ::testing::Test {
 protected:
  // The order of these members matters. They are built from top to bottom, and dir asks for the
  // cache path, so home and xdg must already be in place; otherwise the tests would work in the
  // user's real cache.
  TempHome home;
  ScopedEnv xdg{"XDG_CACHE_HOME", std::nullopt};
  fs::path dir = mf::model_cache_dir();
  const mf::ModelInfo& tiny = *mf::find_model("tiny");
  fs::path file = dir / "ggml-tiny.bin";
  fs::path marker = dir / "ggml-tiny.sha256";
  // The token carries the value 1 and a pointer to this counter. Moving the counter on makes the
  // token count as cancelled.
  std::atomic<std::uint64_t> generation{1};
  mf::CancelToken token{&generation, 1};
  Recorder rec;
  void SetUp() override { fs::create_directories(dir); }
};

TEST_F(EnsureTest, ExactSizeWithoutMarkerIsTrustedAndMarked) {
  // The zero-filled file cannot have the catalogue's digest, so it is accepted for its length
  // alone. The marker written afterwards holds the expected digest, and no download step is
  // reported.
  sparse_file(file, tiny.size);
  auto r = mf::ensure_model_files("tiny", rec.fn(), token);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->path, file);
  EXPECT_EQ(r->kind, mf::ModelFilesLocation::Kind::Whisper);
  EXPECT_EQ(read_file(marker), std::string(tiny.sha256) + "\n");
  ASSERT_EQ(rec.seen.size(), 2u);
  EXPECT_EQ(rec.seen[0].kind, mf::LoadProgress::Kind::CheckingCache);
  EXPECT_EQ(rec.seen[1].kind, mf::LoadProgress::Kind::FilesReady);

  // A marker with surrounding whitespace is trusted as well.
  write_file(marker, "  " + std::string(tiny.sha256) + " \n\n");
  EXPECT_TRUE(mf::ensure_model_files("tiny", nullptr, token).ok());
}

TEST_F(EnsureTest, MatchingMarkerOnAFileOfTheWrongSizeIsDownloadedAgain) {
  quor::test::HttpPeer peer;  // has no such file: answers 404
  ScopedEnv host("QUOR_MODEL_HOST", peer.base());
  // Seven bytes are not the catalogue size, so the matching marker does not help. Both files must
  // be gone afterwards even though the download fails, or the damaged one could still pass for an
  // installed model.
  write_file(file, "damaged");
  write_file(marker, std::string(tiny.sha256) + "\n");
  auto r = mf::ensure_model_files("tiny", rec.fn(), token);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "HTTP 404");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(marker));
  auto log = peer.log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0]["path"].get<std::string>().find("/whisper.cpp/resolve/main/ggml-tiny.bin") != std::string::npos,
            true);
  EXPECT_FALSE(rec.has(mf::LoadProgress::Kind::FilesReady));
}

TEST_F(EnsureTest, UppercaseMarkerFallsBackToTheSizeTest) {
  std::string upper(tiny.sha256);
  // toupper is undefined for negative values, so the character goes through unsigned char first.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  sparse_file(file, tiny.size);
  write_file(marker, upper);
  // The uppercase digest does not count as a match, but the file has the right length. It is
  // accepted on that ground and the marker is rewritten in the catalogue's lowercase form.
  ASSERT_TRUE(mf::ensure_model_files("tiny", nullptr, token).ok());
  EXPECT_EQ(read_file(marker), std::string(tiny.sha256) + "\n");
}

TEST_F(EnsureTest, UnknownAndCancelled) {
  auto unknown = mf::ensure_model_files("Small", rec.fn(), token);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "Unknown model: Small");
  EXPECT_TRUE(rec.seen.empty());

  sparse_file(file, tiny.size);
  // The token still carries 1, so the call must stop without reporting FilesReady, and it must
  // leave the complete file on disk.
  generation = 2;
  auto cancelled = mf::ensure_model_files("tiny", rec.fn(), token);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), "Model load cancelled");
  EXPECT_FALSE(rec.has(mf::LoadProgress::Kind::FilesReady));
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(EnsureTest, DeleteRemovesEveryArtefact) {
  for (auto p : {file, marker, mf::tmp_path(file), mf::sidecar_path(file)}) write_file(p, "x");
  ASSERT_TRUE(mf::delete_model("tiny").ok());
  for (auto p : {file, marker, mf::tmp_path(file), mf::sidecar_path(file)}) EXPECT_FALSE(fs::exists(p)) << p;
  // Deleting again when nothing is left counts as success.
  EXPECT_TRUE(mf::delete_model("tiny").ok());
  EXPECT_EQ(mf::delete_model("Tiny").error(), "Unknown model: Tiny");
}

TEST(Sha256, PipelinedMatchesPlainForAnyChunking) {
  std::string data(3 * 1024 * 1024 + 123, '\0');
  // Makes the bytes depend on their position, so a lost or swapped chunk changes the digest.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 11);
  mf::Sha256 plain;
  plain.update(data.data(), data.size());
  auto expected = plain.hex_digest();
  for (std::size_t chunk : {1u, 4093u, 65536u, 1024u * 1024u}) {
    mf::PipelinedSha256 p;
    std::size_t prefix = 1000;
    // The first 1000 bytes go in through prefix() and the rest through the slots; the digest must
    // cover both in that order.
    p.prefix().update(data.data(), prefix);
    for (std::size_t off = prefix; off < data.size(); off += chunk) {
      auto n = std::min(chunk, data.size() - off);
      std::memcpy(p.next(n), data.data() + off, n);
      p.commit(n);
    }
    EXPECT_EQ(p.finish(), expected) << chunk;
  }
  mf::PipelinedSha256 empty;
  EXPECT_EQ(empty.finish(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  mf::PipelinedSha256 abandoned;  // dropped mid-stream without finish()
  // One slot is committed and a second is taken but never handed over, so the destructor runs with
  // work both finished and pending.
  std::memcpy(abandoned.next(3), "abc", 3);
  abandoned.commit(3);
  (void)abandoned.next(mf::PipelinedSha256::kSlotSize);
}
