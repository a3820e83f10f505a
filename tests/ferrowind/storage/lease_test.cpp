// Lease values and their records in both schema versions.

#include "ferrowind/storage/lease.hpp"
#include "ferrowind/storage/lease_schema.hpp"
#include "ferrowind/util/base32.hpp"
#include "storage_test_support.hpp"

#include <gtest/gtest.h>

namespace ferrowind::storage {
namespace {

using storage_test::be;
using storage_test::nodeid;
using storage_test::secret;

// Lowercase hex with two digits per byte, high nibble first, so digests can be compared as text.
std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    out += digits[(static_cast<unsigned char>(c) >> 4)];
    out += digits[static_cast<unsigned char>(c) & 0xf];
  }
  return out;
}

// Owner 1, renew 'r', cancel 'c', node 'n', and an expiration with a .75 fraction that the records
// must drop.
LeaseInfo sample_lease() {
  return LeaseInfo(1, secret('r'), secret('c'), 1700000000.75, nodeid('n'));
}

// The fixed digests for the empty input and for "abc" pin the function's output, so any change of
// algorithm or key fails here.
TEST(LeaseHash, IsUnkeyedBlake2b256) {
  EXPECT_EQ(hex(hash_lease_secret("")),
            "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
  EXPECT_EQ(hex(hash_lease_secret("abc")),
            "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
}

TEST(LeaseRecords, ImmutableAndMutableFormsDropTheFractionOfTheExpiration) {
  // The immutable record is owner, renew, cancel, expiration. The mutable record puts the
  // expiration second and adds the node id, 92 bytes against 72. Both store 1700000000.
  const LeaseInfo lease = sample_lease();
  EXPECT_EQ(lease.to_immutable_data(),
            be(1, 4) + secret('r') + secret('c') + be(1700000000, 4));
  EXPECT_EQ(lease.to_mutable_data(),
            be(1, 4) + be(1700000000, 4) + secret('r') + secret('c') + nodeid('n'));
  EXPECT_EQ(LeaseInfo::immutable_size(), 72u);
  EXPECT_EQ(LeaseInfo::mutable_size(), 92u);
}

TEST(LeaseRecords, RoundTripThroughEachSerializer) {
  const LeaseInfo lease = LeaseInfo(7, secret('r'), secret('c'), 1700000000, nodeid('n'));
  struct Case {
    const LeaseSerializer& serializer;
    bool hashed;
    bool has_nodeid;
  };
  // Checks each serializer for record size, for storing the renew hash in version 2, for matching
  // by cleartext secrets, and for a node id only in mutable records.
  for (const Case& c : {Case{v1_immutable(), false, false}, Case{v2_immutable(), true, false},
                        Case{v1_mutable(), false, true}, Case{v2_mutable(), true, true}}) {
    const std::string record = c.serializer.serialize(lease);
    ASSERT_EQ(record.size(), c.serializer.record_size());
    const LeaseRef back = c.serializer.unserialize(record);
    EXPECT_EQ(back->owner_num(), 7u);
    EXPECT_EQ(back->get_expiration_time(), 1700000000);
    EXPECT_EQ(back->nodeid().has_value(), c.has_nodeid);
    EXPECT_EQ(back->renew_secret(), c.hashed ? hash_lease_secret(secret('r')) : secret('r'));
    EXPECT_TRUE(back->is_renew_secret(secret('r')));
    EXPECT_TRUE(back->is_cancel_secret(CancelSecret::cleartext(secret('c'))));
    EXPECT_FALSE(back->is_renew_secret(secret('c')));
    // Writing a lease read from a container back through the same schema changes nothing.
    EXPECT_EQ(c.serializer.serialize(*back), record);
  }
}

TEST(LeaseRecords, VersionOneRefusesHashedLeasesWithoutShowingSecrets) {
  // A version-1 record stores cleartext secrets, which a hashed lease no longer has. The error
  // must not contain the base32 renew hash.
  const HashedLeaseInfo hashed = HashedLeaseInfo::from_cleartext(sample_lease());
  try {
    v1_immutable().serialize(hashed);
    FAIL() << "v1 stored a hashed lease";
  } catch (const LeaseValueError& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("ShareFile v1 schema only supports LeaseInfo, not HashedLeaseInfo(", 0), 0u)
        << text;
    EXPECT_EQ(text.find(util::b2a(hashed.renew_secret())), std::string::npos);
  }
}

TEST(HashedLease, StoredHashIsNotARenewSecretButIsACancelMarker) {
  // A hashed lease matches the cleartext secret but not the stored hash presented as if it were
  // cleartext.
  const HashedLeaseInfo lease = HashedLeaseInfo::from_cleartext(sample_lease());
  const std::string stored_renew = hash_lease_secret(secret('r'));
  const std::string stored_cancel = hash_lease_secret(secret('c'));
  EXPECT_EQ(lease.renew_secret(), stored_renew);
  EXPECT_FALSE(lease.is_renew_secret(stored_renew));
  EXPECT_FALSE(lease.is_cancel_secret(CancelSecret::cleartext(stored_cancel)));
  // The crawler cancels with what the lease hands out: the stored hash, marked as such.
  EXPECT_TRUE(lease.cancel_secret().is_stored_hash());
  EXPECT_TRUE(lease.is_cancel_secret(lease.cancel_secret()));
  // A stored-hash cancel secret matches only the cancel hash, never the renew hash.
  EXPECT_FALSE(lease.is_cancel_secret(CancelSecret::stored_hash(stored_renew)));
  // A cleartext lease never takes a stored hash for its secret.
  EXPECT_FALSE(sample_lease().is_cancel_secret(CancelSecret::stored_hash(secret('c'))));
}

TEST(LeasePresentation, Base32WithHashPrefixForHashedLeases) {
  // Presentation is base32, and a hashed lease prefixes "hash:" to the base32 of its hash.
  const LeaseInfo clear = sample_lease();
  const HashedLeaseInfo hashed = HashedLeaseInfo::from_cleartext(clear);
  EXPECT_EQ(clear.present_renew_secret(), util::b2a(secret('r')));
  EXPECT_EQ(clear.present_cancel_secret(), util::b2a(secret('c')));
  EXPECT_EQ(hashed.present_renew_secret(), "hash:" + util::b2a(hash_lease_secret(secret('r'))));
  EXPECT_EQ(hashed.present_cancel_secret(), "hash:" + util::b2a(hash_lease_secret(secret('c'))));
}

TEST(LeaseTimes, GrantTimeIs31DaysBeforeExpiration) {
  // 2678400 seconds is 31 days of 86400 seconds. The age at the expiration time equals that span,
  // so age counts from the grant time.
  const LeaseInfo lease = sample_lease();
  EXPECT_DOUBLE_EQ(lease.get_grant_renew_time_time(), 1700000000.75 - 2678400);
  EXPECT_DOUBLE_EQ(lease.get_age(1700000000.75), 2678400);
  // Renewing a hashed lease still matches the original cleartext renew secret.
  const LeaseRef renewed = HashedLeaseInfo::from_cleartext(lease).renew(1800000000);
  EXPECT_EQ(renewed->get_expiration_time(), 1800000000);
  EXPECT_TRUE(renewed->is_renew_secret(secret('r')));
}

TEST(LeaseValues, NodeidOfWrongLengthIsRefused) {
  // A node id that is not 20 bytes long is refused at construction, and the message shows the
  // value.
  try {
    LeaseInfo(1, secret('r'), secret('c'), 0, std::string("short"));
    FAIL();
  } catch (const LeaseValueError& e) {
    EXPECT_STREQ(e.what(), "nodeid value must be 20 bytes long, not b'short'");
  }
}

TEST(LeaseValues, ExpirationOutsideTheRecordFieldIsRefusedWhenEncoding) {
  // Expirations must fit an unsigned 4-byte field: -1 and 2^32 throw when encoded. 4294967295.9
  // drops its fraction and is stored as 4294967295 in the last four bytes of the 72-byte record.
  for (double t : {-1.0, 4294967296.0}) {
    const LeaseInfo lease(1, secret('r'), secret('c'), t, nodeid('n'));
    EXPECT_THROW(lease.to_immutable_data(), LeaseValueError) << t;
    EXPECT_THROW(v2_mutable().serialize(lease), LeaseValueError) << t;
  }
  EXPECT_EQ(LeaseInfo(1, secret('r'), secret('c'), 4294967295.9, {}).to_immutable_data().substr(68),
            be(4294967295u, 4));
}

}  // namespace
}  // namespace ferrowind::storage
