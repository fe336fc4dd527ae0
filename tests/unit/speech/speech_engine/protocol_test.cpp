/*
 * Checks the framed protocol spoken with the speech engine, from JSON headers up to whole frames
 * on a pipe. A frame is a four-byte little-endian header length, the header, a four-byte sample
 * count and then that many four-byte floats. The tests first encode and decode headers alone, then
 * read and write frames in memory, where truncated and oversized input is easy to make. Real pipes
 * follow, for a reader that has gone away and for blocks larger than a pipe holds. The last test
 * asks an engine without a child process whether it is running.
 */
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "speech/speech_engine/engine_backend.h"
#include "speech/speech_engine/io.h"
#include "speech/speech_engine/protocol.h"

namespace quor::speech_engine {
namespace {

// Writes the low byte first by shifting, so the result does not depend on the host's byte order:
// 16 becomes 10 00 00 00 in hex.
std::string u32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// Builds a frame by hand, independently of write_frame. The count is written as given and not
// checked against the payload, so a test can announce more samples than it supplies. A frame
// around {} with no payload is 4 + 2 + 4 = 10 bytes.
std::string frame(const std::string& header, std::uint32_t n = 0, const std::string& payload = "") {
  return u32(static_cast<std::uint32_t>(header.size())) + header + u32(n) + payload;
}

// A virtual input: a prefix, then zeros up to a total length, counting what
// was consumed, so limit checks can be observed without holding the bytes.
class CountingReader final : public ByteReader {
 public:
  CountingReader(std::string prefix, std::uint64_t total) : prefix_(std::move(prefix)), total_(total) {}
  // Fills the whole request unless the total comes first, and returns zero from then on, which
  // means end of input. The minimum is taken in 64 bits because totals here go beyond 32 bits.
  Result<std::size_t> read_some(void* dst, std::size_t n) override {
    if (consumed >= total_) return std::size_t{0};
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, total_ - consumed));
    char* d = static_cast<char*>(dst);
    for (std::size_t i = 0; i < k; ++i) {
      std::uint64_t at = consumed + i;
      d[i] = at < prefix_.size() ? prefix_[static_cast<std::size_t>(at)] : '\0';
    }
    consumed += k;
    return k;
  }
  // Public so that a test can tell how far the reader got before it gave up.
  std::uint64_t consumed = 0;

 private:
  std::string prefix_;
  std::uint64_t total_;
};

// Exact text is compared, so member order, the lack of spaces and the nulls for absent values are
// all fixed. A response writes every member even when only the error is set.
TEST(SpeechEngineProtocol, RequestsAndResponsesEncodeCompactlyInMemberOrder) {
  EXPECT_EQ(*encode_request(WarmUpRequest{}), R"({"op":"warm_up"})");
  EXPECT_EQ(encode_request(WarmUpRequest{})->size(), 16u);
  EXPECT_EQ(*encode_request(TranscribeOp{Mode::Scored, "en", std::nullopt}),
            R"({"op":"transcribe","mode":"scored","language":"en","initial_prompt":null})");
  EXPECT_EQ(*encode_request(TranscribeOp{Mode::Timed, "cs", std::string("Ahoj")}),
            R"({"op":"transcribe","mode":"timed","language":"cs","initial_prompt":"Ahoj"})");
  LoadRequest load{1, "small", {ModelLocation::Kind::Whisper, "/m/ggml-small.bin"}};
  EXPECT_EQ(*encode_request(load),
            R"({"op":"load","protocol":1,"model":"small","location":{"Whisper":"/m/ggml-small.bin"}})");
  load.location = {ModelLocation::Kind::Parakeet, "/m/p"};
  EXPECT_EQ(*encode_request(load), R"({"op":"load","protocol":1,"model":"small","location":{"Parakeet":"/m/p"}})");
  // These two bytes can't occur in UTF-8, though a Linux path may hold them. Encoding has to fail,
  // since JSON text can't carry such a path unchanged.
  load.location.path = "/m/\xff\xfe";
  auto bad = encode_request(load);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "path contains invalid UTF-8 characters");

  EXPECT_EQ(encode_response(Response::failure("no model loaded")),
            R"({"error":"no model loaded","text":null,"avg_logprob":null,"words":null})");
  Response r;
  r.text = "hi";
  // The fractions here are exact in binary, so their decimal text is short and predictable.
  r.avg_logprob = -0.25f;
  r.words = std::vector<TimedWord>{{"hi", 0.5f}};
  EXPECT_EQ(encode_response(r), R"({"error":null,"text":"hi","avg_logprob":-0.25,"words":[{"text":"hi","start":0.5}]})");
}

TEST(SpeechEngineProtocol, DecodesWhatItEncodes) {
  Request reqs[] = {WarmUpRequest{}, TranscribeOp{Mode::Plain, "de", std::string("Wörter")},
                    LoadRequest{1, "parakeet-tdt-v3-int8", {ModelLocation::Kind::Parakeet, "/x/y"}}};
  for (const auto& q : reqs) {
    auto back = decode_request(*encode_request(q));
    ASSERT_TRUE(back.ok()) << back.error();
    // The index shows that the same kind of request came back; encoding it again then compares all
    // its members at once, including the non-ASCII prompt.
    EXPECT_EQ(back->index(), q.index());
    EXPECT_EQ(*encode_request(*back), *encode_request(q));
  }
  Response r;
  r.text = "x";
  r.avg_logprob = -1.5f;
  r.words = std::vector<TimedWord>{{"a", 0.0f}, {"b", 1.25f}};
  auto back = decode_response(encode_response(r));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->text, r.text);
  EXPECT_EQ(back->avg_logprob, r.avg_logprob);
  EXPECT_EQ(back->words, r.words);
}

// Surrounding spaces, a different member order and unknown members are accepted, and an optional
// member that is left out reads the same as null.
TEST(SpeechEngineProtocol, LenientWhereAllowed) {
  auto t = decode_request(R"(  {"language":"en","mode":"plain","op":"transcribe","extra":[1,2]}  )");
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(std::get<TranscribeOp>(*t).initial_prompt, std::nullopt);

  auto r = decode_response(R"({"text":"hello","unknown":true})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->text, "hello");
  EXPECT_FALSE(r->error || r->avg_logprob || r->words);
}

// Matches only a fragment of each message, enough to show which rule refused the header.
// Duplicates are errors rather than the last one winning, a location must have exactly one key,
// and a second document after the first is a parse error.
TEST(SpeechEngineProtocol, RejectsMalformedHeaders) {
  struct Case {
    const char* header;
    const char* fragment;
  } cases[] = {
      {R"({"op":"unload"})", "unknown variant `unload`"},
      {R"({"op":"warm_up","op":"load"})", "duplicate field `op`"},
      {R"({"op":"transcribe","mode":"plain","language":"en","language":"de"})", "duplicate field `language`"},
      {R"({"op":"transcribe","language":"en"})", "missing field `mode`"},
      {R"({"op":"transcribe","mode":"loud","language":"en"})", "unknown variant `loud`"},
      {R"({"mode":"plain"})", "missing field `op`"},
      {R"({"op":"load","protocol":-1,"model":"m","location":{"Whisper":"/p"}})", "expected u32"},
      {R"({"op":"load","protocol":1,"model":"m","location":{"Onnx":"/p"}})", "unknown variant `Onnx`"},
      {R"({"op":"load","protocol":1,"model":"m","location":{"Whisper":"/p","Parakeet":"/q"}})", "single key"},
      {R"({"op":"load","protocol":1,"model":"m"})", "missing field `location`"},
      {R"({"op":"warm_up"} {"op":"warm_up"})", "parse error"},
      {R"([1,2])", "invalid type"},
      {"", "parse error"},
  };
  for (const auto& c : cases) {
    auto r = decode_request(c.header);
    ASSERT_FALSE(r.ok()) << c.header;
    EXPECT_NE(r.error().find(c.fragment), std::string::npos) << c.header << " -> " << r.error();
  }
  // Required members are checked inside the word list as well.
  auto w = decode_response(R"({"words":[{"text":"a"}]})");
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().find("missing field `start`"), std::string::npos) << w.error();
}

TEST(SpeechEngineProtocol, FramesRoundTripAndResponsesEndWithZeroCount) {
  MemoryWriter out;
  std::vector<float> samples = {0.0f, -1.0f, 0.5f, 3.25f};
  ASSERT_TRUE(write_frame(out, R"({"op":"warm_up"})", samples.data(), samples.size()).ok());
  ASSERT_TRUE(write_frame(out, encode_response(Response{}), nullptr, 0).ok());
  // A response carries no samples, so its last four bytes are a zero count. The first four bytes
  // of the stream are the length of the 16-byte warm-up header.
  EXPECT_EQ(out.data.substr(out.data.size() - 4), std::string(4, '\0'));
  EXPECT_EQ(out.data.substr(0, 4), u32(16));

  MemoryReader in(out.data);
  auto a = read_frame(in);
  ASSERT_EQ(a.status, FrameRead::Status::Frame);
  EXPECT_EQ(a.frame.header, R"({"op":"warm_up"})");
  EXPECT_EQ(a.frame.samples, samples);
  auto b = read_frame(in);
  ASSERT_EQ(b.status, FrameRead::Status::Frame);
  EXPECT_TRUE(b.frame.samples.empty());
  // Input that stops exactly between frames is a normal end, not an error.
  EXPECT_EQ(read_frame(in).status, FrameRead::Status::End);
}

TEST(SpeechEngineProtocol, EndOnlyBeforeTheLengthIsComplete) {
  // The whole frame is 4 + 16 + 4 + 8 = 32 bytes. Cuts at 0 and 2 fall before the length is
  // complete and count as a normal end. A cut at 4 loses the entire header, 10 falls inside it, 22
  // inside the count and 26 inside the samples, and these four are errors.
  const std::string whole = frame(R"({"op":"warm_up"})", 2, std::string(8, '\0'));
  struct Case {
    std::size_t keep;
    FrameRead::Status status;
  } cases[] = {
      {0, FrameRead::Status::End},    {2, FrameRead::Status::End},   {4, FrameRead::Status::Error},
      {10, FrameRead::Status::Error}, {22, FrameRead::Status::Error}, {26, FrameRead::Status::Error},
      {whole.size(), FrameRead::Status::Frame},
  };
  for (const auto& c : cases) {
    MemoryReader in(std::string_view(whole).substr(0, c.keep));
    auto r = read_frame(in);
    EXPECT_EQ(r.status, c.status) << "kept " << c.keep;
    if (r.status == FrameRead::Status::Error) EXPECT_EQ(r.error, kUnexpectedEof);
  }
}

TEST(SpeechEngineProtocol, HeaderLimitIsInclusiveAndCheckedBeforeReading) {
  {
    // The input is long enough to satisfy the announced length, so a reader that went on would
    // show it in the consumed count. Four bytes means it stopped right after the length.
    CountingReader in(u32(kMaxHeaderBytes + 1), std::uint64_t{1} << 32);
    auto r = read_frame(in);
    ASSERT_EQ(r.status, FrameRead::Status::Error);
    EXPECT_EQ(r.error, "frame header too large");
    EXPECT_EQ(in.consumed, 4u);
  }
  {
    // 16 MiB of header (NULs, which do not parse, but the frame is whole) and N = 0.
    CountingReader in(u32(kMaxHeaderBytes), 4 + std::uint64_t{kMaxHeaderBytes} + 4);
    auto r = read_frame(in);
    ASSERT_EQ(r.status, FrameRead::Status::Frame);
    EXPECT_EQ(r.frame.header.size(), kMaxHeaderBytes);
  }
}

TEST(SpeechEngineProtocol, SampleLimitIsInclusiveAndCheckedBeforeReading) {
#if defined(__SANITIZE_THREAD__)
  // A 256 MiB read on one thread: minutes under the race detector, and
  // nothing for it to find. The other builds run it.
  GTEST_SKIP();
#endif
  {
    // One sample over the limit, again with plenty of input behind it. The ten bytes consumed are
    // the length, the two-byte header and the count, so no sample was read.
    CountingReader in(frame("{}", kMaxSampleCount + 1), std::uint64_t{1} << 34);
    auto r = read_frame(in);
    ASSERT_EQ(r.status, FrameRead::Status::Error);
    EXPECT_EQ(r.error, "frame payload too large");
    EXPECT_EQ(in.consumed, 10u);
  }
  {
    // Exactly the allowed number of samples, four bytes each after the ten bytes of framing.
    CountingReader in(frame("{}", kMaxSampleCount), 10 + std::uint64_t{kMaxSampleCount} * 4);
    auto r = read_frame(in);
    ASSERT_EQ(r.status, FrameRead::Status::Frame);
    EXPECT_EQ(r.frame.samples.size(), kMaxSampleCount);
  }
  {
    // A huge announced count on a short input fails without holding 256 MiB.
    CountingReader in(frame("{}", kMaxSampleCount), 10 + 12);
    // Only 12 bytes follow, which is three samples, so the read runs out long before the announced
    // count.
    auto r = read_frame(in);
    ASSERT_EQ(r.status, FrameRead::Status::Error);
    EXPECT_EQ(r.error, kUnexpectedEof);
  }
}

// Writing to a pipe with no reader raises SIGPIPE, which ends the process by default. The writer
// has to turn that into an ordinary EPIPE error.
TEST(SpeechEngineProtocol, WritingToAVanishedReaderFailsInsteadOfKillingTheProcess) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  FdWriter w(fds[1]);
  std::vector<float> samples(50'000, 0.1f);
  auto r = write_frame(w, "{}", samples.data(), samples.size());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), std::strerror(EPIPE));
  // A signal that was only blocked during the write would still be pending and would strike once
  // unblocked, so none may be left over.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  ::close(fds[1]);
}

TEST(SpeechEngineProtocol, FdChannelCarriesLargeSampleBlocks) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // These samples take 1.92 MB, far more than a pipe normally buffers. The writer needs its own
  // thread, or it would block with nobody reading.
  std::vector<float> samples(480'000);
  // The pattern repeats every 977 samples, out of step with power-of-two buffer sizes, so a lost
  // or shifted block would show up.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 977) / 977.0f;
  std::thread writer([&] {
    FdWriter w(fds[1]);
    EXPECT_TRUE(write_frame(w, R"({"op":"warm_up"})", samples.data(), samples.size()).ok());
    EXPECT_TRUE(write_frame(w, R"({"a":1})", nullptr, 0).ok());
    ::close(fds[1]);
  });
  FdReader in(fds[0]);
  auto a = read_frame(in);
  auto b = read_frame(in);
  // This read sees the end only because the writer closes its side after the second frame.
  auto c = read_frame(in);
  // Joined before the first fatal assertion, because returning with a joinable thread would
  // terminate the whole test program.
  writer.join();
  ::close(fds[0]);
  ASSERT_EQ(a.status, FrameRead::Status::Frame);
  EXPECT_EQ(a.frame.samples, samples);
  ASSERT_EQ(b.status, FrameRead::Status::Frame);
  EXPECT_EQ(b.frame.header, R"({"a":1})");
  EXPECT_EQ(c.status, FrameRead::Status::End);
}

}  // namespace
}  // namespace quor::speech_engine

namespace quor::speech_engine {
namespace {
// The engine is given an empty child handle, and running() must answer false rather than assume
// that a process is there.
TEST(SpeechEngineChild, AChildWhoseStateCannotBeCheckedCountsAsGone) {
  Engine engine{process::OwnedChild{}};
  EXPECT_FALSE(engine.running());
}
}  // namespace
}  // namespace quor::speech_engine
