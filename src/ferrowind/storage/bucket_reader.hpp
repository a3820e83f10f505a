#pragma once
// BucketReader: read access to one finished immutable share, handed out by get_buckets.

#include "ferrowind/storage/immutable.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ferrowind::storage {

class StorageServer;

class BucketReader {
 public:
  // Use StorageServer::get_buckets.
  BucketReader(StorageServer& server, std::weak_ptr<const void> server_alive, ShareFile share,
               std::string storage_index, std::uint32_t shnum);

  // Up to `length` bytes of share data at `offset`, cut short at the end of the data.
  std::string read(std::uint64_t offset, std::uint64_t length);
  // Files a corruption report about this share with the server.
  void advise_corrupt_share(std::string_view reason);
  std::uint64_t get_length() const { return share_.get_length(); }
  const std::string& storage_index() const { return storage_index_; }
  std::uint32_t shnum() const { return shnum_; }

 private:
  StorageServer& server() const;  // StorageServerGoneError when it was destroyed

  StorageServer& server_;
  std::weak_ptr<const void> server_alive_;
  ShareFile share_;
  std::string storage_index_;
  std::uint32_t shnum_;
};

}  // namespace ferrowind::storage
