#pragma once
// How each container schema turns lease values into records and back: version 1 stores the
// secrets in the clear, version 2 their BLAKE2b-256 hashes. One serializer per schema version
// and container kind (immutable 72-byte records, mutable 92-byte records).

#include "ferrowind/storage/lease.hpp"

#include <string>
#include <string_view>

namespace ferrowind::storage {

enum class LeaseForm { immutable, mutable_ };

class LeaseSerializer {
 public:
  virtual ~LeaseSerializer() = default;
  LeaseForm form() const { return form_; }
  std::size_t record_size() const {
    return form_ == LeaseForm::immutable ? IMMUTABLE_LEASE_SIZE : MUTABLE_LEASE_SIZE;
  }
  // The record of `lease` in this schema. Throws LeaseValueError for a lease kind the schema
  // cannot store (texts below) or an expiration that does not fit the record.
  virtual std::string serialize(const ILeaseInfo& lease) const = 0;
  // The lease of a record. Precondition: record.size() == record_size().
  virtual LeaseRef unserialize(std::string_view record) const = 0;

 protected:
  explicit LeaseSerializer(LeaseForm form) : form_(form) {}
  std::string encode(const ILeaseInfo& lease) const;
  LeaseInfo decode(std::string_view record) const;

 private:
  LeaseForm form_;
};

// Version 1: only cleartext leases; anything else fails with "ShareFile v1 schema only
// supports LeaseInfo, not {!r}".
class CleartextLeaseSerializer final : public LeaseSerializer {
 public:
  explicit CleartextLeaseSerializer(LeaseForm form) : LeaseSerializer(form) {}
  std::string serialize(const ILeaseInfo& lease) const override;
  LeaseRef unserialize(std::string_view record) const override;
};

// Version 2: a cleartext lease is hashed first; a HashedLeaseInfo is written as it is;
// anything else fails with "ShareFile v2 schema cannot represent lease {!r}". Records are
// read back as HashedLeaseInfo.
class HashedLeaseSerializer final : public LeaseSerializer {
 public:
  explicit HashedLeaseSerializer(LeaseForm form) : LeaseSerializer(form) {}
  std::string serialize(const ILeaseInfo& lease) const override;
  LeaseRef unserialize(std::string_view record) const override;
};

const LeaseSerializer& v1_immutable();
const LeaseSerializer& v2_immutable();
const LeaseSerializer& v1_mutable();
const LeaseSerializer& v2_mutable();

}  // namespace ferrowind::storage
