/*
 * Opens a TCP connection to a SOCKS5 proxy, runs a greeting that offers no authentication, then
 * sends a CONNECT request that names the destination host as a name, so the proxy resolves it. All
 * steps share one deadline. The stream comes back positioned just after the proxy's reply, ready
 * for application data.
 */
#include "tor/socks5.hpp"

#include "runtime/clock.hpp"

namespace tor {

namespace asio = boost::asio;
using netio::ProtocolError;

// Codes 1 to 8 are the SOCKS5 failure replies; any other value is shown by its number.
std::string socks_reply_text(int code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown SOCKS reply " + std::to_string(code);
  }
}

asio::awaitable<std::unique_ptr<netio::Stream>> socks5_connect(asio::any_io_executor executor,
                                                               runtime::Clock& clock,
                                                               std::string proxy, std::string host,
                                                               std::uint16_t port, double timeout) {
  // The host length goes to the proxy in a single byte, hence the 255-byte limit; an embedded NUL
  // is refused too.
  if (host.empty() || host.size() > 255 || host.find('\0') != std::string::npos) {
    throw std::invalid_argument("a SOCKS destination host is 1 to 255 bytes");
  }
  auto endpoint = netio::parse_client_endpoint(proxy);
  if (endpoint.kind != netio::ClientEndpoint::Kind::tcp) {
    throw std::invalid_argument("a SOCKS proxy is a tcp: endpoint");
  }
  // Each step gets only what is left of one overall deadline; left() throws TimeoutError as soon
  // as that is spent, before the next step starts.
  const double deadline = clock.monotonic() + timeout;
  auto left = [&clock, deadline] {
    double remaining = deadline - clock.monotonic();
    if (remaining <= 0) throw netio::TimeoutError("the SOCKS proxy did not answer in time");
    return remaining;
  };
  auto stream = co_await netio::Stream::connect(executor, clock, endpoint, left());
  // Greeting: version 5, one method offered, no authentication. The proxy must answer version 5
  // and pick that method.
  co_await stream->write(std::string("\x05\x01\x00", 3), left());
  std::string choice = co_await stream->read_exact(2, left());
  if (choice[0] != 0x05) throw ProtocolError("the proxy does not speak SOCKS5");
  if (choice[1] != 0x00) throw ProtocolError("the SOCKS proxy wants authentication");
  // Request: version 5, CONNECT, a reserved zero and address type 3 (a name), then the length
  // byte, the name and the port high byte first. Port 443 gives the bytes 0x01 0xbb.
  std::string request("\x05\x01\x00\x03", 4);
  request += static_cast<char>(host.size());
  request += host;
  request += static_cast<char>(port >> 8);
  request += static_cast<char>(port & 0xff);
  co_await stream->write(std::move(request), left());
  std::string head = co_await stream->read_exact(4, left());
  if (head[0] != 0x05) throw ProtocolError("malformed SOCKS5 reply");
  int code = static_cast<unsigned char>(head[1]);
  if (code != 0) {
    throw SocksError(code, "SOCKS proxy: " + socks_reply_text(code));
  }
  std::size_t address_size = 0;
  // The bound address that follows is 4 bytes for IPv4, 16 for IPv6, or a name prefixed by its
  // length; its size decides how much to skip.
  switch (head[3]) {
    case 0x01: address_size = 4; break;
    case 0x04: address_size = 16; break;
    case 0x03: {
      std::string length = co_await stream->read_exact(1, left());
      address_size = static_cast<unsigned char>(length[0]);
      break;
    }
    default: throw ProtocolError("SOCKS5 reply with an unknown address type");
  }
  // The bound address and port: at most 255 + 2 bytes, read and dropped.
  co_await stream->read_exact(address_size + 2, left());
  co_return stream;
}

}  // namespace tor
