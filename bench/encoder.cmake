varno_bench(bench_encoder
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/encoder_bench.cpp
  DEPS varno_bench_servers ferrowind::immutable PkgConfig::ISAL OpenSSL::Crypto)
