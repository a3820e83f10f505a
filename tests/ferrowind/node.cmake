varno_test(test_node
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/node_test.cpp
  DEPS ferrowind::node)
