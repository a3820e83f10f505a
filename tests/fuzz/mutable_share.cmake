varno_fuzzer(fuzz_mutable_share
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mutable_share_fuzz.cpp
  DEPS ferrowind::mutable)
