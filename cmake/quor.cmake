# quor_library(<name> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
# One static library per feature folder, named quor_<name>; headers are
# included as "<folder>/<file>.h" from src/.
function(quor_library name)
  cmake_parse_arguments(Q "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(quor_${name} STATIC ${Q_SOURCES})
  target_include_directories(quor_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(quor_${name} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  target_link_libraries(quor_${name} PUBLIC ${Q_PUBLIC_DEPS} PRIVATE ${Q_DEPS})
endfunction()

# quor_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
# One GoogleTest executable per feature; cases are discovered when ctest runs.
function(quor_test name)
  cmake_parse_arguments(Q "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(test_${name} ${Q_SOURCES})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${Q_DEPS} quor_test_support GTest::gmock GTest::gtest_main)
  if(NOT Q_TIMEOUT)
    set(Q_TIMEOUT 120)
  endif()
  if(NOT Q_LABELS)
    set(Q_LABELS unit)
  endif()
  # Discovered tests take one label only (a list does not survive the
  # discovery script), so several labels are joined: "unit-tsan". ctest's -L
  # is a regular expression, so -L unit and -L tsan both select it.
  list(JOIN Q_LABELS "-" labels)
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${labels}" TIMEOUT ${Q_TIMEOUT}
    DISCOVERY_TIMEOUT 30)
endfunction()
