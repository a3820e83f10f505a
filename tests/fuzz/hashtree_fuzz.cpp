// Feeds IncompleteHashTree::set_hashes what a hostile server could send: any node indexes and
// leaf numbers, hashes of any length, true hashes mixed with forged ones, over several calls.
//
// Invariants checked: nothing but the tree's named failures escapes; a failed call leaves the
// tree as it was; and since the tree is seeded with the true root, every hash it ever accepts
// is the true one.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "ferrowind/crypto/hashtree.hpp"
#include "ferrowind/util/hashutil.hpp"

namespace {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::size_t index() {
    std::size_t v = byte();
    v = (v << 8) | byte();
    return v;
  }
  std::string bytes(std::size_t n) {
    std::string out;
    while (n-- > 0) out.push_back(static_cast<char>(byte()));
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

std::vector<std::optional<std::string>> snapshot(const ferrowind::crypto::IncompleteHashTree& tree) {
  std::vector<std::optional<std::string>> nodes;
  for (std::size_t i = 0; i < tree.size(); ++i) nodes.push_back(tree.node(i));
  return nodes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::size_t num_leaves = in.byte() % 40;
  std::vector<std::string> leaves;
  for (std::size_t j = 0; j < num_leaves; ++j) leaves.push_back(ferrowind::util::block_hash(std::to_string(j)));
  const ferrowind::crypto::HashTree full(leaves);
  ferrowind::crypto::IncompleteHashTree tree(num_leaves);
  tree.set_hashes({{0, full.root()}});

  while (!in.empty()) {
    std::map<std::size_t, std::string> hashes;
    std::map<std::size_t, std::string> given_leaves;
    const int entries = in.byte() % 8;
    for (int e = 0; e < entries; ++e) {
      const std::uint8_t kind = in.byte();
      // Mostly indexes inside the tree, sometimes far outside.
      std::size_t index = (kind & 0x40) ? in.index() : in.byte() % (full.size() + 2);
      std::string hash;
      switch (kind & 3) {
        case 0: hash = index < full.size() ? full[index] : in.bytes(32); break;          // true node
        case 1: hash = index < full.num_leaf_slots() ? full.get_leaf(index) : ""; break;  // true leaf
        case 2: hash = in.bytes(32); break;                                               // forged
        case 3: hash = in.bytes(in.byte() % 40); break;                                   // any length
      }
      if (kind & 0x80) given_leaves[index] = hash;
      else hashes[index] = hash;
    }
    const auto before = snapshot(tree);
    try {
      tree.set_hashes(hashes, given_leaves);
    } catch (const ferrowind::crypto::HashTreeError&) {
      if (snapshot(tree) != before) std::abort();  // a failed call changed the tree
    }
    for (std::size_t i = 0; i < tree.size(); ++i)
      if (tree.node(i) && *tree.node(i) != full[i]) std::abort();  // accepted a forged hash
  }
  return 0;
}
