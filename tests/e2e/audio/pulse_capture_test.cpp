// Capture from a real PulseAudio server: a private daemon per test with a
// null sink whose monitor is remapped into a virtual microphone, fed with
// espeak-ng speech through paplay.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "speech/audio/audio_state.h"
#include "speech/audio/resampler.h"
#include "speech/audio_pulse/pulse_audio_input.h"
#include "support/audio/fake_audio.h"
#include "support/wait.h"

extern char** environ;

namespace quor::audio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

std::string sh_out(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

// Record streams of clients (the remapped source's own link to its master
// belongs to a module and shows no client).
int source_outputs() {
  const std::string out = sh_out("pactl list short source-outputs");
  int n = 0;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t t1 = line.find('\t'), t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
    if (t2 == std::string::npos) continue;
    const std::size_t t3 = line.find('\t', t2 + 1);
    if (line.substr(t2 + 1, t3 - t2 - 1) != "-") ++n;
  }
  return n;
}

class PulseDaemon {
 public:
  PulseDaemon() {
    char tmpl[] = "/tmp/quor-pulse-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    for (const char* sub : {"run", "config", "home"}) fs::create_directories(dir_ / sub);
    fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::unsetenv("PULSE_SERVER");
    ::unsetenv("PULSE_RUNTIME_PATH");
    const std::string log = "--log-target=file:" + (dir_ / "pulse.log").string();
    // Without rewinds: a null sink that rewinds when a new stream starts
    // takes back silence its monitor had not yet handed to the recorder.
    std::vector<std::string> args = {"pulseaudio", "--daemonize=no", "--system=false", "--exit-idle-time=-1",
                                     "--disallow-exit", "-n", "--load=module-native-protocol-unix",
                                     "--load=module-null-sink sink_name=vmic_sink norewinds=1",
                                     "--load=module-remap-source master=vmic_sink.monitor source_name=vmic", log};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }

  ~PulseDaemon() {
    kill();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // About 0.2 s normally.
  bool wait_ready() {
    if (pid_ <= 0) return false;
    return test::wait_until([] { return sh("pactl info") == 0; }, 5s, 50ms) && sh("pactl set-default-source vmic") == 0;
  }

  void kill() { stop(pid_); }

  const fs::path& dir() const { return dir_; }

 private:
  static void stop(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status;
    ::waitpid(pid, &status, 0);
    pid = -1;
  }

  fs::path dir_;
  pid_t pid_ = -1;
};

struct Faults {
  std::mutex mu;
  std::vector<std::uint64_t> ids;
  std::vector<std::uint64_t> get() {
    std::lock_guard<std::mutex> lk(mu);
    return ids;
  }
};

// The levels the capture reported, one per chunk it took in.
struct Levels {
  std::mutex mu;
  std::vector<float> values;
  std::size_t count() {
    std::lock_guard<std::mutex> lk(mu);
    return values.size();
  }
  // Whether a chunk after the first `from` read as silence.
  bool quiet_after(std::size_t from) {
    std::lock_guard<std::mutex> lk(mu);
    for (std::size_t i = from; i < values.size(); ++i)
      if (values[i] < 1e-3f) return true;
    return false;
  }
};

// A chunk arrives every few milliseconds: polled as often.
bool eventually(const std::function<bool()>& pred) { return test::wait_until(pred, 5s, 5ms); }

class PulseCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon_.wait_ready()) << "pulseaudio did not start; see " << daemon_.dir() / "pulse.log";
    state_ = std::make_shared<AudioState>(audio_pulse::make_pulse_host());
    state_->set_error_callback([f = faults_](std::uint64_t id) {
      std::lock_guard<std::mutex> lk(f->mu);
      f->ids.push_back(id);
    });
    state_->set_level_callback([l = levels_](float level) {
      std::lock_guard<std::mutex> lk(l->mu);
      l->values.push_back(level);
    });
  }

  bool wait_fault() {
    return eventually([&] { return !faults_->get().empty(); });
  }
  // The server is handing the capture its chunks.
  bool wait_flowing() {
    return eventually([&] { return levels_->count() > 0; });
  }

  PulseDaemon daemon_;
  std::shared_ptr<AudioState> state_;
  std::shared_ptr<Faults> faults_ = std::make_shared<Faults>();
  std::shared_ptr<Levels> levels_ = std::make_shared<Levels>();
};

double rms(const std::vector<float>& v, std::size_t from, std::size_t n) {
  double s = 0;
  for (std::size_t i = from; i < from + n && i < v.size(); ++i) s += double(v[i]) * v[i];
  return std::sqrt(s / n);
}

// Seconds between the first and the last sample louder than 1 % of full scale.
double voiced_span(const std::vector<float>& v, std::uint32_t rate) {
  std::size_t first = v.size(), last = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (std::fabs(v[i]) > 0.01f) {
      first = std::min(first, i);
      last = i;
    }
  }
  return first < v.size() ? double(last - first + 1) / rate : 0.0;
}

TEST_F(PulseCapture, SpeechArrivesAt16kHzAndSilenceReadsAsSilence) {
  const auto wav_path = daemon_.dir() / "speech.wav";
  const auto spoken = daemon_.dir() / "spoken.wav";
  ASSERT_EQ(sh("espeak-ng -w " + quote(spoken.string()) + " " +
               quote("Hello world. This is a dictation test, one two three.")),
            0);
  // A second of silence after the speech: by the time the player is done,
  // the speech has long reached the capture, and a chunk of silence after
  // the player shows that the capture has taken it in.
  ASSERT_EQ(sh("sox " + quote(spoken.string()) + " " + quote(wav_path.string()) + " pad 0 1"), 0);
  auto wav = test::read_wav(wav_path.string());
  ASSERT_TRUE(wav);
  std::vector<float> mono;
  to_mono(wav->samples.data(), wav->samples.size(), wav->channels, mono);

  // The warm-up opens and closes the microphone; an idle state holds no stream.
  // The stream is closed on a thread of its own that the warm-up waits
  // for a second at most; on a crowded machine the sound server may answer
  // later, and a start refuses until then, as it would for the user.
  state_->warm_up();
  EXPECT_TRUE(eventually([&] { return !state_->teardown_in_flight() && source_outputs() == 0; }));

  ASSERT_TRUE(state_->start(1));
  EXPECT_EQ(source_outputs(), 1);
  // Silence for 400 ms from the capture's first chunk on, then the speech.
  ASSERT_TRUE(wait_flowing());
  std::this_thread::sleep_for(400ms);
  ASSERT_EQ(sh("paplay --device=vmic_sink " + quote(wav_path.string())), 0);
  const std::size_t played_at = levels_->count();
  ASSERT_TRUE(eventually([&] { return levels_->quiet_after(played_at); })) << "the capture never got past the speech";
  ASSERT_TRUE(state_->disarm());
  const auto taken = state_->take_capture_with_status();
  EXPECT_FALSE(taken.teardown_timed_out);
  EXPECT_EQ(source_outputs(), 0);
  EXPECT_TRUE(faults_->get().empty());

  const auto& got = taken.samples;
  if (std::getenv("QUOR_AUDIO_DEBUG")) {
    for (std::size_t at = 0; at + 1600 <= got.size(); at += 1600) std::fprintf(stderr, "%.4f ", rms(got, at, 1600));
    std::fprintf(stderr, "\nfirst: %f %f %f rate %u\n", got[0], got[1], got[2], state_->device_sample_rate());
  }
  ASSERT_GT(got.size(), 16000u * 3);
  // The first 300 ms were captured before anything played.
  EXPECT_LT(rms(got, 0, 4800), 1e-4);
  double loudest = 0;
  for (std::size_t at = 0; at + 4000 <= got.size(); at += 4000) loudest = std::max(loudest, rms(got, at, 4000));
  EXPECT_GT(loudest, 0.03) << "no speech energy in the capture";

  const double played = voiced_span(mono, wav->sample_rate);
  const double captured = voiced_span(got, 16000);
  EXPECT_GT(played, 2.0);
  std::printf("voiced span: played %.4f s, captured %.4f s, loudest 250 ms RMS %.3f, device rate %u Hz\n", played,
              captured, loudest, state_->device_sample_rate());
  EXPECT_NEAR(captured, played, 0.05) << "played " << played << " s, captured " << captured << " s";
}

TEST_F(PulseCapture, KilledServerIsATerminalFaultNotAHang) {
  ASSERT_TRUE(state_->start(5));
  ASSERT_TRUE(wait_flowing());
  daemon_.kill();
  ASSERT_TRUE(wait_fault()) << "no fault reported after the server died";
  EXPECT_EQ(faults_->get(), std::vector<std::uint64_t>{5});
  EXPECT_TRUE(state_->disarm());
  // The teardown's own bound: a stream that would not go is given up.
  const auto taken = state_->take_capture_with_status();
  EXPECT_FALSE(taken.teardown_timed_out);
  // With no server the next start fails instead of hanging.
  EXPECT_FALSE(state_->start(6));
}

TEST_F(PulseCapture, MicrophoneThatDisappearsIsATerminalFault) {
  ASSERT_TRUE(state_->start(7));
  ASSERT_TRUE(wait_flowing());
  ASSERT_EQ(sh("pactl unload-module module-remap-source"), 0);
  ASSERT_TRUE(wait_fault()) << "no fault reported after the source went away";
  EXPECT_EQ(faults_->get(), std::vector<std::uint64_t>{7});
  state_->disarm();
  EXPECT_FALSE(state_->take_capture_with_status().teardown_timed_out);
}

}  // namespace
}  // namespace quor::audio

namespace quor::audio {
namespace {

// A tone played to the speakers must never be what a dictation records.
TEST_F(PulseCapture, DefaultMonitorSourceIsNeverTheMicrophone) {
  auto host = audio_pulse::make_pulse_host();
  ASSERT_EQ(sh("pactl set-default-source vmic_sink.monitor"), 0);
  auto input = host->default_input_device();
  ASSERT_NE(input, nullptr);
  std::optional<std::string> vmic;
  for (const auto& s : nlohmann::json::parse(sh_out("pactl --format=json list sources")))
    if (s.value("name", "") == "vmic") vmic = s.value("description", "");
  ASSERT_TRUE(vmic);
  EXPECT_EQ(input->name(), vmic);

  // With the only real input gone, the monitor is all there is: no input.
  ASSERT_EQ(sh("pactl unload-module module-remap-source"), 0);
  ASSERT_EQ(sh("pactl set-default-source vmic_sink.monitor"), 0);
  EXPECT_EQ(host->default_input_device(), nullptr);
  EXPECT_FALSE(state_->start(9));
  EXPECT_EQ(source_outputs(), 0);
}

}  // namespace
}  // namespace quor::audio
