/*
 * Implements the breadth-first Merkle layout and both tree kinds on top of it. HashTreeShape sizes
 * nodes_ from the leaf count and does all index arithmetic. HashTree fills every leaf slot,
 * padding the unused ones, then computes each parent from its two children. IncompleteHashTree
 * starts with every node unknown and grows only through set_hashes. That method validates its
 * input, stores the new hashes, and then hashes sibling pairs level by level upwards until each
 * chain meets a known node or the root. If any check fails, it undoes every store it made.
 */
#include "ferrowind/crypto/hashtree.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>

#include "ferrowind/util/assert.hpp"
#include "ferrowind/util/base32.hpp"
#include "ferrowind/util/hashutil.hpp"

namespace ferrowind::crypto {

namespace {

std::string bracketed(std::size_t i) { return "[" + std::to_string(i) + "]"; }

}  // namespace

// ---- sizes ----

namespace {

// Zero leaves still get one slot, so 0 and 1 both give P = 1, and 5 gives 8. The 2^62 bound keeps
// bit_ceil and the later 2P - 1 within 64 bits.
std::uint64_t leaf_slots(std::uint64_t num_leaves) {
  FERROWIND_ASSERT(num_leaves <= (std::uint64_t{1} << 62));
  return std::bit_ceil(std::max<std::uint64_t>(num_leaves, 1));
}

}  // namespace

std::uint64_t hash_tree_node_count(std::uint64_t num_leaves) { return 2 * leaf_slots(num_leaves) - 1; }

// For a power of two, bit_width is log2(P) + 1. P = 8 gives 4 (the leaf level, two interior levels
// and the root), and P = 1 gives 1.
std::uint64_t hash_chain_length(std::uint64_t num_leaves) {
  return static_cast<std::uint64_t>(std::bit_width(leaf_slots(num_leaves)));
}

// ---- shape ----

HashTreeShape::HashTreeShape(std::uint64_t num_leaves) {
  FERROWIND_ASSERT(num_leaves <= MAX_TREE_LEAVES);
  nodes_.resize(static_cast<std::size_t>(hash_tree_node_count(num_leaves)));
}

// i = 0 gives bit_width(1) - 1 = 0. Nodes 1 and 2 give bit_width(2 or 3) - 1 = 1. Node 6 gives
// bit_width(7) - 1 = 2.
int HashTreeShape::depth_of(std::size_t i) { return std::bit_width(i + 1) - 1; }

// (i - 1) / 2 maps both children 2p + 1 and 2p + 2 back to p; for example, 5 and 6 give 2. The
// root has no parent.
std::size_t HashTreeShape::parent(std::size_t i) const {
  if (i < 1 || i >= size()) throw IndexError("index " + std::to_string(i) + " has no parent in a tree of " + std::to_string(size()));
  return (i - 1) / 2;
}

std::size_t HashTreeShape::lchild(std::size_t i) const {
  if (i >= first_leaf_num()) throw IndexError("index " + std::to_string(i) + " has no children in a tree of " + std::to_string(size()));
  return 2 * i + 1;
}

std::size_t HashTreeShape::rchild(std::size_t i) const {
  if (i >= first_leaf_num()) throw IndexError("index " + std::to_string(i) + " has no children in a tree of " + std::to_string(size()));
  return 2 * i + 2;
}

// Throws for the root, through parent.
std::size_t HashTreeShape::sibling(std::size_t i) const {
  const std::size_t p = parent(i);
  return lchild(p) == i ? rchild(p) : lchild(p);
}

std::vector<std::size_t> HashTreeShape::needed_for(std::size_t i) const {
  if (i >= size())
    throw IndexError("index out of range: 0 >= " + std::to_string(i) + " < " + std::to_string(size()));
  std::vector<std::size_t> needed;
  // Collects one sibling per level and gives an empty list for the root. With P = 4, leaf 1 is
  // node 4: its sibling is 3, its parent 1 has sibling 2, and the walk stops at 0, giving [3, 2].
  for (std::size_t here = i; here != 0; here = parent(here)) needed.push_back(sibling(here));
  return needed;
}

std::size_t HashTreeShape::get_leaf_index(std::size_t leafnum) const {
  if (leafnum >= num_leaf_slots())
    throw IndexError("leaf " + std::to_string(leafnum) + " out of range: the tree has " +
                     std::to_string(num_leaf_slots()) + " leaf slots");
  // With P = 4, first_leaf_num is 3, so leaf 1 is node 4.
  return first_leaf_num() + leafnum;
}

std::vector<std::pair<std::size_t, int>> HashTreeShape::depth_first() const {
  std::vector<std::pair<std::size_t, int>> order;
  order.reserve(size());
  std::vector<std::size_t> stack{0};
  while (!stack.empty()) {
    const std::size_t i = stack.back();
    stack.pop_back();
    order.emplace_back(i, depth_of(i));
    if (i < first_leaf_num()) {
      // The right child is pushed first so that the left child is popped first, which gives a
      // left-to-right pre-order.
      stack.push_back(2 * i + 2);
      stack.push_back(2 * i + 1);
    }
  }
  return order;
}

std::string HashTreeShape::dump() const {
  std::string out;
  for (auto [i, depth] : depth_first()) {
    char index[32];
    std::snprintf(index, sizeof index, "%3zu", i);
    out += std::string(static_cast<std::size_t>(2 * depth), ' ') + index + ": " +
           (nodes_[i] ? util::b2a(*nodes_[i]) : std::string("None")) + "\n";
  }
  return out;
}

const std::optional<std::string>& HashTreeShape::node(std::size_t i) const {
  if (i >= size()) throw IndexError("index out of range: " + std::to_string(i) + " >= " + std::to_string(size()));
  return nodes_[i];
}

// ---- complete tree ----

HashTree::HashTree(std::span<const std::string> leaf_hashes) : HashTreeShape(leaf_hashes.size()) {
  const std::size_t first = first_leaf_num();
  for (std::size_t j = 0; j < num_leaf_slots(); ++j) {
    if (j < leaf_hashes.size()) {
      FERROWIND_ASSERT_MSG(leaf_hashes[j].size() == HASH_SIZE, "hash-tree leaves are 32-byte hashes");
      nodes_[first + j] = leaf_hashes[j];
    } else {
      nodes_[first + j] = util::empty_leaf_hash(j);
    }
  }
  // Counts down from first - 1 to 0, so both children of a node are set before the node itself.
  // With one slot, first is 0, the loop does nothing and the root is the leaf.
  for (std::size_t i = first; i-- > 0;) nodes_[i] = util::pair_hash(*nodes_[2 * i + 1], *nodes_[2 * i + 2]);
}

const std::string& HashTree::operator[](std::size_t i) const { return *node(i); }

const std::string& HashTree::get_leaf(std::size_t leafnum) const { return *nodes_[get_leaf_index(leafnum)]; }

std::set<std::size_t> HashTree::needed_hashes(std::size_t leafnum, bool include_leaf) const {
  const std::size_t leaf = get_leaf_index(leafnum);
  std::vector<std::size_t> needed = needed_for(leaf);
  std::set<std::size_t> result(needed.begin(), needed.end());
  // The leaf is node 0 only in a one-slot tree, where it is the root, which needed_hashes never
  // returns.
  if (include_leaf && leaf != 0) result.insert(leaf);
  return result;
}

std::set<std::size_t> HashTree::chain(std::size_t leafnum) const {
  const std::size_t leaf = get_leaf_index(leafnum);
  std::vector<std::size_t> siblings = needed_for(leaf);
  std::set<std::size_t> result(siblings.begin(), siblings.end());
  result.insert(leaf);  // node 0 when the leaf is the root
  return result;
}

// ---- incomplete tree ----

IncompleteHashTree::IncompleteHashTree(std::uint64_t num_leaves) : HashTreeShape(num_leaves) {}

std::set<std::size_t> IncompleteHashTree::needed_hashes(std::size_t leafnum, bool include_leaf) const {
  const std::size_t leaf = get_leaf_index(leafnum);
  std::set<std::size_t> result;
  for (std::size_t i : needed_for(leaf))
    if (!nodes_[i]) result.insert(i);
  if (include_leaf && leaf != 0 && !nodes_[leaf]) result.insert(leaf);
  return result;
}

std::string IncompleteHashTree::node_name(std::size_t i) const {
  // Built by appending: GCC 12 warns falsely (-Wrestrict) on chains of literal + string.
  std::string name = "[";
  name += std::to_string(i);
  name += " of ";
  name += std::to_string(size());
  name += "]";
  if (i >= first_leaf_num()) {
    name += " (leaf [";
    name += std::to_string(i - first_leaf_num());
    name += "] of ";
    name += std::to_string(num_leaf_slots());
    name += ")";
  }
  return name;
}

void IncompleteHashTree::set_hashes(const std::map<std::size_t, std::string>& hashes,
                                    const std::map<std::size_t, std::string>& leaves) {
  // Everything arrives from servers: check indexes and sizes before touching the tree.
  auto check_hash = [](std::size_t i, const std::string& hash) {
    // The size is checked here so that pair_hash and comparisons only ever see 32-byte values.
    if (hash.size() != HASH_SIZE)
      throw BadHashError("hash at " + bracketed(i) + " has " + std::to_string(hash.size()) + " bytes, not 32");
  };
  for (const auto& [i, hash] : hashes) {
    if (i >= size()) throw IndexError("index out of range: " + std::to_string(i) + " >= " + std::to_string(size()));
    check_hash(i, hash);
  }
  // Leaves are merged into the node-indexed map; the same hash given both ways is accepted once.
  std::map<std::size_t, std::string> given = hashes;
  for (const auto& [leafnum, hash] : leaves) {
    const std::size_t i = get_leaf_index(leafnum);
    check_hash(i, hash);
    auto [it, inserted] = given.emplace(i, hash);
    if (!inserted && it->second != hash)
      throw BadHashError("got conflicting hashes in my arguments: leaves[" + std::to_string(leafnum) +
                         "] != hashes[" + std::to_string(i) + "]");
  }

  std::vector<std::size_t> stored;  // undone if the call fails
  try {
    // One set per depth, from the root down to the leaf depth, which is the depth of the last
    // node.
    std::vector<std::set<std::size_t>> to_check(static_cast<std::size_t>(depth_of(size() - 1)) + 1);
    for (const auto& [i, hash] : given) {
      // An already known node must match exactly; it is not queued, because it was validated when
      // stored.
      if (nodes_[i]) {
        if (*nodes_[i] != hash)
          throw BadHashError("new hash '" + util::b2a(hash) + "' does not match existing hash '" +
                             util::b2a(*nodes_[i]) + "' at '" + node_name(i) + "'");
        continue;
      }
      nodes_[i] = hash;
      stored.push_back(i);
      to_check[static_cast<std::size_t>(depth_of(i))].insert(i);
    }

    // Deepest level first, so that a computed parent is queued in the level above before that
    // level is processed.
    for (std::size_t depth = to_check.size(); depth-- > 0;) {
      std::set<std::size_t>& level = to_check[depth];
      while (!level.empty()) {
        const std::size_t i = *level.begin();
        level.erase(level.begin());
        if (i == 0) continue;  // the root is trusted as given
        const std::size_t s = sibling(i);
        // A hash whose sibling is neither known nor given fails, even when its parent is already
        // known.
        if (!nodes_[s]) throw NotEnoughHashesError("unable to validate " + bracketed(i));
        // The left child 2p + 1 always has the smaller index, so min and max restore the
        // left-first order of pair_hash.
        const std::size_t left = std::min(i, s);
        const std::size_t right = std::max(i, s);
        std::string computed = util::pair_hash(*nodes_[left], *nodes_[right]);
        const std::size_t p = parent(i);
        // A known parent ends the chain once it matches. An unknown one is stored and queued a
        // level up, so that it is checked in turn against its own sibling.
        if (nodes_[p]) {
          if (*nodes_[p] != computed)
            throw BadHashError("h(" + bracketed(left) + "+" + bracketed(right) + ") != h" + bracketed(p));
        } else {
          nodes_[p] = std::move(computed);
          stored.push_back(p);
          to_check[depth - 1].insert(p);
        }
        // When both siblings were new, removing the other one keeps the pair from being hashed
        // twice.
        level.erase(s);
      }
    }
  } catch (...) {
    // Only the nodes this call stored are reset, so hashes known before the call stay.
    for (std::size_t i : stored) nodes_[i].reset();
    throw;
  }
}

}  // namespace ferrowind::crypto
