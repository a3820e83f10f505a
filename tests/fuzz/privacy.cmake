varno_fuzzer(fuzz_tor_control
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tor_control_fuzz.cpp
  DEPS varno::tor)
varno_fuzzer(fuzz_sam_reply
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sam_reply_fuzz.cpp
  DEPS varno::i2p)
