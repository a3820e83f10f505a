#pragma once
// Facts about this machine's network that the listener settings need.

#include <cstdint>
#include <string>
#include <vector>

namespace ferrowind::config {

// The IPv4 addresses of all local interfaces (loopback included), in interface order,
// each once. Throws ConfigError when the interfaces cannot be listed.
std::vector<std::string> local_ipv4_addresses();

// A TCP port that is free now: bound on all interfaces with port 0 and released again.
// Throws ConfigError when no socket can be bound.
std::uint16_t allocate_tcp_port();

}  // namespace ferrowind::config
