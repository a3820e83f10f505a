varno_fuzzer(fuzz_grid_announcements
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/grid_announcements_fuzz.cpp
  DEPS ferrowind::grid)
