/*
 * Checks the wormhole mailbox client in layers: parsing of relay messages, relay URLs and codes,
 * phase keys and sealed boxes, and finally whole exchanges through the in-process test_relay. In
 * an exchange, an inviter coroutine allocates a code and a joiner coroutine claims it. Both run on
 * one io_context thread, sharing an Exchange record and a runtime::Event that tells the joiner
 * when the code exists. Each coroutine catches its own failure and stores it as text, so a test
 * can compare what both sides saw, including the effect of a wrong code or a tampering relay.
 * Relay refusal and silence are tested with a lone connect on a manual clock.
 */
#include "wormhole/mailbox.hpp"

#include "netio/stream.hpp"
#include "runtime/clock.hpp"
#include "runtime/event.hpp"
#include "support/scripted_peer.hpp"
#include "wormhole/test_relay.hpp"

#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using test_support::failure_text;
using wormhole::Mailbox;

TEST(MailboxParsing, ServerMessages) {
  struct Case {
    const char* text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"({"type":"welcome","welcome":{"motd":"hi"}})", true},
      {R"({"type":"allocated","nameplate":"4"})", true},
      {R"({"type":"claimed","mailbox":"abc"})", true},
      {R"({"type":"message","side":"s","phase":"0","body":"00"})", true},
      {R"({"type":"ack","id":"1"})", true},
      {R"({"type":"welcome","welcome":"x"})", false},
      {R"({"type":"allocated","nameplate":4})", false},
      {R"({"type":"claimed"})", false},
      {R"({"type":"message","side":"s","phase":0,"body":"00"})", false},
      {R"({"type":"message","side":"s","phase":"0"})", false},
      {R"({"type":"error"})", false},
      {R"({"type":5})", false},
      {R"(["type"])", false},
      {R"({"type":"ack")", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Valid cases fit well under the 1000 limit. Invalid ones cover wrong JSON types for required
    // fields, missing fields, an error type without fields, a non-object, truncated JSON and empty
    // input.
    if (c.ok) {
      EXPECT_NO_THROW(wormhole::parse_server_message(c.text, 1000));
    } else {
      EXPECT_THROW(wormhole::parse_server_message(c.text, 1000), wormhole::MailboxError);
    }
  }
  // A well-formed ack padded past the 1000 limit given as the second argument, so it is refused
  // for size alone.
  std::string big = R"({"type":"ack","pad":")" + std::string(2000, 'a') + "\"}";
  EXPECT_THROW(wormhole::parse_server_message(big, 1000), wormhole::MailboxError);
}

TEST(MailboxParsing, UrlsAndCodes) {
  auto url = wormhole::parse_relay_url("ws://relay.example:4000/v1");
  EXPECT_EQ(url.host, "relay.example");
  EXPECT_EQ(url.port, "4000");
  EXPECT_EQ(url.path, "/v1");
  // With no port the default is 80, and a missing path is still accepted.
  EXPECT_EQ(wormhole::parse_relay_url("ws://h").port, "80");
  // Rejected: a scheme other than ws, an empty host, ports 0 and 99999 outside 1..65535, and a
  // space in the path.
  for (const char* bad : {"wss://h/v1", "http://h", "ws://:80/", "ws://h:0/", "ws://h:99999/", "ws://h/a b"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(wormhole::parse_relay_url(bad), std::invalid_argument);
  }
  // The nameplate is the text before the first hyphen. The bad codes lack digits, words or a
  // separator, or contain whitespace, and must each be refused.
  EXPECT_EQ(wormhole::code_nameplate("12-apple-pie"), "12");
  for (const char* bad : {"", "apple-pie", "12", "12-", "-apple", "12-apple pie", "12-a\nb", "1x-a"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(wormhole::code_nameplate(bad), std::invalid_argument);
  }
}

TEST(MailboxCrypto, BoxesOpenOnlyUnderTheirKey) {
  std::string key(32, 'k');
  std::string a0 = wormhole::derive_phase_key(key, "sideA", "0");
  EXPECT_NE(a0, wormhole::derive_phase_key(key, "sideB", "0"));
  EXPECT_NE(a0, wormhole::derive_phase_key(key, "sideA", "1"));
  EXPECT_NE(a0, wormhole::derive_phase_key(std::string(32, 'j'), "sideA", "0"));
  std::string box = wormhole::seal(a0, "configuration");
  EXPECT_EQ(wormhole::open_box(a0, box), "configuration");
  EXPECT_NE(box, wormhole::seal(a0, "configuration"));  // fresh nonce each time
  // Flipping one bit at the start, in the middle or in the last byte must break authentication.
  // Truncating the box to 20 bytes, or opening it with another side's key, must fail the same way.
  for (std::size_t i : {std::size_t(0), std::size_t(30), box.size() - 1}) {
    std::string altered = box;
    altered[i] ^= 1;
    EXPECT_THROW(wormhole::open_box(a0, altered), wormhole::WrongCodeError);
  }
  EXPECT_THROW(wormhole::open_box(a0, box.substr(0, 20)), wormhole::WrongCodeError);
  EXPECT_THROW(wormhole::open_box(wormhole::derive_phase_key(key, "sideB", "0"), box),
               wormhole::WrongCodeError);
}

// Runs an inviter (allocates the code, sends two messages, receives one) and a joiner (uses
// the code it is given, possibly altered) against one relay.
struct Exchange {
  // Written by both coroutines on one thread, so no locking is needed; an empty failure string
  // means that side finished without error.
  std::string inviter_failure;
  std::string joiner_failure;
  std::string code;
  std::vector<std::string> joiner_received;
  std::string inviter_received;
};

asio::awaitable<void> inviter(asio::io_context& io, runtime::Clock& clock, std::string url,
                              Exchange& out, runtime::Event& code_ready) {
  try {
    auto box = co_await Mailbox::connect(io.get_executor(), clock, url, "varno/invite");
    out.code = co_await box->allocate_code();
    // Wakes the joiner, which cannot claim the mailbox until the code exists.
    code_ready.notify_all();
    co_await box->send(R"({"abilities":{"server-v1":{}}})");
    out.inviter_received = co_await box->receive();
    co_await box->send(R"({"shares-needed":"2","shares-total":"5","shares-happy":"4"})");
    co_await box->close("happy");
  } catch (const std::exception& e) {
    out.inviter_failure = e.what();
  }
  // If allocation failed, no code was published. Waking the joiner here lets it see
  // inviter_failure and stop, instead of waiting until the run_for bound.
  if (out.code.empty()) code_ready.notify_all();
}

asio::awaitable<void> joiner(asio::io_context& io, runtime::Clock& clock, std::string url,
                             Exchange& out, runtime::Event& code_ready, std::string suffix) {
  try {
    while (out.code.empty() && out.inviter_failure.empty()) co_await code_ready.wait();
    auto box = co_await Mailbox::connect(io.get_executor(), clock, url, "varno/invite");
    // The suffix alters the code for the wrong-code case; an empty suffix leaves it intact.
    std::string code = out.code + suffix;
    co_await box->set_code(code);
    co_await box->send(R"({"abilities":{"client-v1":{}}})");
    out.joiner_received.push_back(co_await box->receive());
    out.joiner_received.push_back(co_await box->receive());
    co_await box->close("happy");
  } catch (const std::exception& e) {
    out.joiner_failure = e.what();
  }
}

Exchange run_exchange(test_relay::RelayBehaviour behaviour, std::string suffix,
                      std::shared_ptr<test_relay::Relay>* relay_out = nullptr) {
  asio::io_context io;
  runtime::RealClock clock(io.get_executor());
  auto relay = std::make_shared<test_relay::Relay>();
  relay->behaviour = behaviour;
  std::string url = test_relay::start(io, relay);
  Exchange out;
  runtime::Event code_ready(io.get_executor());
  int finished = 0;
  // Each coroutine's completion raises the count. Stopping after the second lets io.run_for return
  // at once instead of running out the 60 seconds.
  auto done = [&](std::exception_ptr) {
    if (++finished == 2) io.stop();
  };
  asio::co_spawn(io, inviter(io, clock, url, out, code_ready), done);
  asio::co_spawn(io, joiner(io, clock, url, out, code_ready, suffix), done);
  io.run_for(std::chrono::seconds(60));  // a bound for a broken build, never reached when it works
  EXPECT_EQ(finished, 2);
  if (relay_out) *relay_out = relay;
  return out;
}

TEST(Mailbox, InvitationExchangeThroughARelay) {
  std::shared_ptr<test_relay::Relay> relay;
  Exchange out = run_exchange({}, "", &relay);
  EXPECT_EQ(out.inviter_failure, "");
  EXPECT_EQ(out.joiner_failure, "");
  // The inviter's code from this fresh relay must carry nameplate 1.
  EXPECT_EQ(wormhole::code_nameplate(out.code), "1");
  EXPECT_EQ(out.inviter_received, R"({"abilities":{"client-v1":{}}})");
  EXPECT_EQ(out.joiner_received,
            (std::vector<std::string>{R"({"abilities":{"server-v1":{}}})",
                                      R"({"shares-needed":"2","shares-total":"5","shares-happy":"4"})"}));
  EXPECT_EQ(relay->appids, (std::vector<std::string>{"varno/invite", "varno/invite"}));
  // Nothing the relay carried holds the plaintext.
  for (const auto& [name, mailbox] : relay->mailboxes) {
    for (const auto& message : mailbox.messages) {
      EXPECT_EQ(message.dump().find("abilities"), std::string::npos);
      EXPECT_EQ(message.dump().find("shares"), std::string::npos);
    }
  }
}

TEST(Mailbox, WrongCodeAndAlteringRelayFail) {
  struct Case {
    const char* name;
    test_relay::RelayBehaviour behaviour;
    std::string suffix;
  };
  test_relay::RelayBehaviour tamper;
  tamper.tamper = true;
  const std::vector<Case> cases = {
      {"wrong code", {}, "x"},
      {"relay alters messages", tamper, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange out = run_exchange(c.behaviour, c.suffix);
    // A changed code and a changed message both reach the joiner as the same wrong-code failure,
    // raised before it receives anything.
    EXPECT_NE(out.joiner_failure.find("wrong code"), std::string::npos) << out.joiner_failure;
    EXPECT_TRUE(out.joiner_received.empty());
    // The code, the secret of the exchange, is not in any failure text.
    EXPECT_EQ(out.joiner_failure.find(out.code), std::string::npos);
    EXPECT_EQ(out.inviter_failure.find(out.code), std::string::npos);
  }
}

TEST(Mailbox, RelayThatRefusesOrFreezes) {
  struct Case {
    const char* name;
    test_relay::RelayBehaviour behaviour;
    std::string failure;
  };
  test_relay::RelayBehaviour refusing;
  refusing.welcome_error = "this relay is closed";
  test_relay::RelayBehaviour silent;
  silent.silent = true;
  const std::vector<Case> cases = {
      {"refuses", refusing, "this relay is closed"},
      {"silent", silent, "in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    runtime::ManualClock clock;
    auto relay = std::make_shared<test_relay::Relay>();
    relay->behaviour = c.behaviour;
    std::string url = test_relay::start(io, relay);
    auto task = [&]() -> asio::awaitable<void> {
      auto box = co_await Mailbox::connect(io.get_executor(), clock, url, "app");
    };
    // The silent relay's failure can only come from run_task_advancing moving the manual clock
    // past the connect's wait. For the refusing relay, the relay's own welcome error text must
    // reach the caller.
    std::string failure = failure_text(test_support::run_task_advancing(io, clock, task(), 10.0));
    EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
  }
}

}  // namespace
