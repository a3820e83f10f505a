#pragma once
// Failure kinds of the storage server's operations (the containers' own kinds are in
// common.hpp). Every one of them is a refusal of a request: nothing stored was changed.

#include "ferrowind/storage/common.hpp"

#include <cstdint>
#include <string>

namespace ferrowind::storage {

// A write to an immutable share covered bytes already written with different ones. The text
// names the already-written range: "Chunk {start}-{end} doesn't match already written data."
class ConflictingWriteError : public StorageError {
 public:
  ConflictingWriteError(std::uint64_t start, std::uint64_t end)
      : StorageError("Chunk " + std::to_string(start) + "-" + std::to_string(end) +
                     " doesn't match already written data.") {}
};

// A write, close or abort of a bucket writer that has already closed or aborted.
class BucketClosedError : public StorageError {
 public:
  BucketClosedError() : StorageError("this bucket writer is already closed") {}
};

// A request whose values do not fit the storage server's contract: a storage index that is
// not 16 bytes, a secret that is not 32, too many share numbers, an allocation too large to
// address, a corruption report of an unknown share type. Checked before anything is touched.
class BadRequestError : public StorageError {
 public:
  using StorageError::StorageError;
};

// A bucket reader or writer used after its storage server was destroyed.
class StorageServerGoneError : public StorageError {
 public:
  StorageServerGoneError() : StorageError("the storage server has shut down") {}
};

}  // namespace ferrowind::storage
