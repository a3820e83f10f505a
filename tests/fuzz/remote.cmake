varno_fuzzer(fuzz_remote_frames
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/remote_frames_fuzz.cpp
  DEPS varno::remote)
