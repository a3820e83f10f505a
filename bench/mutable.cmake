varno_bench(bench_mutable
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mutable_bench.cpp
  DEPS varno_bench_servers varno_bench_broker ferrowind::mutable ferrowind::upload ferrowind::download ferrowind::uri)
# The file node and the counted servers come from the mutable-file tests' support.
target_include_directories(bench_mutable PRIVATE ${PROJECT_SOURCE_DIR}/tests)
