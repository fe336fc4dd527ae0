#include "settings/local_usage/local_usage.h"

#include <spdlog/spdlog.h>


#include "core/app_state.h"
#include "core/util/clock.h"
#include "settings/preferences/store.h"

namespace quor::local_usage {

namespace {
constexpr std::uint64_t kWindowDays = 7;

std::uint64_t age(std::uint64_t today, std::uint64_t day) { return day > today ? 0 : today - day; }
}  // namespace

std::uint64_t today() {
  auto ns = default_clock().unix_nanos();
  if (ns < 0) return 0;
  return static_cast<std::uint64_t>(ns / 1'000'000'000) / 86400;
}

json::Json encode_daily_words(const std::map<std::uint64_t, std::uint64_t>& days) {
  // A JSON object's members sort by name as text, which is the stored order.
  json::Json out = json::Json::object();
  for (const auto& [day, words] : days) out[std::to_string(day)] = words;
  return out;
}

void record_words(shell::AppHandle& app, const std::shared_ptr<AppState>& state, std::uint64_t words) {
  if (words == 0) return;
  auto t = today();
  std::map<std::uint64_t, std::uint64_t> copy;
  {
    auto days = state->local_usage.daily_words.lock();
    std::erase_if(*days, [&](const auto& kv) { return age(t, kv.first) > kWindowDays - 1; });
    (*days)[t] += words;
    copy = *days;
  }
  auto r = settings::persist_setting(app, kSettingsKey, encode_daily_words(copy));
  if (!r) spdlog::warn("[local-usage] Failed to persist local usage counter: {}", r.error());
}

std::uint64_t words_in_window(AppState& state) {
  auto days = state.local_usage.daily_words.lock();
  auto t = today();
  std::uint64_t sum = 0;
  for (const auto& [day, words] : *days)
    if (age(t, day) < kWindowDays) sum += words;
  return sum;
}

ipc::FeatureIpc ipc() {
  ipc::BundleBuilder b;
  // A local-only count of the words dictated on this computer in the rolling
  // 7-day window; never sent to the server.
  b.command<>("get_local_usage_words", {}, "number",
              [](ipc::Call& c) -> Result<json::Json> { return json::Json(words_in_window(*c.state())); });
  return b.build();
}

}  // namespace quor::local_usage
