varno_bench(bench_remote
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/remote_bench.cpp
  DEPS varno_bench_servers varno::remote)
