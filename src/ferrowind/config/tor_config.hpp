#pragma once
// What the [tor] section asks of the Tor provider: how outgoing connections reach Tor, and
// the onion service of the node's listener. Pure readings of the configuration; the
// provider that acts on them is separate.

#include <cstdint>
#include <optional>
#include <string>

namespace ferrowind::config {

class Config;

// How outgoing connections go through Tor (the first rule that applies).
struct TorClientPlan {
  enum class Kind {
    none,           // [tor]enabled false, or no Tor support
    launch,         // a Tor process that the node starts on first use
    socks_port,     // the SOCKS endpoint `endpoint` ([tor]socks.port)
    control_port,   // the SOCKS port that the control port `endpoint` reports
    default_socks,  // Tor's default SOCKS port
  };
  Kind kind = Kind::none;
  std::string endpoint;
  std::optional<std::string> tor_executable;  // for `launch`

  bool operator==(const TorClientPlan&) const = default;
};

TorClientPlan tor_client_plan(const Config& config, bool tor_supported);

// The onion service that forwards `external_port` of the onion address to
// 127.0.0.1:`local_port`, with its key in `private_key_file` (relative to the node
// directory).
struct OnionServicePlan {
  std::string local_port;
  std::string external_port;
  std::string private_key_file;

  bool operator==(const OnionServicePlan&) const = default;
};

// Checks [tor]onion: when true, returns the onion service; otherwise no value. Throws
// ConfigValueError "[tor] onion = true, but we have neither launch=true nor control.port=",
// "[tor] onion = true, but onion.<key>= is missing", or one saying that Tor support is
// missing.
std::optional<OnionServicePlan> check_onion_config(const Config& config, bool tor_supported);

// The endpoint description of the listener behind the onion service ("listen:tor"):
// "tcp:<onion.local_port>:interface=127.0.0.1". Throws MissingConfigEntry without the key.
std::string tor_listener_description(const Config& config);

}  // namespace ferrowind::config
