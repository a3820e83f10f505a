/*
 * Asks the operating system about local networking: it lists the distinct IPv4 interface addresses
 * and finds a free TCP port by binding port 0. Both report failures as ConfigError carrying the
 * system's error text.
 */
#include "ferrowind/config/local_network.hpp"

#include "ferrowind/config/config_errors.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ferrowind::config {

std::vector<std::string> local_ipv4_addresses() {
  ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) != 0) {
    throw ConfigError(std::string("cannot list the local network interfaces: ") +
                      std::strerror(errno));
  }
  std::vector<std::string> addresses;
  // Entries with no address or a non-IPv4 address are skipped; an address shared by several
  // interfaces is kept once, at its first position.
  for (ifaddrs* entry = interfaces; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (!::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) continue;
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
      addresses.emplace_back(text);
    }
  }
  ::freeifaddrs(interfaces);
  return addresses;
}

std::uint16_t allocate_tcp_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw ConfigError(std::string("cannot allocate a TCP port: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  // errno is saved before close(), which may overwrite it, so the message names the bind or
  // getsockname failure.
  int error = errno;
  ::close(fd);
  if (!ok) throw ConfigError(std::string("cannot allocate a TCP port: ") + std::strerror(error));
  // getsockname filled in the port the kernel chose, in network byte order.
  return ntohs(address.sin_port);
}

}  // namespace ferrowind::config
