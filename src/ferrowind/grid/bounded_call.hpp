#pragma once
// Remote calls whose wait has a bound.
//
// A remote call completes when the peer answers or its connection is lost; a peer that
// keeps the connection open and never answers would keep the caller waiting for ever.
// call_within gives the caller its answer, its failure, or CallTimedOut after `seconds`
// (wall-clock). A call that timed out is not withdrawn: its late answer is dropped.
// Runs on the event loop of the reference's connection.

#include "remote/remote_reference.hpp"
#include "remote/value.hpp"

#include <boost/asio/awaitable.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace ferrowind::grid {

class CallTimedOut : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

boost::asio::awaitable<remote::Value> call_within(remote::RemoteReference reference,
                                                  std::string method,
                                                  std::vector<remote::Value> args, double seconds);

}  // namespace ferrowind::grid
