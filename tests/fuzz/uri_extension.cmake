varno_fuzzer(fuzz_uri_extension
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/uri_extension_fuzz.cpp
  DEPS ferrowind::immutable)
