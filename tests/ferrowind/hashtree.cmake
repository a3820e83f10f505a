varno_test(test_hashtree
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hashtree_test.cpp
  DEPS ferrowind::hashtree)
