# The node base service: configuration plus the main remote-object listener.
varno_library(ferrowind_node ALIAS ferrowind::node
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/node.cpp
  DEPS ferrowind::config varno::remote)
