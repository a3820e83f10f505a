// The reconnector's back-off and status, driven by a manual clock.

#include "remote/reconnector.hpp"
#include "tub_fixture.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <set>

namespace remote_test {
namespace {

namespace asio = boost::asio;

// Binds an acceptor to port 0 on loopback to get a free port, then closes it on return; nothing
// listens on that port afterwards, so connections to it are refused until a server listens there.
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
  // The location has a tcp hint and a tor hint; no handler exists for tor, so the status records a
  // reason for each hint separately.
  server->set_location(hint + ",tor:nowhere.onion:80");
  std::string furl = server->register_reference(std::make_shared<TestService>());
  runtime::run_until_complete(io, client.start());

  int connected = 0;
  remote::BackoffPolicy policy;
  policy.jitter = 0;
  policy.stable_after = 60;
  remote::Reconnector reconnector(client, furl, &test_service_schema(),
                                  [&](remote::RemoteReference) { ++connected; }, policy);
  EXPECT_EQ(reconnector.status().state, "unstarted");
  reconnector.start();
  // The first attempt at 5000 fails with the connection refused; since jitter is 0, an expected
  // next attempt of 5001 means the first wait is 1 s.
  ASSERT_TRUE(run_until(io, [&] { return reconnector.status().state == "waiting"; }));
  auto status = reconnector.status();
  EXPECT_EQ(status.next_attempt, 5001.0);
  EXPECT_NE(status.hint_statuses[hint].find("refused"), std::string::npos) << status.hint_statuses[hint];
  EXPECT_EQ(status.hint_handlers[hint], "tcp");
  EXPECT_EQ(status.hint_statuses["tor:nowhere.onion:80"], "no handler for hint type 'tor'");

  // Doubling back-off.
  clock.advance(1);
  // The attempt at 5001 fails as well, and the wait doubles to 2 s, giving 5003.
  ASSERT_TRUE(run_until(io, [&] { return reconnector.status().state == "waiting"; }));
  EXPECT_EQ(reconnector.status().next_attempt, 5003.0);

  // Only now does something listen on the free port, so the attempt at 5003 succeeds, and
  // established_at records 5003.
  server->listen_on("tcp:" + std::to_string(port) + ":interface=127.0.0.1");
  runtime::run_until_complete(io, server->start());
  clock.advance(2);
  ASSERT_TRUE(run_until(io, [&] { return connected == 1; }));
  EXPECT_EQ(reconnector.status().state, "connected");
  EXPECT_EQ(reconnector.status().winning_hint, hint);
  EXPECT_EQ(reconnector.status().established_at, 5003.0);

  // A connection lost at once does not count as a success: the back-off goes on.
  runtime::run_until_complete(io, server->stop());
  ASSERT_TRUE(run_until(io, [&] { return reconnector.status().state == "waiting"; }));
  EXPECT_EQ(reconnector.status().next_attempt, 5007.0);

  auto restart_server = [&] {
    // The new tub keeps the old identity and registers under the furl's swissnum, so the original
    // furl reaches it again.
    server = std::make_unique<remote::Tub>(io.get_executor(), clock, server->identity());
    server->listen_on("tcp:" + std::to_string(port) + ":interface=127.0.0.1");
    server->register_reference(std::make_shared<TestService>(), remote::parse_furl(furl).swissnum);
    runtime::run_until_complete(io, server->start());
  };
  restart_server();
  clock.advance(4);
  ASSERT_TRUE(run_until(io, [&] { return connected == 2; }));

  // A loss after the connection stayed up a while restarts at the initial delay (8 s
  // otherwise).
  clock.advance(60);
  // The clock now reads 5067, 60 s after the connection at 5007, which reaches stable_after; the
  // loop is then run for 50 ms so timers due at the new time can run before the loss.
  run_until(io, [] { return false; }, 0.05);
  runtime::run_until_complete(io, server->stop());
  ASSERT_TRUE(run_until(io, [&] { return reconnector.status().state == "waiting"; }));
  // 5067 plus the initial 1 s wait gives 5068.
  EXPECT_EQ(reconnector.status().next_attempt, 5068.0);

  // reset() tries at once instead of waiting.
  restart_server();
  // reset() is called instead of advancing the clock to 5068.
  reconnector.reset();
  ASSERT_TRUE(run_until(io, [&] { return connected == 3; }));

  reconnector.stop();
  EXPECT_EQ(reconnector.status().state, "unstarted");
}

// No server listens at the furl's port, so every attempt fails; 20 waits are sampled, and more
// than 10 distinct values are needed to show the jitter spreads them.
TEST(Reconnector, WaitsAreSpreadByTheJitter) {
  asio::io_context io;
  runtime::ManualClock clock(5000);
  remote::Tub client(io.get_executor(), clock, remote::Identity::ephemeral());
  runtime::run_until_complete(io, client.start());
  std::string furl = remote::Furl{remote::Identity::ephemeral().tub_id(),
                                  {"tcp:127.0.0.1:" + std::to_string(free_port(io))},
                                  remote::new_swissnum()}
                         .to_string();
  remote::BackoffPolicy policy;
  policy.initial_delay = 8;
  policy.factor = 1;  // every wait is drawn from [4, 8]
  policy.jitter = 0.5;
  remote::Reconnector reconnector(client, furl, nullptr, nullptr, policy);
  reconnector.start();
  std::set<double> waits;
  for (int attempt = 0; attempt < 20; ++attempt) {
    ASSERT_TRUE(run_until(io, [&] { return reconnector.status().state == "waiting"; }));
    // next_attempt is dereferenced, so it holds a value whenever the state is waiting.
    double wait = *reconnector.status().next_attempt - clock.now();
    EXPECT_GE(wait, 4.0);
    EXPECT_LE(wait, 8.0);
    waits.insert(wait);
    // Advancing by 8, the largest possible wait, makes sure every drawn wait has passed before the
    // next loop iteration.
    clock.advance(8);
  }
  EXPECT_GT(waits.size(), 10u) << "the waits are not spread";
}

}  // namespace
}  // namespace remote_test
