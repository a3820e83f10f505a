/*
 * Defines the two mutable-container schemas as function-local statics, each pairing a version
 * number, a lease serializer and a 32-byte magic, and finds one by version number or by the
 * leading bytes of a file. The schemas are built on first use, so lookups do not depend on static
 * initialisation order. all_mutable_schemas lists version 1 before version 2, and both lookups
 * return the first match or nullptr.
 */
#include "ferrowind/storage/mutable_schema.hpp"

#include "ferrowind/storage/big_endian.hpp"
#include "ferrowind/storage/lease.hpp"
#include "ferrowind/util/assert.hpp"
#include "ferrowind/util/hashutil.hpp"

namespace ferrowind::storage {

namespace {

// Layout constants repeated here to build fresh headers; mutable.hpp documents them.
constexpr std::size_t DATA_OFFSET = 468;
constexpr std::string_view V1_TEXT = "Varno mutable container v1\n";
constexpr std::string_view V2_TEXT = "Varno mutable container v2\n";

}  // namespace

bool MutableSchema::magic_matches(std::string_view candidate) const {
  // Input shorter than 32 bytes never matches; only the first 32 bytes are compared, so the rest
  // of a container may follow them.
  return candidate.size() >= MUTABLE_MAGIC_SIZE && candidate.substr(0, MUTABLE_MAGIC_SIZE) == magic;
}

std::string MutableSchema::header(std::string_view nodeid, std::string_view write_enabler) const {
  FERROWIND_ASSERT(nodeid.size() == LEASE_NODEID_SIZE);
  FERROWIND_ASSERT(write_enabler.size() == LEASE_SECRET_SIZE);
  // Field order: 32-byte magic, 20-byte node id, 32-byte write enabler, two 8-byte big-endian
  // counters, the lease slots, then the 4-byte count. That is 32+20+32+8+8 = 100 bytes before the
  // slots.
  std::string out = magic;
  out += nodeid;
  out += write_enabler;
  append_be(out, 0, 8);            // data length
  append_be(out, DATA_OFFSET, 8);  // extra-lease offset
  out.append(4 * MUTABLE_LEASE_SIZE, '\0');
  append_be(out, 0, 4);  // number of extra leases
  // Holds only when the four slots fill 468 - 100 = 368 bytes, i.e. MUTABLE_LEASE_SIZE is 92; the
  // count then ends the header at byte 472.
  FERROWIND_ASSERT(out.size() == DATA_OFFSET + 4);
  return out;
}

const MutableSchema& mutable_schema_v1() {
  static const MutableSchema schema{1, v1_mutable(),
                                    std::string(V1_TEXT) + std::string("\x75\x09\x44\x03\x8e", 5)};
  return schema;
}

const MutableSchema& mutable_schema_v2() {
  // The magic is the 27 text characters followed by hash bytes, which must bring the total to
  // exactly MUTABLE_MAGIC_SIZE for magic_matches to succeed.
  static const MutableSchema schema{
      2, v2_mutable(), std::string(V2_TEXT) + util::mutable_container_magic_hash(V2_TEXT)};
  return schema;
}

const std::array<const MutableSchema*, 2>& all_mutable_schemas() {
  static const std::array<const MutableSchema*, 2> schemas{&mutable_schema_v1(),
                                                           &mutable_schema_v2()};
  return schemas;
}

// Fresh containers are written with this schema; older versions are reached only through the two
// lookups below.
const MutableSchema& newest_mutable_schema() { return mutable_schema_v2(); }

const MutableSchema* mutable_schema_from_version(std::uint32_t version) {
  for (const MutableSchema* schema : all_mutable_schemas()) {
    if (schema->version == version) return schema;
  }
  return nullptr;
}

const MutableSchema* mutable_schema_from_header(std::string_view header) {
  for (const MutableSchema* schema : all_mutable_schemas()) {
    if (schema->magic_matches(header)) return schema;
  }
  return nullptr;
}

}  // namespace ferrowind::storage
