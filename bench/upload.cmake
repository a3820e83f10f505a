varno_bench(bench_upload
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/upload_bench.cpp
  DEPS varno_bench_servers varno_bench_broker ferrowind::upload PkgConfig::ISAL OpenSSL::Crypto)
