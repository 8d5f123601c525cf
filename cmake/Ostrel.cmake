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

# ostrel_library(Name SOURCES ... [DEPS public...] [PRIVATE_DEPS ...])
function(ostrel_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC ostrel_options ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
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
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT ${A_DISCOVERY_TIMEOUT}
    PROPERTIES LABELS "${A_LABEL}" ${lock})
endfunction()

# ostrel_fuzz(Name SOURCES ... DEPS ... CORPUS dir): a libFuzzer target. Ordinary builds link it
# with a small driver that replays the committed corpus, and CTest runs that replay.
function(ostrel_fuzz name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ostrel_options ${A_DEPS})
  if(OSTREL_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/Fuzz/ReplayMain.cpp)
  endif()
  set(replay_only "")
  if(OSTREL_FUZZ)
    # A corpus folder alone starts an endless libFuzzer run that writes into it: replay only.
    set(replay_only -runs=0)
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
