varno_bench(bench_util
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/util_bench.cpp
  DEPS varno_bench_report ferrowind::util ferrowind::uri OpenSSL::Crypto)
