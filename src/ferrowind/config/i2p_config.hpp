#pragma once
// What the [i2p] section asks of the I2P provider: how outgoing connections reach an I2P
// router, and the destination of the node's listener. Pure readings of the configuration;
// the provider that acts on them is separate.

#include <optional>
#include <string>

namespace ferrowind::config {

class Config;

// How outgoing connections go through I2P (the first rule that applies).
struct I2pClientPlan {
  enum class Kind {
    none,            // [i2p]enabled false, or no I2P support
    sam_port,        // the SAM interface `sam_port`
    launch,          // a launched router (`configdir`, `i2p_executable`)
    configdir,       // the local router of `configdir`
    default_router,  // the default local router
  };
  Kind kind = Kind::none;
  std::string sam_port;
  std::string configdir;
  std::optional<std::string> i2p_executable;
  std::optional<std::string> dest_private_key_file;  // key for sam_port and default_router

  bool operator==(const I2pClientPlan&) const = default;
};

// Throws ConfigValueError "varno.cfg [i2p] must not set both sam.port and launch".
I2pClientPlan i2p_client_plan(const Config& config, bool i2p_supported);

// Checks [i2p]dest. Throws ConfigValueError "[i2p] dest = true, but we have neither
// sam.port= nor launch=true nor configdir=", "[i2p] launch is under development.",
// "[i2p] dest = true, but dest.<key>= is missing", or one saying that I2P support is
// missing.
void check_dest_config(const Config& config, bool i2p_supported);

// The listener description for "listen:i2p":
// "i2p:<dest.private_key_file>:<dest.port>:api=SAM:apiEndpoint=<sam.port, ':' as '\:'>".
// Throws MissingConfigEntry when a key is absent.
std::string i2p_listener_description(const Config& config);

}  // namespace ferrowind::config
