#pragma once
// Bucket writers and readers of a remote storage server, as the encoder and the share layout
// use them: IBucketWriter / IBucketReader over references to a server's RIBucketWriter and
// RIBucketReader objects (as returned by allocate_buckets and get_buckets).
//
// Each call is one remote call on the reference; calls may be pipelined. A remote failure
// arrives as remote::RemoteFailure, a lost connection as remote::DeadReferenceError.

#include "ferrowind/immutable/bucket_interfaces.hpp"
#include "remote/remote_reference.hpp"

namespace ferrowind::immutable {

class RemoteBucketWriterProxy final : public IBucketWriter {
 public:
  explicit RemoteBucketWriterProxy(remote::RemoteReference writer) : writer_(std::move(writer)) {}
  boost::asio::awaitable<void> write(std::uint64_t offset, std::string data) override;
  boost::asio::awaitable<void> close() override;
  boost::asio::awaitable<void> abort() override;
  const remote::RemoteReference& reference() const { return writer_; }

 private:
  remote::RemoteReference writer_;
};

class RemoteBucketReaderProxy final : public IBucketReader {
 public:
  explicit RemoteBucketReaderProxy(remote::RemoteReference reader) : reader_(std::move(reader)) {}
  boost::asio::awaitable<std::string> read(std::uint64_t offset, std::uint64_t length) override;
  boost::asio::awaitable<remote::Bytes> read_shared(std::uint64_t offset, std::uint64_t length) override;
  boost::asio::awaitable<void> advise_corrupt_share(std::string reason) override;
  const remote::RemoteReference& reference() const { return reader_; }

 private:
  remote::RemoteReference reader_;
};

}  // namespace ferrowind::immutable
