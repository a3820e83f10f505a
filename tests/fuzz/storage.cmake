varno_fuzzer(fuzz_containers
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/containers_fuzz.cpp
  DEPS ferrowind::storage)
