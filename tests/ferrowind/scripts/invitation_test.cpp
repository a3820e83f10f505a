// Invitations over a wormhole relay of our own on 127.0.0.1: `varno invite` and `varno
// create-client --join` as two real processes, and a scripted inviting side (the test
// itself) for inviters that misbehave.

#include "ferrowind/scripts/invitation_messages.hpp"
#include "runtime/clock.hpp"
#include "support/varno_process.hpp"
#include "scripts_test_support.hpp"
#include "wormhole/mailbox.hpp"
#include "wormhole/test_relay.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace ferrowind::scripts {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ScratchDir;
using testing::slurp;
using varno_test::VarnoProcess;

// A FURL built from 32 'a's and 32 'b's around a loopback address. The tests only check where this
// exact text turns up in written files and in output.
const std::string INTRODUCER_FURL =
    "pb://" + std::string(32, 'a') + "@tcp:127.0.0.1:4321/" + std::string(32, 'b');

// A relay on a thread of its own, for the processes of a test.
class RelayThread {
 public:
  // The relay is started on io_ before the thread begins running it, so url() is usable as soon as
  // construction returns. The work guard keeps io_.run() from returning while the relay has
  // nothing to do.
  explicit RelayThread(test_relay::RelayBehaviour behaviour = {}) {
    auto relay = std::make_shared<test_relay::Relay>();
    relay->behaviour = behaviour;
    url_ = test_relay::start(io_, relay);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Releasing the guard and stopping io_ makes run() return on the relay thread, so join() can
  // finish. In these tests the RelayThread is declared before the processes that use it, so those
  // processes are destroyed first.
  ~RelayThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  const std::string& url() const { return url_; }

 private:
  asio::io_context io_;
  // Declared after io_ because it is built from io_'s executor. It keeps run() busy until the
  // destructor resets it.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::string url_;
  std::thread thread_;
};

// True only when some '\n'-separated line equals wanted exactly. For example, "shares.needed = 2"
// does not match a line reading "shares.needed = 20".
bool has_line(const std::string& text, const std::string& wanted) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line == wanted) return true;
  }
  return false;
}

// The code an inviter printed, once it has.
std::string code_of(VarnoProcess& inviter) {
  std::string code;
  // Polls the inviter's standard output for up to 30 seconds. The code is the text after the
  // prefix up to the next newline, so "Invite Code for client: 3-x-y\n" gives "3-x-y". While that
  // newline has not arrived, end stays npos and polling goes on. An empty result means the inviter
  // exited or the wait ran out before a code appeared.
  varno_test::wait_for(
      [&] {
        const std::string prefix = "Invite Code for client: ";
        std::string out = inviter.out();
        auto start = out.find(prefix);
        auto end = start == std::string::npos ? start : out.find('\n', start);
        if (end != std::string::npos) code = out.substr(start + prefix.size(), end - start - prefix.size());
        return !code.empty() || inviter.exited();
      },
      30s);
  return code;
}

// Each test gets a fresh scratch directory. joined is the directory passed to create-client
// --join, and the tests look there for varno.cfg and private/introducers.yaml.
class Invitations : public ::testing::Test {
 protected:
  // A client node that invites: its encoding parameters and its introducer.
  fs::path inviter_node(bool with_introducer = true) {
    // Writes the encoding values needed 2, total 5 and happy 4, which the joining side is expected
    // to copy. With with_introducer false, no introducers.yaml is written.
    fs::path dir = scratch.path() / "inviter";
    scratch.write("inviter/varno.cfg",
                  "[node]\nnickname = inviter\n[client]\nshares.needed = 2\nshares.total = 5\n"
                  "shares.happy = 4\n");
    if (with_introducer) {
      scratch.write("inviter/private/introducers.yaml",
                    "introducers:\n  default:\n    furl: " + INTRODUCER_FURL + "\n");
    }
    return dir;
  }

  std::vector<std::string> join_args(const std::string& url, const std::string& code) {
    // The relay URL is a global option, so it comes before the create-client command.
    return {"--wormhole-server=" + url, "create-client", "--join=" + code, joined.string()};
  }

  ScratchDir scratch;
  fs::path joined = scratch.path() / "joined";
};

TEST_F(Invitations, AJoiningNodeWritesTheInvitersGridSettings) {
  RelayThread relay;
  fs::path inviter_dir = inviter_node();
  VarnoProcess inviter({"--wormhole-server=" + relay.url(), "-d", inviter_dir.string(), "invite", "bob"});
  // The joiner is given the code on its command line, so the inviter must print it before the
  // joiner can start.
  std::string code = code_of(inviter);
  ASSERT_FALSE(code.empty()) << inviter.out() << inviter.err();

  VarnoProcess joiner(join_args(relay.url(), code));
  ASSERT_EQ(joiner.wait(), 0) << joiner.out() << joiner.err();
  ASSERT_EQ(inviter.wait(), 0) << inviter.out() << inviter.err();

  std::string config = slurp(joined / "varno.cfg");
  EXPECT_TRUE(has_line(config, "shares.needed = 2")) << config;
  EXPECT_TRUE(has_line(config, "shares.total = 5")) << config;
  EXPECT_TRUE(has_line(config, "shares.happy = 4")) << config;
  EXPECT_TRUE(has_line(config, "nickname = bob")) << config;
  // The introducer FURL must land in private/introducers.yaml and never in varno.cfg.
  EXPECT_EQ(config.find(INTRODUCER_FURL), std::string::npos);
  EXPECT_NE(slurp(joined / "private" / "introducers.yaml").find(INTRODUCER_FURL), std::string::npos);

  // The joiner reports each step on standard output and masks the introducer in its list of
  // overridden settings.
  const std::string out = joiner.out();
  for (const char* line : {"Connected to wormhole server", "  received server introduction",
                           "  received configuration", "Encoding: 2 of 5 shares, on at least 4 servers",
                           "Overriding the following config:", "  nickname: bob",
                           "  introducer: [sensitive data; see varno.cfg]"}) {
    EXPECT_TRUE(has_line(out, line)) << line << "\n" << out;
  }
  EXPECT_TRUE(has_line(out, "Opening wormhole with code '" + code + "'"));
  EXPECT_EQ(out.find(INTRODUCER_FURL), std::string::npos) << "the introducer is never printed";
  // The inviter reports the matching steps on its side, ending with success.
  for (const char* line : {"Connected to wormhole server", "  received client introduction",
                           "  transmitting configuration", "Completed successfully"}) {
    EXPECT_TRUE(has_line(inviter.out(), line)) << line << "\n" << inviter.out();
  }
}

TEST_F(Invitations, AWrongCodeOrAnAlteringRelayFailsBothSides) {
  {
    RelayThread relay;
    VarnoProcess inviter({"--wormhole-server=" + relay.url(), "-d", inviter_node().string(), "invite", "bob"});
    std::string code = code_of(inviter);
    ASSERT_FALSE(code.empty());
    // Keeps the part before the first dash and replaces the rest, so "7-apple-pear" becomes
    // "7-wrong-words". The joiner reaches the inviter's channel but with different words, and both
    // sides must exit 1.
    std::string wrong = code.substr(0, code.find('-')) + "-wrong-words";
    VarnoProcess joiner(join_args(relay.url(), wrong));
    EXPECT_EQ(joiner.wait(), 1);
    EXPECT_NE(joiner.err().find("the code is wrong"), std::string::npos) << joiner.err();
    EXPECT_EQ(inviter.wait(), 1);
    EXPECT_FALSE(fs::exists(joined / "varno.cfg"));
    fs::remove_all(joined);
    fs::remove_all(scratch.path() / "inviter");
  }
  // With tamper set, the relay alters what passes through it. Neither side may accept this, and no
  // varno.cfg may be written.
  test_relay::RelayBehaviour altering;
  altering.tamper = true;
  RelayThread tampering(altering);
  VarnoProcess inviter({"--wormhole-server=" + tampering.url(), "-d", inviter_node().string(), "invite", "bob"});
  std::string code = code_of(inviter);
  ASSERT_FALSE(code.empty());
  VarnoProcess joiner(join_args(tampering.url(), code));
  EXPECT_EQ(joiner.wait(), 1);
  EXPECT_EQ(inviter.wait(), 1);
  EXPECT_FALSE(fs::exists(joined / "varno.cfg"));
}

TEST_F(Invitations, AnInviterWithoutAnIntroducerSaysSo) {
  // No relay is started here. The inviter has no introducers.yaml and must fail with exit status 1
  // and the introducer message.
  VarnoProcess inviter({"--wormhole-server=ws://127.0.0.1:1/v1", "-d", inviter_node(false).string(),
                        "invite", "bob"});
  EXPECT_EQ(inviter.wait(), 1);
  EXPECT_NE(inviter.err().find("Can't find introducer FURL for node '"), std::string::npos) << inviter.err();
}

// The test as the inviting side: sends `introduction`, then `configuration`.
void scripted_inviter(std::string url, std::string introduction, std::string configuration,
                      std::promise<std::string>& code) {
  // Plays the inviting side by hand so the test can send messages a real inviter never would. The
  // code goes into the promise as soon as it is allocated, which lets the caller start the joiner.
  // The joiner's reply is received and ignored before the configuration is sent.
  asio::io_context io;
  runtime::RealClock clock(io.get_executor());
  auto task = [&]() -> asio::awaitable<void> {
    auto mailbox = co_await wormhole::Mailbox::connect(io.get_executor(), clock, url,
                                                       "varno-pelm.invite/v1");
    code.set_value(co_await mailbox->allocate_code());
    co_await mailbox->send(introduction);
    co_await mailbox->receive();
    co_await mailbox->send(configuration);
    co_await mailbox->close("happy");
  };
  // The completion handler discards any exception. If connecting or allocating fails, the promise
  // stays unset and the caller's 30-second wait on its future fails instead. run_for limits the
  // thread to 30 seconds, so join() returns.
  asio::co_spawn(io, task(), [](std::exception_ptr) {});
  io.run_for(30s);
}

TEST_F(Invitations, WhatAnInviterSendsIsCheckedBeforeItIsWritten) {
  const std::string server = introduction_message("server-v1");
  struct Case {
    std::string introduction;
    std::string configuration;
    std::string failure;  // on standard error
  };
  // shares-total is always the string "5" and shares-happy the number 4. needed and nickname are
  // pasted in as raw JSON, so string values must arrive already quoted. For example, config("6",
  // "\"bob\"", F) gives needed 6 over total 5, hence "larger than its shares-total".
  auto config = [](const std::string& needed, const std::string& nickname, const std::string& furl) {
    return R"({"shares-needed": )" + needed + R"(, "shares-total": "5", "shares-happy": 4, "nickname": )" +
           nickname + R"(, "introducer": ")" + furl + R"("})";
  };
  // The first two cases fail on the introduction alone, so their configuration is just {}. "\"0\""
  // and 300 fall outside 1 to 256. A string with an embedded newline is not an integer at all.
  const Case cases[] = {
      {R"({"hello": 1})", "{}", "  Expected 'abilities' in server introduction"},
      {introduction_message("client-v1"), "{}", "  Expected 'server-v1' in server abilities"},
      {server, config("\"0\"", "\"bob\"", INTRODUCER_FURL), "share counts must be integers from 1 to 256"},
      {server, config("300", "\"bob\"", INTRODUCER_FURL), "share counts must be integers from 1 to 256"},
      {server, config("\"2\\n[storage]\"", "\"bob\"", INTRODUCER_FURL), "share counts must be integers"},
      {server, config("6", "\"bob\"", INTRODUCER_FURL), "shares-needed is larger than its shares-total"},
      {server, config("2", "\"bob\\n[storage]\\nenabled = true\"", INTRODUCER_FURL),
       "nickname must be one line of printable UTF-8 text"},
      {server, config("2", "\"bell\\u0007\"", INTRODUCER_FURL), "nickname must be one line"},
      {server, config("2", "\"bob\"", "not a furl"), "introducer is not a valid furl"},
      {server, config("2", "\"bob\"", INTRODUCER_FURL + "\\nx"), "introducer is not a valid furl"},
      {server, config("2", "[1]", INTRODUCER_FURL), "\"nickname\" is not text"},
      {server, "[]", "is not a JSON object"},
  };
  RelayThread relay;
  for (const Case& c : cases) {
    std::promise<std::string> code;
    // std::thread copies its arguments, so the promise is wrapped in std::ref to reach the
    // caller's object.
    std::thread inviter(scripted_inviter, relay.url(), c.introduction, c.configuration, std::ref(code));
    auto allocated = code.get_future();
    ASSERT_EQ(allocated.wait_for(30s), std::future_status::ready);
    VarnoProcess joiner(join_args(relay.url(), allocated.get()));
    // Each refusal must exit 1, print the expected text and leave no varno.cfg. The inviter thread
    // is then joined and joined is removed before the next case reuses the same relay.
    EXPECT_EQ(joiner.wait(), 1) << c.configuration;
    EXPECT_NE(joiner.err().find(c.failure), std::string::npos) << c.configuration << "\n" << joiner.err();
    EXPECT_FALSE(fs::exists(joined / "varno.cfg")) << c.configuration;
    inviter.join();
    fs::remove_all(joined);
  }
}

TEST(InvitationMessages, IntroductionsAndConfigurationsReadBack) {
  // The two texts are what comes back for each problem: "none" when abilities is not an object,
  // and "missing" when it lacks the wanted ability. Keys other than the wanted one are ignored.
  IntroductionTexts texts{"none", "missing"};
  EXPECT_EQ(introduction_problem(introduction_message("server-v1"), "server-v1", texts), std::nullopt);
  EXPECT_EQ(introduction_problem(R"({"abilities": {"server-v1": {}, "other": 1}})", "server-v1", texts),
            std::nullopt);
  EXPECT_EQ(introduction_problem(R"({"abilities": []})", "server-v1", texts), "none");
  EXPECT_EQ(introduction_problem(R"({"abilities": {}})", "server-v1", texts), "missing");
  EXPECT_NE(introduction_problem("not json", "server-v1", texts), std::nullopt);

  Invitation sent{"2", "5", "4", "bob", INTRODUCER_FURL};
  // A configuration built from an Invitation must parse back field for field and pass the validity
  // check.
  Invitation back = parse_invitation(configuration_message(sent));
  EXPECT_EQ(back.shares_needed, "2");
  EXPECT_EQ(back.shares_total, "5");
  EXPECT_EQ(back.shares_happy, "4");
  EXPECT_EQ(back.nickname, "bob");
  EXPECT_EQ(back.introducer, INTRODUCER_FURL);
  EXPECT_EQ(invitation_problem(back), std::nullopt);
  // Numbers count like text; null and absent keys leave the option as it was.
  Invitation numbers = parse_invitation(R"({"shares-needed": 1, "shares-total": 256, "nickname": null})");
  EXPECT_EQ(numbers.shares_needed, "1");
  EXPECT_EQ(numbers.shares_total, "256");
  EXPECT_EQ(numbers.nickname, std::nullopt);
  EXPECT_EQ(numbers.introducer, std::nullopt);
  EXPECT_EQ(invitation_problem(numbers), std::nullopt);
  // A fractional number is neither text nor an integer count, and it makes parsing throw.
  EXPECT_THROW(parse_invitation(R"({"shares-needed": 2.5})"), std::runtime_error);
}

}  // namespace
}  // namespace ferrowind::scripts
