varno_bench(bench_crawler
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/crawler_bench.cpp
  DEPS ferrowind::storage)
