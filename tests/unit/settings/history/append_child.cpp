// Appends history entries in a loop and prints each id once its append
// returned success; the parent kills it at random moments.
#include <cstdio>

#include "settings/history/history.h"

int main() {
  for (int i = 0;; ++i) {
    quor::history::NewHistoryEntry n;
    n.text = "dictation " + std::to_string(i);
    n.target_app_name = "Editor";
    n.model = "small";
    n.language = "en";
    auto r = quor::history::append_entry(n);
    if (!r) {
      std::fprintf(stderr, "append failed: %s\n", r.error().c_str());
      return 1;
    }
    std::printf("%s\n", r->id.c_str());
    std::fflush(stdout);
  }
}
