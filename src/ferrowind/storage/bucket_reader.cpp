/*
 * Serves reads of one immutable share on behalf of a storage server. Each read checks that the
 * server still exists, refuses answers above MAX_READ_ANSWER_BYTES, reads the data, and records a
 * latency and a count on the server. Corruption advice is forwarded to the server with this
 * share's storage index and number.
 */
#include "ferrowind/storage/bucket_reader.hpp"

#include "ferrowind/storage/server_errors.hpp"
#include "ferrowind/storage/storage_server.hpp"

#include <chrono>

namespace ferrowind::storage {

BucketReader::BucketReader(StorageServer& server, std::weak_ptr<const void> server_alive,
                           ShareFile share, std::string storage_index, std::uint32_t shnum)
    : server_(server),
      server_alive_(std::move(server_alive)),
      share_(std::move(share)),
      storage_index_(std::move(storage_index)),
      shnum_(shnum) {}

StorageServer& BucketReader::server() const {
  // The weak pointer only tells whether the server is alive; once it has expired, every call
  // through here throws StorageServerGoneError instead of using the reference.
  if (server_alive_.expired()) throw StorageServerGoneError();
  return server_;
}

std::string BucketReader::read(std::uint64_t offset, std::uint64_t length) {
  StorageServer& s = server();
  // Wall-clock time: a read is disk work, not event-loop time.
  const auto start = std::chrono::steady_clock::now();
  // The limit is checked against answered_length of the share length, offset and length, before
  // any data is read.
  if (answered_length(share_.get_length(), offset, length) > MAX_READ_ANSWER_BYTES) {
    throw BadRequestError("a read of " + std::to_string(length) + " bytes at " + std::to_string(offset) +
                          " exceeds the answer limit of " + std::to_string(MAX_READ_ANSWER_BYTES) +
                          " bytes");
  }
  std::string data = share_.read_share_data(offset, length);
  // Only reads that succeed are timed and counted; a refused or failing read throws before this
  // point.
  s.add_latency("read",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  s.count("read");
  return data;
}

void BucketReader::advise_corrupt_share(std::string_view reason) {
  server().advise_corrupt_share("immutable", storage_index_, shnum_, reason);
}

}  // namespace ferrowind::storage
