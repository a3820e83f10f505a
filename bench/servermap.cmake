varno_bench(bench_servermap
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/servermap_bench.cpp
  DEPS varno_bench_servers ferrowind::mutable)
# The shares are made by the test support of the mutable-file tests.
target_include_directories(bench_servermap PRIVATE ${PROJECT_SOURCE_DIR}/tests)
