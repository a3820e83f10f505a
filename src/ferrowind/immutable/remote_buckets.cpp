/*
 * Forwards bucket writer and reader calls as remote calls named write, close, abort, read and
 * advise_corrupt_share on the held reference. Each method packs its arguments into a remote::Value
 * list and awaits that one call; nothing is kept between calls.
 */
#include "ferrowind/immutable/remote_buckets.hpp"

#include "remote/value.hpp"

namespace ferrowind::immutable {

namespace asio = boost::asio;
using remote::Value;

asio::awaitable<void> RemoteBucketWriterProxy::write(std::uint64_t offset, std::string data) {
  std::vector<Value> args;
  args.push_back(Value::unsigned_integer(offset));
  args.push_back(Value::bytes(remote::Bytes(std::move(data))));  // sent without a copy
  co_await writer_.call("write", std::move(args));
}

asio::awaitable<void> RemoteBucketWriterProxy::close() { co_await writer_.call("close"); }

asio::awaitable<void> RemoteBucketWriterProxy::abort() { co_await writer_.call("abort"); }

asio::awaitable<std::string> RemoteBucketReaderProxy::read(std::uint64_t offset,
                                                           std::uint64_t length) {
  // read is read_shared with the returned slice copied into an owned string.
  co_return (co_await read_shared(offset, length)).str();
}

asio::awaitable<remote::Bytes> RemoteBucketReaderProxy::read_shared(std::uint64_t offset,
                                                                    std::uint64_t length) {
  std::vector<Value> args;
  args.push_back(Value::unsigned_integer(offset));
  args.push_back(Value::unsigned_integer(length));
  // A remote failure or a lost connection surfaces here as the exception the call throws, and is
  // not caught.
  const Value data = co_await reader_.call("read", std::move(args));
  co_return data.as_bytes();  // a slice of the answer's frame
}

asio::awaitable<void> RemoteBucketReaderProxy::advise_corrupt_share(std::string reason) {
  std::vector<Value> args;
  // The reason travels as bytes, in the same form as written data.
  args.push_back(Value::bytes(remote::Bytes(std::move(reason))));
  co_await reader_.call("advise_corrupt_share", std::move(args));
}

}  // namespace ferrowind::immutable
