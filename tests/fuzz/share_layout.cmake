varno_fuzzer(fuzz_share_layout
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/share_layout_fuzz.cpp
  DEPS ferrowind::immutable)
