# Shared build settings and helpers for every target of the project.

set(KESTOVA_WARNINGS -Wall -Wextra)
if(KESTOVA_WERROR)
  list(APPEND KESTOVA_WARNINGS -Werror)
endif()
add_compile_options(${KESTOVA_WARNINGS})

if(KESTOVA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

# The fuzzers share the sanitizer build: every object carries libFuzzer's coverage, and only the
# fuzzers link the fuzzing engine.
if(KESTOVA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KESTOVA_FUZZ needs clang (configure with CXX=clang++ CC=clang)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  if(NOT KESTOVA_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
  endif()
endif()

# LLVM's linker links the test programs several times faster than the system's default one; the
# build uses it wherever the compiler can.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld KESTOVA_HAVE_LLD)
if(KESTOVA_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Executables land in one folder so that programs find their children beside themselves.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")

# kestova_test_pch(): GoogleTest as a precompiled header that every test executable reuses where
# the tests' own sources are compiled below -O2, instead of parsing it in every test source.
# Only GoogleTest: a header that also holds the JSON library and more of the standard library made
# the sources that do not use them slower to compile than with no precompiled header at all.
# Test sources compiled at -O2 parse it in every source: through a precompiled header GCC 12 no
# longer keeps its -O2 warnings out of system headers, and its known false -Warray-bounds inside
# std::string's inlined copies then fails test sources under -Werror.
# A precompiled header is only valid with the options it was made with: the host is compiled like
# a test executable (position-independent executable code, the same global options), and
# -Winvalid-pch under -Werror stops the build should a test ever differ instead of silently
# parsing everything again.
function(kestova_test_pch)
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug" AND NOT KESTOVA_TEST_OPTIMIZATION MATCHES "^-O[01]$")
    return()
  endif()
  add_library(kestova_test_pch OBJECT "${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp")
  target_link_libraries(kestova_test_pch PRIVATE GTest::gtest Threads::Threads)
  set_target_properties(kestova_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  # Some tests' libraries (GStreamer's pkg-config flags) compile with -pthread, which defines
  # _REENTRANT; every test compiles with it so that one header fits them all.
  target_compile_options(kestova_test_pch PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE} -pthread
                                                  ${KESTOVA_TEST_OPTIMIZATION})
  target_precompile_headers(kestova_test_pch PRIVATE <gtest/gtest.h>)
endfunction()

# kestova_gtest(<target> LABEL unit|system SOURCES ... [LINK ...] [RESOURCE_LOCK name...])
# A GoogleTest executable whose cases are registered with CTest one by one. Cases that share a
# RESOURCE_LOCK never run at the same time; a case that takes several locks runs beside none of
# the cases that hold any of them.
function(kestova_gtest target)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;LINK;RESOURCE_LOCK" ${ARGN})
  if(NOT KESTOVA_BUILD_TESTS)
    return()
  endif()
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # Under the sanitizers the code runs several times slower, and the tables of pictures that the
  # converter tests check pixel by pixel take minutes on a busy 2-core machine; a stuck case still
  # ends.
  if(KESTOVA_SANITIZE)
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 3")
  endif()
  # Without timings of an earlier run (a fresh build folder), CTest starts the cases of higher
  # cost first. The system cases take seconds each and the unit cases mostly milliseconds: the
  # long ones go first and the short ones fill in beside them, instead of a long case starting
  # last and running alone at the end. Once a run has recorded its timings CTest uses those.
  if(ARG_LABEL STREQUAL "system")
    set(cost 10)
  else()
    set(cost 1)
  endif()
  add_executable(${target} ${ARG_SOURCES})
  # A test program's sources are compiled as a few larger sources: they share GoogleTest, the JSON
  # library and the project's headers, which each source would otherwise parse and instantiate
  # again. Names a test file keeps to itself must therefore not repeat another file's of the same
  # program (an anonymous namespace is shared within a unity source).
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${KESTOVA_UNITY_TESTS})
  if(KESTOVA_UNITY_TESTS AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC takes the test files included into a unity source for headers, and a fixture in a
    # file's anonymous namespace then looks like a type a header should not give internal linkage.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  # The test's own code is compiled with less optimisation than the code under test, which keeps
  # the build type's flags: the tests check behaviour, and their optimisation costs compile time
  # that no test gains from.
  target_compile_options(${target} PRIVATE ${KESTOVA_TEST_OPTIMIZATION})
  target_link_libraries(${target} PRIVATE ${ARG_LINK} GTest::gtest GTest::gtest_main Threads::Threads)
  if(TARGET kestova_test_pch)
    target_compile_options(${target} PRIVATE -pthread)
    target_precompile_headers(${target} REUSE_FROM kestova_test_pch)
  endif()
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
  set_property(GLOBAL APPEND PROPERTY KESTOVA_TESTS_${ARG_LABEL} ${target})
  # ENVIRONMENT holds one entry: gtest_discover_tests splits a list value into separate
  # properties, so a second variable would never reach the tests (sources come in as definitions).
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${target}_TESTS
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT} COST ${cost}
               ENVIRONMENT "KESTOVA_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
  # The locks are set by a file of our own that CTest reads after the discovered cases, for the
  # same reason: a list handed to gtest_discover_tests would arrive as one lock and a stray
  # property name. The discovery leaves the case names in ${target}_TESTS.
  if(ARG_RESOURCE_LOCK)
    set(locks_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_resource_locks.cmake")
    file(WRITE "${locks_file}"
         "if(${target}_TESTS)\n"
         "  set_tests_properties(\${${target}_TESTS} PROPERTIES RESOURCE_LOCK \"${ARG_RESOURCE_LOCK}\")\n"
         "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${locks_file}")
  endif()
endfunction()

# kestova_fuzzer(<name> SOURCES ... [LINK ...]): a libFuzzer target, built only with KESTOVA_FUZZ.
function(kestova_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  if(NOT KESTOVA_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LINK})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz")
  set_property(GLOBAL APPEND PROPERTY KESTOVA_FUZZERS ${name})
endfunction()

# kestova_benchmark(<name> SOURCES ... [LINK ...]): a Google Benchmark executable.
function(kestova_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  if(NOT KESTOVA_BUILD_BENCH)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} benchmark::benchmark Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
endfunction()

# kestova_collect_programs(<dir> <var>): every executable below <dir> that is no test, benchmark
# or fuzzer: the programs and tools that tests may start.
function(kestova_collect_programs dir var)
  set(found)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(output ${target} RUNTIME_OUTPUT_DIRECTORY)
    if(type STREQUAL "EXECUTABLE" AND NOT output MATCHES "/(tests|bench|fuzz)$")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    kestova_collect_programs("${subdir}" below)
    list(APPEND found ${below})
  endforeach()
  set(${var} ${found} PARENT_SCOPE)
endfunction()
