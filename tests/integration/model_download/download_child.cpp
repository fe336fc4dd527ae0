// Runs one download in its own process, so a test can kill it mid-transfer.
// Arguments: url destination sha256 size model-id
#include <cstdio>
#include <string>

#include "speech/model_files/download.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s url dest sha256 size id\n", argv[0]);
    return 2;
  }
  quor::model_files::DownloadSpec spec{argv[1], argv[2], argv[3], argv[5], std::stoull(argv[4]), true};
  auto r = quor::model_files::download_model(spec, nullptr, {});
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  return 0;
}
