varno_test(test_config
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/config_test.cpp
  DEPS ferrowind::config)
