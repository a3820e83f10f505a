varno_fuzzer(fuzz_cli
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_fuzz.cpp
  DEPS ferrowind::scripts)
