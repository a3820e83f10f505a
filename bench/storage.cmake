varno_bench(bench_storage
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/storage_bench.cpp
  DEPS varno_bench_report ferrowind::storage)
