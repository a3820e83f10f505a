# varno_library(NAME ALIAS SOURCES ... DEPS ...)
#   One static library per subsystem family, with a namespaced alias so that the
#   dependency graph reads as it is layered (runtime, remote, ferrowind::util, ...).
function(varno_library name)
  cmake_parse_arguments(ARG "" "ALIAS" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(ARG_ALIAS)
    add_library(${ARG_ALIAS} ALIAS ${name})
  endif()
endfunction()

# varno_test(NAME SOURCES ... DEPS ...)
#   One GoogleTest program per library, registered with CTest as one test.
function(varno_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "VARNO_BINARY=$<TARGET_FILE:varno>;VARNO_BUILD_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# varno_fuzzer(NAME SOURCES ... DEPS ...): a libFuzzer target (clang builds only).
function(varno_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY VARNO_FUZZERS ${name})
endfunction()


# varno_bench(NAME SOURCES ... DEPS ...): a Google Benchmark program run by `make bench`.
function(varno_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
