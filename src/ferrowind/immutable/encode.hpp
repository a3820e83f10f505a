#pragma once
// The encoder of an immutable file: cuts the ciphertext into segments, erasure-codes each
// into N blocks, sends block i of every segment to the holder of share i, builds the
// ciphertext, block and share hash trees, and writes the URI extension block (UEB) that ties
// the shares to the capability. Its result is the file's verify cap.
//
// Use: set_encrypted_uploadable, set_shareholders, then start() once. Everything but the
// per-segment work runs on the event loop; reading, encrypting, hashing and erasure-coding
// segments run as jobs on the worker pool, each a batch of segments with about 4 MiB of
// blocks (one segment at least), with owned buffers. A job reads its batch only after the previous batch was read (the
// source is read front to back, the whole-file hash fed in order); the hashing and coding of
// several batches run at once on as many threads as the pool has. Each batch leaves as one
// write per share (the share's blocks of those segments lie back to back), so blocks are
// never copied on the loop. One sender per share takes its runs in batch order as soon as
// each batch is prepared, so a fast server runs ahead of a slow one; a batch is dropped once
// every sender took its run, and at most BATCHES_AHEAD batches are held (prepared, being
// prepared, or waiting for the slowest sender): memory stays bounded for any file size (the
// hash lists aside: 32 bytes per segment and share), by those batches plus what the write
// proxies hold in their windows.
//
// A shareholder whose call fails is dropped (its writer aborted) and the upload goes on as
// long as the servers-of-happiness value of what is left reaches `happy`; below that the
// upload fails with UploadUnhappinessError. abort() makes the next segment (or the next step)
// fail with UploadAborted; so does a cancellation of the operation awaiting start(), which
// still waits for every call under way (they use the encoder). On any failure every writer
// still held is aborted.

#include "ferrowind/immutable/happiness_util.hpp"
#include "ferrowind/immutable/layout.hpp"
#include "ferrowind/immutable/upload_status.hpp"
#include "ferrowind/immutable/uploadable.hpp"
#include "ferrowind/immutable/uri_extension.hpp"
#include "ferrowind/caps/uri.hpp"
#include "runtime/worker.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ferrowind::immutable {

struct ShareCounts {
  int needed_shares = 0;
  int happy = 0;
  int total_shares = 0;
  bool operator==(const ShareCounts&) const = default;
};

using EncoderParam = std::variant<std::string, std::uint64_t, ShareCounts>;

// Seconds spent, for the upload's status page.
struct EncoderTimes {
  double cumulative_encoding = 0;  // reading, encrypting, hashing and coding segments, summed
                                   // over the worker threads (may exceed the wall time)
  double cumulative_sending = 0;   // waiting for the blocks of segments to be accepted
  double hashes_and_close = 0;     // from the last segment to the end
  double total_encode_and_push = 0;
};

using Landlords = std::map<ShareNum, std::shared_ptr<WriteBucketProxy>>;

class Encoder {
 public:
  // `worker` must outlive the encoder and every job it started. `status` may be null; when
  // given it must outlive the encoder.
  Encoder(boost::asio::any_io_executor executor, runtime::WorkerPool& worker,
          IUploadStatus* status = nullptr);
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Takes the size, the parameters and the storage index of the file and sets up the codecs
  // and the UEB fields known before encoding.
  void set_encrypted_uploadable(std::shared_ptr<IEncryptedUploadable> uploadable);

  // "storage_index", "share_counts", "num_segments", "segment_size", "block_size",
  // "share_size", "serialized_params"; any other name throws std::invalid_argument
  // "unknown parameter name '<name>'".
  EncoderParam get_param(std::string_view name) const;

  // The writer of each share being uploaded and the servers holding each share (copied).
  // Share numbers are below N (precondition).
  void set_shareholders(Landlords landlords, ShareMap servermap);

  // Runs the upload; answers the verify cap. Call once, after the two setters.
  boost::asio::awaitable<std::shared_ptr<const caps::CHKFileVerifierURI>> start();

  // Makes the upload fail with UploadAborted before its next segment. Only after
  // set_encrypted_uploadable.
  void abort();

  // After success.
  std::set<ShareNum> get_shares_placed() const;
  const EncoderTimes& get_times() const { return times_; }
  const UriExtension& get_uri_extension_data() const { return uri_extension_data_; }
  const std::string& get_uri_extension_hash() const { return uri_extension_hash_; }
  // The packed UEB's size; before the hashes are known, computed with zero hashes of the
  // right size (the uploader sizes shares with it before allocation).
  std::uint64_t get_uri_extension_size() const;

  struct SegmentSource;
  struct BatchResult;
  struct PendingSegments;
  struct CallGroup;
  struct BlockPhase;
  enum class Call { Header, CrypttextHashes, BlockHashes, ShareHashes, UriExtension, Close };

 private:
  boost::asio::awaitable<std::shared_ptr<const caps::CHKFileVerifierURI>> run_steps();
  boost::asio::awaitable<void> encode_segments();
  void start_batches();
  bool take_prepared_batches(BlockPhase& phase, std::exception_ptr& failure);
  void release_taken_batches(BlockPhase& phase);
  boost::asio::awaitable<void> send_share(std::shared_ptr<BlockPhase> phase, std::size_t index);
  boost::asio::awaitable<void> send_to_all(Call call);
  boost::asio::awaitable<void> cancelled_abort();
  boost::asio::awaitable<void> call_shareholder(std::shared_ptr<CallGroup> group, ShareNum shnum,
                                                std::shared_ptr<WriteBucketProxy> proxy, Call call);
  boost::asio::awaitable<void> remove_shareholder(ShareNum shnum,
                                                  std::shared_ptr<WriteBucketProxy> proxy,
                                                  std::string method, std::string reason);
  void build_hash_trees();
  std::string pack_uri_extension();
  void set_status(const std::string& text);
  void set_progress(double extra);

  boost::asio::any_io_executor executor_;
  runtime::WorkerPool& worker_;
  IUploadStatus* status_;

  std::shared_ptr<IEncryptedUploadable> uploadable_;
  std::shared_ptr<SegmentSource> source_;
  std::deque<std::shared_ptr<PendingSegments>> pending_;  // in segment order
  std::shared_ptr<BlockPhase> phase_;                     // while the blocks are sent
  std::uint64_t segments_per_batch_ = 1;
  std::uint64_t next_batch_first_ = 0;  // first segment of the next batch to start
  std::uint64_t batches_started_ = 0;
  std::string storage_index_;
  std::uint64_t file_size_ = 0;
  int needed_shares_ = 0, happy_ = 0, total_shares_ = 0;
  std::uint64_t segment_size_ = 0, tail_size_ = 0, padded_tail_size_ = 0, num_segments_ = 0;
  bool aborted_ = false;

  Landlords landlords_;
  ShareMap servermap_;

  // Hash lists, flat: 32 bytes per segment (per share for the block hashes).
  std::string crypttext_segment_hashes_;
  std::vector<std::string> block_hashes_;
  std::string crypttext_hash_;
  // What each step sends, built just before it.
  std::string crypttext_tree_nodes_;                   // 32 bytes per node, root first
  std::map<ShareNum, std::string> block_tree_nodes_;  // the same per share held
  std::map<ShareNum, std::vector<std::pair<int, std::string>>> share_hash_chains_;

  UriExtension uri_extension_data_;
  std::string uri_extension_;
  std::string uri_extension_hash_;
  EncoderTimes times_;
};

}  // namespace ferrowind::immutable
