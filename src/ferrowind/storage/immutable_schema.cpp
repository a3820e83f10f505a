/*
 * Builds the 12-byte header of a fresh immutable container and maps version numbers to the two
 * schema objects. Each schema is a function-local static, built on first use, and the lookup table
 * holds pointers to those same objects, so every lookup returns one shared instance.
 * immutable_schema_from_header reads the first four bytes as a big-endian version and resolves it
 * through that table.
 */
#include "ferrowind/storage/immutable_schema.hpp"

#include "ferrowind/storage/big_endian.hpp"

#include <algorithm>

namespace ferrowind::storage {

std::string ImmutableSchema::header(std::uint64_t max_size) const {
  std::string out;
  out.reserve(IMMUTABLE_HEADER_SIZE);
  append_be(out, version, 4);
  // The field is only 32 bits wide; nothing reads it back, so larger shares store the cap.
  append_be(out, std::min<std::uint64_t>(max_size, 0xffffffffULL), 4);
  // The lease count starts at zero: a new container holds no lease records.
  append_be(out, 0, 4);
  return out;
}

const ImmutableSchema& immutable_schema_v1() {
  static const ImmutableSchema schema{1, v1_immutable()};
  return schema;
}

const ImmutableSchema& immutable_schema_v2() {
  static const ImmutableSchema schema{2, v2_immutable()};
  return schema;
}

const std::array<const ImmutableSchema*, 2>& all_immutable_schemas() {
  static const std::array<const ImmutableSchema*, 2> schemas{&immutable_schema_v1(),
                                                             &immutable_schema_v2()};
  return schemas;
}

const ImmutableSchema& newest_immutable_schema() { return immutable_schema_v2(); }

// Linear scan of the two schemas: 2 yields the version-2 schema, while an unknown number such as 3
// falls through to nullptr.
const ImmutableSchema* immutable_schema_from_version(std::uint32_t version) {
  for (const ImmutableSchema* schema : all_immutable_schemas()) {
    if (schema->version == version) return schema;
  }
  return nullptr;
}

const ImmutableSchema* immutable_schema_from_header(std::string_view header) {
  // Fewer than four bytes cannot hold a version, so return before get_u32 reads them.
  if (header.size() < 4) return nullptr;
  return immutable_schema_from_version(get_u32(header, 0));
}

}  // namespace ferrowind::storage
