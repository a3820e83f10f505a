#pragma once
// A small remote interface for the tests of the protocol, used in-process and by the
// test server program that the multi-process tests launch.

#include "remote/interface.hpp"
#include "remote/referenceable.hpp"
#include "remote/value.hpp"

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace remote_test {

// A named failure raised on purpose by TestService.fail; declared to the protocol, so its
// text reaches callers.
class TestFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

const remote::InterfaceSchema& test_service_schema();
const remote::InterfaceSchema& counter_schema();
const remote::InterfaceSchema& receiver_schema();

// RICounter: increment() -> the new count.
class Counter : public remote::Referenceable {
 public:
  Counter();
  std::int64_t count = 0;
};

// RIReceiver: receive(value) -> the value; remembers what it received.
class Receiver : public remote::Referenceable {
 public:
  Receiver();
  std::vector<remote::Value> received;
};

// RITestService; see test_service.cpp for its methods.
class TestService : public remote::Referenceable {
 public:
  TestService();
  std::uint64_t bytes_written = 0;
  int disconnects_seen = 0;
  int hangs_started = 0;
  int hangs_ended = 0;
  int pings = 0;
  std::vector<remote::RemoteReference> kept;
};

}  // namespace remote_test
