varno_bench(bench_storage_server
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/storage_server_bench.cpp
  DEPS varno_bench_servers ferrowind::immutable)
