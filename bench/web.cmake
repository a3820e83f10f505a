# The web API with curl on a local grid of varno processes: a script, run by `make bench` like
# the benchmark programs (it needs varno and bench_upload of the same build).
configure_file(${CMAKE_CURRENT_LIST_DIR}/web_curl_bench.sh.in ${CMAKE_BINARY_DIR}/bench/bench_web_curl
  @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
