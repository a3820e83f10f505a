#pragma once
// What the client side needs of a server's bucket objects, local or remote.
//
// A write or read may be in flight while others are issued (the remote protocol pipelines
// calls); each completes or fails on its own. A failure is an exception thrown out of the
// awaitable: a remote failure or a lost connection.

#include <boost/asio/awaitable.hpp>

#include "remote/bytes.hpp"

#include <cstdint>
#include <string>

namespace ferrowind::immutable {

class IBucketWriter {
 public:
  virtual ~IBucketWriter() = default;
  // `data` is moved into the call: the writer owns it from here on.
  virtual boost::asio::awaitable<void> write(std::uint64_t offset, std::string data) = 0;
  virtual boost::asio::awaitable<void> close() = 0;
  virtual boost::asio::awaitable<void> abort() = 0;
};

class IBucketReader {
 public:
  virtual ~IBucketReader() = default;
  // Up to `length` bytes at `offset`; fewer when the share ends first.
  virtual boost::asio::awaitable<std::string> read(std::uint64_t offset, std::uint64_t length) = 0;
  // As read, as shared bytes: a remote reader hands over the received frame without a copy.
  virtual boost::asio::awaitable<remote::Bytes> read_shared(std::uint64_t offset, std::uint64_t length) {
    co_return remote::Bytes(co_await read(offset, length));
  }
  virtual boost::asio::awaitable<void> advise_corrupt_share(std::string reason) = 0;
};

}  // namespace ferrowind::immutable
