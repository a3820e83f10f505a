varno_bench(bench_primitives
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/primitives_bench.cpp
  DEPS varno_bench_report ferrowind::codec ferrowind::crypto ferrowind::hashtree ferrowind::util PkgConfig::ISAL OpenSSL::Crypto)
