// End of speech to text over the loopback relay, with the service stand-in
// answering at once. "Ours" is the realtime session from the moment the audio
// ends (the tap closes and the flow finishes the session) to the confirmed
// text in hand: the last frame, commit, transcript wait, delivery gate and
// acknowledgement. The reference, in the same run, is the bare relay round
// trip on an open connection (commit sent, transcript read) with the same
// stand-in, which is the part that is not ours. Prints our share (ours minus
// the reference) at the median and the 95th percentile; the goal is a median
// under 20 ms.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "cloud/account/account.h"
#include "cloud/account/api.h"
#include "cloud/cloud_transcribe/realtime.h"
#include "cloud/cloud_transcribe/relay.h"
#include "core/app_state.h"
#include "core/store/kv_store.h"
#include "speech/audio/audio_state.h"
#include "support/account/fakes.h"
#include "support/peers/peer_sign_in.h"
#include "support/peers/service_peer.h"
#include "support/temp_dir.h"
#include "support/test_shell.h"

using namespace quor;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
namespace ct = cloud_transcribe;

namespace {

double ms_since(Steady::time_point t) { return std::chrono::duration<double, std::milli>(Steady::now() - t).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

// One second of audio at the device rate, handed over in 10 ms chunks as a
// device would, then the end of the audio; the time of that end.
Steady::time_point speak(audio::TapSender& tx, const std::shared_ptr<audio::ChunkPool>& pool) {
  for (int c = 0; c < 100; ++c) {
    auto chunk = pool->take(480);
    for (std::size_t i = 0; i < chunk.size(); ++i)
      chunk.storage()[i] = 0.3f * std::sin(static_cast<float>(c * 480 + static_cast<int>(i)) * 0.05f);
    tx.send(std::move(chunk));
    std::this_thread::sleep_for(10ms);
  }
  tx.close();
  return Steady::now();
}

double ours_once(test::TestApp& app, const std::shared_ptr<AppState>& state, int round) {
  auto pool = std::make_shared<audio::ChunkPool>();
  auto [tx, rx] = audio::make_channel<audio::AudioChunk>(ct::kTapChunks);
  audio::AudioTap tap{std::move(rx), std::make_shared<std::atomic<bool>>(false), 48000, {}};
  auto session = ct::start_realtime_worker(app, state, std::move(tap), false,
                                           "bench-" + std::to_string(round), "en");
  const auto end = speak(tx, pool);
  auto result = ct::finish_realtime_session(session);
  const double ms = ms_since(end);
  if (!std::holds_alternative<ct::CloudTranscript>(result))
    throw std::runtime_error("session failed: " + std::get<ct::CloudTranscribeFailure>(result).code);
  return ms;
}

double reference_once(AppState& state, const std::string& url, const std::string& token, int round) {
  const std::string rid = "bench-ref-" + std::to_string(round);
  ct::RealtimeHandshake h{token, rid, "en", std::string(account::kAppVersion), std::nullopt};
  const auto deadline = ct::RelayClock::now() + 10s;
  auto connected = ct::connect_realtime_socket(state, url, h, deadline);
  if (auto* f = std::get_if<ct::CloudTranscribeFailure>(&connected)) throw std::runtime_error(f->code);
  auto socket = std::move(std::get<std::unique_ptr<ct::RelaySocket>>(connected));
  if (auto code = ct::receive_relay_ready(*socket, rid, deadline)) throw std::runtime_error(*code);
  std::vector<std::uint8_t> frame(3200, 0);
  socket->send_binary(frame);
  const auto t = Steady::now();
  if (auto code = ct::send_relay_control(*socket, "commit")) throw std::runtime_error(*code);
  auto payload = ct::read_relay_payload_until(*socket, ct::RelayClock::now() + 10s, "receive_timeout");
  const double ms = ms_since(t);
  if (!std::holds_alternative<json::Json>(payload)) throw std::runtime_error(std::get<std::string>(payload));
  socket->close();
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 30;
  store::JsonStore::reset_registry();
  test::TempHome home;
  test::ServicePeer peer(600);
  peer.config({{"transcript", "a bench transcript"}});
  auto keychain = std::make_shared<test::FakeTokenStore::Shared>();
  auto state = std::make_shared<AppState>();
  state->account = std::make_shared<account::AccountClient>(account::PlatformApi(peer.base()),
                                                            std::make_unique<test::FakeTokenStore>(keychain),
                                                            std::make_shared<SystemClock>());
  state->dictation.transcription_source.set(TranscriptionSource::Cloud);
  state->dictation.cloud_audio_consent.set(true);
  test::TestApp app(state);
  test::sign_in_through_peer(*state->account, home.path());
  auto tokens = state->account->current_tokens();
  if (!tokens.ok()) {
    std::fprintf(stderr, "sign-in through the stand-in failed\n");
    return 1;
  }
  const std::string token = tokens.value().first.access_token;
  auto url = account::cloud_websocket_url_from_origin(state->account->api().origin(),
                                                      account::PlatformEndpoint::TranscriptRealtime);
  if (!url.ok()) {
    std::fprintf(stderr, "no relay address: %s\n", url.error().c_str());
    return 1;
  }

  std::vector<double> ours, reference, share;
  try {
    // One of each to warm the stand-in and the connection set-up.
    (void)ours_once(app, state, -1);
    (void)reference_once(*state, url.value(), token, -1);
    for (int r = 0; r < rounds; ++r) {
      const double a = ours_once(app, state, r);
      const double b = reference_once(*state, url.value(), token, r);
      ours.push_back(a);
      reference.push_back(b);
      share.push_back(std::max(0.0, a - b));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    return 1;
  }
  std::printf("end of speech to text, %d rounds (ms): ours median %.2f p95 %.2f; relay round trip median %.2f p95 %.2f\n",
              rounds, percentile(ours, 0.5), percentile(ours, 0.95), percentile(reference, 0.5),
              percentile(reference, 0.95));
  std::printf("our share (ms): median %.2f p95 %.2f; ratio ours/reference at the median %.2f; goal median < 20 ms: %s\n",
              percentile(share, 0.5), percentile(share, 0.95), percentile(ours, 0.5) / percentile(reference, 0.5),
              percentile(share, 0.5) < 20.0 ? "met" : "not met");
  return 0;
}
