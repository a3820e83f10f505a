/*
 * Checks how a parsed configuration becomes connection plans: the handler for each hint type, the
 * transport options, and the client and listener plans for Tor and I2P. Each test builds a Config
 * from inline text through config_of, calls one planning function, and compares the returned value
 * or the exact failure text. The set passed to create_default_connection_handlers lists the
 * handler types that may be chosen. The boolean passed to the Tor and I2P functions marks whether
 * that transport is supported.
 */
#include "ferrowind/config/config.hpp"
#include "ferrowind/config/connection_handlers.hpp"
#include "ferrowind/config/i2p_config.hpp"
#include "ferrowind/config/tor_config.hpp"
#include "ferrowind/config/tub_options.hpp"

#include "temp_node_dir.hpp"

#include <gtest/gtest.h>

namespace ferrowind::config {
namespace {

using testing::failure_text;

// Fixes the node directory and the second argument, so each test varies only the file text.
Config config_of(const std::string& text) { return config_from_string("/node", "client.port", text); }

// Handler types offered as available to create_default_connection_handlers.
const std::set<std::string> ALL{"tcp", "tor", "i2p"};
const std::set<std::string> TCP_ONLY{"tcp"};

using Handlers = std::map<std::string, std::string>;

TEST(ConnectionHandlers, EachHintTypeGoesToItsOwnHandlerUnlessTcpIsRedirected) {
  // With an empty file, tor and i2p still map to themselves even when only tcp is available.
  EXPECT_EQ(create_default_connection_handlers(config_of(""), TCP_ONLY),
            (Handlers{{"tcp", "tcp"}, {"tor", "tor"}, {"i2p", "i2p"}}));
  // The tcp value is matched without regard to case, so "TOR" yields "tor".
  EXPECT_EQ(create_default_connection_handlers(config_of("[connections]\ntcp = TOR\n"), ALL),
            (Handlers{{"tcp", "tor"}, {"tor", "tor"}, {"i2p", "i2p"}}));
  // "disabled" removes the tcp entry instead of mapping it.
  EXPECT_EQ(create_default_connection_handlers(config_of("[connections]\ntcp = disabled\n"), TCP_ONLY),
            (Handlers{{"tor", "tor"}, {"i2p", "i2p"}}));
}

TEST(ConnectionHandlers, UnknownOrUnavailableHandlersAndPrivacy) {
  EXPECT_EQ(failure_text<ConfigValueError>([] {
              create_default_connection_handlers(config_of("[connections]\ntcp = socks\n"), ALL);
            }),
            "'varno.cfg [connections] tcp=' uses unknown handler type 'socks'");
  // A known handler type missing from the available set gets a different message from an unknown
  // one.
  EXPECT_EQ(failure_text<ConfigValueError>([] {
              create_default_connection_handlers(config_of("[connections]\ntcp = i2p\n"), TCP_ONLY);
            }),
            "'varno.cfg [connections] tcp=' uses unavailable/disabled handler type 'i2p'");
  // With reveal-ip-address off, leaving tcp on the tcp handler raises PrivacyError. Routing tcp
  // through tor or disabling it, below, is accepted.
  EXPECT_EQ(failure_text<PrivacyError>([] {
              create_default_connection_handlers(config_of("[node]\nreveal-ip-address = no\n"), ALL);
            }),
            "Privacy requested with `reveal-IP-address = false` but `tcp = tcp` conflicts with this.");
  EXPECT_NO_THROW(create_default_connection_handlers(
      config_of("[node]\nreveal-ip-address = no\n[connections]\ntcp = tor\n"), ALL));
  EXPECT_NO_THROW(create_default_connection_handlers(
      config_of("[node]\nreveal-ip-address = no\n[connections]\ntcp = disabled\n"), TCP_ONLY));
}

TEST(TubOptions, SafeDefaultsAndTimeouts) {
  // An empty timeout.disconnect gives no timeout rather than an error. A value with a unit suffix
  // such as "30m" is refused.
  TubOptions options = create_tub_options(config_of("[node]\ntimeout.keepalive = 240\ntimeout.disconnect =\n"));
  EXPECT_TRUE(options.log_local_failures && options.log_remote_failures);
  EXPECT_FALSE(options.expose_remote_exception_types || options.accept_gifts);
  EXPECT_EQ(options.keepalive_timeout, 240);
  EXPECT_EQ(options.disconnect_timeout, std::nullopt);
  EXPECT_THROW(create_tub_options(config_of("[node]\ntimeout.disconnect = 30m\n")), ConfigValueError);
}

TEST(TorSettings, ClientEndpointFirstRuleThatApplies) {
  using Kind = TorClientPlan::Kind;
  struct Case {
    const char* tor_section;
    bool supported;
    Kind kind;
    const char* endpoint;
  };
  for (const Case& c : {
           // Rows follow the rule order. Without support the plan is none; enabled = false wins
           // even over launch; launch wins over socks.port; socks.port wins over control.port;
           // with none of these the default SOCKS plan applies.
           Case{"", false, Kind::none, ""},
           Case{"enabled = false\nlaunch = true\n", true, Kind::none, ""},
           Case{"", true, Kind::default_socks, ""},
           Case{"launch = true\nsocks.port = tcp:1\n", true, Kind::launch, ""},
           Case{"socks.port = tcp:127.0.0.1:9050\ncontrol.port = tcp:2\n", true, Kind::socks_port,
                "tcp:127.0.0.1:9050"},
           Case{"socks.port =\ncontrol.port = tcp:127.0.0.1:9051\n", true, Kind::control_port,
                "tcp:127.0.0.1:9051"},
       }) {
    TorClientPlan plan = tor_client_plan(config_of(std::string("[tor]\n") + c.tor_section), c.supported);
    EXPECT_EQ(plan.kind, c.kind) << c.tor_section;
    EXPECT_EQ(plan.endpoint, c.endpoint) << c.tor_section;
  }
  // The executable path is carried into the plan when launch is set, and "1" reads as true.
  EXPECT_EQ(tor_client_plan(config_of("[tor]\nlaunch = 1\ntor.executable = /usr/bin/tor\n"), true).tor_executable,
            "/usr/bin/tor");
}

TEST(TorSettings, OnionServiceNeedsAControlConnectionAndItsThreeKeys) {
  const std::string keys =
      "onion.local_port = 3457\nonion.external_port = 3457\n"
      "onion.private_key_file = private/tor_onion.privkey\n";
  // With onion off, no plan is returned even without support.
  EXPECT_EQ(check_onion_config(config_of("[tor]\nonion = false\n"), false), std::nullopt);
  EXPECT_EQ(check_onion_config(config_of("[tor]\nonion = true\ncontrol.port = tcp:1\n" + keys), true),
            (OnionServicePlan{"3457", "3457", "private/tor_onion.privkey"}));
  // launch = true can stand in for control.port.
  EXPECT_TRUE(check_onion_config(config_of("[tor]\nonion = true\nlaunch = true\n" + keys), true));
  EXPECT_EQ(failure_text<ConfigValueError>(
                [&] { check_onion_config(config_of("[tor]\nonion = true\n" + keys), true); }),
            "[tor] onion = true, but we have neither launch=true nor control.port=");
  // The same complete configuration fails when the transport is not supported.
  EXPECT_THROW(check_onion_config(config_of("[tor]\nonion = true\nlaunch = true\n" + keys), false),
               ConfigValueError);
  for (const char* missing : {"local_port", "external_port", "private_key_file"}) {
    // The empty key appended after the full set overrides the earlier value, since later values
    // win, so each key's absence is tested alone.
    std::string text = "[tor]\nonion = true\nlaunch = true\n" + keys + "onion." + missing + " =\n";
    EXPECT_EQ(failure_text<ConfigValueError>([&] { check_onion_config(config_of(text), true); }),
              std::string("[tor] onion = true, but onion.") + missing + "= is missing");
  }
  // The listener binds local_port on the loopback interface. Without the keys the call throws
  // MissingConfigEntry.
  EXPECT_EQ(tor_listener_description(config_of("[tor]\n" + keys)), "tcp:3457:interface=127.0.0.1");
  EXPECT_THROW(tor_listener_description(config_of("")), MissingConfigEntry);
}

TEST(I2pSettings, ClientEndpointFirstRuleThatApplies) {
  using Kind = I2pClientPlan::Kind;
  // Without support the plan is none, whatever the section says.
  EXPECT_EQ(i2p_client_plan(config_of("[i2p]\nsam.port = tcp:1\n"), false).kind, Kind::none);
  EXPECT_EQ(i2p_client_plan(config_of("[i2p]\nenabled = off\n"), true).kind, Kind::none);
  I2pClientPlan sam = i2p_client_plan(
      config_of("[i2p]\nsam.port = tcp:127.0.0.1:7656\ndest.private_key_file = k\ni2p.configdir = d\n"), true);
  EXPECT_EQ(sam.kind, Kind::sam_port);
  EXPECT_EQ(sam.sam_port, "tcp:127.0.0.1:7656");
  EXPECT_EQ(sam.dest_private_key_file, "k");
  I2pClientPlan launch = i2p_client_plan(config_of("[i2p]\nlaunch = true\ni2p.executable = x\n"), true);
  EXPECT_EQ(launch.kind, Kind::launch);
  EXPECT_EQ(launch.i2p_executable, "x");
  // Rules are tried in the order sam.port, launch, configdir, then the default router.
  EXPECT_EQ(i2p_client_plan(config_of("[i2p]\ni2p.configdir = /d\n"), true).kind, Kind::configdir);
  EXPECT_EQ(i2p_client_plan(config_of(""), true).kind, Kind::default_router);
  EXPECT_EQ(failure_text<ConfigValueError>([] {
              i2p_client_plan(config_of("[i2p]\nsam.port = tcp:1\nlaunch = yes\n"), true);
            }),
            "varno.cfg [i2p] must not set both sam.port and launch");
  // Setting both sam.port and launch is refused only when the transport is supported. Without
  // support the same text yields none instead of an error.
  EXPECT_EQ(i2p_client_plan(config_of("[i2p]\nsam.port = tcp:1\nlaunch = yes\n"), false).kind, Kind::none);
}

TEST(I2pSettings, DestinationChecks) {
  const std::string keys = "dest.port = 3457\ndest.private_key_file = private/i2p_dest.privkey\n";
  EXPECT_NO_THROW(check_dest_config(config_of("[i2p]\ndest = false\n"), false));
  // A destination needs sam.port or configdir plus both dest keys.
  EXPECT_NO_THROW(check_dest_config(config_of("[i2p]\ndest = true\nsam.port = tcp:1\n" + keys), true));
  EXPECT_NO_THROW(check_dest_config(config_of("[i2p]\ndest = true\ni2p.configdir = /d\n" + keys), true));
  EXPECT_THROW(check_dest_config(config_of("[i2p]\ndest = true\nsam.port = tcp:1\n" + keys), false),
               ConfigValueError);
  EXPECT_EQ(failure_text<ConfigValueError>(
                [&] { check_dest_config(config_of("[i2p]\ndest = true\n" + keys), true); }),
            "[i2p] dest = true, but we have neither sam.port= nor launch=true nor configdir=");
  // launch is refused as under development even when every key is set.
  EXPECT_EQ(failure_text<ConfigValueError>(
                [&] { check_dest_config(config_of("[i2p]\ndest = true\nlaunch = true\n" + keys), true); }),
            "[i2p] launch is under development.");
  for (const char* missing : {"port", "private_key_file"}) {
    std::string text = "[i2p]\ndest = true\nsam.port = tcp:1\n" + keys + "dest." + missing + " =\n";
    EXPECT_EQ(failure_text<ConfigValueError>([&] { check_dest_config(config_of(text), true); }),
              std::string("[i2p] dest = true, but dest.") + missing + "= is missing");
  }
  // Colons in the SAM endpoint are escaped with backslashes so they stay inside one field of the
  // colon-separated description. Without sam.port the call throws MissingConfigEntry.
  EXPECT_EQ(i2p_listener_description(config_of("[i2p]\nsam.port = tcp:127.0.0.1:7656\n" + keys)),
            "i2p:private/i2p_dest.privkey:3457:api=SAM:apiEndpoint=tcp\\:127.0.0.1\\:7656");
  EXPECT_THROW(i2p_listener_description(config_of("[i2p]\n" + keys)), MissingConfigEntry);
}

}  // namespace
}  // namespace ferrowind::config
