# The node directory and its configuration: "varno.cfg", private files, listener port and
# location, connection handlers, Tor/I2P settings and the introducer list.
varno_library(ferrowind_config ALIAS ferrowind::config
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/config.cpp
    ${CMAKE_CURRENT_LIST_DIR}/config_errors.cpp
    ${CMAKE_CURRENT_LIST_DIR}/config_log.cpp
    ${CMAKE_CURRENT_LIST_DIR}/config_values.cpp
    ${CMAKE_CURRENT_LIST_DIR}/connection_handlers.cpp
    ${CMAKE_CURRENT_LIST_DIR}/i2p_config.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ini_document.cpp
    ${CMAKE_CURRENT_LIST_DIR}/introducer_configuration.cpp
    ${CMAKE_CURRENT_LIST_DIR}/local_network.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tor_config.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tub_options.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tub_portlocation.cpp
    ${CMAKE_CURRENT_LIST_DIR}/valid_configuration.cpp
  DEPS varno::runtime ferrowind::util yaml-cpp)
