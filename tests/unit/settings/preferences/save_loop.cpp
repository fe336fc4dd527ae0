// Saves settings in an endless loop, reporting each completed step on
// standard output, until it is killed. Used by the kill test.
#include <cstdio>

#include "core/app_state.h"
#include "core/store/kv_store.h"
#include "settings/preferences/store.h"
#include "support/test_shell.h"

int main() {
  using namespace quor;
  auto state = std::make_shared<AppState>();
  test::TestApp app(state);
  settings::load_settings_from_store(app, state);
  auto store = store::JsonStore::open(settings::kSettingsFile);
  if (!store) return 2;
  // Carry on from the highest step an earlier run saved.
  std::uint64_t seq = 0;
  for (int k = 0; k < 100; ++k)
    if (auto v = (*store)->get(fmt::format("loop.k{}", k)); v && v->is_number_unsigned())
      seq = std::max(seq, v->get<std::uint64_t>());
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    ++seq;
    if (!settings::persist_setting(app, fmt::format("loop.k{}", seq % 100), seq)) return 3;
    std::printf("%llu\n", static_cast<unsigned long long>(seq));
    std::fflush(stdout);
  }
}
