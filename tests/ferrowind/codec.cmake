varno_test(test_codec
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/codec_test.cpp
  DEPS ferrowind::codec)
