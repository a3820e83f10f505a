/*
 * Fetches one share of an immutable file from one server, block by block, and checks each block
 * against hash trees. get_block() works in rounds: satisfy() walks the steps (offset table, UEB,
 * region checks, hash nodes, block) over the bytes already received and lists the missing ranges
 * in a Step; get_block() then joins those ranges and reads them concurrently; got_data() stores
 * the answers in ReceivedRuns; and the next round tries again until satisfy() yields a
 * BlockOutcome. FileState is shared by the shares of a file and holds the UEB, the sizes derived
 * from it, and the share and ciphertext trees. The block tree sits in CommonShare. Any failure
 * kills the share, after which satisfy() returns DEAD, and busy_ allows only one get_block() on a
 * share at a time.
 */
#include "ferrowind/download/share.hpp"

#include "ferrowind/immutable/layout.hpp"
#include "ferrowind/util/assert.hpp"
#include "ferrowind/util/errors.hpp"
#include "ferrowind/util/hashutil.hpp"
#include "runtime/event.hpp"
#include "runtime/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <functional>

namespace ferrowind::download {

namespace asio = boost::asio;

namespace {

constexpr const char* FACILITY = "varno.download";
constexpr std::uint64_t HASH = crypto::HASH_SIZE;
// A share hash chain entry is a 2-byte node index followed by one hash.
constexpr std::uint64_t ENTRY = 2 + HASH;
// The UEB length field must say less than this.
constexpr std::uint64_t MAX_UEB_SIZE = 2000;
// Offsets at or beyond this are refused, so that no sum of an offset and a bounded size
// overflows.
constexpr std::uint64_t MAX_OFFSET = std::uint64_t{1} << 62;
// Rounds of reads for one block: each round gets data for a later step or fails, so a
// genuine share needs at most one per step.
constexpr int MAX_ROUNDS = 16;

// Reads the bytes as a big-endian unsigned number: 0x01 0x02 gives 258. The callers pass 2, 4 or 8
// bytes.
std::uint64_t be(std::string_view bytes) {
  std::uint64_t v = 0;
  for (unsigned char c : bytes) v = (v << 8) | c;
  return v;
}

// Formats two 64-bit numbers into a 200-byte buffer. snprintf truncates any longer output.
std::string format_hex_free(const char* fmt, std::uint64_t a, std::uint64_t b) {
  char buf[200];
  std::snprintf(buf, sizeof buf, fmt, static_cast<unsigned long long>(a),
                static_cast<unsigned long long>(b));
  return buf;
}

}  // namespace

std::string to_string(const Range& r) {
  // Prints the end as exclusive: start 10, length 5 prints "[10:15]".
  return "[" + std::to_string(r.start) + ":" + std::to_string(r.end()) + "]";
}

std::string corruption_advice(const Range& r, std::string_view failure) {
  return "corruption in share[" + std::to_string(r.start) + "-" + std::to_string(r.end()) +
         "): " + std::string(failure);
}

std::string_view to_string(BlockState state) {
  switch (state) {
    case BlockState::COMPLETE: return "COMPLETE";
    case BlockState::CORRUPT: return "CORRUPT";
    case BlockState::DEAD: return "DEAD";
    case BlockState::BADSEGNUM: return "BADSEGNUM";
  }
  // Reached only for a value outside the four enumerators.
  return "?";
}

// ReceivedRuns

void ReceivedRuns::add(std::uint64_t offset, std::string_view data) {
  // Merges every run that overlaps or touches the new bytes into one run, with the new bytes
  // winning where they overlap. Example: with runs [0,10) and [20,30), adding 12 bytes at 10
  // leaves the single run [0,30).
  if (data.empty()) return;
  std::uint64_t start = offset;
  std::uint64_t end = offset + data.size();
  // Collect every run that overlaps or touches [start, end), merge them under the new data.
  auto it = runs_.upper_bound(start);
  if (it != runs_.begin()) {
    auto prev = std::prev(it);
    // The >= test also merges a run that ends exactly where the new data begins.
    if (prev->first + prev->second.size() >= start) it = prev;
  }
  std::string merged;
  std::uint64_t merged_start = start;
  std::uint64_t merged_end = end;
  std::vector<std::map<std::uint64_t, remote::Bytes>::iterator> absorbed;
  // The <= test also absorbs a run that begins exactly at end.
  for (; it != runs_.end() && it->first <= end; ++it) {
    merged_start = std::min(merged_start, it->first);
    merged_end = std::max<std::uint64_t>(merged_end, it->first + it->second.size());
    absorbed.push_back(it);
  }
  // Each absorbed run overlaps or touches [start, end), so the pieces cover the whole buffer and
  // none of the zero fill survives. The new data is copied last so it overwrites older bytes.
  merged.assign(merged_end - merged_start, '\0');
  for (auto a : absorbed) {
    merged.replace(a->first - merged_start, a->second.size(), a->second.view());
  }
  merged.replace(start - merged_start, data.size(), data);
  // Erased only after copying, because the merge reads from the absorbed runs and map iterators
  // stay valid until their own erase.
  for (auto a : absorbed) runs_.erase(a);
  runs_.emplace(merged_start, remote::Bytes(std::move(merged)));
}

void ReceivedRuns::add_owned(std::uint64_t offset, remote::Bytes data) {
  // Keeps the given buffer as its own run when it touches no other run. Otherwise add() copies it
  // into a merged run.
  if (data.empty()) return;
  const std::uint64_t end = offset + data.size();
  auto next = runs_.lower_bound(offset);
  const bool touches_next = next != runs_.end() && next->first <= end;
  bool touches_prev = false;
  if (next != runs_.begin()) {
    auto prev = std::prev(next);
    touches_prev = prev->first + prev->second.size() >= offset;
  }
  if (touches_next || touches_prev) {
    add(offset, data.view());
    return;
  }
  // With next as the hint, the new run goes just before next, where the order needs it.
  runs_.emplace_hint(next, offset, std::move(data));
}

void ReceivedRuns::add_separate(std::uint64_t offset, remote::Bytes data) {
  // Like add_owned, but only a true overlap forces a merge: a run that merely touches stays
  // separate. This keeps each block slice stored by got_data a run of its own, so take() can move
  // it out whole.
  if (data.empty()) return;
  const std::uint64_t end = offset + data.size();
  auto next = runs_.lower_bound(offset);
  // The strict < means a run starting exactly at end is not merged.
  const bool overlaps_next = next != runs_.end() && next->first < end;
  bool overlaps_prev = false;
  if (next != runs_.begin()) {
    auto prev = std::prev(next);
    overlaps_prev = prev->first + prev->second.size() > offset;
  }
  if (overlaps_next || overlaps_prev) {
    add(offset, data.view());
    return;
  }
  runs_.emplace_hint(next, offset, std::move(data));
}

void ReceivedRuns::drop_ending_by(std::uint64_t end) {
  // Drops only runs lying wholly before end. A run that crosses end is kept whole.
  std::erase_if(runs_, [end](const auto& run) { return run.first + run.second.size() <= end; });
}

void ReceivedRuns::erase(const Range& r) {
  // Removes the bytes of r and keeps the parts of any cut run outside it. Example: erasing
  // [120,150) from run [100,200) leaves copied runs [100,120) and [150,200).
  if (r.length == 0) return;
  auto it = runs_.upper_bound(r.start);
  // Steps back to the run that may start before r.start and reach into r.
  if (it != runs_.begin()) --it;
  // The pieces kept are copied: a small piece must not hold a large received frame.
  std::vector<std::pair<std::uint64_t, remote::Bytes>> kept;
  while (it != runs_.end() && it->first < r.end()) {
    const std::uint64_t start = it->first;
    const std::uint64_t end = start + it->second.size();
    if (end <= r.start) {
      ++it;
      continue;
    }
    const std::string_view run = it->second.view();
    if (start < r.start) kept.emplace_back(start, remote::Bytes::copy_of(run.substr(0, r.start - start)));
    if (end > r.end()) kept.emplace_back(r.end(), remote::Bytes::copy_of(run.substr(r.end() - start)));
    it = runs_.erase(it);
  }
  // Reinserted after the loop so the loop never meets them.
  for (auto& [start, bytes] : kept) runs_.emplace(start, std::move(bytes));
}

remote::Bytes ReceivedRuns::take(std::uint64_t offset, std::uint64_t length) {
  // A run of exactly this range is moved out without a copy. Otherwise the range must lie inside
  // one run, which stays in place while a slice of it is returned.
  auto it = runs_.find(offset);
  if (it != runs_.end() && it->second.size() == length) {
    remote::Bytes bytes = std::move(it->second);
    runs_.erase(it);
    return bytes;
  }
  it = runs_.upper_bound(offset);
  FERROWIND_ASSERT(it != runs_.begin());
  --it;
  FERROWIND_ASSERT(offset + length <= it->first + it->second.size());
  return it->second.slice(offset - it->first, length);
}

std::optional<std::string_view> ReceivedRuns::get(std::uint64_t offset,
                                                  std::uint64_t length) const {
  // Only the run starting at or before offset is consulted. The view stays valid until that run is
  // changed or removed.
  auto it = runs_.upper_bound(offset);
  if (it == runs_.begin()) return std::nullopt;
  --it;
  const std::uint64_t run_end = it->first + it->second.size();
  if (offset + length > run_end) return std::nullopt;
  return it->second.view().substr(offset - it->first, length);
}

std::uint64_t ReceivedRuns::bytes() const {
  // Sums the run sizes, walking every run.
  std::uint64_t total = 0;
  for (const auto& [offset, data] : runs_) total += data.size();
  return total;
}

// Sizes and file state

ActualSizes actual_sizes(const FileParams& params, std::uint64_t segment_size) {
  // Example: size 1000, segment size 300, k 3 gives 4 segments, a tail of 100 padded to 102,
  // blocks of 100 and a tail block of 34.
  const auto k = static_cast<std::uint64_t>(params.k);
  // A multiple of k splits every segment into whole blocks.
  if (segment_size == 0 || segment_size > MAX_SEGMENT_SIZE || segment_size % k != 0) {
    throw LayoutInvalid("segment size " + std::to_string(segment_size) + " does not fit k=" +
                        std::to_string(k));
  }
  ActualSizes s;
  s.segment_size = segment_size;
  // An empty file still has one segment, with a tail of 0 bytes.
  s.num_segments = params.size == 0 ? 1 : (params.size + segment_size - 1) / segment_size;
  if (s.num_segments > crypto::MAX_TREE_LEAVES) throw LayoutInvalid("too many segments");
  s.tail_segment_size = params.size % segment_size == 0 ? segment_size : params.size % segment_size;
  if (params.size == 0) s.tail_segment_size = 0;
  s.tail_segment_padded = (s.tail_segment_size + k - 1) / k * k;
  s.block_size = segment_size / k;
  s.tail_block_size = s.tail_segment_padded / k;
  return s;
}

FileState::FileState(FileParams params, std::shared_ptr<DownloadStatus> status)
    : params_(std::move(params)),
      status_(std::move(status)),
      share_hash_tree_(static_cast<std::uint64_t>(params_.n)) {
  FERROWIND_ASSERT(params_.k >= 1 && params_.k <= params_.n && params_.n <= 256);
}

std::uint64_t FileState::guessed_segment_size() const {
  const auto k = static_cast<std::uint64_t>(params_.k);
  const std::uint64_t s = std::min(params_.size, DEFAULT_MAX_SEGMENT_SIZE);
  // Rounds min(size, default) up to a multiple of k, and never below k. Size 10 with k 3 gives 12;
  // size 0 gives 3.
  return std::max<std::uint64_t>((s + k - 1) / k * k, k);
}

void FileState::accept_ueb(std::string_view packed) {
  // The hash is checked before any parsing.
  if (util::uri_extension_hash(packed) != params_.uri_extension_hash) {
    throw crypto::BadHashError("UEB hash does not match the capability");
  }
  immutable::UriExtension ueb;
  std::uint64_t segment_size = 0;
  std::string crypttext_root, share_root;
  try {
    ueb = immutable::unpack_extension(packed);
    segment_size = immutable::ueb_number(ueb, "segment_size");
    crypttext_root = immutable::ueb_bytes(ueb, "crypttext_root_hash");
    share_root = immutable::ueb_bytes(ueb, "share_root_hash");
  } catch (const util::FormatError& e) {
    throw LayoutInvalid(std::string("bad UEB: ") + e.what());
  }
  if (crypttext_root.size() != HASH || share_root.size() != HASH) {
    throw LayoutInvalid("bad UEB: root hashes are not 32 bytes");
  }
  // Fields that the cap also states must agree with it.
  const auto agrees = [&](std::string_view key, std::uint64_t expected) {
    const auto it = ueb.find(key);
    if (it == ueb.end()) return;
    // A field of another type counts as disagreeing. An absent field is accepted.
    const auto* value = std::get_if<std::uint64_t>(&it->second);
    if (!value || *value != expected) {
      throw LayoutInvalid("bad UEB: " + std::string(key) + " disagrees with the capability");
    }
  };
  agrees("size", params_.size);
  agrees("needed_shares", static_cast<std::uint64_t>(params_.k));
  agrees("total_shares", static_cast<std::uint64_t>(params_.n));
  // Throws for a segment size that is not a multiple of k or that gives too many segments. Every
  // check comes before any member is changed.
  const ActualSizes sizes = actual_sizes(params_, segment_size);
  agrees("num_segments", sizes.num_segments);
  crypto::IncompleteHashTree ciphertext_tree(sizes.num_segments);
  // The roots come from the UEB. The other nodes are filled in later from the shares' hash
  // regions.
  ciphertext_tree.set_hashes({{0, crypttext_root}});
  share_hash_tree_.set_hashes({{0, share_root}});
  ciphertext_hash_tree_.emplace(std::move(ciphertext_tree));
  ueb_ = std::move(ueb);
  sizes_ = sizes;
}

// Share

Share::Share(ShareSource source, int shnum, std::shared_ptr<FileState> file,
             std::shared_ptr<CommonShare> common, double dyhb_rtt)
    : source_(std::move(source)),
      shnum_(shnum),
      file_(std::move(file)),
      common_(std::move(common)),
      dyhb_rtt_(dyhb_rtt) {
  FERROWIND_ASSERT(shnum_ >= 0 && shnum_ < file_->params().n);
}

std::string Share::describe() const {
  return "Share(sh" + std::to_string(shnum_) + "-on-" + source_.server_name + ")";
}

void Share::kill(std::string failure) {
  // Only the first reason is kept. The received bytes are freed at once.
  if (!alive_) return;
  alive_ = false;
  dead_reason_ = std::move(failure);
  drop_received();
  runtime::log_msg("abandoning " + describe() + ": " + dead_reason_, runtime::Level::UNUSUAL,
                   FACILITY);
}

void Share::got_data(const Range& asked, remote::Bytes data) {
  // An answer longer than asked is cut, by a copy: a slice would hold the whole padded
  // frame for as long as the share keeps the run.
  if (data.size() > asked.length) data = remote::Bytes::copy_of(data.view().substr(0, asked.length));
  // Blocks are kept one run per block (slices of the answer), so that each is handed on
  // without a copy when its turn comes, also when it touches a block kept before.
  if (offsets_ && file_->have_ueb() && asked.start >= offsets_->data &&
      asked.start < offsets_->plaintext_hash_tree) {
    const ActualSizes& sizes = file_->sizes();
    const std::uint64_t first = (asked.start - offsets_->data) / sizes.block_size;
    // The answer must start on a block boundary, cover at least that whole block, and be complete.
    // Example: 250 bytes from block 3's start with 100-byte blocks become runs of 100, 100 and 50
    // bytes.
    if (block_range(first).start == asked.start && asked.length >= sizes.block_length(first) &&
        data.size() == asked.length) {
      std::uint64_t at = 0;
      for (std::uint64_t segnum = first; at < data.size() && segnum < sizes.num_segments; ++segnum) {
        const std::uint64_t length = std::min<std::uint64_t>(sizes.block_length(segnum), data.size() - at);
        received_.add_separate(asked.start + at, data.slice(at, length));
        at += length;
      }
      return;
    }
  }
  // Records the missing tail so that need() throws for it instead of asking again every round.
  if (data.size() < asked.length) {
    unavailable_.insert(Range{asked.start + data.size(), asked.length - data.size()});
  }
  received_.add_owned(asked.start, std::move(data));
}

void Share::got_data(const Range& asked, std::string_view data) {
  // An answer longer than asked is cut: the extra bytes were not asked for.
  if (data.size() > asked.length) data = data.substr(0, asked.length);
  // Always copies into the runs, unlike the Bytes overload.
  received_.add(asked.start, data);
  if (data.size() < asked.length) {
    unavailable_.insert(Range{asked.start + data.size(), asked.length - data.size()});
  }
}

std::optional<std::string_view> Share::need(Step& step, Range r) {
  // Returns the bytes when one run holds them all. Otherwise it queues r for the next round,
  // unless part of r is already known missing, which makes the share fail.
  if (auto data = received_.get(r.start, r.length)) return data;
  if (known_unavailable(r)) throw DataUnavailable("need " + to_string(r) + " but will never get it");
  step.needed.push_back(r);
  return std::nullopt;
}

bool Share::step_offsets(Step& step) {
  if (offsets_) return true;
  const auto version_bytes = need(step, Range{0, 4});
  if (!version_bytes) return false;
  const std::uint64_t version = be(*version_bytes);
  if (version != 1 && version != 2) {
    throw LayoutInvalid("unknown version " + std::to_string(version) + " (I understand 1 and 2)");
  }
  // Version 1 has 4-byte fields starting at byte 12; version 2 has 8-byte fields starting at byte
  // 20. Either way there are six fields.
  const std::uint64_t width = version == 1 ? 4 : 8;
  const std::uint64_t first = version == 1 ? 12 : 20;
  const auto table = need(step, Range{first, 6 * width});
  if (!table) return false;
  std::uint64_t fields[6];
  for (int i = 0; i < 6; ++i) {
    fields[i] = be(table->substr(static_cast<std::size_t>(i) * width, width));
    // The cap keeps the later sums of offsets and sizes within 64 bits.
    if (fields[i] >= MAX_OFFSET) throw LayoutInvalid("offset too large");
    // Ascending order keeps the region sizes computed below from wrapping.
    if (i > 0 && fields[i] < fields[i - 1]) throw LayoutInvalid("offsets out of order");
  }
  Offsets o;
  o.version = static_cast<int>(version);
  o.data = fields[0];
  o.plaintext_hash_tree = fields[1];
  o.crypttext_hash_tree = fields[2];
  o.block_hashes = fields[3];
  o.share_hashes = fields[4];
  o.uri_extension = fields[5];
  if (o.data < first + 6 * width) throw LayoutInvalid("data overlaps the header");
  // The share hash region runs from share_hashes up to uri_extension, in entries of 2 + HASH
  // bytes.
  const std::uint64_t share_hashes_size = o.uri_extension - o.share_hashes;
  if (share_hashes_size % ENTRY != 0) {
    throw LayoutInvalid(format_hex_free(
        "share hashes malformed -- should be a multiple of %llu bytes -- not %llu", ENTRY,
        share_hashes_size));
  }
  // A chain never names more nodes than a whole share hash tree has.
  const std::uint64_t most_entries =
      crypto::hash_tree_node_count(static_cast<std::uint64_t>(file_->params().n));
  if (share_hashes_size > most_entries * ENTRY) {
    throw LayoutInvalid("share hashes region of " + std::to_string(share_hashes_size) +
                        " bytes is larger than a whole share hash tree");
  }
  // The block hash region runs from block_hashes up to share_hashes.
  const std::uint64_t block_hashes_size = o.share_hashes - o.block_hashes;
  if (block_hashes_size % HASH != 0) {
    throw LayoutInvalid(format_hex_free(
        "block hashes malformed -- should be a multiple of %llu bytes -- not %llu", HASH,
        block_hashes_size));
  }
  offsets_ = o;
  return true;
}

bool Share::step_ueb(Step& step) {
  // Once any share of the file has supplied the UEB, the step is skipped.
  if (file_->have_ueb()) return true;
  const Offsets& o = *offsets_;
  const std::uint64_t width = o.field_width();
  // The UEB is prefixed by a length field as wide as the offset fields.
  const auto length_bytes = need(step, Range{o.uri_extension, width});
  if (!length_bytes) return false;
  const std::uint64_t length = be(*length_bytes);
  if (length >= MAX_UEB_SIZE) {
    throw LayoutInvalid("URI extension block of " + std::to_string(length) +
                        " bytes is ridiculously large");
  }
  const auto packed = need(step, Range{o.uri_extension + width, length});
  if (!packed) return false;
  file_->accept_ueb(*packed);
  return true;
}

void Share::check_regions() {
  // Runs once per share, after the UEB gives the sizes. Example: 100-byte blocks over 4 segments
  // with a 34-byte tail block need a data region of at least 334 bytes.
  if (regions_checked_) return;
  const Offsets& o = *offsets_;
  const ActualSizes& s = file_->sizes();
  // Each hash region must hold a whole tree with one leaf per segment.
  const std::uint64_t tree = crypto::hash_tree_node_count(s.num_segments) * HASH;
  const std::uint64_t data_size = s.block_size * (s.num_segments - 1) + s.tail_block_size;
  if (o.plaintext_hash_tree - o.data < data_size) throw LayoutInvalid("data region too short");
  if (o.block_hashes - o.crypttext_hash_tree < tree) {
    throw LayoutInvalid("ciphertext hash region too short");
  }
  if (o.share_hashes - o.block_hashes < tree) throw LayoutInvalid("block hash region too short");
  regions_checked_ = true;
}

void Share::use_share_chain(std::string_view region) {
  crypto::IncompleteHashTree& tree = file_->share_hash_tree();
  const std::size_t leaf = tree.get_leaf_index(static_cast<std::size_t>(shnum_));
  // The chain is parsed only while this share's own leaf is still unknown in the shared tree.
  if (!tree.node(leaf)) {
    std::map<std::size_t, std::string> hashes;
    for (std::size_t at = 0; at + ENTRY <= region.size(); at += ENTRY) {
      const std::uint64_t index = be(region.substr(at, 2));
      // Node indexes come from 2 bytes, so an index past the tree is refused before use.
      if (index >= tree.size()) {
        throw crypto::BadHashError(format_hex_free("hashnum %llu doesn't fit in hashtree(%llu)",
                                                   index, tree.size()));
      }
      const std::string hash(region.substr(at + 2, HASH));
      const auto [it, fresh] = hashes.emplace(index, hash);
      // The same index twice is allowed only with the same hash.
      if (!fresh && it->second != hash) throw crypto::BadHashError("share hash given twice");
    }
    tree.set_hashes(hashes);
    if (!tree.node(leaf)) throw crypto::BadHashError("share hash chain lacks its own leaf");
  }
  // This share's leaf in the share tree becomes the root of the block tree, set once.
  if (!common_->block_tree->node(0)) common_->block_tree->set_hashes({{0, *tree.node(leaf)}});
}

void Share::use_hashes(crypto::IncompleteHashTree& tree, std::uint64_t region, std::uint64_t segnum) {
  std::map<std::size_t, std::string> hashes;
  // Reads only the nodes the tree still asks for on segnum's path. gather() made sure they were
  // received.
  for (std::size_t i : tree.needed_hashes(static_cast<std::size_t>(segnum), true)) {
    const auto h = received_.get(region + HASH * i, HASH);
    FERROWIND_ASSERT(h.has_value());  // gathered before
    hashes.emplace(i, std::string(*h));
  }
  if (!hashes.empty()) tree.set_hashes(hashes);
}

Range Share::block_range(std::uint64_t segnum) const {
  const ActualSizes& s = file_->sizes();
  // Block i starts at data + block_size * i. block_length gives the shorter tail block for the
  // last segment.
  return Range{offsets_->data + s.block_size * segnum, s.block_length(segnum)};
}

bool Share::known_unavailable(const Range& r) const {
  // A half-open overlap test against every recorded missing range.
  return std::any_of(unavailable_.begin(), unavailable_.end(),
                     [&](const Range& u) { return u.start < r.end() && r.start < u.end(); });
}

bool Share::lacks_nodes(const crypto::IncompleteHashTree& tree, std::uint64_t region,
                        std::uint64_t first, std::uint64_t last) const {
  // True when any node the tree needs for a segment in first..last has not been received yet.
  for (std::uint64_t segnum = first; segnum <= last; ++segnum) {
    for (std::size_t i : tree.needed_hashes(static_cast<std::size_t>(segnum), true)) {
      if (!received_.has(Range{region + HASH * i, HASH})) return true;
    }
  }
  return false;
}

void Share::want_nodes(Step& step, const crypto::IncompleteHashTree& tree, std::uint64_t region,
                       std::uint64_t first, std::uint64_t last) const {
  // A node counts as had when the tree knows it or its bytes are in the runs.
  const auto have = [&](std::uint64_t i) {
    return tree.node(static_cast<std::size_t>(i)).has_value() || received_.has(Range{region + HASH * i, HASH});
  };
  // Walks up level by level from the leaves of first..last, asking for one contiguous range per
  // level that covers the path nodes and their siblings, trimmed at both ends of nodes already
  // had. With 8 leaves (first leaf 7) and segments 1..2, it asks for nodes 7..10, then 3..4, then
  // 1..2.
  std::uint64_t low = tree.first_leaf_num() + first;
  std::uint64_t high = tree.first_leaf_num() + last;
  // The root (level 0) is never read: it comes from the hash chain or the UEB.
  for (; low > 0; low = (low - 1) / 2, high = (high - 1) / 2) {
    // A right child (even index) needs its left sibling, a left child its right one; every
    // left child has a sibling in a tree stored whole.
    std::uint64_t from = low % 2 == 0 ? low - 1 : low;
    std::uint64_t to = high % 2 == 1 ? high + 1 : high;
    FERROWIND_ASSERT(to < tree.size());
    while (from <= to && have(from)) ++from;
    while (to > from && have(to)) --to;
    // Skipped when nothing is left on this level or the range is known missing.
    if (from <= to) {
      const Range r{region + HASH * from, HASH * (to - from + 1)};
      if (!known_unavailable(r)) step.needed.push_back(r);
    }
  }
}

bool Share::gather(Step& step, std::uint64_t segnum, LookAhead ahead) {
  const Offsets& o = *offsets_;
  const ActualSizes& sizes = file_->sizes();
  // Every piece is passed to need(), even after one is missing, so that all missing pieces are
  // asked for in a single round.
  bool ready = true;
  crypto::IncompleteHashTree& share_tree = file_->share_hash_tree();
  if (!share_tree.node(share_tree.get_leaf_index(static_cast<std::size_t>(shnum_)))) {
    // The whole chain region is read, since which entries this share needs is unknown until it is
    // parsed.
    ready &= need(step, Range{o.share_hashes, o.uri_extension - o.share_hashes}).has_value();
  }
  crypto::IncompleteHashTree& block_tree = *common_->block_tree;
  crypto::IncompleteHashTree& ciphertext_tree = file_->ciphertext_hash_tree();
  for (std::size_t i : block_tree.needed_hashes(static_cast<std::size_t>(segnum), true)) {
    ready &= need(step, Range{o.block_hashes + HASH * i, HASH}).has_value();
  }
  for (std::size_t i : ciphertext_tree.needed_hashes(static_cast<std::size_t>(segnum), true)) {
    ready &= need(step, Range{o.crypttext_hash_tree + HASH * i, HASH}).has_value();
  }
  const Range where = block_range(segnum);
  const bool have_block = need(step, where).has_value();
  ready &= have_block;
  if (ready) return true;
  // A round is needed anyway: read later segments' blocks and hash nodes with it, where
  // nothing of them is known yet.
  // Only as many later blocks as the share may keep (MAX_KEPT_BYTES, a quarter of it left
  // for hash nodes): reading more would see them dropped unused and read again, and would
  // make answers too large for a frame when blocks are large.
  const std::uint64_t blocks_kept = sizes.block_size == 0 ? ahead.blocks : MAX_KEPT_BYTES * 3 / 4 / sizes.block_size;
  // Clamped to the file's last segment.
  const std::uint64_t last = std::min(segnum + std::min(ahead.blocks, blocks_kept), sizes.num_segments - 1);
  // The nodes of a tree are read for the whole hash look-ahead only when those the blocks
  // read now need are not all there, so that each tree costs a round about once per
  // `ahead.hashes` segments. The ranges asked for this segment alone lie inside these.
  // (The runs hold some nodes the checks compute instead of reading; they go unused.)
  // The window is bounded here too: its nodes (about four per segment over the two trees)
  // must fit what the share keeps, or they would be dropped and read again every round.
  const std::uint64_t hashes = std::min({ahead.hashes, MAX_KEPT_BYTES / 4 / (4 * HASH), sizes.num_segments - 1 - segnum});
  // The hash window always covers at least the block look-ahead.
  const std::uint64_t hashes_last = segnum + std::max(hashes, last - segnum);
  if (hashes_last > segnum) {
    for (const auto& [tree, region] : {std::pair{&block_tree, o.block_hashes},
                                       std::pair{&ciphertext_tree, o.crypttext_hash_tree}}) {
      // Nodes for the wider window are read only when those for the blocks fetched now are
      // missing.
      if (lacks_nodes(*tree, region, segnum, last)) want_nodes(step, *tree, region, segnum, hashes_last);
    }
  }
  // A missing block with look-ahead is replaced by one range covering blocks segnum..last. This
  // happens only if neither end is already received and no part is known missing, so no partial
  // run is read twice.
  if (!have_block && last > segnum) {
    const Range blocks{where.start, block_range(last).end() - where.start};
    if (!received_.has(Range{blocks.start, 1}) && !received_.has(Range{blocks.end() - 1, 1}) &&
        !known_unavailable(blocks)) {
      std::erase(step.needed, where);
      step.needed.push_back(blocks);
    }
  }
  return false;
}

void Share::keep_after(const Range& consumed, std::uint64_t segnum) {
  // Drops every run ending by the consumed block's end, including earlier blocks and the header
  // bytes that sit before the data region.
  received_.drop_ending_by(consumed.end());
  // On each level of a tree, the nodes up to this segment's ancestor and its sibling are in
  // the tree now or never needed again (later segments' paths lie to their right); nodes
  // further right may have been read for later segments and are kept. Swept once per
  // SWEEP_SEGMENTS segments, not after each: the dead nodes of that many segments are a
  // few KiB, and each sweep copies what it keeps of the runs it cuts.
  constexpr std::uint64_t SWEEP_SEGMENTS = 32;
  if ((segnum + 1) % SWEEP_SEGMENTS != 0) {
    // Between sweeps, everything is dropped once the runs exceed the cap.
    if (received_.bytes() > MAX_KEPT_BYTES) received_.clear();
    return;
  }
  const Offsets& o = *offsets_;
  const auto upto_leaf = [&](std::uint64_t region, const crypto::IncompleteHashTree& tree) {
    // On each level, erases the nodes from the start of the level up to this node and, for a left
    // child, its right sibling. Example: node 9 in the level starting at 7 erases nodes 7..10.
    const std::uint64_t leaf = tree.first_leaf_num() + segnum;
    for (std::uint64_t node = leaf; node > 0; node = (node - 1) / 2) {
      const std::uint64_t level_start = [&] {
        std::uint64_t start = 0;
        while (2 * start + 1 <= node) start = 2 * start + 1;
        return start;
      }();
      const std::uint64_t level_end = 2 * level_start + 1;
      const std::uint64_t sibling_end = node % 2 == 1 ? node + 2 : node + 1;  // a left child's sibling is right of it
      const std::uint64_t end = std::min(level_end, sibling_end);
      received_.erase(Range{region + HASH * level_start, HASH * (end - level_start)});
    }
  };
  upto_leaf(o.block_hashes, *common_->block_tree);
  upto_leaf(o.crypttext_hash_tree, file_->ciphertext_hash_tree());
  if (received_.bytes() > MAX_KEPT_BYTES) received_.clear();
}

std::vector<Range> Share::speculative_ranges(std::uint64_t segnum) const {
  // Before the offsets are known, it guesses the share layout from the capability's parameters at
  // the guessed segment size. It always asks for the first 1024 bytes, 2048 bytes at the guessed
  // UEB offset, and the share hash region.
  const FileParams& p = file_->params();
  const std::uint64_t k = static_cast<std::uint64_t>(p.k);
  const std::uint64_t segment_size = file_->guessed_segment_size();
  const std::uint64_t segments = std::max<std::uint64_t>(1, (p.size + segment_size - 1) / segment_size);
  std::vector<Range> ranges{Range{0, 1024}};
  // With too many guessed segments for a tree, only the header is asked for.
  if (segments > crypto::MAX_TREE_LEAVES) return ranges;
  const std::uint64_t block = segment_size / k;
  const std::uint64_t tail = p.size - segment_size * (segments - 1);
  const std::uint64_t tail_block = (tail + k - 1) / k;
  const immutable::ShareLayout layout = immutable::ShareLayout::compute(
      block * (segments - 1) + tail_block, block, segments,
      immutable::share_hash_entry_count(static_cast<std::uint64_t>(p.n)), 0);
  ranges.push_back(Range{layout.uri_extension, 2048});
  ranges.push_back(Range{layout.share_hashes, layout.share_hashes_size});
  // A segment number beyond the guessed count adds no node or block ranges.
  if (segnum >= segments) return ranges;
  // The leaf and the siblings on its path (the roots come from the chain and the UEB),
  // computed without building a tree of the guessed size.
  std::uint64_t slots = 1;
  while (slots < segments) slots *= 2;
  // Leaves are counted up to a power of two. Example: 5 segments give 8 slots; segment 2 is node
  // 9, and its path adds siblings 10, 3 and 2.
  std::vector<std::uint64_t> nodes{slots - 1 + segnum};
  for (std::uint64_t i = nodes.front(); i > 0; i = (i - 1) / 2) nodes.push_back(i % 2 == 1 ? i + 1 : i - 1);
  for (std::uint64_t node : nodes) {
    ranges.push_back(Range{layout.block_hashes + HASH * node, HASH});
    ranges.push_back(Range{layout.crypttext_hash_tree + HASH * node, HASH});
  }
  // The last guessed segment gets the rounded-up tail block.
  ranges.push_back(Range{layout.data + block * segnum, segnum + 1 == segments ? tail_block : block});
  return ranges;
}

void Share::drop_received() { received_.clear(); }

std::optional<std::string> Share::block_failure(std::uint64_t segnum, std::string_view hash) {
  // Adding the block's hash as a leaf makes the block tree verify it. On a mismatch the share is
  // marked as having had corruption and its received bytes are dropped.
  try {
    common_->block_tree->set_hashes({}, {{static_cast<std::size_t>(segnum), std::string(hash)}});
    return std::nullopt;
  } catch (const crypto::HashTreeError& e) {
    had_corruption_ = true;
    drop_received();
    return std::string("block hash failure: ") + e.what();
  }
}

Share::Step Share::satisfy(std::uint64_t segnum, LookAhead ahead, BlockCheck check) {
  Step step;
  if (!alive_) {
    step.outcome = BlockOutcome{BlockState::DEAD, {}, dead_reason_};
    return step;
  }
  // The region a hash failure is blamed on, for the corruption advice.
  std::optional<Range> blamed;
  try {
    if (!step_offsets(step)) {
      // Offsets unknown: servers that tolerate reads past the share's end are sent the guessed
      // ranges too.
      if (source_.tolerates_overrun) {
        // Ask for everything at the guessed offsets; only what is missing and never
        // found unavailable, so a wrong guess costs one more round, not a dead share.
        std::vector<Range> must_have = std::move(step.needed);
        step.needed.clear();
        for (const Range& r : speculative_ranges(segnum)) {
          if (r.length > 0 && !received_.has(r) && !known_unavailable(r)) step.needed.push_back(r);
        }
        // The must-have ranges are never skipped: a short answer there kills the share.
        if (step.needed.empty()) step.needed = std::move(must_have);
      }
      return step;
    }
    const Offsets& o = *offsets_;
    // A hash failure while reading the UEB is blamed on the UEB position, with length 0.
    blamed = Range{o.uri_extension, 0};
    if (!step_ueb(step)) return step;
    blamed.reset();
    const ActualSizes& s = file_->sizes();
    // A segment number can be judged only once the UEB gives the real count.
    if (segnum >= s.num_segments) {
      step.outcome = BlockOutcome{BlockState::BADSEGNUM, {}, {}};
      return step;
    }
    check_regions();
    // The first share of the common set to get here creates the block tree with one leaf per
    // segment.
    if (!common_->block_tree) common_->block_tree.emplace(s.num_segments);
    if (!gather(step, segnum, ahead)) return step;
    blamed = Range{o.share_hashes, o.uri_extension - o.share_hashes};
    // gather() returned true, so the whole chain region is in one run and the dereference holds.
    use_share_chain(*received_.get(o.share_hashes, o.uri_extension - o.share_hashes));
    blamed = Range{o.block_hashes, o.share_hashes - o.block_hashes};
    use_hashes(*common_->block_tree, o.block_hashes, segnum);
    blamed = Range{o.crypttext_hash_tree, o.block_hashes - o.crypttext_hash_tree};
    use_hashes(file_->ciphertext_hash_tree(), o.crypttext_hash_tree, segnum);
    blamed.reset();
    const Range where = block_range(segnum);
    // With a deferred check, the block is returned unverified and the caller checks it later
    // through check_block().
    if (check == BlockCheck::NOW) {
      const std::string_view block = *received_.get(where.start, where.length);
      if (auto failure = block_failure(segnum, util::block_hash(block))) {
        step.advice.emplace_back(where, *failure);
        step.outcome = BlockOutcome{BlockState::CORRUPT, {}, std::move(*failure)};
        return step;
      }
    }
    // The block is taken before keep_after(), which drops the run holding it.
    step.outcome = BlockOutcome{BlockState::COMPLETE, received_.take(where.start, where.length), {},
                                check == BlockCheck::NOW};
    keep_after(where, segnum);
    return step;
  } catch (const std::exception& e) {
    // Any failure kills the share. Only hash-tree failures with a known region also send
    // corruption advice.
    const bool hash_failure = dynamic_cast<const crypto::HashTreeError*>(&e) != nullptr;
    if (hash_failure && blamed) step.advice.emplace_back(*blamed, e.what());
    kill(e.what());
    step.needed.clear();
    step.outcome = BlockOutcome{BlockState::DEAD, {}, dead_reason_};
    return step;
  }
}

namespace {

// One round of reads for a share: the answers and failures by index, and a wake-up for the
// share when the last one arrives.
struct ReadRound {
  explicit ReadRound(asio::any_io_executor executor, std::size_t count)
      : done(std::move(executor)), answers(count), failures(count), remaining(count) {}
  runtime::Event done;
  std::vector<std::optional<remote::Bytes>> answers;
  std::vector<std::optional<std::string>> failures;
  std::size_t remaining;
};

asio::awaitable<void> read_one(std::shared_ptr<ReadRound> round,
                               std::shared_ptr<immutable::IBucketReader> reader, Range r,
                               std::size_t index) {
  try {
    round->answers[index] = co_await reader->read_shared(r.start, r.length);
  } catch (const std::exception& e) {
    round->failures[index] = e.what();
  }
  --round->remaining;
  round->done.notify_all();
}

// The ranges sorted, with overlapping or touching ones joined: the same bytes in fewer
// calls (a leaf and its sibling, say).
std::vector<Range> coalesce(std::vector<Range> ranges) {
  // Sorts the ranges, skips empty ones, and joins those that overlap or touch. Example: [0,32),
  // [32,64) and [100,132) become [0,64) and [100,132).
  std::sort(ranges.begin(), ranges.end());
  std::vector<Range> joined;
  for (const Range& r : ranges) {
    if (r.length == 0) continue;
    if (!joined.empty() && r.start <= joined.back().end()) {
      joined.back().length = std::max(joined.back().end(), r.end()) - joined.back().start;
    } else {
      joined.push_back(r);
    }
  }
  return joined;
}

asio::awaitable<void> send_advice(std::shared_ptr<immutable::IBucketReader> reader,
                                  std::string reason) {
  try {
    co_await reader->advise_corrupt_share(std::move(reason));
  } catch (const std::exception& e) {
    runtime::log_msg(std::string("Error from remote call to advise_corrupt_share: ") + e.what(),
                     runtime::Level::UNUSUAL, FACILITY);
  }
}

}  // namespace

std::optional<BlockOutcome> Share::check_block(const asio::any_io_executor& executor,
                                               std::uint64_t segnum, std::string_view hash) {
  auto failure = block_failure(segnum, hash);
  if (!failure) return std::nullopt;
  asio::co_spawn(executor, send_advice(source_.reader, corruption_advice(block_range(segnum), *failure)),
                 asio::detached);
  return BlockOutcome{BlockState::CORRUPT, {}, std::move(*failure)};
}

asio::awaitable<BlockOutcome> Share::get_block(std::shared_ptr<Share> self, std::uint64_t segnum,
                                               LookAhead ahead, BlockCheck check) {
  // One call at a time per share, since each call reads and writes the share's runs.
  FERROWIND_ASSERT(!self->busy_);
  self->busy_ = true;
  auto executor = co_await asio::this_coro::executor;
  DownloadStatus* status = self->file_->status().get();
  std::optional<BlockOutcome> outcome;
  for (int round_number = 0; !outcome; ++round_number) {
    Step step = self->satisfy(segnum, ahead, check);
    for (auto& [range, failure] : step.advice) {
      asio::co_spawn(executor, send_advice(self->source_.reader, corruption_advice(range, failure)),
                     asio::detached);
    }
    // A round that produced an outcome also ends the loop; advice from that round was already
    // sent.
    if (step.outcome) {
      outcome = std::move(step.outcome);
      break;
    }
    // The kill makes the next satisfy() return DEAD, which ends the loop.
    if (round_number >= MAX_ROUNDS) {
      self->kill("no progress after " + std::to_string(MAX_ROUNDS) + " rounds of reads");
      continue;
    }
    ++self->rounds_;
    step.needed = coalesce(std::move(step.needed));
    auto round = std::make_shared<ReadRound>(executor, step.needed.size());
    std::vector<std::shared_ptr<BlockRequestEvent>> events;
    for (std::size_t i = 0; i < step.needed.size(); ++i) {
      if (status) {
        events.push_back(status->add_block_request(self->source_.server_name, self->shnum_,
                                                   step.needed[i].start, step.needed[i].length,
                                                   status_now()));
      }
      asio::co_spawn(executor, read_one(round, self->source_.reader, step.needed[i], i),
                     asio::detached);
    }
    // One deadline covers the whole round, not each read.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(SHARE_READ_GIVE_UP));
    while (round->remaining > 0) {
      // Stops waiting once the deadline has passed with reads still outstanding.
      if (!co_await round->done.wait_until(deadline) && round->remaining > 0) break;
    }
    if (status) {
      const double now = status_now();
      for (std::size_t i = 0; i < events.size(); ++i) {
        // Reads still unanswered keep their events open.
        if (!round->answers[i] && !round->failures[i]) continue;  // still unanswered
        events[i]->finish_time = now;
        events[i]->success = round->answers[i].has_value();
        if (round->answers[i]) events[i]->received = std::min<std::uint64_t>(round->answers[i]->size(), step.needed[i].length);
      }
      status->touch(now);
    }
    // Late answers land in the round object, which each read keeps alive through its shared_ptr,
    // and are not used.
    if (round->remaining > 0) {
      self->kill("no answer to a read within " + std::to_string(int(SHARE_READ_GIVE_UP)) + " s");
      continue;
    }
    for (std::size_t i = 0; i < step.needed.size(); ++i) {
      // The first failure kills the share. Answers at lower indexes have been stored by then, and
      // later ones are not.
      if (round->failures[i]) {
        self->kill("read failed: " + *round->failures[i]);
        break;
      }
      self->got_data(step.needed[i], std::move(*round->answers[i]));
    }
  }
  // Cleared only when the loop ends with an outcome.
  self->busy_ = false;
  co_return std::move(*outcome);
}

}  // namespace ferrowind::download
