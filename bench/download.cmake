varno_bench(bench_download
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/download_bench.cpp
  DEPS varno_bench_servers varno_bench_broker ferrowind::download ferrowind::upload PkgConfig::ISAL OpenSSL::Crypto)
