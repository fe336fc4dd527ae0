/*
 * Runs the speech engine as a child process and checks its replies, its exit status and what the
 * client does when the child dies, hangs or cannot start. RawChild exchanges frames with the child
 * directly; the later tests go through EngineBackend, often owned by a LoadedBackend, which adds
 * quarantine after a broken call. The program to spawn and the minimum call deadline are shared by
 * the whole process, so a test that changes them must put them back. After each test, /proc must
 * show no child left, neither running nor zombie.
 */
#include <sys/stat.h>
// The real executable in child mode, driven through the real client.
#include "support/build_paths.h"
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/process/process.h"
#include "speech/speech_engine/engine_backend.h"
#include "speech/speech_engine/io.h"
#include "speech/speech_engine/protocol.h"
#include "speech/transcriber/loaded_backend.h"
#include "support/speech_engine/tiny_whisper.h"
#include "support/wait.h"

namespace quor::speech_engine {
namespace {

using namespace std::chrono_literals;
using transcriber::LoadedBackend;
using transcriber::TranscriberBackend;
using transcriber::TranscribeRequest;

// The state is the letter from the process's stat file, such as S for sleeping or Z for a zombie.
struct ChildInfo {
  pid_t pid;
  char state;
};

// Our own child processes (running or zombie), from /proc.
std::vector<ChildInfo> children() {
  std::vector<ChildInfo> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Only names that are numbers throughout are processes: "1234" is parsed to its end, while
    // "self" stops at its first letter and is skipped.
    if (*end != '\0' || pid <= 0) continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    // A process may end between the directory listing and this read; it is then passed over.
    if (!std::getline(f, line)) continue;
    // The program name stands in parentheses and may itself contain spaces or a closing one, so
    // fields are counted from the last. In "42 (a) b) S 7" the scan starts after "b)" and reads
    // state S and parent 7.
    auto rp = line.rfind(')');
    if (rp == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + rp + 1, " %c %ld", &state, &ppid) != 2) continue;
    // Only direct children match; a child's own children have another parent.
    if (ppid == ::getpid()) out.push_back({static_cast<pid_t>(pid), state});
  }
  ::closedir(d);
  return out;
}

pid_t only_child() {
  auto c = children();
  // EXPECT is used because ASSERT returns without a value, which does not compile in a function
  // returning pid_t.
  EXPECT_EQ(c.size(), 1u);
  return c.empty() ? -1 : c[0].pid;
}

// The bytes a process has read so far (/proc/<pid>/io), 0 when unreadable.
std::uint64_t bytes_read(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  for (std::string key; io >> key;) {
    std::uint64_t value = 0;
    io >> value;
    // rchar counts the bytes returned by read calls, pipes included, so audio arriving on the
    // child's standard input shows up here.
    if (key == "rchar:") return value;
  }
  return 0;
}

// Amplitude 0.1 at about 127 Hz when played at 16000 samples a second; 16000 samples are one
// second.
transcriber::Samples tone(std::size_t n) {
  transcriber::Samples s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = 0.1f * std::sin(static_cast<float>(i) * 0.05f);
  return s;
}

const TranscribeRequest kEnglish{"en", std::nullopt};

class SpeechEngineChild : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    model = test::tiny_whisper_model();
    dir = test::scratch_dir("speech-engine");
    set_engine_program(QUOR_EXECUTABLE);
  }
  // Runs after the test body's locals are destroyed, so every backend has had its chance to end
  // its child. Zombies count as well, which catches a child that was killed but not reaped.
  void TearDown() override { EXPECT_TRUE(children().empty()) << "a child outlived its backend"; }

  static ModelLocation whisper(const std::string& path) { return ModelLocation{ModelLocation::Kind::Whisper, path}; }

  static void TearDownTestSuite() { std::filesystem::remove_all(dir); }

  static std::string model, dir;
};
std::string SpeechEngineChild::model, SpeechEngineChild::dir;

// A child spoken to frame by frame, without the client.
struct RawChild {
  // Throws on failure because ASSERT cannot be used in a constructor; GoogleTest reports the
  // exception as a failed test. The child is moved into its member first, and the writer and
  // reader are then made on its descriptors.
  RawChild() {
    process::SpawnOptions o;
    o.pipe_stdin = o.pipe_stdout = true;
    auto c = process::OwnedChild::spawn({QUOR_EXECUTABLE, "--speech-engine"}, o);
    if (!c.ok()) throw std::runtime_error(c.error());
    child = std::move(*c);
    out = std::make_unique<FdWriter>(child.stdin_fd());
    in = std::make_unique<FdReader>(child.stdout_fd());
  }
  // One request, one response: the next call must wait for this one's answer, or replies would be
  // matched to the wrong request. An answer that cannot be decoded becomes a failure response, so
  // the caller's checks still have something to show.
  Response call(const std::string& header, const std::vector<float>& samples = {}) {
    EXPECT_TRUE(write_frame(*out, header, samples.data(), samples.size()).ok());
    auto f = read_frame(*in);
    EXPECT_EQ(f.status, FrameRead::Status::Frame) << f.error;
    EXPECT_TRUE(f.frame.samples.empty());
    auto r = decode_response(f.frame.header);
    EXPECT_TRUE(r.ok()) << f.frame.header;
    return r.ok() ? *r : Response::failure("undecodable: " + f.frame.header);
  }
  // Sends bytes without framing, so a test can break the format. The flush is needed because the
  // writer may still hold them in its buffer.
  void send_raw(const std::string& bytes) { ASSERT_TRUE(out->write_all(bytes.data(), bytes.size()).ok()); ASSERT_TRUE(out->flush().ok()); }
  // release_stdin hands the descriptor over, so it is closed here once and not again by the child
  // object. Nothing may be written through out afterwards.
  void close_input() { ::close(child.release_stdin()); }
  // Exit status, or -1 when it has not ended within the limit.
  int wait_exit() {
    int st = 0;
    if (!test::wait_until([&] { return child.try_wait(&st); }, 10s, 5ms)) return -1;
    // A signal is reported as 128 plus its number, as shells do: SIGKILL, 9, gives 137.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  // Declared first and so destroyed last, after the writer and reader that use its descriptors.
  process::OwnedChild child;
  std::unique_ptr<FdWriter> out;
  std::unique_ptr<FdReader> in;
};

// The protocol number can be overridden to play an application of another version.
std::string load_header(const std::string& path, int protocol = 1) {
  return *encode_request(LoadRequest{static_cast<std::uint32_t>(protocol), "tiny", {ModelLocation::Kind::Whisper, path}});
}
const char* kScored = R"({"op":"transcribe","mode":"scored","language":"en","initial_prompt":null})";

// One child serves the whole test, so the order counts: requests with no model, a failed load, a
// good load, a refused load, then decodes with the model still in place.
TEST_F(SpeechEngineChild, ServesRequestsAndAnswersBadOnes) {
  RawChild c;
  EXPECT_EQ(c.call(kScored, tone(16000)).error, "no model loaded");
  auto bad = c.call(R"({"op":"unload"})");
  ASSERT_TRUE(bad.error);
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(bad.error->rfind("bad request: ", 0), 0u) << *bad.error;
  EXPECT_NE(bad.error->find("unload"), std::string::npos);
  // The text is not JSON, but its frame is well formed, so the child can answer and the stream
  // stays in step for the next request.
  EXPECT_EQ(c.call("not json").error->rfind("bad request: ", 0), 0u);

  auto missing = c.call(load_header(dir + "/absent.bin"));
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->rfind("Failed to load model: Cannot open model: ", 0), 0u) << *missing.error;
  // A failed load leaves the child running and still without a model.
  EXPECT_EQ(c.call(R"({"op":"warm_up"})").error, "no model loaded");

  auto loaded = c.call(load_header(model));
  // Success is a response with all four fields empty.
  EXPECT_FALSE(loaded.error || loaded.text || loaded.avg_logprob || loaded.words);
  EXPECT_FALSE(c.call(R"({"op":"warm_up"})").error);

  // The version is refused before the loaded model is touched, as the decode after it shows.
  EXPECT_EQ(c.call(load_header(model, 2)).error, "speech engine protocol 1, app sent 2");
  auto scored = c.call(kScored, tone(24000));
  // The message is evaluated only when the check fails, which is when error holds a value.
  EXPECT_FALSE(scored.error) << *scored.error;
  EXPECT_EQ(scored.text, "Hi") << "the previously loaded model still serves";
  EXPECT_TRUE(scored.avg_logprob);
  // The prompt may be left out altogether; elsewhere it is sent as null or as text.
  auto plain = c.call(R"({"op":"transcribe","mode":"plain","language":"en"})", tone(16000));
  EXPECT_EQ(plain.text, "Hi");
  EXPECT_FALSE(plain.avg_logprob);
  auto timed = c.call(R"({"op":"transcribe","mode":"timed","language":"en","initial_prompt":"x"})", tone(16000));
  // This model has no word times to give. The child says so with an empty success, which the
  // client turns into a missing value and not an error.
  EXPECT_FALSE(timed.error || timed.text || timed.avg_logprob || timed.words);

  // End of input between frames is the normal way to end the child, hence status 0.
  c.close_input();
  EXPECT_EQ(c.wait_exit(), 0);
}

// Lowest byte first, as the frame format has it: 16 becomes the bytes 16, 0, 0, 0.
std::string u32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

TEST_F(SpeechEngineChild, ExitStatusTellsCleanEndFromBrokenFrames) {
  // Exactly 16 bytes long, which is why the cases announce u32(16). A frame is the header's
  // length, the header, the sample count and then four bytes a sample.
  const std::string warm = R"({"op":"warm_up"})";
  // Input that ends before a full header length has come is a clean end, even after two of its
  // four bytes; once the length is complete, a cut is an error. In "inside the samples" the count
  // 4 promises 16 bytes and 6 arrive. Where close_after is false the input stays open, so the
  // child must refuse on the announced size alone, without waiting for more.
  struct Case {
    const char* what;
    std::string bytes;
    bool close_after;
    int status;
  } cases[] = {
      {"nothing sent", "", true, 0},
      {"half a length", u32(16).substr(0, 2), true, 0},
      {"inside the header", u32(16) + warm.substr(0, 5), true, 1},
      {"inside the samples", u32(16) + warm + u32(4) + std::string(6, '\0'), true, 1},
      {"header too large", u32(kMaxHeaderBytes + 1), false, 1},
      {"payload too large", u32(16) + warm + u32(kMaxSampleCount + 1), false, 1},
  };
  // Each case ends its child, so each needs a fresh one.
  for (const auto& k : cases) {
    RawChild c;
    if (!k.bytes.empty()) c.send_raw(k.bytes);
    if (k.close_after) c.close_input();
    EXPECT_EQ(c.wait_exit(), k.status) << k.what;
  }
}

TEST_F(SpeechEngineChild, NativePrintsNeverReachTheReplyChannel) {
  // This pipe holds back the child's printing thread until the test writes to it. O_CLOEXEC keeps
  // both ends from leaking into the child; the read end is passed on purpose, as descriptor 3.
  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  process::SpawnOptions o;
  o.pipe_stdin = o.pipe_stdout = o.pipe_stderr = true;
  o.keep_fds = {{go[0], 3}};
  auto c = process::OwnedChild::spawn({NOISY_ENGINE}, o);
  ::close(go[0]);
  ASSERT_TRUE(c.ok()) << c.error();
  FdWriter out(c->stdin_fd());
  FdReader in(c->stdout_fd());
  // Compared as a whole, so a stray byte in the answer fails the test.
  const std::string no_model = R"({"error":"no model loaded","text":null,"avg_logprob":null,"words":null})";
  auto exchange = [&] {
    ASSERT_TRUE(write_frame(out, R"({"op":"warm_up"})", nullptr, 0).ok());
    auto f = read_frame(in);
    ASSERT_EQ(f.status, FrameRead::Status::Frame) << f.error;
    EXPECT_EQ(f.frame.header, no_model);
  };
  exchange();  // the set-up is over once an answer came
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  std::string said;
  char buf[16];
  // A read may return any part of the output, "do" and then "ne" for instance, so the pieces are
  // gathered before searching. A result of 0 means that the child closed its output early.
  while (said.find("done") == std::string::npos) {
    ssize_t n = ::read(c->stderr_fd(), buf, sizeof buf);
    ASSERT_GT(n, 0) << "the printing thread did not finish";
    said.append(buf, static_cast<std::size_t>(n));
  }
  // Anything printed into the reply channel would be taken for the start of this frame and spoil
  // its length.
  exchange();
  ::close(c->release_stdin());
  // Nothing but the two answers ever came out of the reply channel.
  EXPECT_EQ(read_frame(in).status, FrameRead::Status::End);
  int st = -1;
  test::wait_until([&] { return c->try_wait(&st); }, 10s, 5ms);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  ::close(go[1]);
}

TEST_F(SpeechEngineChild, EngineBackendTranscribesPlainScoredAndTimed) {
  auto started = EngineBackend::start("tiny", whisper(model));
  ASSERT_TRUE(started.ok()) << started.error();
  // Refers to the backend itself, not to the pointer in started, and is used here only before
  // ownership moves on.
  const EngineBackend& eb = **started;
  EXPECT_TRUE(eb.restore_cost().has_value());
  EXPECT_TRUE(eb.is_resident());
  EXPECT_EQ(children().size(), 1u);

  auto lb = LoadedBackend::create(std::move(*started));
  EXPECT_EQ(lb->model_id(), "tiny");
  EXPECT_TRUE(lb->decode([](const TranscriberBackend& b) { return b.warm_up(); }).ok());
  auto scored = lb->decode([](const TranscriberBackend& b) { return b.transcribe_scored(tone(160000), kEnglish); });
  ASSERT_TRUE(scored.ok()) << scored.error();
  EXPECT_EQ(scored->text, "Hi");
  EXPECT_TRUE(scored->avg_logprob);
  auto plain = lb->decode([](const TranscriberBackend& b) {
    return b.transcribe_request(tone(16000), TranscribeRequest{"en", std::string("Vantor")});
  });
  ASSERT_TRUE(plain.ok()) << plain.error();
  auto timed = lb->decode([](const TranscriberBackend& b) { return b.transcribe_timed(tone(16000), kEnglish); });
  ASSERT_TRUE(timed.ok()) << timed.error();
  EXPECT_FALSE(timed->has_value());
  // A request the child refuses is a failed call, not a broken channel.
  auto nul = lb->decode([](const TranscriberBackend& b) {
    // The length is given because a string built from the literal alone would stop at the NUL and
    // hold just "e", a different request.
    return b.transcribe_scored(tone(16000), TranscribeRequest{std::string("e\0n", 3), {}});
  });
  EXPECT_EQ(nul.error(), transcriber::kTranscriptionFailed);
  EXPECT_FALSE(lb->is_quarantined());
  // The same child goes on serving, so a refused request costs neither the model nor the backend.
  EXPECT_TRUE(lb->decode([](const TranscriberBackend& b) { return b.transcribe_scored(tone(16000), kEnglish); }).ok());
}

TEST_F(SpeechEngineChild, UnloadableModelsFailTheStartAndLeaveNoChild) {
  const std::string bytes = test::read_file(model);
  const std::string cut = dir + "/cut.bin";
  test::write_file(cut, bytes.substr(0, bytes.size() / 2));
  auto r = EngineBackend::start("tiny", whisper(cut));
  ASSERT_FALSE(r.ok());
  // The load is tried twice, the second time without flash attention, and the message carries the
  // reason for both failures.
  EXPECT_EQ(r.error(),
            "Failed to load model: Failed to read model: model file is truncated (retry without flash attention also "
            "failed: Failed to read model: model file is truncated)");
  EXPECT_TRUE(children().empty());

  // The byte 0xff occurs in no valid UTF-8 text, so this path cannot be put into a JSON request.
  // The dot also ends the escape; a hex digit straight after it would be read as part of it.
  auto bad_path = EngineBackend::start("tiny", whisper(dir + "/\xff.bin"));
  ASSERT_FALSE(bad_path.ok());
  EXPECT_EQ(bad_path.error(), "Speech engine exited while loading: path contains invalid UTF-8 characters");
}

TEST_F(SpeechEngineChild, NativeAbortInTheChildIsReportedAndQuarantines) {
  // Loads, then ggml aborts the process on the first decode.
  const std::string crash = test::tiny_whisper_model("--vocab 1000", "tiny-whisper-crash.bin");
  auto started = EngineBackend::start("tiny", whisper(crash));
  ASSERT_TRUE(started.ok()) << started.error();
  // Taken before the move. LoadedBackend takes over the same object, so the pointer stays valid as
  // long as lb lives.
  const EngineBackend* eb = started->get();
  auto lb = LoadedBackend::create(std::move(*started));
  auto r = lb->decode([](const TranscriberBackend& b) { return b.warm_up(); });
  EXPECT_EQ(r.error(), transcriber::kDecoderPanicked);
  EXPECT_TRUE(eb->is_broken());
  EXPECT_FALSE(eb->is_resident());
  EXPECT_TRUE(lb->is_quarantined());
  // The second decode is refused with a different error, because a quarantined backend no longer
  // runs the call.
  EXPECT_EQ(lb->decode([](const TranscriberBackend& b) { return b.warm_up(); }).error(),
            transcriber::kDecoderQuarantined);
  // Checked while lb is still alive: the dead child was reaped when the call failed, not when the
  // backend was dropped.
  EXPECT_TRUE(children().empty());

  // Directly: the channel failure text.
  auto again = EngineBackend::start("tiny", whisper(crash));
  ASSERT_TRUE(again.ok()) << again.error();
  // Called without LoadedBackend around it, so the backend's own error comes back in place of the
  // general one.
  auto w = (*again)->transcribe_scored(tone(16000), kEnglish);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error(), "Speech engine exited: unexpected end of file");
}

TEST_F(SpeechEngineChild, ChildKilledWhileIdleIsReplacedSilently) {
  auto started = EngineBackend::start("tiny", whisper(model));
  ASSERT_TRUE(started.ok()) << started.error();
  const EngineBackend& eb = **started;
  auto first_cost = eb.restore_cost();
  pid_t first = only_child();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // Wait until the child can be reaped, without reaping it. /proc shows the
  // leader as a zombie while the child's other threads are still exiting, and
  // until they are gone a poll rightly reports the child as running.
  auto reapable = [first] {
    siginfo_t info{};
    // WNOWAIT leaves the child for the backend to reap. With WNOHANG the call also returns 0 when
    // nothing has ended, leaving the zeroed si_pid, so the pid has to be compared too.
    return ::waitid(P_PID, static_cast<id_t>(first), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == first;
  };
  ASSERT_TRUE(test::wait_until(reapable, 2s, 5ms));
  EXPECT_TRUE(eb.is_resident()) << "not polled until the next call";

  // The call finds the child gone, starts another, loads the model again and then sends the
  // request, so the caller sees only a normal result.
  auto r = eb.transcribe_scored(tone(16000), kEnglish);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->text, "Hi");
  // A death between calls loses no request and is repaired; only a death during a call, as in the
  // tests below, breaks the backend.
  EXPECT_FALSE(eb.is_broken());
  pid_t second = only_child();
  EXPECT_NE(second, first);
  EXPECT_TRUE(eb.restore_cost().has_value());
  (void)first_cost;
}

TEST_F(SpeechEngineChild, ChildKilledDuringACallBreaksAndQuarantines) {
  auto started = EngineBackend::start("tiny", whisper(model));
  ASSERT_TRUE(started.ok()) << started.error();
  const EngineBackend* eb = started->get();
  auto lb = LoadedBackend::create(std::move(*started));
  pid_t pid = only_child();
  // Ten minutes of audio keep the child busy far longer than the delay.
  const auto audio = tone(16000 * 600);
  // Loading the model has already raised the count, so the wait below looks at the growth:
  // 9,600,000 samples of four bytes are 38,400,000 bytes.
  const std::uint64_t read_before = bytes_read(pid);
  // launch::async forces a thread of its own; a deferred call would not start until get(), and the
  // child would never receive the audio. The audio is captured by reference and outlives the call,
  // which get() waits for.
  auto call = std::async(std::launch::async, [&] {
    return lb->decode([&](const TranscriberBackend& b) { return b.transcribe_scored(audio, kEnglish); });
  });
  // Killed once the child has the audio and is at work on it.
  ASSERT_TRUE(test::wait_until([&] { return bytes_read(pid) - read_before >= audio.size() * sizeof(float); }, 10s, 5ms));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  auto r = call.get();
  EXPECT_EQ(r.error(), transcriber::kDecoderPanicked);
  EXPECT_TRUE(lb->is_quarantined());
  EXPECT_TRUE(eb->is_broken());
  EXPECT_FALSE(eb->is_resident());
  EXPECT_TRUE(children().empty());
}

TEST_F(SpeechEngineChild, ChildKilledDuringACallReportsTheChannelError) {
  auto started = EngineBackend::start("tiny", whisper(model));
  ASSERT_TRUE(started.ok()) << started.error();
  const EngineBackend& eb = **started;
  pid_t pid = only_child();
  const auto audio = tone(16000 * 600);
  const std::uint64_t read_before = bytes_read(pid);
  // The backend is called directly, so the test sees the channel's own error text and not the one
  // LoadedBackend puts in its place.
  auto call = std::async(std::launch::async, [&] { return eb.transcribe_scored(audio, kEnglish); });
  // Killed once the child has the audio and is at work on it.
  ASSERT_TRUE(test::wait_until([&] { return bytes_read(pid) - read_before >= audio.size() * sizeof(float); }, 10s, 5ms));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  auto r = call.get();
  ASSERT_FALSE(r.ok());
  // Only the start is compared, since the reason after it depends on how the broken channel is
  // noticed.
  EXPECT_EQ(r.error().rfind("Speech engine exited: ", 0), 0u) << r.error();
  EXPECT_TRUE(eb.is_broken());
  EXPECT_FALSE(eb.is_resident());
}

TEST_F(SpeechEngineChild, CallsThatNeverAnswerEndTheChildAtTheirDeadline) {
  // A decode stuck in a native call: the stopped child never answers.
  {
    auto started = EngineBackend::start("tiny", whisper(model));
    ASSERT_TRUE(started.ok()) << started.error();
    // Lowered only after the start, so the real load above keeps its usual time. It stays low for
    // the hanging engine further down.
    set_minimum_call_deadline(400ms);
    auto lb = LoadedBackend::create(std::move(*started));
    // A stopped process keeps its pipes open, so there is no end of file to notice and only the
    // deadline can end the call.
    ASSERT_EQ(::kill(only_child(), SIGSTOP), 0);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = lb->decode([&](const TranscriberBackend& b) { return b.transcribe_scored(tone(1600), kEnglish); });
    EXPECT_EQ(r.error(), transcriber::kDecoderPanicked);
    EXPECT_TRUE(lb->is_quarantined());
    // Shows that the call waited for its deadline and did not fail at once for another reason.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms);
    EXPECT_TRUE(children().empty());
  }
  // A load that never answers fails the start.
  const std::string hang = dir + "/hanging-engine.sh";
  // exec turns the shell itself into sleep. As a separate process, sleep would survive the killed
  // shell and hold the output pipe open, and the reader would not see the end.
  test::write_file(hang, "#!/bin/sh\nexec sleep 600\n");
  ::chmod(hang.c_str(), 0755);
  set_engine_program(hang);
  auto stuck = EngineBackend::start("tiny", whisper(model));
  // Both settings are restored before the next ASSERT, which would otherwise return early and
  // leave them changed for later tests.
  set_engine_program(QUOR_EXECUTABLE);
  set_minimum_call_deadline(kMinimumCallDeadline);
  ASSERT_FALSE(stuck.ok());
  // The deadline ends the child and the pending read then meets the end of its output, so the text
  // is that of a child that exited by itself.
  EXPECT_EQ(stuck.error(), "Speech engine exited while loading: unexpected end of file");
  // 16000 * 60 samples are 60 s, so the limit is twelve times the length of the audio. The default
  // minimum is back by now, so the 400 ms play no part.
  EXPECT_EQ(call_deadline(false, 16000 * 60), 720s) << "a minute of audio";
  EXPECT_EQ(call_deadline(true, 0), 300s);
}

TEST_F(SpeechEngineChild, StartFailuresAndTheBrokenFlag) {
  // A program that exits at once: the request meets a closed pipe or the
  // reply meets the end of its output, whichever comes first.
  struct Case {
    const char* program;
    const char* prefix;
  } cases[] = {
      {"/nonexistent/engine", "Cannot start speech engine: spawn /nonexistent/engine: No such file or directory"},
      {"/bin/true", "Speech engine exited while loading: "},
  };
  for (const auto& c : cases) {
    set_engine_program(c.program);
    auto r = EngineBackend::start("tiny", whisper(model));
    ASSERT_FALSE(r.ok()) << c.program;
    EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << r.error();
  }
  set_engine_program(QUOR_EXECUTABLE);

  // A restore that cannot start the engine marks the backend broken.
  auto started = EngineBackend::start("tiny", whisper(model));
  ASSERT_TRUE(started.ok()) << started.error();
  const EngineBackend& eb = **started;
  // True when there was a child to end; the second call finds none and returns false.
  EXPECT_TRUE(eb.release());
  EXPECT_FALSE(eb.release());
  EXPECT_FALSE(eb.is_resident());
  // With no child left, prepare has to start one, and this program exits without answering.
  set_engine_program("/bin/true");
  auto p = eb.prepare();
  set_engine_program(QUOR_EXECUTABLE);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().rfind("Speech engine exited while loading: ", 0), 0u) << p.error();
  EXPECT_TRUE(eb.is_broken());
  EXPECT_TRUE(children().empty());
}

TEST_F(SpeechEngineChild, ReleaseEndsTheChildWithoutAZombie) {
  auto started = EngineBackend::start("tiny", whisper(model));
  ASSERT_TRUE(started.ok()) << started.error();
  auto lb = LoadedBackend::create(std::move(*started));
  EXPECT_EQ(children().size(), 1u);
  // A limit of zero seconds makes the backend count as idle at once, so the release need not wait.
  EXPECT_TRUE(lb->try_release_if_idle(0s));
  EXPECT_TRUE(children().empty()) << "no process and no zombie after release";
  EXPECT_EQ(lb->try_with_backend([](const TranscriberBackend& b) { return b.release(); }), false);
  EXPECT_EQ(lb->try_with_backend([](const TranscriberBackend& b) { return b.is_resident(); }), false);

  // The next use restores it.
  EXPECT_TRUE(lb->decode([](const TranscriberBackend& b) { return b.prepare(); }).ok());
  EXPECT_EQ(children().size(), 1u);
  auto r = lb->decode([](const TranscriberBackend& b) { return b.transcribe_scored(tone(16000), kEnglish); });
  EXPECT_TRUE(r.ok());
  // lb is the last owner, so its destructor must both end the child and reap it.
  lb.reset();
  EXPECT_TRUE(children().empty()) << "dropping the backend ends its child";
}

}  // namespace
}  // namespace quor::speech_engine
