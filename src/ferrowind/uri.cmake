varno_library(ferrowind_uri ALIAS ferrowind::uri
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/uri.cpp
  DEPS ferrowind::util)
