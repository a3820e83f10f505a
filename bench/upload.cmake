varno_bench(bench_upload
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/upload_bench.cpp
  DEPS varno_bench_servers ferrowind::upload PkgConfig::ISAL OpenSSL::Crypto)
