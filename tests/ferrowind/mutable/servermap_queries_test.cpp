// The server map's queries over hand-made versions.

#include "ferrowind/mutable/servermap.hpp"
#include "ferrowind/util/base32.hpp"
#include "mutable_fixture.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace mutable_test {
namespace {

// Builds a Verinfo whose root hash is 32 copies of `root`, so versions made with the same seqnum
// differ only in root hash; the signed prefix is packed from the same fields with segment size 99,
// and the offsets table is fixed.
Verinfo version(std::uint64_t seqnum, char root, int k = 3, int n = 10, std::uint64_t length = 100) {
  Verinfo v;
  v.seqnum = seqnum;
  v.root_hash = std::string(32, root);
  v.segment_size = 99;
  v.data_length = length;
  v.k = k;
  v.n = n;
  v.signed_prefix = pack_mdmf_prefix(seqnum, v.root_hash, k, n, 99, length);
  v.offsets = {{"EOF", 3000}, {"share_data", 2167}};
  return v;
}

// Every server made here carries the same 20-byte node id and a null storage backend, so the map's
// lookups by server (as in version_on_server("B1", ...)) go by the first argument.
ServerPtr server(const std::string& id) {
  return std::make_shared<TestServer>(id, std::string(20, 'x'), nullptr);
}

TEST(ServerMapQueries, EmptyMap) {
  ServerMap map;
  EXPECT_EQ(map.highest_seqnum(), 0u);
  EXPECT_FALSE(map.best_recoverable_version().has_value());
  EXPECT_FALSE(map.needs_merge());
  EXPECT_TRUE(map.recoverable_versions().empty());
  EXPECT_TRUE(map.unrecoverable_newer_versions().empty());
  EXPECT_EQ(map.get_last_update(), (std::pair<std::optional<std::string>, double>{std::nullopt, 0}));
  EXPECT_EQ(map.summarize_versions(), "");
  std::ostringstream out;
  map.dump(out);
  // An empty map dumps only its header line.
  EXPECT_EQ(out.str(), "servermap:\n");
}

TEST(ServerMapQueries, RecoverabilityMergesAndTheBestVersion) {
  ServerMap map;
  const Verinfo a = version(4, 'a'), b = version(4, 'b'), old = version(3, 'z'), newer = version(5, 'c');
  // a and b: recoverable, same sequence number. old: recoverable. newer: 2 of 3.
  for (std::uint32_t s = 0; s < 3; ++s) {
    // Each of a, b and old gets shares 0, 1 and 2 on three distinct servers, which meets k=3.
    map.add_new_share(server("A" + std::to_string(s)), s, a, 1);
    map.add_new_share(server("B" + std::to_string(s)), s, b, 1);
    map.add_new_share(server("O" + std::to_string(s)), s, old, 1);
  }
  // The same share number twice does not count twice.
  map.add_new_share(server("N0"), 0, newer, 1);
  map.add_new_share(server("N1"), 0, newer, 1);
  map.add_new_share(server("N2"), 1, newer, 1);
  // N0 and N1 both hold share 0 and N2 holds share 1, so newer has 2 distinct shares of the 3
  // needed, out of n=10.
  EXPECT_EQ(map.shares_available().at(newer), (Availability{2, 3, 10}));
  EXPECT_EQ(map.recoverable_versions(), (std::set<Verinfo>{a, b, old}));
  EXPECT_EQ(map.unrecoverable_versions(), (std::set<Verinfo>{newer}));
  // With a and b both recoverable at seqnum 4, the map reports that a merge is needed.
  EXPECT_TRUE(map.needs_merge());
  EXPECT_EQ(map.best_recoverable_version(), b);  // greater root hash
  // highest_seqnum counts unrecoverable versions too, so newer's 5 outranks the recoverable 4.
  EXPECT_EQ(map.highest_seqnum(), 5u);
  // newer's seqnum 5 is above the best recoverable 4, so it is listed with (distinct shares found,
  // k) = (2, 3).
  EXPECT_EQ(map.unrecoverable_newer_versions(),
            (std::map<Verinfo, std::pair<int, int>>{{newer, {2, 3}}}));
  EXPECT_EQ(map.all_servers_for_version(newer).size(), 3u);
  // Share 0 is held by A0, B0, O0, N0 and N1, which makes five servers.
  EXPECT_EQ(map.make_sharemap().at(0).size(), 5u);
  EXPECT_EQ(map.make_versionmap().at(a).size(), 3u);
  // B1 holds only share 1, so asking it for share 2 finds no version.
  EXPECT_EQ(map.version_on_server("B1", 1), b);
  EXPECT_FALSE(map.version_on_server("B1", 2).has_value());
  // The size reported is the version's data_length, which is 100 by the helper's default.
  EXPECT_EQ(map.size_of_version(a), 100u);

  // Without the older recoverable version of another sequence number, one version of 4 is
  // no merge.
  ServerMap single;
  for (std::uint32_t s = 0; s < 3; ++s) single.add_new_share(server("A" + std::to_string(s)), s, a, 1);
  // In single, old gets only one share, so it is unrecoverable and its seqnum 3 is below a's 4.
  single.add_new_share(server("X"), 0, old, 1);
  EXPECT_FALSE(single.needs_merge());
  // An unrecoverable version older than the recoverable one is not "newer".
  EXPECT_TRUE(single.unrecoverable_newer_versions().empty());
}

TEST(ServerMapQueries, SummariesAndDump) {
  ServerMap map;
  const Verinfo v = version(7, 'q', 2, 4, 1234);
  map.add_new_share(server("srv-one"), 1, v, 1);
  map.add_new_share(server("srv-two"), 3, v, 1);
  // A version is summarized as "seq", its seqnum, a dash, and the first four base32 characters of
  // its root hash.
  const std::string prefix = util::b2a(std::string(32, 'q')).substr(0, 4);
  EXPECT_EQ(ServerMap::summarize_version(v), "seq7-" + prefix);
  // Each version in the summary is prefixed by how many shares of it are known, here 2.
  EXPECT_EQ(map.summarize_versions(), "2*seq7-" + prefix);
  EXPECT_EQ(map.debug_shares_on_server("srv-two"), std::vector<std::string>{"sh#3 seq7-" + prefix});
  map.add_problem("server gone");
  std::ostringstream out;
  map.dump(out);
  EXPECT_EQ(out.str(), "servermap:\n[srv-one]: sh#1 seq7-" + prefix + " 2-of-4 len1234\n[srv-two]: sh#3 seq7-" +
                           prefix + " 2-of-4 len1234\n1 PROBLEMS\nserver gone\n");
}

TEST(ServerMapQueries, BadMarksAndReachability) {
  ServerMap map;
  const Verinfo v = version(1, 'a');
  auto s = server("s");
  map.add_new_share(s, 0, v, 1);
  // Marking share 0 bad drops it from the known shares while remembering it as bad.
  map.mark_bad_share(s, 0, "checkstring");
  EXPECT_TRUE(map.get_known_shares().empty());
  EXPECT_TRUE(map.is_bad_share("s", 0));
  // A new add_new_share for the same server and share number clears the bad mark.
  map.add_new_share(s, 0, v, 2);
  EXPECT_FALSE(map.is_bad_share("s", 0));
  map.mark_server_reachable(s);
  EXPECT_EQ(map.get_reachable_servers().size(), 1u);
  map.mark_server_unreachable(s);
  EXPECT_TRUE(map.get_reachable_servers().empty());
  EXPECT_EQ(map.get_unreachable_servers().size(), 1u);
  map.set_update_data_for_share_and_verinfo(0, v, UpdateData{{std::string(32, 'h')}, {"b", "s"}, {"c", "t"}});
  // The copy has its own update-data store: version 2's data set on the copy does not show in the
  // original, while v's data set before copying is kept in the copy.
  ServerMap copy = map.copy();
  copy.set_update_data_for_share_and_verinfo(0, version(2, 'b'), UpdateData{});
  EXPECT_FALSE(map.get_update_data_for_share_and_verinfo(0, version(2, 'b')).has_value());
  EXPECT_TRUE(copy.get_update_data_for_share_and_verinfo(0, v).has_value());
}

}  // namespace
}  // namespace mutable_test
