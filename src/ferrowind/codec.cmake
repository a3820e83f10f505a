varno_library(ferrowind_codec ALIAS ferrowind::codec
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/codec.cpp
  DEPS PkgConfig::ISAL)
