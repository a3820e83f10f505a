#pragma once
// Two tubs on one event loop, talking real TLS over loopback, and a raw TLS peer that
// speaks whatever bytes a test gives it (for the malformed-input tests).

#include "remote/failure.hpp"
#include "remote/furl.hpp"
#include "remote/message.hpp"
#include "remote/reconnector.hpp"
#include "remote/tub.hpp"
#include "runtime/clock.hpp"
#include "runtime/event_loop.hpp"
#include "test_service.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace remote_test {

// Encodes and decodes hand-made messages for the raw peer; references cannot occur in them.
class NoReferences : public remote::ReferenceCodec {
 public:
  std::uint64_t export_object(const std::shared_ptr<remote::Referenceable>&) override { return 1; }
  std::optional<std::uint64_t> returned_id(const remote::RemoteReference&) override { return 1; }
  remote::Value import_object(std::uint64_t, const std::string&) override { return {}; }
  remote::Value returned_object(std::uint64_t) override { return {}; }
};
// A whole frame holding `message`.
std::string encoded(const remote::Message& message);
remote::Message decoded(const std::string& body);

// Runs `io` until `done()` holds or `seconds` of wall-clock time passed; returns done().
bool run_until(boost::asio::io_context& io, const std::function<bool()>& done,
               double seconds = 10);

class TubPair : public testing::Test {
 protected:
  explicit TubPair(remote::TubOptions server_options = {}, runtime::Clock* clock = nullptr,
                   remote::TubOptions client_options = {});
  ~TubPair() override;

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime::run_until_complete(io, std::move(task));
  }
  void run(boost::asio::awaitable<void> task) { runtime::run_until_complete(io, std::move(task)); }

  remote::RemoteReference connect(const remote::InterfaceSchema* schema = &test_service_schema());
  remote::Value call(const remote::RemoteReference& ref, std::string method,
                     std::vector<remote::Value> args = {});

  boost::asio::io_context io;
  runtime::RealClock real_clock{io.get_executor()};
  runtime::Clock& clock;
  std::unique_ptr<remote::Tub> server;
  std::unique_ptr<remote::Tub> client;
  std::shared_ptr<TestService> service = std::make_shared<TestService>();
  std::uint16_t port = 0;
  std::string furl;
};

// A TLS client with its own certificate that sends raw bytes.
class RawPeer {
 public:
  // `source`: the loopback address to connect from (the whole of 127.0.0.0/8 is local).
  RawPeer(boost::asio::io_context& io, std::uint16_t port, std::string source = "127.0.0.1");
  ~RawPeer();
  // Connects and completes the TLS handshake; false when that failed.
  bool handshake();
  // Connects over plain TCP and sends `bytes` without TLS.
  void send_plain(const std::string& bytes);
  void send(const std::string& bytes);
  // A frame holding `body`.
  static std::string frame(const std::string& body);
  // Reads one frame body; nullopt when the connection closed or `seconds` passed.
  std::optional<std::string> read_frame(double seconds = 5);
  // True when the server closed the connection within `seconds`.
  bool closed_by_server(double seconds = 5);

  struct State;

 private:
  boost::asio::io_context& io_;
  std::unique_ptr<State> state_;
};

}  // namespace remote_test
