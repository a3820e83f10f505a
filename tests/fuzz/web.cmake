varno_fuzzer(fuzz_web_arguments
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/web_arguments_fuzz.cpp
  DEPS ferrowind::web_parsing)
varno_fuzzer(fuzz_web_multipart
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/web_multipart_fuzz.cpp
  DEPS ferrowind::web_parsing)
