varno_fuzzer(fuzz_hashtree
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hashtree_fuzz.cpp
  DEPS ferrowind::hashtree)
