# quor_library(<name> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
# One static library per module folder, named quor_<name>; headers are
# included by their path from src/ ("<group>/<module>/<file>.h").
function(quor_library name)
  cmake_parse_arguments(Q "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(quor_${name} STATIC ${Q_SOURCES})
  target_include_directories(quor_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(quor_${name} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  target_link_libraries(quor_${name} PUBLIC ${Q_PUBLIC_DEPS} PRIVATE ${Q_DEPS})
endfunction()

# quor_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [COST s])
# One GoogleTest executable per feature.
#
# An executable labelled unit is one ctest entry: its cases share one process,
# as they would when the executable is run by hand. Starting a process per case
# costs about a second under the sanitizers, far more than most cases take;
# GoogleTest still names every failed case in the output ctest shows. The
# other executables (desktop, integration) keep one entry per case, discovered
# when ctest runs: each of their cases starts its own session or peers and
# may take a minute, so they are spread over the cores one by one.
#
# COST is what ctest schedules by (the longest first), in seconds of the
# slowest preset the entry runs in; without it a desktop case counts 30 s and
# a unit executable 5 s, so that the long cases do not start last.
function(quor_test name)
  cmake_parse_arguments(Q "" "TIMEOUT;COST" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(test_${name} ${Q_SOURCES})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${Q_DEPS} quor_test_support GTest::gmock GTest::gtest_main)
  if(NOT Q_TIMEOUT)
    set(Q_TIMEOUT 120)
  endif()
  if(NOT Q_LABELS)
    set(Q_LABELS unit)
  endif()
  if(unit IN_LIST Q_LABELS)
    if(NOT Q_COST)
      set(Q_COST 5)
    endif()
    # The timeout was each case's; the whole executable gets at least the
    # suite's own (scripts/test's --timeout).
    if(Q_TIMEOUT LESS 600)
      set(Q_TIMEOUT 600)
    endif()
    add_test(NAME test_${name} COMMAND test_${name})
    set_tests_properties(test_${name} PROPERTIES LABELS "${Q_LABELS}" TIMEOUT ${Q_TIMEOUT} COST ${Q_COST})
    return()
  endif()
  if(NOT Q_COST)
    set(Q_COST 30)
  endif()
  # Discovered tests take one label only (a list does not survive the
  # discovery script), so several labels are joined: "unit-tsan". ctest's -L
  # is a regular expression, so -L unit and -L tsan both select it.
  list(JOIN Q_LABELS "-" labels)
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${labels}" TIMEOUT ${Q_TIMEOUT} COST ${Q_COST}
    DISCOVERY_TIMEOUT 30)
endfunction()

# quor_add_folders(<dir>)
# Adds each folder below <dir> that has a CMakeLists.txt, and each such folder
# one level further down inside a group folder (one without a CMakeLists.txt).
# QUOR_ONLY names the module folders by their own name.
function(quor_add_folders base)
  file(GLOB dirs LIST_DIRECTORIES true ${base}/*)
  list(SORT dirs)
  foreach(dir IN LISTS dirs)
    if(NOT IS_DIRECTORY ${dir})
      continue()
    endif()
    if(EXISTS ${dir}/CMakeLists.txt)
      set(modules ${dir})
    else()
      file(GLOB modules LIST_DIRECTORIES true ${dir}/*)
      list(SORT modules)
    endif()
    foreach(module IN LISTS modules)
      get_filename_component(name ${module} NAME)
      if(IS_DIRECTORY ${module} AND EXISTS ${module}/CMakeLists.txt AND (NOT QUOR_ONLY OR name IN_LIST QUOR_ONLY))
        add_subdirectory(${module})
      endif()
    endforeach()
  endforeach()
endfunction()
