#pragma once
// The client side of the server benchmarks: a storage broker that knows the benchmark's
// server processes and is connected to every one of them.

#include "ferrowind/grid/storage_farm_broker.hpp"
#include "runtime/clock.hpp"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

namespace varno_bench {

// Starts a broker on `io` (both `io` and `clock` must outlive it), announces each furl as
// the storage server "bench-<i>" and waits until all are connected: std::runtime_error when
// they are not within 60 seconds.
std::unique_ptr<ferrowind::grid::StorageFarmBroker> connect_broker(boost::asio::io_context& io,
                                                                   runtime::Clock& clock,
                                                                   const std::vector<std::string>& furls);

}  // namespace varno_bench
