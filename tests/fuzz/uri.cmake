varno_fuzzer(fuzz_uri
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/uri_fuzz.cpp
  DEPS ferrowind::uri ferrowind::nodemaker)
varno_fuzzer(fuzz_encodings
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/encodings_fuzz.cpp
  DEPS ferrowind::util)
