# The grid member program is built with the integration tests; a benchmark-only build makes
# its own.
if(NOT TARGET varno_grid_node)
  add_executable(varno_grid_node ${PROJECT_SOURCE_DIR}/tests/integration/grid_node_main.cpp)
  target_link_libraries(varno_grid_node PRIVATE ferrowind::grid)
  target_include_directories(varno_grid_node PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()
varno_bench(bench_grid_connect
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/grid_connect_bench.cpp
  DEPS ferrowind::util)
target_include_directories(bench_grid_connect PRIVATE ${PROJECT_SOURCE_DIR}/tests)
add_dependencies(bench_grid_connect varno_grid_node)
target_compile_definitions(bench_grid_connect PRIVATE VARNO_GRID_NODE="$<TARGET_FILE:varno_grid_node>")
