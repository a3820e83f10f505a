#pragma once
// Ports for listeners that a test configures by number before the process that binds them
// starts. They come from below the kernel's ephemeral range: a port probed with bind(0) lies
// inside that range, where any outgoing connection of the many test processes may take it as
// its local port before the node binds it ("Address already in use").

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <stdexcept>

namespace varno_test {

inline constexpr std::uint16_t FIRST_TEST_PORT = 20000;
inline constexpr std::uint16_t LAST_TEST_PORT = 32000;  // below 32768, where the ephemeral range starts

inline bool loopback_port_is_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// A loopback TCP port that is free now, chosen at random so that parallel test programs
// rarely pick the same one.
inline std::uint16_t free_loopback_port() {
  static std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> pick(FIRST_TEST_PORT, LAST_TEST_PORT);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto port = static_cast<std::uint16_t>(pick(random));
    if (loopback_port_is_free(port)) return port;
  }
  throw std::runtime_error("no free loopback port below the ephemeral range");
}

}  // namespace varno_test
