#pragma once
// Runs a numbered sequence of asynchronous steps with a fixed number in flight, as a client
// pipelines calls to a server.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>

namespace bench {

// Runs step(0) ... step(count - 1), at most `window` at a time, on the caller's executor;
// returns when all have ended and re-throws the first failure. Pass `step` as a named
// std::function: GCC 12 destroys a capturing lambda temporary inside co_await twice.
boost::asio::awaitable<void> pipelined(std::size_t count, std::size_t window,
                                       std::function<boost::asio::awaitable<void>(std::size_t)> step);

}  // namespace bench
