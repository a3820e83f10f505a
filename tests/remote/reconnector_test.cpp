// The reconnector's back-off and status, driven by a manual clock.

#include "remote/reconnector.hpp"
#include "tub_fixture.hpp"

#include <boost/asio/ip/tcp.hpp>

namespace remote_test {
namespace {

namespace asio = boost::asio;

std::uint16_t free_port(asio::io_context& io) {
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

TEST(Reconnector, BacksOffWhileUnreachableAndReconnectsAfterLoss) {
  asio::io_context io;
  runtime::ManualClock clock(5000);
  remote::Tub client(io.get_executor(), clock, remote::Identity::ephemeral());
  auto server = std::make_unique<remote::Tub>(io.get_executor(), clock,
                                              remote::Identity::ephemeral());
  std::uint16_t port = free_port(io);
  std::string hint = "tcp:127.0.0.1:" + std::to_string(port);
  server->set_location(hint + ",tor:nowhere.onion:80");
  std::string furl = server->register_reference(std::make_shared<TestService>());
  runtime::run_until_complete(io, client.start());

  int connected = 0;
  remote::Reconnector reconnector(client, furl, &test_service_schema(),
                                  [&](remote::RemoteReference) { ++connected; });
  EXPECT_EQ(reconnector.status().state, "unstarted");
  reconnector.start();
  ASSERT_TRUE(run_until(io, [&] { return reconnector.status().state == "waiting"; }));
  auto status = reconnector.status();
  EXPECT_EQ(status.next_attempt, 5001.0);
  EXPECT_NE(status.hint_statuses[hint].find("refused"), std::string::npos) << status.hint_statuses[hint];
  EXPECT_EQ(status.hint_handlers[hint], "tcp");
  EXPECT_EQ(status.hint_statuses["tor:nowhere.onion:80"], "no handler for hint type 'tor'");

  // Doubling back-off.
  clock.advance(1);
  ASSERT_TRUE(run_until(io, [&] { return reconnector.status().state == "waiting"; }));
  EXPECT_EQ(reconnector.status().next_attempt, 5003.0);

  server->listen_on("tcp:" + std::to_string(port) + ":interface=127.0.0.1");
  runtime::run_until_complete(io, server->start());
  clock.advance(2);
  ASSERT_TRUE(run_until(io, [&] { return connected == 1; }));
  EXPECT_EQ(reconnector.status().state, "connected");
  EXPECT_EQ(reconnector.status().winning_hint, hint);
  EXPECT_EQ(reconnector.status().established_at, 5003.0);

  // A loss restarts the attempts at the initial delay.
  runtime::run_until_complete(io, server->stop());
  ASSERT_TRUE(run_until(io, [&] { return reconnector.status().state == "waiting"; }));
  EXPECT_EQ(reconnector.status().next_attempt, 5004.0);

  // reset() tries at once instead of waiting.
  server = std::make_unique<remote::Tub>(io.get_executor(), clock, server->identity());
  server->listen_on("tcp:" + std::to_string(port) + ":interface=127.0.0.1");
  server->register_reference(std::make_shared<TestService>(), remote::parse_furl(furl).swissnum);
  runtime::run_until_complete(io, server->start());
  reconnector.reset();
  ASSERT_TRUE(run_until(io, [&] { return connected == 2; }));

  reconnector.stop();
  EXPECT_EQ(reconnector.status().state, "unstarted");
}

}  // namespace
}  // namespace remote_test
