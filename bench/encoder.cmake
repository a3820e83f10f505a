varno_bench(bench_encoder
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/encoder_bench.cpp
  DEPS ferrowind::immutable PkgConfig::ISAL OpenSSL::Crypto)
