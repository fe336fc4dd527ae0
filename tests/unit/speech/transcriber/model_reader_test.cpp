/*
 * These tests check how ModelReader delivers a model file through buffered and parallel reads, and
 * which decode options follow from a model id and an audio length. The fixture writes a
 * pseudo-random file of a little over 7 MiB, and each test opens it and compares the delivered
 * bytes with the copy in memory. Reads below 1 MiB pass through a staging buffer, while larger
 * ones go straight to the caller's memory in chunks of up to 2 MiB. A reader moves forward through
 * the file and keeps its first error.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "speech/transcriber/whisper_model.h"
#include "support/speech_engine/tiny_whisper.h"

namespace quor::transcriber {
namespace {

constexpr std::size_t MiB = 1u << 20;

class ModelReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = test::scratch_dir("model-reader");
    path = dir + "/m.bin";
    // The fixed seed gives the same bytes on each run, and random content makes a misplaced or
    // repeated chunk visible in a comparison. The extra 12345 bytes leave the end of the file off
    // any MiB boundary.
    std::mt19937 rng(7);
    content.resize(7 * MiB + 12345);
    for (auto& c : content) c = static_cast<char>(rng());
    test::write_file(path, content);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::unique_ptr<ModelReader> open(std::size_t threads = 8) {
    // The leading :: is needed because the fixture's own open() hides the system call.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return std::make_unique<ModelReader>(fd, content.size(), threads);
  }
  std::string dir, path, content;
};

TEST_F(ModelReaderTest, LargeReadsAreCutIntoChunksDealtRoundRobin) {
  // An address that is not backed by memory is enough here, since planning computes destinations
  // without writing to them.
  char* base = reinterpret_cast<char*>(0x1000);
  // 5 MiB splits into 2 + 2 + 1 MiB, one chunk each for lists 0 to 2; the other five stay empty.
  // Offsets start from the given 100, while destinations start from base.
  auto lists = ModelReader::plan_chunks(100, base, 5 * MiB, 8);
  ASSERT_EQ(lists.size(), 8u);
  ASSERT_EQ(lists[0].size(), 1u);
  ASSERT_EQ(lists[1].size(), 1u);
  ASSERT_EQ(lists[2].size(), 1u);
  for (std::size_t i = 3; i < 8; ++i) EXPECT_TRUE(lists[i].empty());
  EXPECT_EQ(lists[0][0].offset, 100u);
  EXPECT_EQ(lists[0][0].len, 2 * MiB);
  EXPECT_EQ(lists[1][0].offset, 100 + 2 * MiB);
  EXPECT_EQ(lists[1][0].dst, base + 2 * MiB);
  EXPECT_EQ(lists[2][0].len, 1 * MiB);

  // 9 MiB makes five chunks for two lists. Chunk 4 goes back to list 0, starts at 8 MiB and holds
  // the remaining 1 MiB.
  auto two = ModelReader::plan_chunks(0, base, 9 * MiB, 2);
  ASSERT_EQ(two[0].size(), 3u);  // chunks 0, 2, 4
  ASSERT_EQ(two[1].size(), 2u);  // chunks 1, 3
  EXPECT_EQ(two[0][2].offset, 8 * MiB);
  EXPECT_EQ(two[0][2].len, 1 * MiB);
}

TEST_F(ModelReaderTest, SmallReadsGoThroughStagingLargeOnesDirect) {
  auto r = open();
  std::string out(2 * MiB, '\0');
  // One byte below the limit still uses staging, which is filled with a whole MiB from offset 0
  // and so keeps one byte for the next read.
  ASSERT_EQ(r->read(out.data(), MiB - 1), MiB - 1);
  EXPECT_EQ(r->staging_offset(), 0u);
  EXPECT_EQ(r->staging_size(), MiB);
  EXPECT_EQ(std::memcmp(out.data(), content.data(), MiB - 1), 0);

  // The next 1 byte is still staged; then a direct 1 MiB read leaves staging alone.
  ASSERT_EQ(r->read(out.data(), 1), 1u);
  EXPECT_EQ(out[0], content[MiB - 1]);
  ASSERT_EQ(r->read(out.data(), MiB), MiB);
  // An unchanged staging offset shows that the read of exactly 1 MiB bypassed the buffer.
  EXPECT_EQ(r->staging_offset(), 0u);
  EXPECT_EQ(std::memcmp(out.data(), content.data() + MiB, MiB), 0);
  EXPECT_EQ(r->position(), 2 * MiB);
  EXPECT_FALSE(r->error());
}

TEST_F(ModelReaderTest, MixedReadsDeliverTheFileExactly) {
  for (std::size_t threads : {1u, 3u, 8u}) {
    auto r = open(threads);
    std::string got;
    // Small and large sizes alternate so that direct reads begin with staged bytes left over. The
    // first six take 4,294,360 bytes, leaving 3,058,017 for the final 5 MiB request, which
    // therefore comes back short.
    std::size_t sizes[] = {4, 44, 3 * MiB + 7, 1, MiB, 100000, 5 * MiB};
    std::size_t i = 0;
    while (!r->eof()) {
      std::string buf(sizes[i++ % std::size(sizes)], '\0');
      std::size_t n = r->read(buf.data(), buf.size());
      got.append(buf.data(), n);
    }
    EXPECT_EQ(got.size(), content.size());
    EXPECT_TRUE(got == content) << threads << " threads";
    // The read that ran past the end was a cut-off request.
    ASSERT_TRUE(r->error());
    EXPECT_EQ(*r->error(), "model file is truncated");
  }
}

TEST_F(ModelReaderTest, EndOfFileAndTruncation) {
  auto r = open();
  std::string buf(content.size(), '\0');
  ASSERT_EQ(r->read(buf.data(), content.size()), content.size());
  EXPECT_TRUE(r->eof());
  // Exactly at the end: nothing delivered and no error (how the tensor loop ends).
  EXPECT_EQ(r->read(buf.data(), 16), 0u);
  EXPECT_FALSE(r->error());
  EXPECT_EQ(r->read(buf.data(), 0), 0u);

  auto t = open();
  std::string skip(content.size() - 10, '\0');
  ASSERT_EQ(t->read(skip.data(), skip.size()), skip.size());
  // Ten bytes remain, so a request for 64 delivers those ten and records truncation. A request
  // that starts exactly at the end records nothing.
  EXPECT_EQ(t->read(buf.data(), 64), 10u);
  ASSERT_TRUE(t->error());
  EXPECT_EQ(*t->error(), "model file is truncated");
  EXPECT_TRUE(t->eof());
}

TEST_F(ModelReaderTest, ReadFailureIsRecordedOnceAndStopsReading) {
  // A directory can be opened read-only, but reading from it fails with EISDIR. The claimed size
  // of 4 MiB keeps the reader from taking the file as finished before it tries.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  ModelReader r(fd, 4 * MiB, 4);
  std::string buf(2 * MiB, '\0');
  EXPECT_EQ(r.read(buf.data(), 100), 0u);
  ASSERT_TRUE(r.error());
  EXPECT_EQ(*r.error(), std::strerror(EISDIR));
  EXPECT_TRUE(r.eof());
  // This size would take the direct path; it returns nothing because the earlier failure has
  // already stopped the reader.
  EXPECT_EQ(r.read(buf.data(), 2 * MiB), 0u);
  EXPECT_EQ(*r.error(), std::strerror(EISDIR));
}

// The turbo rows sit on both sides of each limit: 768 × 160 = 122880 and 1024 × 160 = 163840
// samples still fit, and one sample more moves to the next step. Past the last limit the context
// is 0, which whisper.cpp takes as its full length.
TEST(WhisperDecodeOptions, ChosenByModelIdAndLength) {
  struct Case {
    const char* id;
    std::size_t samples;
    Sampling sampling;
    int beam;
    int audio_ctx;
  } cases[] = {
      {"tiny", 16000, Sampling::Greedy, 0, 0},
      {"small", 500000, Sampling::Greedy, 0, 0},
      {"medium", 16000, Sampling::BeamSearch, 5, 0},
      {"distil-large-v3", 16000, Sampling::BeamSearch, 5, 0},
      {"large-v3-turbo", 122880, Sampling::BeamSearch, 3, 768},
      {"large-v3-turbo", 122881, Sampling::BeamSearch, 3, 1024},
      {"large-v3-turbo", 163840, Sampling::BeamSearch, 3, 1024},
      {"large-v3-turbo", 163841, Sampling::BeamSearch, 3, 0},
  };
  for (const auto& c : cases) {
    auto o = decode_options_for(c.id, c.samples);
    EXPECT_EQ(o.sampling, c.sampling) << c.id;
    // Greedy rows carry a placeholder beam of 0, so the beam size is compared for beam search
    // alone.
    if (c.sampling == Sampling::BeamSearch) EXPECT_EQ(o.beam_size, c.beam) << c.id;
    EXPECT_EQ(o.audio_ctx, c.audio_ctx) << c.id << " " << c.samples;
    EXPECT_EQ(o.temperature_inc, 0.0f);
  }
}

}  // namespace
}  // namespace quor::transcriber
