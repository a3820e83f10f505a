#pragma once
// Schema versions of mutable containers (slots), told apart by the 32-byte magic at the start
// of the file. Version 1: "Varno mutable container v1\n" and the bytes 75 09 44 03 8E.
// Version 2: "Varno mutable container v2\n" and the first 5 bytes of the tagged hash
// ("ferrowind_mutable_container_header") of those 27 characters. Version 1 keeps lease
// secrets in the clear, version 2 their hashes; new slots are version 2.

#include "ferrowind/storage/lease_schema.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ferrowind::storage {

inline constexpr std::size_t MUTABLE_MAGIC_SIZE = 32;

struct MutableSchema {
  std::uint32_t version;
  const LeaseSerializer& lease_serializer;
  std::string magic;  // 32 bytes

  // Whether the first 32 bytes of `candidate` are this schema's magic.
  bool magic_matches(std::string_view candidate) const;
  // The 472 bytes of a fresh container: header with data length 0 and extra-lease offset
  // 468, four empty lease slots, an extra-lease count of 0. Preconditions: a 20-byte node id
  // and a 32-byte write enabler.
  std::string header(std::string_view nodeid, std::string_view write_enabler) const;
};

const MutableSchema& mutable_schema_v1();
const MutableSchema& mutable_schema_v2();
const std::array<const MutableSchema*, 2>& all_mutable_schemas();
const MutableSchema& newest_mutable_schema();

const MutableSchema* mutable_schema_from_version(std::uint32_t version);
// The schema whose magic `header` starts with, or nullptr.
const MutableSchema* mutable_schema_from_header(std::string_view header);

}  // namespace ferrowind::storage
