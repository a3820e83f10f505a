varno_fuzzer(fuzz_crawler_state
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/crawler_state_fuzz.cpp
  DEPS ferrowind::storage)
