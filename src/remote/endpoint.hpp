#pragma once
// Listening endpoint descriptions: "tcp:PORT", "tcp:port=PORT", each optionally followed
// by ":interface=ADDRESS" (default: every IPv4 interface) and ":backlog=N". PORT 0 asks
// the system for a free port (the node's configuration refuses it; tests use it).

#include <cstdint>
#include <string>
#include <string_view>

namespace remote {

struct ListenEndpoint {
  std::string interface = "0.0.0.0";
  std::uint16_t port = 0;
  int backlog = 50;
};

// std::invalid_argument with a description for anything else.
ListenEndpoint parse_listen_endpoint(std::string_view description);

}  // namespace remote
