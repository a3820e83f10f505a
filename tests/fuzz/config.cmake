varno_fuzzer(fuzz_config
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_fuzz.cpp
  DEPS ferrowind::config)
varno_fuzzer(fuzz_introducers_yaml
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/introducers_yaml_fuzz.cpp
  DEPS ferrowind::config)
