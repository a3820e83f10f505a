/*
 * Checks how tub_portlocation turns the [node] section's tub.port and tub.location into listening
 * ports and advertised connection hints. Each test builds a Config from a small node section
 * through the fixture's portlocation helper. That helper injects a fixed address list and an
 * allocator that always yields 4567, and counts how often each one is called. The counters show
 * that local addresses are read only when AUTO is expanded, and that a port is allocated only when
 * neither varno.cfg nor client.port names one. The last tests check legacy hint conversion and run
 * the real address and port helpers against the host.
 */
#include "ferrowind/config/config.hpp"
#include "ferrowind/config/tub_portlocation.hpp"

#include "temp_node_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ferrowind::config {
namespace {

using testing::failure_text;
using testing::TempNodeDir;
using Items = std::vector<std::string>;

class TubPortLocationTest : public ::testing::Test {
 protected:
  // Each call parses a new Config over the same temp dir, so a client.port file written by one
  // call is seen by the next. The two lambdas bump the counters before returning their canned
  // values.
  std::optional<TubPortLocation> portlocation(const std::string& node_section) {
    Config config = config_from_string(dir.path(), "client.port", "[node]\n" + node_section);
    return tub_portlocation(
        config, [this] { ++address_probes; return addresses; },
        [this] { ++allocations; return std::uint16_t{4567}; });
  }

  TempNodeDir dir;
  std::vector<std::string> addresses{"127.0.0.1", "192.0.2.7"};
  int address_probes = 0;
  int allocations = 0;
};

TEST_F(TubPortLocationTest, ExplicitPortAndLocation) {
  EXPECT_EQ(portlocation("tub.port = 1234\ntub.location = tcp:example.net:1234\n"),
            (TubPortLocation{{"tcp:1234"}, {"tcp:example.net:1234"}}));
  // A bare number becomes a tcp: endpoint with its decimal value, so the leading zeros of 0099
  // vanish.
  EXPECT_EQ(portlocation("tub.port = 0099\ntub.location = x\n")->ports, Items{"tcp:99"});
  // Blanks around the value are stripped, and endpoint options such as interface= are kept
  // verbatim.
  EXPECT_EQ(portlocation("tub.port =  tcp:1234:interface=127.0.0.1 \ntub.location = x\n")->ports,
            Items{"tcp:1234:interface=127.0.0.1"});
  EXPECT_EQ(address_probes, 0);  // interfaces are looked at only for AUTO
  EXPECT_EQ(allocations, 0);
}

TEST_F(TubPortLocationTest, AutoBecomesOneTcpHintPerLocalAddressInPlace) {
  // With no tub.location the hints default to AUTO, built from port 3456; the interface option
  // does not enter the hints.
  EXPECT_EQ(portlocation("tub.port = tcp:3456:interface=0.0.0.0\n"),
            (TubPortLocation{{"tcp:3456:interface=0.0.0.0"}, {"tcp:127.0.0.1:3456", "tcp:192.0.2.7:3456"}}));
  // AUTO is replaced where it stands, keeping its neighbours' order, and only the first port's
  // number (3456, not 3457) is advertised.
  EXPECT_EQ(portlocation("tub.port = tcp:3456,tcp:3457\ntub.location = tor:a.onion:1,AUTO,b:2\n")->hints,
            (Items{"tor:a.onion:1", "tcp:127.0.0.1:3456", "tcp:192.0.2.7:3456", "b:2"}));
  // A unix endpoint has no TCP port number, so the default AUTO location has nothing to advertise
  // and is refused.
  EXPECT_EQ(failure_text<ConfigValueError>([&] { portlocation("tub.port = unix:/sock\n"); }),
            "tub.location uses AUTO, but tub.port 'unix:/sock' has no TCP port number to advertise");
}

TEST_F(TubPortLocationTest, WithoutPortThePortFileIsWrittenOnceAndReused) {
  // No tub.port is configured, so the allocator runs and its result is written to client.port as
  // "tcp:4567" plus a newline.
  auto first = portlocation("tub.location = tcp:h:1\n");
  EXPECT_EQ(first->ports, Items{"tcp:4567"});
  EXPECT_EQ(dir.read("client.port"), "tcp:4567\n");
  EXPECT_EQ(allocations, 1);
  // The second call reads the stored port back, so the allocation count stays at 1.
  auto second = portlocation("tub.location = tcp:h:1\n");
  EXPECT_EQ(second->ports, Items{"tcp:4567"});
  EXPECT_EQ(allocations, 1);
  // A hand-edited file with a leading blank is stripped and used. An empty node section then gives
  // AUTO hints built from port 8000.
  dir.write("client.port", " 8000\n");
  EXPECT_EQ(portlocation("")->hints, (Items{"tcp:127.0.0.1:8000", "tcp:192.0.2.7:8000"}));
  // tub.port in varno.cfg wins over the file.
  EXPECT_EQ(portlocation("tub.port = tcp:9000\n")->ports, Items{"tcp:9000"});
}

TEST_F(TubPortLocationTest, DisabledEmptyAndZeroPorts) {
  // Disabling both settings gives no listener at all, as nullopt rather than empty lists.
  EXPECT_EQ(portlocation("tub.port = disabled\ntub.location = disabled\n"), std::nullopt);
  struct Case {
    const char* node_section;
    const char* failure;
  };
  for (const Case& c : {
           // Disabling only one side is an error in either direction, even when the other side is
           // AUTO.
           Case{"tub.port = disabled\n", "tub.port is disabled, but not tub.location"},
           Case{"tub.port = disabled\ntub.location = AUTO\n", "tub.port is disabled, but not tub.location"},
           Case{"tub.location = disabled\n", "tub.location is disabled, but not tub.port"},
           Case{"tub.port =\n", "tub.port must not be empty"},
           Case{"tub.port = 1\ntub.location =   \n", "tub.location must not be empty"},
       }) {
    EXPECT_EQ(failure_text<ConfigValueError>([&] { portlocation(c.node_section); }), c.failure)
        << c.node_section;
  }
  // Port 0 is refused in every spelling, including as any item of a comma list, with or without
  // blanks around it.
  for (const char* zero : {"0", "tcp:0", "tcp:port=0", "tcp:0:interface=127.0.0.1", "tcp:5,tcp:0",
                           "tcp:5, tcp:0", "tcp:5,tcp:0 ,tcp:6"}) {
    EXPECT_EQ(failure_text<PortAssignmentRequired>(
                  [&] { portlocation(std::string("tub.port = ") + zero + "\n"); }),
              "tub.port cannot be 0: you must choose.")
        << zero;
  }
  // No failing case, including those without tub.port, left a client.port file behind.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "client.port"));
}

TEST_F(TubPortLocationTest, HiddenIpAddressRefusesAutoAndTcpHints) {
  // With reveal-IP-address false and no tub.location, the default AUTO is refused.
  const std::string hidden = "reveal-IP-address = false\ntub.port = 1234\n";
  EXPECT_EQ(failure_text<PrivacyError>([&] { portlocation(hidden); }), "tub.location uses AUTO");
  EXPECT_EQ(failure_text<PrivacyError>([&] { portlocation(hidden + "tub.location = tor:a.onion:1,AUTO\n"); }),
            "tub.location uses AUTO");
  // A blank after a comma must not hide the hint's type from the check.
  for (const char* tcp_hint : {"tcp:example.net:1234", "example.net:1234", "tor:a.onion:1,10.0.0.1:80",
                               "tor:abc.onion:3457, tcp:198.51.100.7:3457",
                               "tor:abc.onion:3457,\ttcp:198.51.100.7:3457",
                               "tor:abc.onion:3457 , 198.51.100.7:3457"}) {
    // Both explicit tcp: hints and bare host:port hints, which count as tcp, are refused wherever
    // they sit in the list.
    EXPECT_EQ(failure_text<PrivacyError>(
                  [&] { portlocation(hidden + "tub.location = " + tcp_hint + "\n"); }),
              "tub.location includes tcp: hint")
        << tcp_hint;
  }
  EXPECT_EQ(failure_text<PrivacyError>([&] { portlocation(hidden + "tub.location = tor:a.onion:1, AUTO\n"); }),
            "tub.location uses AUTO");
  // Hints of other types pass through unchanged when the IP address is hidden.
  EXPECT_EQ(portlocation(hidden + "tub.location = tor:abc.onion:3457,i2p:x.i2p\n")->hints,
            (Items{"tor:abc.onion:3457", "i2p:x.i2p"}));
  // The privacy checks refuse AUTO before the address list is ever consulted.
  EXPECT_EQ(address_probes, 0);
}

TEST_F(TubPortLocationTest, ItemsAreStrippedOnceAndEmptyOnesDropped) {
  // Empty items between or after commas are dropped, and each item is stripped before AUTO takes
  // port 1234 from the first entry.
  auto result = portlocation("tub.port = tcp:1234 , tcp:1235,\ntub.location = tor:a.onion:1,  AUTO ,, b:2 ,\n");
  EXPECT_EQ(result->ports, (Items{"tcp:1234", "tcp:1235"}));
  EXPECT_EQ(result->hints,
            (Items{"tor:a.onion:1", "tcp:127.0.0.1:1234", "tcp:192.0.2.7:1234", "b:2"}));
}

TEST(LegacyHints, HostPortBecomesTcp) {
  // example.net:1234 gains the tcp: prefix while "host:port" stays as is, so the conversion
  // depends on what follows the colon; typed hints pass unchanged.
  EXPECT_EQ(convert_legacy_hint("example.net:1234"), "tcp:example.net:1234");
  EXPECT_EQ(convert_legacy_hint("tcp:example.net:1234"), "tcp:example.net:1234");
  EXPECT_EQ(convert_legacy_hint("tor:a.onion:80"), "tor:a.onion:80");
  EXPECT_EQ(convert_legacy_hint("host:port"), "host:port");
}

// Runs against the real host interfaces; the loopback address must appear exactly once.
TEST(LocalNetwork, LoopbackIsAmongTheAddressesOnce) {
  std::vector<std::string> addresses = local_ipv4_addresses();
  EXPECT_EQ(std::count(addresses.begin(), addresses.end(), "127.0.0.1"), 1);
}

// Binding the returned port on loopback must succeed, so the allocator hands back a port that is
// free right after the call.
TEST(LocalNetwork, AllocatedPortCanBeBound) {
  std::uint16_t port = allocate_tcp_port();
  ASSERT_NE(port, 0);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

}  // namespace
}  // namespace ferrowind::config
