#pragma once
// Where the checkout, the build folder and the executable under test are.
// They are compiled into one source file of the test support library only, so
// that the other test sources hash alike in every clone and ccache serves them
// to a fresh checkout in another folder.
namespace quor::test {
const char* source_dir();
const char* binary_dir();
const char* executable();
const char* python();
}  // namespace quor::test

#define QUOR_SOURCE_DIR (::quor::test::source_dir())
#define QUOR_BINARY_DIR (::quor::test::binary_dir())
#define QUOR_EXECUTABLE (::quor::test::executable())
#define QUOR_PYTHON (::quor::test::python())
