#pragma once
// The remote interfaces of a storage server (RIStorageServer, RIBucketWriter,
// RIBucketReader) with the value constraints both sides enforce, and the conversions
// between wire values and the server's own types.
//
// Methods and arguments:
//   RIStorageServer
//     get_version() -> {bytes: any}
//     allocate_buckets(storage_index StorageIndex, renew_secret Hash, cancel_secret Hash,
//                      sharenums set<ShareNumber> (<= 256), allocated_size Offset,
//                      canary reference)
//         -> (set<ShareNumber> (<= 256), {ShareNumber: RIBucketWriter} (<= 256))
//     add_lease(storage_index, renew_secret, cancel_secret) -> None
//     get_buckets(storage_index) -> {ShareNumber: RIBucketReader} (<= 256)
//     slot_readv(storage_index, shares list<ShareNumber>, readv ReadVector)
//         -> {ShareNumber: ReadData}
//     slot_testv_and_readv_and_writev(storage_index, secrets (Hash, Hash, Hash),
//         tw_vectors {ShareNumber: (TestVector, DataVector, Offset or None)} (<= 256),
//         r_vector ReadVector) -> (bool, {ShareNumber: ReadData})
//     advise_corrupt_share(share_type bytes, storage_index, shnum ShareNumber, reason bytes)
//         -> None
//   RIBucketWriter: write(offset Offset, data ShareData) -> None; close() -> None;
//                   abort() -> None
//   RIBucketReader: read(offset Offset, length ReadSize) -> ShareData;
//                   advise_corrupt_share(reason bytes) -> None
// StorageIndex: bytes of at most 16; Hash: exactly 32 bytes; ShareNumber: integer in
// [0, 2^32 - 1]; Offset and ReadSize: integer in [0, 2^64 - 1]; ShareData: bytes.
// TestVector: list of (Offset, ReadSize, bytes operator, bytes specimen); DataVector: list of
// (Offset, ShareData); ReadVector: list of (Offset, ReadSize); ReadData: list of bytes.

#include "ferrowind/storage/storage_server.hpp"
#include "remote/interface.hpp"
#include "remote/value.hpp"

#include <string_view>

namespace ferrowind::storage {

const remote::InterfaceSchema& storage_server_schema();
const remote::InterfaceSchema& bucket_writer_schema();
const remote::InterfaceSchema& bucket_reader_schema();

// The version record as the wire map with byte-string keys.
remote::Value version_to_value(const StorageVersion& version);

// Conversions of checked wire values (they rely on the constraints above having held).
ReadVector read_vector_from_value(const remote::Value& value);
std::map<std::uint32_t, TestAndWriteVectors> tw_vectors_from_value(const remote::Value& value);
remote::Value read_result_to_value(const SlotReadResult& result);
SlotReadResult read_result_from_value(const remote::Value& value);

remote::Value read_vector_to_value(const ReadVector& readv);
// Takes the vectors: their data moves into the value uncopied.
remote::Value tw_vectors_to_value(std::map<std::uint32_t, TestAndWriteVectors> tw);

}  // namespace ferrowind::storage
