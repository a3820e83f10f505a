#pragma once
// Schema versions of immutable containers. The 12-byte header is three big-endian unsigned
// 32-bit numbers: version (1 or 2), min(2^32 - 1, allocated data size) (written at creation,
// never read back), lease count. Version 1 keeps lease secrets in the clear, version 2 their
// hashes; new containers are version 2.

#include "ferrowind/storage/lease_schema.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ferrowind::storage {

inline constexpr std::size_t IMMUTABLE_HEADER_SIZE = 12;

struct ImmutableSchema {
  std::uint32_t version;
  const LeaseSerializer& lease_serializer;

  // The header of a fresh container with room for `max_size` data bytes and no lease.
  std::string header(std::uint64_t max_size) const;
};

const ImmutableSchema& immutable_schema_v1();
const ImmutableSchema& immutable_schema_v2();
// Versions 1 and 2; the last is the default for new containers.
const std::array<const ImmutableSchema*, 2>& all_immutable_schemas();
const ImmutableSchema& newest_immutable_schema();

// The schema of a version number, or nullptr.
const ImmutableSchema* immutable_schema_from_version(std::uint32_t version);
// The schema named by the first four bytes of `header`, or nullptr (also for fewer bytes).
const ImmutableSchema* immutable_schema_from_header(std::string_view header);

}  // namespace ferrowind::storage
