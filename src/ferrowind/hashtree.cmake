varno_library(ferrowind_hashtree ALIAS ferrowind::hashtree
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hashtree.cpp
  DEPS ferrowind::util)
