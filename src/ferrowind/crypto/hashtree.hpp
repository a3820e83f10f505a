#pragma once
// Binary Merkle trees over 32-byte hashes: the block hash tree of a share, the share hash tree
// of a file and the ciphertext hash tree of an immutable file.
//
// Shape: a tree over L leaves has P leaf slots, P the smallest power of two not below L (1 for
// L = 0 or 1), stored as 2P - 1 nodes in breadth-first order: node 0 is the root, the children
// of i are 2i + 1 and 2i + 2, leaf j is node P - 1 + j. Slots L..P-1 hold padding leaves
// (util::empty_leaf_hash of the slot number); every interior node is util::pair_hash of its
// children, left first.
//
// HashTree is the uploader's complete tree. IncompleteHashTree is the downloader's: seeded with
// a trusted root, it accepts hashes fetched from untrusted servers only when they chain up to
// what it already knows (set_hashes).
//
// Trees are plain values, used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrowind::crypto {

inline constexpr std::size_t HASH_SIZE = 32;
// The largest leaf count a tree is built for (a precondition: callers derive leaf counts from
// validated sizes). 2^32 leaves would already be 256 GiB of hashes.
inline constexpr std::uint64_t MAX_TREE_LEAVES = std::uint64_t{1} << 32;

// The sizes of a tree over `num_leaves` leaves, owned here so that every layout that stores
// trees or chains agrees with the trees themselves. Precondition: num_leaves <= 2^62 (larger
// counts could not be stored anyway).
// Nodes of the tree: 2P - 1 (1 for zero or one leaf).
std::uint64_t hash_tree_node_count(std::uint64_t num_leaves);
// Nodes of a leaf's chain (HashTree::chain): one per level of the tree, the leaf's own level
// included. A one-leaf tree's chain is its root alone, so the length is never 0.
std::uint64_t hash_chain_length(std::uint64_t num_leaves);

// Base of the failures of hash-tree validation.
class HashTreeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A given hash disagrees with a known one or with the hash computed from its children, or is
// not a 32-byte hash at all. The downloader takes it as a corrupt share or hash chain.
class BadHashError : public HashTreeError {
 public:
  using HashTreeError::HashTreeError;
};

// A given hash could not be tied to the known part of the tree: a sibling is missing.
class NotEnoughHashesError : public HashTreeError {
 public:
  using HashTreeError::HashTreeError;
};

// A node or leaf index outside the tree.
class IndexError : public HashTreeError {
 public:
  using HashTreeError::HashTreeError;
};

// Index arithmetic and rendering shared by both kinds of tree.
class HashTreeShape {
 public:
  // Number of nodes, 2P - 1.
  std::size_t size() const { return nodes_.size(); }
  // P, the number of leaf slots.
  std::size_t num_leaf_slots() const { return (nodes_.size() + 1) / 2; }
  // P - 1, the node index of leaf 0.
  std::size_t first_leaf_num() const { return num_leaf_slots() - 1; }

  // Index failures (IndexError) for nodes without a parent / child / sibling in this tree.
  std::size_t parent(std::size_t i) const;
  std::size_t lchild(std::size_t i) const;
  std::size_t rchild(std::size_t i) const;
  std::size_t sibling(std::size_t i) const;
  // The siblings of i, of its parent, and so on up to (not including) the root, bottom first.
  // IndexError "index out of range: 0 >= i < size" for i beyond the tree.
  std::vector<std::size_t> needed_for(std::size_t i) const;
  // Node index of leaf j; IndexError for j >= P.
  std::size_t get_leaf_index(std::size_t leafnum) const;
  // Pre-order walk from the root: (node index, depth) pairs.
  std::vector<std::pair<std::size_t, int>> depth_first() const;
  // Debug rendering: one line per node in pre-order, indented two blanks per depth level, the
  // index right-aligned in 3 columns, ": ", then the base-32 hash or "None" for an unknown node.
  std::string dump() const;

  // The hash at node i, if known. IndexError for i beyond the tree.
  const std::optional<std::string>& node(std::size_t i) const;

  // The depth of node i: the largest d with 2^d <= i + 1.
  static int depth_of(std::size_t i);

 protected:
  // A tree of the shape for `num_leaves` leaves with every node unknown.
  explicit HashTreeShape(std::uint64_t num_leaves);

  std::vector<std::optional<std::string>> nodes_;
};

class HashTree : public HashTreeShape {
 public:
  // Builds the complete tree. Precondition: every leaf is 32 bytes, at most MAX_TREE_LEAVES.
  explicit HashTree(std::span<const std::string> leaf_hashes);

  const std::string& root() const { return *nodes_[0]; }
  const std::string& operator[](std::size_t i) const;
  // The hash of leaf j (padding leaves included). IndexError for j >= P.
  const std::string& get_leaf(std::size_t leafnum) const;
  // Node indexes a holder of leaf `leafnum`'s data needs to check it against the root:
  // needed_for of the leaf's node, plus that node when `include_leaf`. Never the root.
  std::set<std::size_t> needed_hashes(std::size_t leafnum, bool include_leaf = false) const;
  // The nodes stored beside leaf `leafnum` so that a holder of the trusted root can check it:
  // the leaf and the sibling of every node on its path up to the root, hash_chain_length()
  // nodes in all. When the leaf is the root (a tree of one leaf slot) the chain is the root.
  // IndexError for leafnum >= P.
  std::set<std::size_t> chain(std::size_t leafnum) const;
};

class IncompleteHashTree : public HashTreeShape {
 public:
  // The shape for `num_leaves` leaves, every node unknown. Precondition: at most
  // MAX_TREE_LEAVES.
  explicit IncompleteHashTree(std::uint64_t num_leaves);

  // As HashTree::needed_hashes, minus the nodes already known.
  std::set<std::size_t> needed_hashes(std::size_t leafnum, bool include_leaf = false) const;

  // Offers hashes from an untrusted source: `hashes` by node index, `leaves` by leaf number.
  // Either every given hash is accepted and every hash they let the tree compute is stored, or
  // the call throws and the tree is exactly as before. A given root is trusted as given; every
  // other new hash must chain, through known or given siblings, to a known node or to the
  // root. Throws:
  //  - IndexError for a node index or leaf number outside the tree;
  //  - BadHashError for a hash that is not 32 bytes, a leaf and node given twice with
  //    different values, a hash that differs from the known one, or a computed parent that
  //    differs from the known parent;
  //  - NotEnoughHashesError when a sibling needed to check a given hash is missing.
  void set_hashes(const std::map<std::size_t, std::string>& hashes = {},
                  const std::map<std::size_t, std::string>& leaves = {});

 private:
  // The node's name in messages: "[i of size]", and for a leaf " (leaf [j] of P)".
  std::string node_name(std::size_t i) const;
};

}  // namespace ferrowind::crypto
