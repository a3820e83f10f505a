# What the benchmark programs share.
# varno_bench_report: the best-rate reporter and the default repetition flags.
add_library(varno_bench_report STATIC ${CMAKE_CURRENT_LIST_DIR}/support/best_rate_reporter.cpp)
target_include_directories(varno_bench_report PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(varno_bench_report PUBLIC benchmark::benchmark)
# varno_bench_servers: forked server processes, pipelined calls, the raw TLS baseline and a
# storage server in its own process.
add_library(varno_bench_servers STATIC
  ${CMAKE_CURRENT_LIST_DIR}/support/child_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support/pipelined.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support/raw_tls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support/storage_server_child.cpp)
target_link_libraries(varno_bench_servers PUBLIC varno_bench_report ferrowind::storage_remote)
# varno_bench_broker: a storage broker connected to the benchmark's server processes.
add_library(varno_bench_broker STATIC ${CMAKE_CURRENT_LIST_DIR}/support/bench_broker.cpp)
target_include_directories(varno_bench_broker PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(varno_bench_broker PUBLIC ferrowind::grid)
