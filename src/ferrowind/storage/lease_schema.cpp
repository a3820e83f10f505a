/*
 * Turns lease values into fixed-size records and back for each container schema. The base class
 * picks the immutable or mutable byte form from its stored form. The two subclasses decide which
 * lease kinds they accept and which kind a decoded record becomes. Four function-local statics
 * each hand out one shared serializer per version and form, built on first call.
 */
#include "ferrowind/storage/lease_schema.hpp"

#include "ferrowind/util/assert.hpp"

namespace ferrowind::storage {

std::string LeaseSerializer::encode(const ILeaseInfo& lease) const {
  return form_ == LeaseForm::immutable ? lease.to_immutable_data() : lease.to_mutable_data();
}

LeaseInfo LeaseSerializer::decode(std::string_view record) const {
  // Every unserialize goes through this assert, so a record of the wrong form's size stops here
  // rather than reaching the parsers.
  FERROWIND_ASSERT(record.size() == record_size());
  return form_ == LeaseForm::immutable ? LeaseInfo::from_immutable_data(record)
                                       : LeaseInfo::from_mutable_data(record);
}

std::string CleartextLeaseSerializer::serialize(const ILeaseInfo& lease) const {
  if (dynamic_cast<const LeaseInfo*>(&lease) == nullptr) {
    throw LeaseValueError("ShareFile v1 schema only supports LeaseInfo, not " + lease.repr());
  }
  return encode(lease);
}

LeaseRef CleartextLeaseSerializer::unserialize(std::string_view record) const {
  return std::make_shared<LeaseInfo>(decode(record));
}

std::string HashedLeaseSerializer::serialize(const ILeaseInfo& lease) const {
  if (const auto* clear = dynamic_cast<const LeaseInfo*>(&lease)) {
    // The cleartext lease is converted to its hashed form first, so a version-2 record never holds
    // the plain secrets.
    return encode(HashedLeaseInfo::from_cleartext(*clear));
  }
  if (dynamic_cast<const HashedLeaseInfo*>(&lease) != nullptr) return encode(lease);
  throw LeaseValueError("ShareFile v2 schema cannot represent lease " + lease.repr());
}

LeaseRef HashedLeaseSerializer::unserialize(std::string_view record) const {
  // Both forms parse with the same LeaseInfo routines; only the wrapping type differs, which makes
  // the stored secret fields be treated as hashes.
  return std::make_shared<HashedLeaseInfo>(decode(record));
}

const LeaseSerializer& v1_immutable() {
  // Built on first call and shared by every caller, so the returned reference stays valid for the
  // rest of the program.
  static const CleartextLeaseSerializer serializer(LeaseForm::immutable);
  return serializer;
}
const LeaseSerializer& v2_immutable() {
  static const HashedLeaseSerializer serializer(LeaseForm::immutable);
  return serializer;
}
const LeaseSerializer& v1_mutable() {
  static const CleartextLeaseSerializer serializer(LeaseForm::mutable_);
  return serializer;
}
const LeaseSerializer& v2_mutable() {
  static const HashedLeaseSerializer serializer(LeaseForm::mutable_);
  return serializer;
}

}  // namespace ferrowind::storage
