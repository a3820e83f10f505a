varno_test(test_uri
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/uri_test.cpp
  DEPS ferrowind::uri)
