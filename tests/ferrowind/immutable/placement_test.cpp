/*
 * Tests how numbered shares are placed on storage servers, where happiness is the size of the
 * largest pairing of servers with distinct shares. Small helpers build server names, share lists
 * and per-server counts. Hand-built layouts check the happiness count, the merging and inverting
 * of share maps, the wording of failure messages and share_placement. A seeded random test
 * compares share_placement with an augmenting-path matching written here, and a last test drives
 * PeerSelector through normal, read-only and bad servers before asking it for a placement.
 */
#include "ferrowind/immutable/happiness_upload.hpp"
#include "ferrowind/immutable/happiness_util.hpp"
#include "ferrowind/immutable/peer_selector.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace {

using namespace ferrowind::immutable;

// Each name is the prefix followed by the index, so servers(3, "w") gives w0, w1, w2; the random
// test relies on the "r" and "w" prefixes to tell read-only servers from writable ones.
std::vector<ServerId> servers(int count, const std::string& prefix = "s") {
  std::vector<ServerId> result;
  for (int i = 0; i < count; ++i) result.push_back(prefix + std::to_string(i));
  return result;
}

// Gives shares 0 to n-1; independent_optimum also uses it as the edge list of a writable server,
// which may take any share.
std::vector<ShareNum> share_range(int n) {
  std::vector<ShareNum> result;
  for (int i = 0; i < n; ++i) result.push_back(i);
  return result;
}

// A server with no share is absent here, and reading it through operator[] in the tests yields 0.
std::map<ServerId, int> load_of(const Placement& placement) {
  std::map<ServerId, int> load;
  for (const auto& [share, server] : placement) ++load[server];
  return load;
}

// A share may sit on several servers but each server counts once: shares 1, 2, 3, 4 and 6 pair
// with servers 1, 5, 3, 4 and 2 for 5, while one share held by ten servers gives only 1.
TEST(ServersOfHappiness, WorkedExamples) {
  EXPECT_EQ(servers_of_happiness({}), 0);
  ShareMap example{{1, {"1"}}, {2, {"1", "5"}}, {3, {"1", "3"}}, {4, {"1", "4"}}, {6, {"2"}}};
  EXPECT_EQ(servers_of_happiness(example), 5);

  ShareMap one_server, ten_servers, share_zero_everywhere;
  for (int i = 0; i < 10; ++i) {
    one_server[i] = {"only"};
    ten_servers[i] = {"s" + std::to_string(i)};
    share_zero_everywhere[0].insert("s" + std::to_string(i));
  }
  EXPECT_EQ(servers_of_happiness(one_server), 1);
  EXPECT_EQ(servers_of_happiness(ten_servers), 10);
  EXPECT_EQ(servers_of_happiness(share_zero_everywhere), 1);
}

// b holds 0 and 1 and c holds 2, so the merge adds b to the holders of 0 and 1 and opens a bucket
// for 2; with no extra servers the base comes back equal.
TEST(ServersOfHappiness, MergeAddsTrackerBucketsAndShareMapInverts) {
  ShareMap base{{0, {"a"}}};
  ShareMap merged = merge_servers(base, {{"b", {0, 1}}, {"c", {2}}});
  EXPECT_EQ(merged, (ShareMap{{0, {"a", "b"}}, {1, {"b"}}, {2, {"c"}}}));
  EXPECT_EQ(merge_servers(base), base);
  EXPECT_EQ(shares_by_server(merged),
            (SharesByServer{{"a", {0}}, {"b", {0, 1}}, {"c", {2}}}));
}

// The first and last arguments pick the wording: 2 and 2 give the too-few-servers text, 4 and 2
// the not-spread-evenly text, 5 and 5 the text that only 5 suitable servers were found.
TEST(FailureMessage, TextChosenBySpreadOfServers) {
  EXPECT_EQ(failure_message(2, 3, 7, 2),
            "shares could be placed or found on only 2 server(s). We were asked to place shares "
            "on at least 7 server(s) such that any 3 of them have enough shares to recover the "
            "file.");
  EXPECT_EQ(failure_message(4, 3, 7, 2),
            "shares could be placed or found on 4 server(s), but they are not spread out evenly "
            "enough to ensure that any 3 of these servers would have enough shares to recover the "
            "file. We were asked to place shares on at least 7 servers such that any 3 of them "
            "have enough shares to recover the file.");
  EXPECT_EQ(failure_message(5, 3, 7, 5),
            "shares could be placed on only 5 server(s) such that any 3 of them have enough "
            "shares to recover the file, but we were asked to place shares on at least 7 such "
            "servers.");
}

// With no writable server nothing is placed, not even the share the read-only server already
// holds.
TEST(SharePlacement, NoWritableServersPlacesNothing) {
  EXPECT_TRUE(share_placement({}, {"ro"}, share_range(10), {{"ro", {3}}}).empty());
}

TEST(SharePlacement, TenServersGetOneShareEach) {
  Placement placement = share_placement(servers(10), {}, share_range(10), {});
  EXPECT_EQ(placement.size(), 10u);
  EXPECT_EQ(calculate_happiness(placement), 10);
}

// Each of the five servers takes exactly two of the ten shares, and happiness stops at 5 because
// only five servers can be paired with distinct shares.
TEST(SharePlacement, FiveServersTakeTwoSharesEach) {
  Placement placement = share_placement(servers(5), {}, share_range(10), {});
  EXPECT_EQ(placement.size(), 10u);
  EXPECT_EQ(calculate_happiness(placement), 5);
  for (const auto& [server, count] : load_of(placement)) EXPECT_EQ(count, 2) << server;
}

// Nine writable servers plus ro make ten servers for ten shares; ro keeps share 3 and nothing
// more, so every server ends with one share.
TEST(SharePlacement, ReadOnlyHolderKeepsItsShareAndTakesNothingNew) {
  Placement placement = share_placement(servers(9), {"ro"}, share_range(10), {{"ro", {3}}});
  ASSERT_EQ(placement.size(), 10u);
  EXPECT_EQ(placement[3], "ro");
  EXPECT_EQ(load_of(placement)["ro"], 1);
  EXPECT_EQ(calculate_happiness(placement), 10);
}

// s4 may keep only one of its two shares, since happiness 10 with ten servers and ten shares needs
// each server to hold exactly one.
TEST(SharePlacement, WritableHolderKeepsOneOfItsSharesAndTheOtherMoves) {
  Placement placement = share_placement(servers(10), {}, share_range(10), {{"s4", {0, 1}}});
  ASSERT_EQ(placement.size(), 10u);
  EXPECT_TRUE(placement[0] == "s4" || placement[1] == "s4");
  EXPECT_EQ(load_of(placement)["s4"], 1);
  EXPECT_EQ(calculate_happiness(placement), 10);
}

// Each server is paired with one share (A with its own 0); the five shares left over all go to A,
// the only server that held one, giving A 6.
TEST(SharePlacement, HomelessSharesGoToTheOnlyWritableHolder) {
  std::vector<ServerId> peers{"A", "B", "C", "D", "E"};
  Placement placement = share_placement(peers, {}, share_range(10), {{"A", {0}}});
  ASSERT_EQ(placement.size(), 10u);
  EXPECT_EQ(placement[0], "A");
  auto load = load_of(placement);
  EXPECT_EQ(load["A"], 6);
  for (const char* other : {"B", "C", "D", "E"}) EXPECT_EQ(load[other], 1) << other;
  EXPECT_EQ(calculate_happiness(placement), 5);
}

TEST(SharePlacement, ServerWhoseOnlyShareStaysWithAReadOnlyHolderStillTakesANewShare) {
  // w1's only share (2) stays on the read-only holder; w1 must still get a share of its own,
  // or happiness drops from 3 to 2.
  ExistingShares existing{{"r0", {2}}, {"w1", {2}}};
  Placement placement = share_placement({"w0", "w1"}, {"r0"}, share_range(3), existing);
  EXPECT_EQ(placement[2], "r0");
  EXPECT_EQ(calculate_happiness(placement), 3);
}

TEST(SharePlacement, MoreServersThanSharesUsesOneServerPerShare) {
  Placement placement = share_placement(servers(20), {}, share_range(3), {});
  EXPECT_EQ(placement.size(), 3u);
  EXPECT_EQ(calculate_happiness(placement), 3);
}

TEST(SharePlacement, HomelessShareHeldByAWritableServerReturnsToIt) {
  // Two writable servers both hold shares 0..3; only two shares can be matched to distinct
  // servers, and the rest stay with a server that already holds them.
  ExistingShares existing{{"a", {0, 1, 2, 3}}, {"b", {0, 1, 2, 3}}};
  Placement placement = share_placement({"a", "b"}, {}, share_range(4), existing);
  ASSERT_EQ(placement.size(), 4u);
  // Two servers cap happiness at 2; the shares left unpaired still land on a or b, both of which
  // already hold them.
  EXPECT_EQ(calculate_happiness(placement), 2);
  for (const auto& [share, server] : placement) {
    EXPECT_TRUE(server == "a" || server == "b");
  }
}

// Kuhn's augmenting-path matching, written independently of the flow code.
int independent_optimum(const std::vector<ServerId>& writable,
                        const std::vector<ServerId>& readonly, int n,
                        const ExistingShares& existing) {
  // Each writable server links to every share, each read-only server only to the shares listed for
  // it in existing.
  std::vector<std::vector<int>> edges;
  for (std::size_t i = 0; i < writable.size(); ++i) edges.push_back(share_range(n));
  for (const auto& server : readonly) {
    std::vector<int> held;
    // A read-only server with no entry keeps an empty list and is never matched; with several
    // entries for one server the last wins.
    for (const auto& [holder, shares] : existing) {
      if (holder == server) held.assign(shares.begin(), shares.end());
    }
    edges.push_back(held);
  }
  // owner[t] is the index into edges of the server paired with share t, or -1 while t is free.
  std::vector<int> owner(static_cast<std::size_t>(n), -1);
  // A share is taken if it is free or if its owner can be moved to another share by a recursive
  // search; seen marks shares tried in this search so each is visited once.
  std::function<bool(int, std::vector<bool>&)> augment = [&](int s, std::vector<bool>& seen) {
    for (int t : edges[static_cast<std::size_t>(s)]) {
      if (seen[static_cast<std::size_t>(t)]) continue;
      seen[static_cast<std::size_t>(t)] = true;
      if (owner[static_cast<std::size_t>(t)] < 0 || augment(owner[static_cast<std::size_t>(t)], seen)) {
        owner[static_cast<std::size_t>(t)] = s;
        return true;
      }
    }
    return false;
  };
  int matched = 0;
  for (int s = 0; s < static_cast<int>(edges.size()); ++s) {
    // A fresh seen set per server; each successful search grows the pairing by one, so matched
    // ends as the largest number of servers pairable with distinct shares.
    std::vector<bool> seen(static_cast<std::size_t>(n), false);
    if (augment(s, seen)) ++matched;
  }
  return matched;
}

// A fixed seed makes the 400 rounds repeat exactly. Each round draws 1 to 12 shares, 1 to 8
// writable and 0 to 3 read-only servers; read-only servers hold each share with chance 1 in 4,
// writable ones 1 in 5, and the list is shuffled so its order cannot matter.
TEST(SharePlacement, RandomLayoutsReachTheMaximumHappiness) {
  std::mt19937 random(20261215);
  for (int round = 0; round < 400; ++round) {
    int n = 1 + static_cast<int>(random() % 12);
    auto writable = servers(1 + static_cast<int>(random() % 8), "w");
    auto readonly = servers(static_cast<int>(random() % 4), "r");
    ExistingShares existing;
    for (const auto& server : readonly) {
      std::set<ShareNum> held;
      for (int i = 0; i < n; ++i) if (random() % 4 == 0) held.insert(i);
      if (!held.empty()) existing.emplace_back(server, held);
    }
    for (const auto& server : writable) {
      std::set<ShareNum> held;
      for (int i = 0; i < n; ++i) if (random() % 5 == 0) held.insert(i);
      if (!held.empty()) existing.emplace_back(server, held);
    }
    std::shuffle(existing.begin(), existing.end(), random);
    Placement placement = share_placement(writable, readonly, share_range(n), existing);
    ASSERT_EQ(placement.size(), static_cast<std::size_t>(n));
    for (const auto& [share, server] : placement) {
      // Only read-only servers carry the "r" prefix from servers().
      if (server[0] == 'r') {
        // A read-only server only ever keeps a share it already holds.
        bool holds = false;
        for (const auto& [holder, held] : existing) holds |= holder == server && held.contains(share);
        EXPECT_TRUE(holds) << "round " << round;
      }
    }
    int optimum = independent_optimum(writable, readonly, n, existing);
    // On a mismatch the whole layout and placement are printed, enough to rebuild the failing
    // round by hand.
    if (calculate_happiness(placement) != optimum) {
      std::string text = "n=" + std::to_string(n) + " writable=" + std::to_string(writable.size()) +
                         " readonly=" + std::to_string(readonly.size()) + " existing:";
      for (const auto& [server, held] : existing) {
        text += " " + server + "{";
        for (int share : held) text += std::to_string(share) + ",";
        text += "}";
      }
      text += " placement:";
      for (const auto& [share, server] : placement) text += " " + std::to_string(share) + "->" + server;
      ADD_FAILURE() << "round " << round << " happiness " << calculate_happiness(placement)
                    << " optimum " << optimum << ": " << text;
    }
  }
}

TEST(PeerSelector, TracksServerSetsAndPlacesAroundBadServers) {
  // s0 is added twice, s1 is marked read-only and then bad, s2 bad, and s3 and s5 report existing
  // shares 7 and 8.
  PeerSelector selector(1, 10, 3, 7);
  for (const auto& server : servers(6)) selector.add_peer(server);
  selector.add_peer("s0");
  selector.mark_readonly_peer("s1");
  selector.mark_bad_peer("s2");
  selector.mark_bad_peer("s1");
  selector.add_peer_with_share("s3", 7);
  selector.add_peer_with_share("s3", 8);
  selector.add_peer_with_share("s5", 7);

  // peers() keeps the order of adding, lists s0 once and drops both bad servers; s1 leaves the
  // read-only list once marked bad, and bad_peers() keeps the order of marking.
  EXPECT_EQ(selector.peers(), (std::vector<ServerId>{"s0", "s3", "s4", "s5"}));
  EXPECT_TRUE(selector.readonly_peers().empty());
  EXPECT_EQ(selector.bad_peers(), (std::vector<ServerId>{"s2", "s1"}));
  EXPECT_EQ(selector.get_sharemap_of_preexisting_shares(),
            (ShareMap{{7, {"s3", "s5"}}, {8, {"s3"}}}));

  // Ten shares go to the four remaining peers, so happiness is 4 and neither bad server appears.
  Placement placement = selector.get_share_placements();
  EXPECT_EQ(placement.size(), 10u);
  EXPECT_EQ(selector.happiness(), 4);
  for (const auto& [share, server] : placement) {
    EXPECT_NE(server, "s1");
    EXPECT_NE(server, "s2");
  }
}

}  // namespace
