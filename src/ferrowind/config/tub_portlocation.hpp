#pragma once
// Where the node's remote-object listener listens ([node]tub.port) and what it advertises
// ([node]tub.location), with the privacy rule of [node]reveal-IP-address.

#include "ferrowind/config/local_network.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrowind::config {

class Config;

// The one parse of both lists: the listener binds `ports` and advertises `hints` exactly as
// given here, so the privacy check below sees the same hints that end up in furls.
struct TubPortLocation {
  std::vector<std::string> ports;  // endpoint descriptions to listen on
  std::vector<std::string> hints;  // connection hints to advertise, in order

  bool operator==(const TubPortLocation&) const = default;
};

// The listener port and location of the node of `config`; no value when both are
// "disabled" (the node has no listener).
//   - A present tub.port or tub.location is blank-stripped and must not be empty ("tub.port
//     must not be empty", "tub.location must not be empty"); "disabled" for one alone fails
//     ("tub.port is disabled, but not tub.location" and the converse).
//   - Without tub.port the port-number file is used; when it does not exist, "tcp:N" with a
//     port from `allocate_port` is written to it atomically, so the port stays the same
//     across starts. A port made only of digits N means "tcp:N".
//   - A port entry "0", "tcp:0", "tcp:port=0" or "tcp:0:interface=127.0.0.1" throws
//     PortAssignmentRequired.
//   - Both values are split at "," and each item is blank-stripped; empty items are dropped
//     ("tor:a.onion:1, tcp:h:2" has the hints "tor:a.onion:1" and "tcp:h:2").
//   - The location (default "AUTO") keeps its hints in order; "AUTO" becomes
//     "tcp:<address>:<port number>" for each address from `local_addresses`, the number
//     taken from the second ":" field of the port value. With reveal-IP-address false, "AUTO"
//     throws PrivacyError "tub.location uses AUTO" and a TCP hint (also in the legacy form
//     "host:port") PrivacyError "tub.location includes tcp: hint".
// Other failures: ConfigValueError. The node directory is not changed except for the
// port-number file.
std::optional<TubPortLocation> tub_portlocation(
    const Config& config,
    const std::function<std::vector<std::string>()>& local_addresses = local_ipv4_addresses,
    const std::function<std::uint16_t()>& allocate_port = allocate_tcp_port);

// "N" (only digits) becomes "tcp:N"; anything else is returned as it is.
std::string convert_tub_port(std::string_view port);

// The legacy hint "host:port" becomes "tcp:host:port"; anything else is returned as it is.
std::string convert_legacy_hint(std::string_view hint);

}  // namespace ferrowind::config
