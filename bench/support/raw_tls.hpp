#pragma once
// Raw TLS 1.3 over loopback: the baseline the protocol benchmarks are measured against, with
// the same TLS settings as the remote-object protocol and no framing or calls on top.
//
// A request is one mode byte and an 8-byte length (host order):
//   'S' length, then that many bytes from the client; the server answers one byte;
//   'D' as 'S', but the server writes the bytes to a file in the temporary directory and
//       flushes it to disk (fdatasync) before answering: the bound of a durable upload;
//   'R' length; the server answers that many bytes;
//   'P' with length 16, then 16 bytes that the server echoes.

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>

namespace bench {

// Accepts raw TLS connections on 127.0.0.1 on `io` from now on; returns the port.
std::uint16_t serve_raw_tls(boost::asio::io_context& io);

// A blocking client of serve_raw_tls, moving data in 1 MiB writes and reads.
class RawTlsClient {
 public:
  explicit RawTlsClient(std::uint16_t port);
  ~RawTlsClient();

  void send(std::uint64_t total);
  void send_durably(std::uint64_t total);
  void receive(std::uint64_t total);
  void ping();

 private:
  void send_with(char mode, std::uint64_t total);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bench
