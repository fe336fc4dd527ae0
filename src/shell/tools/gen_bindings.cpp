// Writes the pages' typed bindings for the registered bundles.
//   quor_gen_bindings <out.ts>
#include <cstdio>
#include <fstream>

#include "app/run.h"
#include "shell/bindings.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: quor_gen_bindings <out.ts>\n");
    return 2;
  }
  std::ofstream(argv[1], std::ios::binary) << quor::shell::generate_bindings(quor::app::feature_bundles());
  return 0;
}
