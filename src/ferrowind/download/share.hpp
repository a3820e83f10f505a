#pragma once
// Reading one share of an immutable file from one server, for the downloader.
//
// A Share fetches from its server only the byte ranges it needs for one block: the offset
// table, the URI extension block (while the file's UEB is still unknown), its hash chain
// (while the share hash tree lacks its leaf), the block-hash and ciphertext-hash nodes the
// trees still need for the segment, and the block. Every byte comes from an untrusted
// server: each region is bounded by what a genuine share of this file can hold before it is
// requested, and every hash is checked against roots that the capability vouches for (the
// UEB hash, then the UEB's share and ciphertext roots).
//
// The state machine (`satisfy`) is synchronous and runs on the event loop; `get_block` drives
// it with remote reads. All trees live in FileState (one per file) and CommonShare (one per
// share number), shared by every Share of the file.

#include "ferrowind/crypto/codec.hpp"
#include "ferrowind/crypto/hashtree.hpp"
#include "ferrowind/download/status.hpp"
#include "ferrowind/immutable/bucket_interfaces.hpp"
#include "ferrowind/immutable/uri_extension.hpp"
#include "remote/bytes.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ferrowind::download {

// The segment size a downloader guesses before it has a UEB (the uploader's default).
inline constexpr std::uint64_t DEFAULT_MAX_SEGMENT_SIZE = 128 * 1024;
// The largest segment a UEB may name; larger ones make the share unusable. Bounds every
// block buffer and decode.
inline constexpr std::uint64_t MAX_SEGMENT_SIZE = 64 * 1024 * 1024;
// Longest wait for one remote read of a share: a share whose server stays silent longer is
// dropped.
inline constexpr double SHARE_READ_GIVE_UP = 60;
// Bytes of later blocks and hash leaves a share keeps between blocks; beyond, it keeps none.
inline constexpr std::uint64_t MAX_KEPT_BYTES = 1024 * 1024;

// A share or file that does not add up; the share is dropped.
class LayoutInvalid : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class DataUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A half-open byte range of a share.
struct Range {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  std::uint64_t end() const { return start + length; }
  friend auto operator<=>(const Range&, const Range&) = default;
};
std::string to_string(const Range& r);  // "[start:end]"

// Received bytes as sorted runs. New data overwrites any overlap; touching runs merge. A
// range counts as received only when it lies wholly inside one run.
class ReceivedRuns {
 public:
  void add(std::uint64_t offset, std::string_view data);
  // As add, keeping the bytes without a copy when they touch no other run.
  void add_owned(std::uint64_t offset, remote::Bytes data);
  void add_owned(std::uint64_t offset, std::string&& data) { add_owned(offset, remote::Bytes(std::move(data))); }
  // Keeps `data` as a run of its own (not merged with touching runs); as add when it
  // overlaps a run.
  void add_separate(std::uint64_t offset, remote::Bytes data);
  // Drops every run that ends at or before `end`.
  void drop_ending_by(std::uint64_t end);
  // Forgets the bytes of `r`, keeping (as copies) what runs hold on either side of it.
  void erase(const Range& r);
  // The bytes of [offset, offset + length) (which must be received), without a copy: a
  // whole run is moved out (the run is then gone), part of one is a slice of it.
  remote::Bytes take(std::uint64_t offset, std::uint64_t length);
  // The bytes of [offset, offset + length) or nothing.
  std::optional<std::string_view> get(std::uint64_t offset, std::uint64_t length) const;
  bool has(const Range& r) const { return get(r.start, r.length).has_value(); }
  void clear() { runs_.clear(); }
  std::uint64_t bytes() const;

 private:
  std::map<std::uint64_t, remote::Bytes> runs_;
};

// What the capability says of the file.
struct FileParams {
  std::string storage_index;
  std::string uri_extension_hash;
  int k = 1;
  int n = 1;
  std::uint64_t size = 0;
};

// What a checked UEB says, with the sizes derived from it.
struct ActualSizes {
  std::uint64_t segment_size = 0;  // S
  std::uint64_t num_segments = 0;
  std::uint64_t tail_segment_size = 0;   // T
  std::uint64_t tail_segment_padded = 0; // T'
  std::uint64_t block_size = 0;          // S / k
  std::uint64_t tail_block_size = 0;     // T' / k

  std::uint64_t block_length(std::uint64_t segnum) const {
    return segnum + 1 == num_segments ? tail_block_size : block_size;
  }
  std::uint64_t segment_length(std::uint64_t segnum) const {
    return segnum + 1 == num_segments ? tail_segment_size : segment_size;
  }
};

// Computes the actual sizes from a UEB's segment size; LayoutInvalid when the sizes cannot
// belong to a file of `params` (zero or oversized segments, too many segments).
ActualSizes actual_sizes(const FileParams& params, std::uint64_t segment_size);

// What every share of one file shares: the capability's facts, the UEB once one has been
// checked, the share and ciphertext hash trees, and (optionally) the download status that
// block requests are recorded in.
class FileState {
 public:
  explicit FileState(FileParams params, std::shared_ptr<DownloadStatus> status = nullptr);

  const FileParams& params() const { return params_; }
  const std::shared_ptr<DownloadStatus>& status() const { return status_; }
  // The segment size guessed before the UEB is known: the next multiple of k not below
  // min(size, DEFAULT_MAX_SEGMENT_SIZE) (at least k).
  std::uint64_t guessed_segment_size() const;
  bool have_ueb() const { return sizes_.has_value(); }
  const ActualSizes& sizes() const { return *sizes_; }
  const immutable::UriExtension& ueb() const { return ueb_; }
  // Checks `packed` against the cap's UEB hash and the cap's numbers, and adopts it. Throws
  // crypto::BadHashError for a wrong hash, LayoutInvalid for fields that do not fit.
  void accept_ueb(std::string_view packed);

  crypto::IncompleteHashTree& share_hash_tree() { return share_hash_tree_; }
  // Only after the UEB.
  crypto::IncompleteHashTree& ciphertext_hash_tree() { return *ciphertext_hash_tree_; }

 private:
  FileParams params_;
  std::shared_ptr<DownloadStatus> status_;
  std::optional<ActualSizes> sizes_;
  immutable::UriExtension ueb_;
  crypto::IncompleteHashTree share_hash_tree_;
  std::optional<crypto::IncompleteHashTree> ciphertext_hash_tree_;
};

// One share number's block hash tree, shared by every copy of the share on any server.
struct CommonShare {
  std::optional<crypto::IncompleteHashTree> block_tree;  // made once the UEB is known
};

enum class BlockState { COMPLETE, CORRUPT, DEAD, BADSEGNUM };
std::string_view to_string(BlockState state);

struct BlockOutcome {
  BlockState state = BlockState::DEAD;
  remote::Bytes block;  // COMPLETE
  std::string failure;  // DEAD, CORRUPT
  // COMPLETE: whether the block's own hash was checked. When not, every hash above the
  // block is checked and the block must pass Share::check_block before any use.
  bool verified = true;
};

// Whether a share checks each block's hash itself, or leaves that to its caller (who hashes
// many blocks at once off the loop and then calls Share::check_block).
enum class BlockCheck { NOW, BY_CALLER };

// How far past the segment asked for a share may read in a round it needs anyway, inside
// the caller's read: the blocks of `blocks` later segments, and the hash nodes that the
// checks of `hashes` later segments need (at least those of the blocks). Hash nodes are
// small and spread over every level of two trees, each level a read of its own: reading
// them for many segments at once makes such rounds rare, while blocks, which are large,
// are read a few segments ahead.
struct LookAhead {
  std::uint64_t blocks = 0;
  std::uint64_t hashes = 0;
};

// A server's bucket reader and the facts about its server that a Share needs.
struct ShareSource {
  std::shared_ptr<immutable::IBucketReader> reader;
  std::string server_id;
  std::string server_name;
  bool tolerates_overrun = false;
};

class Share {
 public:
  Share(ShareSource source, int shnum, std::shared_ptr<FileState> file,
        std::shared_ptr<CommonShare> common, double dyhb_rtt);

  // One step of the state machine for `segnum`. Either an outcome, or (no outcome) the
  // ranges to read next in `needed`. Corruption found on the way is added to `advice` as
  // (range, failure text) for the caller to send.
  //
  // After the UEB every range the segment still needs is asked for at once (one round). On a
  // server that tolerates reads past the end of a share, the first round also asks, at the
  // offsets a share of the guessed segment size would have, for the header (1024 bytes),
  // 2048 bytes of UEB, the hash chain, the hash nodes and the block: when the guess is right
  // (the uploader used the default segment size) the first segment needs one round trip.
  struct Step {
    std::optional<BlockOutcome> outcome;
    std::vector<Range> needed;
    std::vector<std::pair<Range, std::string>> advice;
  };
  // `ahead`: what of later segments may be read in the same round and kept for the next
  // calls. With BlockCheck::BY_CALLER a COMPLETE outcome is not yet verified (see
  // BlockOutcome).
  Step satisfy(std::uint64_t segnum, LookAhead ahead = {}, BlockCheck check = BlockCheck::NOW);
  // Checks `hash` (util::block_hash of the block an unverified COMPLETE outcome gave for
  // `segnum`) against the block hash tree. On a mismatch the share had corruption, its
  // received data is dropped, the server is advised, and the CORRUPT outcome is returned.
  std::optional<BlockOutcome> check_block(const boost::asio::any_io_executor& executor,
                                          std::uint64_t segnum, std::string_view hash);
  // Received data for the state machine (what a remote read answered for `asked`).
  void got_data(const Range& asked, std::string_view data);
  void got_data(const Range& asked, remote::Bytes data);

  // Runs the state machine with remote reads until it reaches an outcome for `segnum`. A
  // read unanswered for SHARE_READ_GIVE_UP seconds makes the share DEAD. Sends corruption
  // advice as it finds corruption (failures of that call are only logged).
  static boost::asio::awaitable<BlockOutcome> get_block(std::shared_ptr<Share> self,
                                                        std::uint64_t segnum,
                                                        LookAhead ahead = {},
                                                        BlockCheck check = BlockCheck::NOW);

  int shnum() const { return shnum_; }
  bool alive() const { return alive_; }
  bool had_corruption() const { return had_corruption_; }
  bool busy() const { return busy_; }
  double dyhb_rtt() const { return dyhb_rtt_; }
  // Rounds of remote reads sent so far (each one round trip).
  std::size_t rounds() const { return rounds_; }
  const std::string& server_id() const { return source_.server_id; }
  const std::string& server_name() const { return source_.server_name; }
  // "Share(sh%d-on-%s)"
  std::string describe() const;
  // Makes the share unusable (for a reason found outside the state machine).
  void kill(std::string failure);

  struct Offsets {
    int version = 0;
    std::uint64_t data = 0, plaintext_hash_tree = 0, crypttext_hash_tree = 0, block_hashes = 0,
                  share_hashes = 0, uri_extension = 0;
    std::uint64_t field_width() const { return version == 1 ? 4 : 8; }
  };
  const std::optional<Offsets>& offsets() const { return offsets_; }

 private:
  // Each returns true when its step is done (may proceed), false when it needs data (added to
  // `step.needed`); throws for a failure that kills the share.
  bool step_offsets(Step& step);
  bool step_ueb(Step& step);
  // The ranges a share of the guessed segment size would need for `segnum`.
  std::vector<Range> speculative_ranges(std::uint64_t segnum) const;
  // Gathers the chain, hash nodes and block of `segnum`; true when all are received.
  bool gather(Step& step, std::uint64_t segnum, LookAhead ahead);
  // Whether a hash node that checking segments [first, last] against `tree` needs is neither
  // in the tree nor received.
  bool lacks_nodes(const crypto::IncompleteHashTree& tree, std::uint64_t region,
                   std::uint64_t first, std::uint64_t last) const;
  // Asks for the nodes of `tree` (stored at `region`) that checking segments [first, last]
  // needs: on each level one run, from the leftmost to the rightmost ancestor of those
  // leaves with their outer siblings, less what the tree or the share has at either end.
  void want_nodes(Step& step, const crypto::IncompleteHashTree& tree, std::uint64_t region,
                  std::uint64_t first, std::uint64_t last) const;
  // Whether the server said that some of `r` is not there.
  bool known_unavailable(const Range& r) const;
  // What is kept after a block: received blocks and hash leaves of later segments.
  void keep_after(const Range& consumed, std::uint64_t segnum);
  void use_share_chain(std::string_view region);
  void use_hashes(crypto::IncompleteHashTree& tree, std::uint64_t region, std::uint64_t segnum);
  // Where block `segnum` lies (after the UEB and the offsets).
  Range block_range(std::uint64_t segnum) const;
  void drop_received();
  // The failure text when `hash` is not block `segnum`'s leaf (the share then had corruption
  // and its received data is dropped).
  std::optional<std::string> block_failure(std::uint64_t segnum, std::string_view hash);
  // Checks that the regions hold a genuine share of this file (after the UEB).
  void check_regions();
  std::optional<std::string_view> need(Step& step, Range r);

  ShareSource source_;
  int shnum_;
  std::shared_ptr<FileState> file_;
  std::shared_ptr<CommonShare> common_;
  double dyhb_rtt_;
  std::optional<Offsets> offsets_;
  bool regions_checked_ = false;
  ReceivedRuns received_;
  std::set<Range> unavailable_;
  bool alive_ = true;
  bool had_corruption_ = false;
  bool busy_ = false;
  std::size_t rounds_ = 0;
  std::string dead_reason_;
};

// "corruption in share[%d-%d): %s"
std::string corruption_advice(const Range& r, std::string_view failure);

}  // namespace ferrowind::download
