varno_fuzzer(fuzz_download_share
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/download_share_fuzz.cpp
  DEPS ferrowind::download)
