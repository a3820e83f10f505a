/*
 * Tests the Merkle hash trees. HashTree builds every node from a list of leaf hashes, while
 * IncompleteHashTree starts empty and takes nodes only through set_hashes. set_hashes checks each
 * supplied hash against its parent, up to a known or computed root. Nodes use an array layout: the
 * root is 0, the children of i are 2i+1 and 2i+2, and leaves are padded to a power of two with
 * empty_leaf_hash. Tests cover sizes and chains for each leaf count, index helpers and their range
 * errors, dump output, and that a refused set_hashes leaves the tree exactly as it was.
 */
#include "ferrowind/crypto/hashtree.hpp"

#include <gtest/gtest.h>

#include <tuple>

#include "ferrowind/util/base32.hpp"
#include "ferrowind/util/hashutil.hpp"

namespace ferrowind::crypto {
namespace {

std::vector<std::string> leaves_of(std::size_t n) {
  std::vector<std::string> leaves;
  // Distinct leaf hashes derived from a string per index.
  for (std::size_t j = 0; j < n; ++j) leaves.push_back(util::block_hash("block " + std::to_string(j)));
  return leaves;
}

using Nodes = std::map<std::size_t, std::string>;

// The tree's known nodes, for checking that a failed call changed nothing.
std::vector<std::optional<std::string>> snapshot(const IncompleteHashTree& tree) {
  std::vector<std::optional<std::string>> nodes;
  for (std::size_t i = 0; i < tree.size(); ++i) nodes.push_back(tree.node(i));
  return nodes;
}

std::set<std::size_t> known(const IncompleteHashTree& tree) {
  // Indices of the nodes the tree currently holds.
  std::set<std::size_t> result;
  for (std::size_t i = 0; i < tree.size(); ++i)
    if (tree.node(i)) result.insert(i);
  return result;
}

TEST(HashTree, RootMatchesAnIndependentComputation) {
  // Leaves 0x01.., 0x02.., 0x03..; the root was computed independently in Python (hashlib):
  // pair(pair(l0, l1), pair(l2, empty_leaf(3))) with the tagged SHA-256d constructions.
  std::vector<std::string> leaves{std::string(32, '\x01'), std::string(32, '\x02'), std::string(32, '\x03')};
  HashTree tree(leaves);
  // Three leaves are padded to four, giving 7 nodes.
  EXPECT_EQ(tree.size(), 7u);
  EXPECT_EQ(util::b2a(tree.root()), "yoqw7zncpc2cxg2gqjf3pe6qxoalxzypaggleh6t25f2dxsd4hga");
  // Leaf 3 is padding and holds empty_leaf_hash(3).
  EXPECT_EQ(tree.get_leaf(3), util::empty_leaf_hash(3));
}

TEST(HashTree, SmallTreesHaveTheLeafOrPaddingAsRoot) {
  auto one = leaves_of(1);
  HashTree single(one);
  EXPECT_EQ(single.size(), 1u);
  EXPECT_EQ(single.root(), one[0]);
  EXPECT_TRUE(single.needed_hashes(0).empty());
  EXPECT_TRUE(single.needed_hashes(0, true).empty());
  // Even zero leaves give one node, the root, which is then a padding hash.
  HashTree empty(std::span<const std::string>{});
  EXPECT_EQ(empty.size(), 1u);
  EXPECT_EQ(util::b2a(empty.root()), "4abeomayryw6kzfgs7gctb2apmsk47vwxcabsda2am32k5aokj5a");
}

// The sizes a share layout reserves come from hash_tree_node_count and hash_chain_length; the
// trees must fill exactly that room for every leaf, the one-leaf tree included (whose chain is
// the root alone, not empty).
TEST(HashTree, ChainsAndSizesAgreeWithTheTreesForEveryLeafCount) {
  for (std::size_t n = 0; n <= 17; ++n) {
    SCOPED_TRACE("leaves: " + std::to_string(n));
    auto leaves = leaves_of(n);
    HashTree tree(leaves);
    EXPECT_EQ(tree.size(), hash_tree_node_count(n));
    // max(n, 1) because even the empty tree has one leaf slot to check.
    for (std::size_t j = 0; j < std::max<std::size_t>(n, 1); ++j) {
      const std::set<std::size_t> chain = tree.chain(j);
      EXPECT_EQ(chain.size(), hash_chain_length(n));
      EXPECT_TRUE(chain.count(tree.get_leaf_index(j)));
      // A verifier that trusts only the root accepts the leaf with its chain.
      IncompleteHashTree check(n);
      Nodes given{{0, tree.root()}};
      for (std::size_t i : chain) given[i] = tree[i];
      EXPECT_NO_THROW(check.set_hashes(given));
      EXPECT_EQ(check.node(check.get_leaf_index(j)), tree.get_leaf(j));
    }
  }
  EXPECT_EQ(HashTree(leaves_of(1)).chain(0), (std::set<std::size_t>{0}));
  for (auto [n, nodes, chain] : std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>>{
           {0, 1, 1}, {1, 1, 1}, {2, 3, 2}, {3, 7, 3}, {10, 31, 5}, {256, 511, 9}, {257, 1023, 10}}) {
    EXPECT_EQ(hash_tree_node_count(n), nodes) << n;
    EXPECT_EQ(hash_chain_length(n), chain) << n;
  }
}

TEST(HashTree, NeededHashesAndIndexArithmetic) {
  auto leaves = leaves_of(8);
  HashTree tree(leaves);
  EXPECT_EQ(tree.needed_hashes(0), (std::set<std::size_t>{8, 4, 2}));
  // With the flag set, the leaf's own node (7 for leaf 0) is added.
  EXPECT_EQ(tree.needed_hashes(0, true), (std::set<std::size_t>{7, 8, 4, 2}));
  // needed_for takes a node index and lists the siblings bottom-up: 10 for node 9, then 3 for its
  // parent 4, then 2 for grandparent 1.
  EXPECT_EQ(tree.needed_for(9), (std::vector<std::size_t>{10, 3, 2}));
  EXPECT_EQ(tree.parent(8), 3u);
  EXPECT_EQ(tree.sibling(1), 2u);
  EXPECT_EQ(tree.lchild(2), 5u);
  EXPECT_EQ(HashTreeShape::depth_of(0), 0);
  EXPECT_EQ(HashTreeShape::depth_of(2), 1);
  EXPECT_EQ(HashTreeShape::depth_of(6), 2);
  // Node 7 is the first node at depth 3, while 6 still sits at depth 2.
  EXPECT_EQ(HashTreeShape::depth_of(7), 3);
  EXPECT_THROW(tree.parent(0), IndexError);
  // An 8-leaf tree has nodes 0..14, so 15 is out of range.
  EXPECT_THROW(tree.parent(15), IndexError);
  // Node 7 is a leaf, and its child index 15 is out of range.
  EXPECT_THROW(tree.lchild(7), IndexError);
  EXPECT_THROW(tree.get_leaf(8), IndexError);
  EXPECT_THROW(tree.needed_hashes(8), IndexError);
  try {
    tree.needed_for(15);
    ADD_FAILURE();
  } catch (const IndexError& e) {
    // The message text is pinned exactly as shown.
    EXPECT_STREQ(e.what(), "index out of range: 0 >= 15 < 15");
  }
}

TEST(HashTree, DumpRendersPreOrderWithIndentation) {
  IncompleteHashTree tree(2);
  HashTree full(leaves_of(2));
  tree.set_hashes({{0, full.root()}});
  // Pre-order output, indented two spaces per level starting at two, with unknown nodes printed as
  // None.
  EXPECT_EQ(tree.dump(), "  0: " + util::b2a(full.root()) + "\n    1: None\n    2: None\n");
}

class SetHashes : public ::testing::Test {
 protected:
  HashTree full{leaves_of(4)};
  IncompleteHashTree tree{4};
  // Each test starts from a tree that knows only the root.
  void SetUp() override { tree.set_hashes({{0, full.root()}}); }
};

TEST_F(SetHashes, LeafWithItsChainIsAcceptedAndFillsTheParents) {
  // The first map gives hashes by node index, the second gives leaves by leaf number. Leaf 0 is
  // node 3, and nodes 4 and 2 let node 1 be computed and checked against the root.
  tree.set_hashes({{4, full[4]}, {2, full[2]}}, {{0, full.get_leaf(0)}});
  EXPECT_EQ(known(tree), (std::set<std::size_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(tree.node(1), full[1]);
  EXPECT_TRUE(tree.needed_hashes(0, true).empty());
  // Leaf 2 is node 5; node 2 is already known, so only nodes 5 and 6 are still missing.
  EXPECT_EQ(tree.needed_hashes(2, true), (std::set<std::size_t>{5, 6}));
  // The same hashes again change nothing.
  tree.set_hashes({{4, full[4]}, {2, full[2]}}, {{0, full.get_leaf(0)}});
  EXPECT_EQ(known(tree), (std::set<std::size_t>{0, 1, 2, 3, 4}));
}

TEST_F(SetHashes, WrongSiblingIsBadHashAndLeavesTreeUnchanged) {
  try {
    // Node 5's hash is given in place of node 4's, so the computed node 1 does not match the root.
    tree.set_hashes({{4, full[5]}, {2, full[2]}}, {{0, full.get_leaf(0)}});
    ADD_FAILURE();
  } catch (const BadHashError& e) {
    EXPECT_STREQ(e.what(), "h([1]+[2]) != h[0]");
  }
  EXPECT_EQ(known(tree), (std::set<std::size_t>{0}));
}

TEST_F(SetHashes, MissingSiblingIsNotEnoughHashesAndLeavesTreeUnchanged) {
  try {
    // Without node 2, node 1 cannot be checked against the root, and nothing is stored.
    tree.set_hashes({{4, full[4]}}, {{0, full.get_leaf(0)}});
    ADD_FAILURE();
  } catch (const NotEnoughHashesError& e) {
    EXPECT_STREQ(e.what(), "unable to validate [1]");
  }
  EXPECT_EQ(known(tree), (std::set<std::size_t>{0}));
}

TEST_F(SetHashes, ConflictWithKnownHashNamesTheNode) {
  tree.set_hashes({{4, full[4]}, {2, full[2]}}, {{0, full.get_leaf(0)}});
  const auto before = snapshot(tree);
  try {
    // Leaf 1 is node 4, which already holds a different hash.
    tree.set_hashes({}, {{1, full[3]}});
    ADD_FAILURE();
  } catch (const BadHashError& e) {
    EXPECT_EQ(std::string(e.what()), "new hash '" + util::b2a(full[3]) + "' does not match existing hash '" +
                                         util::b2a(full[4]) + "' at '[4 of 7] (leaf [1] of 4)'");
  }
  EXPECT_EQ(snapshot(tree), before);
}

TEST_F(SetHashes, LeafAndNodeGivenBothWaysMustAgree) {
  try {
    // Leaf 0 and node 3 are the same slot, and here they are given different values.
    tree.set_hashes({{3, full[3]}, {4, full[4]}, {2, full[2]}}, {{0, full[4]}});
    ADD_FAILURE();
  } catch (const BadHashError& e) {
    EXPECT_STREQ(e.what(), "got conflicting hashes in my arguments: leaves[0] != hashes[3]");
  }
  tree.set_hashes({{3, full[3]}, {4, full[4]}, {2, full[2]}}, {{0, full[3]}});
  EXPECT_EQ(tree.node(1), full[1]);
}

TEST_F(SetHashes, MalformedServerInputIsRefusedNotTrusted) {
  const auto before = snapshot(tree);
  EXPECT_THROW(tree.set_hashes({{7, full[0]}}), IndexError);
  // -1 wraps to the largest size_t and is refused as an index.
  EXPECT_THROW(tree.set_hashes({{static_cast<std::size_t>(-1), full[0]}}), IndexError);
  // Leaf number 4 is out of range in a 4-leaf tree.
  EXPECT_THROW(tree.set_hashes({}, {{4, full[0]}}), IndexError);
  // Hashes one byte short, one byte long, or empty are refused.
  EXPECT_THROW(tree.set_hashes({{2, full[2].substr(1)}, {1, full[1]}}), BadHashError);
  EXPECT_THROW(tree.set_hashes({{2, full[2] + "x"}, {1, full[1]}}), BadHashError);
  EXPECT_THROW(tree.set_hashes({{2, ""}, {1, full[1]}}), BadHashError);
  // A valid-looking chain that ends in a wrong computed interior node deeper down.
  EXPECT_THROW(tree.set_hashes({{3, full[3]}, {4, full[4]}, {5, full[5]}, {6, full[3]}}), BadHashError);
  EXPECT_EQ(snapshot(tree), before);
}

TEST(SetHashesUnseeded, ChainToAnUnknownRootStoresTheComputedRoot) {
  HashTree full(leaves_of(2));
  IncompleteHashTree tree(2);
  // With no root known, the root computed from both leaves is stored.
  tree.set_hashes({}, {{0, full.get_leaf(0)}, {1, full.get_leaf(1)}});
  EXPECT_EQ(tree.node(0), full.root());
}

TEST(SetHashesLarge, EveryLeafOfALargeTreeValidatesWithItsNeededHashes) {
  HashTree full(leaves_of(37));
  IncompleteHashTree tree(37);
  tree.set_hashes({{0, full.root()}});
  for (std::size_t j = 0; j < 37; ++j) {
    Nodes given;
    // needed_hashes skips nodes the tree already holds, so later leaves need fewer hashes.
    for (std::size_t i : tree.needed_hashes(j)) given[i] = full[i];
    tree.set_hashes(given, {{j, full.get_leaf(j)}});
    EXPECT_EQ(tree.node(tree.get_leaf_index(j)), full.get_leaf(j));
  }
}

}  // namespace
}  // namespace ferrowind::crypto
