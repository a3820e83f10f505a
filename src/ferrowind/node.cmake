# The node base service: configuration plus the main remote-object listener.
varno_library(ferrowind_node ALIAS ferrowind::node
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/node.cpp
  DEPS ferrowind::config varno::remote)
target_compile_definitions(ferrowind_node PRIVATE VARNO_VERSION="${PROJECT_VERSION}")
