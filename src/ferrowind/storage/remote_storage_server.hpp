#pragma once
// The remote front of a storage server: RIStorageServer over the remote-object protocol,
// with bucket writers and readers wrapped as RIBucketWriter / RIBucketReader objects.
//
// The canary: allocate_buckets takes a reference from the uploader; every writer created by
// the call is aborted when that reference's connection is lost before the writer closes, so
// an uploader that vanishes leaves no incoming share behind. The registration is withdrawn
// when the writer closes or aborts.

#include "remote/referenceable.hpp"
#include "remote/remote_reference.hpp"

#include <map>
#include <memory>

namespace runtime {
class WorkerPool;
}

namespace ferrowind::storage {

class StorageServer;
class BucketWriter;
class BucketReader;

// A bucket writer offered to a peer. Its close flushes the share on `worker`, so the event
// loop serves other calls while the disk catches up.
class RemoteBucketWriter final : public remote::Referenceable {
 public:
  RemoteBucketWriter(std::shared_ptr<BucketWriter> writer, runtime::WorkerPool& worker);
  const std::shared_ptr<BucketWriter>& writer() const { return writer_; }

 private:
  std::shared_ptr<BucketWriter> writer_;
  runtime::WorkerPool& worker_;
};

class RemoteBucketReader final : public remote::Referenceable {
 public:
  explicit RemoteBucketReader(std::shared_ptr<BucketReader> reader);

 private:
  std::shared_ptr<BucketReader> reader_;
};

class RemoteStorageServer final : public remote::Referenceable {
 public:
  // `server` must outlive this object's calls; the registrations it makes with the server
  // end harmlessly when this object goes first.
  explicit RemoteStorageServer(StorageServer& server);
  ~RemoteStorageServer() override;

  // Open uploads watched through a canary.
  std::size_t watched_writers() const;

 private:
  struct Canaries;
  StorageServer& server_;
  std::shared_ptr<Canaries> canaries_;
};

}  // namespace ferrowind::storage
