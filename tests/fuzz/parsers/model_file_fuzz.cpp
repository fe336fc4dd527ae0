// A model file as found in the cache, cut or altered anywhere: the layout
// check runs before whisper.cpp sees the file and must answer for any bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "speech/transcriber/whisper_model.h"

using namespace quor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = memfd_create("model", 0);
  if (fd < 0 || ftruncate(fd, 0) != 0) __builtin_trap();
  for (std::size_t done = 0; done < size;) {
    ssize_t w = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (w <= 0) __builtin_trap();
    done += static_cast<std::size_t>(w);
  }
  (void)transcriber::check_tensor_layout(fd, size);
  return 0;
}
