#pragma once
// Lease values: records saying until when somebody wants a share kept.
//
// A lease holds an owner number, a renew secret, a cancel secret (32 bytes each, derived by the
// client per server and file), an expiration time and, for leases of mutable slots, the node
// id of the server that accepted it. Version-1 containers store the secrets in the clear
// (LeaseInfo); version-2 containers store their BLAKE2b-256 hashes (HashedLeaseInfo), so a
// stolen share file does not hand out the power to renew or cancel its leases.
//
// Both kinds are immutable values behind the ILeaseInfo interface; changing a lease makes a
// new value. Secrets never appear in a lease's repr() or in any failure text.

#include "ferrowind/storage/common.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ferrowind::storage {

class ILeaseInfo;
using LeaseRef = std::shared_ptr<const ILeaseInfo>;

// Sizes of the two record forms.
inline constexpr std::size_t IMMUTABLE_LEASE_SIZE = 72;
inline constexpr std::size_t MUTABLE_LEASE_SIZE = 92;
inline constexpr std::size_t LEASE_SECRET_SIZE = 32;
inline constexpr std::size_t LEASE_NODEID_SIZE = 20;

// BLAKE2b with a 32-byte digest, no key, salt or personalisation: how version-2 containers
// store lease secrets.
std::string hash_lease_secret(std::string_view secret);

// A cancel secret as handed to cancel_lease: the client's secret, or the hash a version-2
// container stores. The server's own lease crawler only knows stored values; a hashed lease
// hands out its stored hash in this form (HashedLeaseInfo::cancel_secret) so that the crawler
// can still cancel it, while a plain byte string is always hashed before comparison.
class CancelSecret {
 public:
  static CancelSecret cleartext(std::string secret) { return CancelSecret(std::move(secret), false); }
  static CancelSecret stored_hash(std::string hash) { return CancelSecret(std::move(hash), true); }
  const std::string& bytes() const { return bytes_; }
  bool is_stored_hash() const { return is_stored_hash_; }

 private:
  CancelSecret(std::string bytes, bool hashed) : bytes_(std::move(bytes)), is_stored_hash_(hashed) {}
  std::string bytes_;
  bool is_stored_hash_;
};

// The operations every lease offers.
class ILeaseInfo {
 public:
  virtual ~ILeaseInfo() = default;

  // 0 for leases made by allocate_buckets, 1 for add_lease and slot writes; 0 in a mutable
  // slot means "empty".
  virtual std::uint32_t owner_num() const = 0;
  // The stored renew secret: the secret itself, or its hash in a HashedLeaseInfo.
  virtual const std::string& renew_secret() const = 0;
  // The stored cancel secret as a CancelSecret (cleartext or stored hash).
  virtual CancelSecret cancel_secret() const = 0;
  // Absent for leases read from immutable records.
  virtual const std::optional<std::string>& nodeid() const = 0;

  // A new lease like this one with another expiration time.
  virtual LeaseRef renew(double new_expire_time) const = 0;
  // Seconds since the epoch; may carry a fraction in memory, dropped when encoded.
  virtual double get_expiration_time() const = 0;
  // Estimated grant or last renewal time: expiration − 31 days.
  double get_grant_renew_time_time() const { return get_expiration_time() - DEFAULT_RENEWAL_TIME; }
  double get_age(double now) const { return now - get_grant_renew_time_time(); }

  // The 72-byte immutable record and the 92-byte mutable record of this lease, with its
  // stored secrets. A lease without node id writes 20 zero bytes in the mutable form.
  // Throws LeaseValueError when the expiration time does not fit the 32-bit field.
  std::string to_immutable_data() const;
  std::string to_mutable_data() const;
  static constexpr std::size_t immutable_size() { return IMMUTABLE_LEASE_SIZE; }
  static constexpr std::size_t mutable_size() { return MUTABLE_LEASE_SIZE; }

  // Whether a presented secret is this lease's, compared in constant time.
  virtual bool is_renew_secret(std::string_view candidate) const = 0;
  virtual bool is_cancel_secret(const CancelSecret& candidate) const = 0;
  // The base-32 text of the stored values; "hash:" in front for hashed leases.
  virtual std::string present_renew_secret() const = 0;
  virtual std::string present_cancel_secret() const = 0;

  // "LeaseInfo(owner_num=1, expiration_time=..., nodeid=...)": no secrets.
  virtual std::string repr() const = 0;
};

// A lease with its secrets in the clear.
class LeaseInfo final : public ILeaseInfo {
 public:
  // An empty lease: owner 0, zero secrets, expiration 0, no node id.
  LeaseInfo();
  // Preconditions: both secrets are 32 bytes. A node id, when given, must be 20 bytes; another
  // length fails with LeaseValueError "nodeid value must be 20 bytes long, not {!r}".
  LeaseInfo(std::uint32_t owner_num, std::string renew_secret, std::string cancel_secret,
            double expiration_time, std::optional<std::string> nodeid);

  // Leases from records (precondition: 72 or 92 bytes). Immutable records carry no node id.
  static LeaseInfo from_immutable_data(std::string_view record);
  static LeaseInfo from_mutable_data(std::string_view record);

  std::uint32_t owner_num() const override { return owner_num_; }
  const std::string& renew_secret() const override { return renew_secret_; }
  CancelSecret cancel_secret() const override { return CancelSecret::cleartext(cancel_secret_); }
  const std::string& cleartext_cancel_secret() const { return cancel_secret_; }
  const std::optional<std::string>& nodeid() const override { return nodeid_; }
  LeaseRef renew(double new_expire_time) const override;
  LeaseInfo renewed(double new_expire_time) const;
  double get_expiration_time() const override { return expiration_time_; }
  bool is_renew_secret(std::string_view candidate) const override;
  // A stored-hash candidate never matches a cleartext lease.
  bool is_cancel_secret(const CancelSecret& candidate) const override;
  std::string present_renew_secret() const override;
  std::string present_cancel_secret() const override;
  std::string repr() const override;


 private:
  std::uint32_t owner_num_ = 0;
  std::string renew_secret_;
  std::string cancel_secret_;
  double expiration_time_ = 0;
  std::optional<std::string> nodeid_;
};

// A lease of a version-2 container: a LeaseInfo whose secret fields hold BLAKE2b-256 hashes.
class HashedLeaseInfo final : public ILeaseInfo {
 public:
  // Wraps a lease whose secret fields already are hashes (as read from a record).
  explicit HashedLeaseInfo(LeaseInfo hashed) : lease_(std::move(hashed)) {}
  // Hashes both secrets of a cleartext lease.
  static HashedLeaseInfo from_cleartext(const LeaseInfo& lease);

  const LeaseInfo& hashed_lease() const { return lease_; }
  std::uint32_t owner_num() const override { return lease_.owner_num(); }
  const std::string& renew_secret() const override { return lease_.renew_secret(); }
  // The stored hash, marked as such.
  CancelSecret cancel_secret() const override {
    return CancelSecret::stored_hash(lease_.cleartext_cancel_secret());
  }
  const std::optional<std::string>& nodeid() const override { return lease_.nodeid(); }
  LeaseRef renew(double new_expire_time) const override;
  double get_expiration_time() const override { return lease_.get_expiration_time(); }
  // The candidate is hashed first, so presenting the stored hash itself does not match.
  bool is_renew_secret(std::string_view candidate) const override;
  // A cleartext candidate is hashed first; a stored-hash candidate is compared as it is.
  bool is_cancel_secret(const CancelSecret& candidate) const override;
  std::string present_renew_secret() const override;
  std::string present_cancel_secret() const override;
  std::string repr() const override;


 private:
  LeaseInfo lease_;
};

}  // namespace ferrowind::storage
