#pragma once
// Publish: writes a new version of a mutable file. The new contents are cut into segments,
// each encrypted under its own salted key, erasure-coded into N blocks and hashed; the block
// hash trees of the shares feed the share hash tree, whose root the signed prefix carries;
// every share then goes to its server with one test-and-write call guarded by the
// checkstring the server map saw there (an unseen slot must be empty).
//
// publish() replaces the whole file (SDMF or MDMF). update() rewrites in place only the
// segments an MDMF change touches, keeping the other block hashes, and rewrites all share
// metadata.
//
// Outcomes: success once at least k share numbers kept a writer and nothing surprising was
// seen; UncoordinatedWriteError when a test vector was refused or a server showed a share of
// another version beside ours (another writer is at work: the caller may retry with a fresh
// map); NotEnoughServersError when too few servers remained. The map given is updated with
// every share placed.
//
// Trust: the server map's contents came from servers (checked by the updater); write answers
// are untrusted and only compared. The node's keys are trusted.
//
// Lifetime and threads: one run per object, on the event loop. The node, the server source
// and the map must outlive the run; a write still unanswered at WRITE_TIMEOUT is counted as
// lost and owns what it touches.

#include "ferrowind/crypto/codec.hpp"
#include "ferrowind/mutable/file_node.hpp"
#include "ferrowind/mutable/parallel.hpp"
#include "ferrowind/mutable/servermap.hpp"
#include "ferrowind/mutable/uploadable.hpp"
#include "ferrowind/mutable/write_proxy.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace runtime {
class Clock;
class WorkerPool;
}

namespace ferrowind::mutable_ {

inline constexpr std::uint64_t DEFAULT_MAX_SEGMENT_SIZE = 128 * 1024;
inline constexpr int PUSHING_BLOCKS_STATE = 0;
inline constexpr int PUSHING_EVERYTHING_ELSE_STATE = 1;
inline constexpr int DONE_STATE = 2;
// A share write unanswered for this long counts as lost.
inline constexpr double WRITE_TIMEOUT = 120;
// A share past one call is streamed in calls of about this size (see run()).
inline constexpr std::uint64_t STREAM_CHUNK_BYTES = std::uint64_t{1} << 20;

struct PublishStatus {
  PublishStatus();
  int counter;
  std::string storage_index;
  bool helper = false;
  int k = 0;
  int n = 0;
  std::uint64_t size = 0;
  std::string status = "Not started";
  double progress = 0;
  bool active = true;
  double started = 0;
  std::map<std::string, std::string> problems;                   // server ID -> failure
  std::map<std::string, std::vector<double>> send_per_server;    // server ID -> seconds
  std::map<std::string, double> timings;  // encrypt, encode, setup, sign, pack, push, total
};

class Publish {
 public:
  // `servermap` may be null for the first publish of a new file. With a worker pool the
  // encryption, coding and hashing of each segment run on it (one segment at a time) while
  // the loop sends; without one they run on the loop. The pool must outlive the publish.
  Publish(boost::asio::any_io_executor executor, runtime::Clock& clock, IMutableFileNode& node,
          const IServerSource& servers, std::shared_ptr<ServerMap> servermap,
          runtime::WorkerPool* worker = nullptr);

  // The whole file.
  boost::asio::awaitable<void> publish(IMutableUploadable& newdata);
  // In place (MDMF): `data` starts at the first touched segment; `blockhashes` maps each
  // share number to that share's stored block hash tree (every node); `version` is the
  // version being changed.
  boost::asio::awaitable<void> update(TransformingUploadable& data, std::uint64_t offset,
                                      const std::map<std::uint32_t, std::vector<std::string>>& blockhashes,
                                      const Verinfo& version);

  const PublishStatus& get_status() const { return status_; }
  // The map given, or the one made for a first publish, with the shares placed added.
  const std::shared_ptr<ServerMap>& servermap() const { return map_; }
  // Shares written by this publish: (server ID, share number).
  const std::set<ShareKey>& placed() const { return placed_; }
  // The record of the version written (after a successful run).
  const std::optional<Verinfo>& new_verinfo() const { return new_verinfo_; }

 private:
  struct Writer {
    ServerPtr server;
    std::uint32_t shnum = 0;
    std::shared_ptr<IMutableSlotWriter> writer;
    SDMFSlotWriteProxy* sdmf = nullptr;  // the same writer, for put_salt
    MDMFSlotWriteProxy* mdmf = nullptr;  // the same writer, for streaming
    bool overwrites = false;             // tested against a share seen in its slot
  };

  void start(std::uint64_t seqnum);
  void setup_encoding_parameters(std::uint64_t data_length, std::uint64_t segment_size,
                                 std::uint64_t offset, std::uint64_t uploadable_size);
  void update_goal();
  void make_writers();
  void add_writer(const ServerPtr& server, std::uint32_t shnum);
  std::size_t share_numbers_with_writers() const;
  // One segment being encrypted and encoded (on the worker pool when there is one).
  struct SegmentInFlight;
  using EncodedSegment = std::pair<std::vector<std::string>, std::map<std::uint32_t, std::string>>;
  // Reads one segment now and starts encrypting and encoding it under `salt` into the
  // blocks of `shares` (ascending); several may run at once, each on its own copy of the
  // codec. finish_segment gives the blocks by share number (MDMF: with their salt in front,
  // as stored) and their block hashes.
  SegmentInFlight start_segment(IMutableUploadable& data, std::uint64_t segnum, std::string salt,
                                std::vector<std::uint32_t> shares);
  boost::asio::awaitable<EncodedSegment> finish_segment(SegmentInFlight& segment);
  // Hands the encoded segment to the writers.
  boost::asio::awaitable<void> push_segment(std::uint64_t segnum, const std::string& salt,
                                            EncodedSegment encoded);
  // Streams the blocks of every segment to the writers of one round, encoding the file again.
  boost::asio::awaitable<void> stream_round(IMutableUploadable& data, const std::vector<Writer>& round);
  // A share past one call that replaces a share of one of the k lowest share numbers: it is
  // written once every other share is in (see push_everything_else).
  bool in_second_round(const Writer& writer) const;
  // Hands a block as finish_segment made it to a writer.
  void put_block(const Writer& writer, std::string block, std::uint64_t segnum, const std::string& salt);
  // Streaming: queues a salted block in a writer still in (not a coroutine, so the block
  // never passes through a coroutine's parameters); flush_if_full sends the queue once it is
  // long enough.
  void queue_block(const Writer& writer, std::string block, std::uint64_t segnum);
  boost::asio::awaitable<void> flush_if_full(const Writer& writer);
  // Waits for the flushes of a round: its writers still in.
  boost::asio::awaitable<std::vector<Writer>> drain(const std::vector<Writer>& round);
  // False (and the writer out) when a flush was refused or failed.
  bool settle_flush(const Writer& writer, TaskOutcome<SlotWriteResult> outcome);
  // A writer whose call failed: gone from the writers.
  void lose_writer(const Writer& writer, const std::string& why);
  boost::asio::awaitable<void> push_everything_else(IMutableUploadable& data);
  // The writes of some writers, all at once; answers processed, failed writers dropped.
  boost::asio::awaitable<void> send_round(const std::vector<Writer>& round);
  void process_answer(const Writer& writer, const SlotWriteResult& result, double elapsed);
  [[noreturn]] void fail();
  boost::asio::awaitable<void> run(IMutableUploadable& data);

  boost::asio::any_io_executor executor_;
  runtime::Clock& clock_;
  IMutableFileNode& node_;
  const IServerSource& servers_;
  std::shared_ptr<ServerMap> map_;
  runtime::WorkerPool* worker_ = nullptr;
  std::string storage_index_;
  std::string log_prefix_;
  int version_ = 0;
  std::uint64_t seqnum_ = 0;
  std::string readkey_;
  int k_ = 0;
  int n_ = 0;
  std::vector<ServerPtr> full_serverlist_;
  std::map<std::string, ServerPtr> servers_by_id_;
  std::set<std::string> bad_servers_;

  // Whether a share of this publish is too long for one slot write (so it is not replaced
  // atomically).
  bool share_needs_several_calls() const;
  std::uint64_t data_length_ = 0;
  std::uint64_t segment_size_ = 0;
  std::uint64_t num_segments_ = 0;
  std::uint64_t start_segment_ = 0;
  std::uint64_t end_segment_ = 0;  // the last segment pushed (inclusive)
  std::uint64_t tail_segment_size_ = 0;
  crypto::CRSEncoder encoder_;
  crypto::CRSEncoder tail_encoder_;

  std::set<ShareKey> goal_;
  std::map<ShareKey, std::string> bad_share_checkstrings_;
  std::map<std::uint32_t, std::vector<Writer>> writers_;
  // [share number][segment]: the block hash, empty while not known.
  std::vector<std::vector<std::string>> blockhashes_;
  std::string root_hash_;
  std::string expected_checkstring_;
  std::optional<Verinfo> new_verinfo_;
  bool surprised_ = false;
  std::set<ShareKey> placed_;
  std::optional<std::string> last_failure_;
  std::string first_write_error_;
  int state_ = PUSHING_BLOCKS_STATE;
  // A publish whose shares are past one call: the first pass only hashes; the blocks are
  // encoded again (with the same salts) while they are sent.
  bool streaming_ = false;
  std::vector<std::string> salts_;
  std::map<const IMutableSlotWriter*, Pending<SlotWriteResult>> flushing_;
  std::set<const IMutableSlotWriter*> out_;  // refused or lost while streaming
  double started_ = 0;
  PublishStatus status_;
};

}  // namespace ferrowind::mutable_
