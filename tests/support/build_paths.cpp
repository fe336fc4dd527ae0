/*
 * Hands out paths fixed at compile time as C strings.
 */
#include "support/build_paths.h"

namespace quor::test {
const char* source_dir() { return QUOR_BUILD_SOURCE_DIR; }
const char* binary_dir() { return QUOR_BUILD_BINARY_DIR; }
const char* executable() { return QUOR_BUILD_EXECUTABLE; }
// Absolute, so PATH does not choose the interpreter.
const char* python() { return "/usr/bin/python3"; }
}  // namespace quor::test
