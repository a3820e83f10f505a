varno_bench(bench_remote
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/remote_bench.cpp
  DEPS varno::remote)
