varno_test(test_config
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/config_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/config_values_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/connection_settings_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ini_document_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/introducer_configuration_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tub_portlocation_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/valid_configuration_test.cpp
  DEPS ferrowind::config)
