# Build helpers shared by every module.

add_library(ostrel_options INTERFACE)
target_compile_options(ostrel_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wimplicit-fallthrough
  $<$<BOOL:${OSTREL_WERROR}>:-Werror>)
if(OSTREL_SANITIZE)
  target_compile_options(ostrel_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  target_link_options(ostrel_options INTERFACE -fsanitize=address,undefined)
endif()
target_include_directories(ostrel_options INTERFACE ${PROJECT_SOURCE_DIR}/Sources ${PROJECT_SOURCE_DIR})
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # A unity build includes each source file into a shared one, where GCC takes a file-local type used
  # by a class of the same file for one from a header.
  target_compile_options(ostrel_options INTERFACE -Wno-subobject-linkage)
endif()

# mold links the hundred-odd programs and test binaries in a fraction of the default linker's time.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=mold OSTREL_HAVE_MOLD)
if(OSTREL_HAVE_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# Labels of tests that a build leaves out: their binaries are not built by default and CTest does not
# list them (the sanitizer build has no display and cannot run whole updates).
set(OSTREL_SKIP_LABELS "" CACHE STRING "Regular expression of test labels this build leaves out")

# Precompiled headers. Parsing the standard library, JSON, GoogleTest and Qt was most of the build's
# time, once per source file. Each kind of target shares one precompiled header, made once by a small
# target of its own: the kinds differ in what they include and in the flags a precompiled header must
# be used with (everything that compiles against Qt is built with -fPIC).
option(OSTREL_PCH "Share precompiled headers between targets" ON)
if(OSTREL_FUZZ)
  set(OSTREL_PCH OFF)
endif()
if(OSTREL_PCH)
  find_package(Qt6 REQUIRED COMPONENTS Widgets) # seen by every folder, as its header's donor is made in any
  # A precompiled header that does not match is an error, not a silent slow build.
  target_compile_options(ostrel_options INTERFACE -Winvalid-pch)
endif()
set(OSTREL_PCH_HEADERS <algorithm> <array> <atomic> <chrono> <cmath> <cstdint> <cstdio> <cstdlib> <cstring>
  <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view>
  <thread> <utility> <vector> <nlohmann/json.hpp>)
set(OSTREL_PCH_TEST_HEADERS <gtest/gtest.h> <gmock/gmock.h>)
set(OSTREL_PCH_QT_HEADERS <QApplication> <QHBoxLayout> <QLabel> <QPainter> <QPointer> <QPushButton> <QScreen>
  <QTimer> <QVBoxLayout> <QWidget>)

# _ostrel_uses_qt(out deps...): how code that links these compiles against Qt: WIDGETS, OTHER (only
# Qt's lower modules) or OFF.
function(_ostrel_uses_qt out)
  set(result OFF)
  foreach(dep IN LISTS ARGN)
    set(qt OFF)
    if(dep STREQUAL "Qt6::Widgets")
      set(qt WIDGETS)
    elseif(dep MATCHES "^Qt6::")
      set(qt OTHER)
    elseif(TARGET ${dep})
      get_property(qt TARGET ${dep} PROPERTY OSTREL_QT)
    endif()
    if(qt STREQUAL "WIDGETS" OR (qt STREQUAL "OTHER" AND NOT result STREQUAL "WIDGETS"))
      set(result ${qt})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# _ostrel_pch(target kind uses_qt): gives the target the precompiled header of its kind (plain, test,
# or fuzz: a libFuzzer target, whose coverage flags a precompiled header must be made with).
function(_ostrel_pch name kind uses_qt)
  if(NOT OSTREL_PCH)
    return()
  endif()
  set(headers ${OSTREL_PCH_HEADERS})
  set(deps ostrel_options nlohmann_json::nlohmann_json)
  set(donor ostrel_pch)
  set(options "")
  if(kind STREQUAL "fuzz")
    string(APPEND donor _fuzz)
    set(options -fsanitize=fuzzer)
  elseif(kind STREQUAL "test")
    string(APPEND donor _test)
    list(APPEND headers ${OSTREL_PCH_TEST_HEADERS})
    list(APPEND deps GTest::gmock GTest::gtest_main)
  endif()
  if(uses_qt STREQUAL "OTHER")
    return() # a few files on Qt's lower modules, whose flags no shared header matches
  elseif(uses_qt)
    string(APPEND donor _qt)
    list(APPEND headers ${OSTREL_PCH_QT_HEADERS})
    list(APPEND deps Qt6::Widgets)
  endif()
  if(NOT TARGET ${donor})
    add_library(${donor} OBJECT ${PROJECT_SOURCE_DIR}/cmake/PrecompiledHeader.cpp)
    target_link_libraries(${donor} PRIVATE ${deps})
    target_compile_options(${donor} PRIVATE ${options})
    target_precompile_headers(${donor} PRIVATE ${headers})
  endif()
  target_precompile_headers(${name} REUSE_FROM ${donor})
endfunction()

# ostrel_library(Name SOURCES ... [DEPS public...] [PRIVATE_DEPS ...])
function(ostrel_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC ostrel_options ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  _ostrel_uses_qt(uses_qt ${A_DEPS} ${A_PRIVATE_DEPS})
  _ostrel_pch(${name} plain ${uses_qt})
  _ostrel_uses_qt(public_qt ${A_DEPS}) # what the library's users compile against
  set_property(TARGET ${name} PROPERTY OSTREL_QT ${public_qt})
  if(OSTREL_FUZZ)
    # The fuzzer steers by the coverage of the code under test, not just of the harness.
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

# ostrel_program(Name SOURCES ... DEPS ...): a thin main that wires libraries together.
function(ostrel_program name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ostrel_options ${A_DEPS})
  _ostrel_uses_qt(uses_qt ${A_DEPS})
  _ostrel_pch(${name} plain ${uses_qt})
endfunction()

# ostrel_test(Name LABEL label [DISCOVERY_TIMEOUT seconds] [RESOURCE_LOCK name] SOURCES ... DEPS ...): one
# GoogleTest binary per module. A binary whose cases come from a run made while CTest lists them needs
# the longer timeout; cases that share something outside their own files take a lock so that CTest
# never runs two of them at once.
function(ostrel_test name)
  cmake_parse_arguments(A "" "LABEL;DISCOVERY_TIMEOUT;RESOURCE_LOCK" "SOURCES;DEPS" ${ARGN})
  if(NOT A_DISCOVERY_TIMEOUT)
    set(A_DISCOVERY_TIMEOUT 5)
  endif()
  set(lock "")
  if(A_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK "${A_RESOURCE_LOCK}")
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ostrel_options ${A_DEPS} GTest::gmock GTest::gtest_main)
  _ostrel_uses_qt(uses_qt ${A_DEPS})
  _ostrel_pch(${name} test ${uses_qt})
  if(OSTREL_SKIP_LABELS AND A_LABEL MATCHES "${OSTREL_SKIP_LABELS}")
    # Still a target, so that the build's other steps may name it, but neither built nor listed.
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  # CTest starts the costliest cases first, by the times of earlier runs; a fresh tree has none, so
  # the cases that wait for minutes say so and do not end up last. The other long kinds keep their
  # place among the short ones, so that no more of them run at once than before.
  set(cost 1)
  if(A_LABEL STREQUAL "slow")
    set(cost 1000)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT ${A_DISCOVERY_TIMEOUT}
    PROPERTIES LABELS "${A_LABEL}" COST ${cost} ${lock})
endfunction()

# ostrel_fuzz(Name SOURCES ... DEPS ... CORPUS dir): a libFuzzer target, and CTest replays its
# committed corpus. Every clang build links it with libFuzzer, so that the fuzz build's harnesses
# compile wherever clang builds (the libraries steer the fuzzer by their coverage only in the fuzz
# build); GCC builds link it with a small driver that replays the corpus.
function(ostrel_fuzz name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ostrel_options ${A_DEPS})
  _ostrel_uses_qt(uses_qt ${A_DEPS})
  set(replay_only "")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    _ostrel_pch(${name} fuzz ${uses_qt})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    # A corpus folder alone starts an endless libFuzzer run that writes into it: replay only.
    set(replay_only -runs=0)
  else()
    _ostrel_pch(${name} plain ${uses_qt})
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/Fuzz/ReplayMain.cpp)
  endif()
  add_test(NAME fuzz.${name} COMMAND ${name} ${replay_only} ${A_CORPUS})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz)
endfunction()

# ostrel_bench(Name SOURCES ... DEPS ...): a Google Benchmark program. CTest only checks that it
# runs; the figures come from running it by hand.
function(ostrel_bench name)
  if(NOT OSTREL_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ostrel_options ${A_DEPS} benchmark::benchmark_main)
  _ostrel_uses_qt(uses_qt ${A_DEPS})
  _ostrel_pch(${name} plain ${uses_qt})
  add_test(NAME bench.${name} COMMAND ${name} --benchmark_min_time=0.001)
  set_tests_properties(bench.${name} PROPERTIES LABELS bench)
endfunction()

# Adds every subfolder of the current folder that has a CMakeLists.txt (one folder per module).
function(ostrel_add_module_folders)
  file(GLOB module_dirs LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT module_dirs)
  foreach(dir IN LISTS module_dirs)
    if(IS_DIRECTORY ${dir} AND EXISTS ${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
