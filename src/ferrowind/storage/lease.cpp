/*
 * Encodes and decodes lease records in the 72-byte immutable and 92-byte mutable layouts, and
 * implements the secret checks of cleartext and hashed leases. LeaseInfo holds the values.
 * HashedLeaseInfo wraps a LeaseInfo whose secret fields hold BLAKE2b digests and routes its
 * comparisons through hash_lease_secret, so a presented cleartext secret is hashed before the
 * constant-time compare. Expiration times keep their fraction in memory and lose it only when
 * encoded; renewing copies the lease and replaces only the expiration.
 */
#include "ferrowind/storage/lease.hpp"

#include "ferrowind/storage/big_endian.hpp"
#include "ferrowind/storage/repr.hpp"
#include "ferrowind/util/assert.hpp"
#include "ferrowind/util/base32.hpp"
#include "ferrowind/util/hashutil.hpp"

#include <sodium.h>

#include <cmath>
#include <cstdio>

namespace ferrowind::storage {

namespace {

// The 32-bit expiration field: whole seconds, the fraction dropped toward zero.
std::uint32_t encode_expiration(double expiration_time) {
  // Truncation comes before the range check. 1.9 encodes as 1, and -0.5 truncates to -0, which
  // passes and encodes as 0. -1.2 fails. The negated test also rejects NaN, since every comparison
  // with NaN is false.
  const double whole = std::trunc(expiration_time);
  if (!(whole >= 0 && whole <= 4294967295.0)) {
    throw LeaseValueError("lease expiration time " + std::to_string(expiration_time) +
                          " does not fit in 32 bits");
  }
  return static_cast<std::uint32_t>(whole);
}

std::string format_time(double t) {
  char buf[64];
  // %.17g prints enough digits to round-trip a double, so the repr shows the fraction that
  // encoding would drop.
  std::snprintf(buf, sizeof buf, "%.17g", t);
  return buf;
}

std::string repr_fields(std::string_view kind, const ILeaseInfo& lease) {
  return std::string(kind) + "(owner_num=" + std::to_string(lease.owner_num()) +
         ", expiration_time=" + format_time(lease.get_expiration_time()) + ", nodeid=" +
         (lease.nodeid() ? repr_bytes(*lease.nodeid()) : std::string("None")) + ")";
}

}  // namespace

std::string hash_lease_secret(std::string_view secret) {
  // libsodium's BLAKE2b does not depend on sodium_init(); it needs no random source.
  std::string digest(crypto_generichash_BYTES, '\0');
  // The digest must be LEASE_SECRET_SIZE bytes, because it takes a secret's place in the
  // fixed-size record fields.
  static_assert(crypto_generichash_BYTES == 32);
  crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(),
                     reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
                     nullptr, 0);
  return digest;
}

// The fields are owner, renew, cancel and expiration at offsets 0, 4, 36 and 68, the offsets
// from_immutable_data reads back. A hashed lease writes its stored digests here.
std::string ILeaseInfo::to_immutable_data() const {
  std::string out;
  out.reserve(IMMUTABLE_LEASE_SIZE);
  append_be(out, owner_num(), 4);
  out += renew_secret();
  out += cancel_secret().bytes();
  append_be(out, encode_expiration(get_expiration_time()), 4);
  FERROWIND_ASSERT(out.size() == IMMUTABLE_LEASE_SIZE);
  return out;
}

// The mutable order differs: owner, expiration, renew, cancel and node id at offsets 0, 4, 8, 40
// and 72, matching from_mutable_data.
std::string ILeaseInfo::to_mutable_data() const {
  std::string out;
  out.reserve(MUTABLE_LEASE_SIZE);
  append_be(out, owner_num(), 4);
  append_be(out, encode_expiration(get_expiration_time()), 4);
  out += renew_secret();
  out += cancel_secret().bytes();
  out += nodeid() ? *nodeid() : std::string(LEASE_NODEID_SIZE, '\0');
  FERROWIND_ASSERT(out.size() == MUTABLE_LEASE_SIZE);
  return out;
}

LeaseInfo::LeaseInfo()
    : renew_secret_(LEASE_SECRET_SIZE, '\0'), cancel_secret_(LEASE_SECRET_SIZE, '\0') {}

LeaseInfo::LeaseInfo(std::uint32_t owner_num, std::string renew_secret, std::string cancel_secret,
                     double expiration_time, std::optional<std::string> nodeid)
    : owner_num_(owner_num),
      renew_secret_(std::move(renew_secret)),
      cancel_secret_(std::move(cancel_secret)),
      expiration_time_(expiration_time),
      nodeid_(std::move(nodeid)) {
  FERROWIND_ASSERT(renew_secret_.size() == LEASE_SECRET_SIZE);
  FERROWIND_ASSERT(cancel_secret_.size() == LEASE_SECRET_SIZE);
  // Unlike the secret lengths, which are asserted, a wrong node id length throws LeaseValueError,
  // which a caller can catch.
  if (nodeid_ && nodeid_->size() != LEASE_NODEID_SIZE) {
    throw LeaseValueError("nodeid value must be 20 bytes long, not " + repr_bytes(*nodeid_));
  }
}

LeaseInfo LeaseInfo::from_immutable_data(std::string_view record) {
  FERROWIND_ASSERT(record.size() == IMMUTABLE_LEASE_SIZE);
  // The expiration read back is always a whole number of seconds, because encoding truncated it.
  return LeaseInfo(get_u32(record, 0), std::string(record.substr(4, 32)),
                   std::string(record.substr(36, 32)), get_u32(record, 68), std::nullopt);
}

LeaseInfo LeaseInfo::from_mutable_data(std::string_view record) {
  FERROWIND_ASSERT(record.size() == MUTABLE_LEASE_SIZE);
  return LeaseInfo(get_u32(record, 0), std::string(record.substr(8, 32)),
                   std::string(record.substr(40, 32)), get_u32(record, 4),
                   std::string(record.substr(72, 20)));
}

LeaseInfo LeaseInfo::renewed(double new_expire_time) const {
  // The copy carries the owner, secrets and node id over unchanged; only the expiration differs.
  LeaseInfo copy = *this;
  copy.expiration_time_ = new_expire_time;
  return copy;
}

LeaseRef LeaseInfo::renew(double new_expire_time) const {
  return std::make_shared<LeaseInfo>(renewed(new_expire_time));
}

bool LeaseInfo::is_renew_secret(std::string_view candidate) const {
  return util::timing_safe_compare(candidate, renew_secret_);
}

bool LeaseInfo::is_cancel_secret(const CancelSecret& candidate) const {
  // A stored-hash value, as the lease crawler passes it, never cancels a cleartext lease.
  if (candidate.is_stored_hash()) return false;
  return util::timing_safe_compare(candidate.bytes(), cancel_secret_);
}

std::string LeaseInfo::present_renew_secret() const { return util::b2a(renew_secret_); }
std::string LeaseInfo::present_cancel_secret() const { return util::b2a(cancel_secret_); }
std::string LeaseInfo::repr() const { return repr_fields("LeaseInfo", *this); }

HashedLeaseInfo HashedLeaseInfo::from_cleartext(const LeaseInfo& lease) {
  // Each secret is hashed once here; from then on the wrapped lease's fields hold digests, and
  // those are what its records store.
  return HashedLeaseInfo(LeaseInfo(lease.owner_num(), hash_lease_secret(lease.renew_secret()),
                                   hash_lease_secret(lease.cleartext_cancel_secret()),
                                   lease.get_expiration_time(), lease.nodeid()));
}

LeaseRef HashedLeaseInfo::renew(double new_expire_time) const {
  return std::make_shared<HashedLeaseInfo>(lease_.renewed(new_expire_time));
}

bool HashedLeaseInfo::is_renew_secret(std::string_view candidate) const {
  return util::timing_safe_compare(hash_lease_secret(candidate), lease_.renew_secret());
}

bool HashedLeaseInfo::is_cancel_secret(const CancelSecret& candidate) const {
  // cleartext_cancel_secret of the wrapped lease returns the stored digest, so both branches
  // compare digest against digest.
  const std::string hashed = candidate.is_stored_hash() ? candidate.bytes()
                                                        : hash_lease_secret(candidate.bytes());
  return util::timing_safe_compare(hashed, lease_.cleartext_cancel_secret());
}

std::string HashedLeaseInfo::present_renew_secret() const {
  // The prefix marks the text as a stored digest rather than a secret a client would present.
  return "hash:" + util::b2a(lease_.renew_secret());
}
std::string HashedLeaseInfo::present_cancel_secret() const {
  return "hash:" + util::b2a(lease_.cleartext_cancel_secret());
}
std::string HashedLeaseInfo::repr() const { return repr_fields("HashedLeaseInfo", *this); }

}  // namespace ferrowind::storage
