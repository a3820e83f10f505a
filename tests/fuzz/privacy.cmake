varno_fuzzer(fuzz_tor_control
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tor_control_fuzz.cpp
  DEPS varno::tor)
varno_fuzzer(fuzz_sam_reply
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sam_reply_fuzz.cpp
  DEPS varno::i2p)
varno_fuzzer(fuzz_wormhole_messages
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/wormhole_messages_fuzz.cpp
  DEPS varno::wormhole)
varno_fuzzer(fuzz_invitation
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/invitation_fuzz.cpp
  DEPS ferrowind::scripts)
