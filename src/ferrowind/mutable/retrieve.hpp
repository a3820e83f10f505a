#pragma once
// Retrieve: reads one version of a mutable file (a verinfo found by a server-map update) and
// streams the plaintext of a byte range to a consumer, segment by segment: k blocks of each
// segment from k shares, every block checked against its share's block hash tree and that
// tree's root against the share hash tree up to the signed root hash, then erasure-decoded
// and decrypted under the segment's salted key.
//
// A share that fails (bad hashes, malformed data, lost connection, remote error, no answer
// within FETCH_TIMEOUT) is set aside: marked bad in the server map, its server distrusted for
// this version, the server told (advise_corrupt_share) when the share itself was bad; another
// share takes its place while k share numbers remain, else NotEnoughSharesError. Verify mode
// reads every share of the version and answers the bad ones.
//
// The consumer may pause, resume and stop the retrieve (IPushProducer); a stop makes it fail
// with DownloadStopped before the next delivery.
//
// Trust: every byte from servers is untrusted until its hashes chain to the verinfo's root
// hash, which the server-map update checked against the signature. Sizes come from the
// verinfo and meet MAX_RETRIEVE_SEGMENTS and MAX_RETRIEVE_SEGMENT_SIZE before anything is
// sized by them.
//
// Lifetime and threads: one download per object, on the event loop. The node, the map and
// the consumer must outlive it.

#include "ferrowind/crypto/codec.hpp"
#include "ferrowind/crypto/hashtree.hpp"
#include "ferrowind/mutable/file_node.hpp"
#include "ferrowind/mutable/servermap.hpp"
#include "runtime/event.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace runtime {
class Clock;
}

namespace ferrowind::mutable_ {

// A fetch round for one segment that takes longer costs the shares that did not answer.
inline constexpr double FETCH_TIMEOUT = 60;
// Largest versions a retrieve reads: segments (each share's block hash tree has a node per
// segment and level) and the size of one segment (held, decoded and decrypted at once).
inline constexpr std::uint64_t MAX_RETRIEVE_SEGMENTS = std::uint64_t{1} << 18;
inline constexpr std::uint64_t MAX_RETRIEVE_SEGMENT_SIZE = std::uint64_t{64} << 20;

// What a consumer can ask of the retrieve that feeds it.
class IPushProducer {
 public:
  virtual ~IPushProducer() = default;
  virtual void pause_producing() = 0;
  virtual void resume_producing() = 0;
  virtual void stop_producing() = 0;
};

class IConsumer {
 public:
  virtual ~IConsumer() = default;
  virtual void register_producer(IPushProducer& producer, bool streaming) = 0;
  virtual void unregister_producer() = 0;
  virtual void write(std::string_view data) = 0;
};

// What one reader fetched for one segment (defined in the .cpp).
struct FetchedBlock;

struct BadShareRecord {
  std::string serverid;
  std::uint32_t shnum = 0;
  std::string failure;
  auto operator<=>(const BadShareRecord&) const = default;
};

struct RetrieveStatus {
  RetrieveStatus();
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
  std::map<std::string, std::string> problems;                  // server ID -> failure
  std::map<std::string, std::vector<double>> fetch_per_server;  // server ID -> seconds
  std::map<std::string, double> timings;  // decode, decrypt, cumulative_verify, fetch, total
};

class Retrieve final : public IPushProducer {
 public:
  Retrieve(boost::asio::any_io_executor executor, runtime::Clock& clock, IMutableFileNode& node,
           std::shared_ptr<ServerMap> servermap, Verinfo verinfo, bool fetch_privkey = false,
           bool verify = false);
  ~Retrieve() override;

  // Streams [offset, offset + size) to the consumer (size: the rest of the file when absent)
  // and answers the shares found bad. In verify mode the consumer may be null and the range
  // must be the whole file.
  boost::asio::awaitable<std::set<BadShareRecord>> download(IConsumer* consumer,
                                                            std::uint64_t offset = 0,
                                                            std::optional<std::uint64_t> size = std::nullopt);
  // The plaintext of segment `segnum` from blocks the caller holds (share number -> (block,
  // salt)); no hash checks here (see checked_update_blocks).
  boost::asio::awaitable<std::string> decode(
      const std::map<std::uint32_t, std::pair<std::string, std::string>>& blocks_and_salts,
      std::uint64_t segnum);

  void pause_producing() override;
  void resume_producing() override;
  void stop_producing() override;
  const RetrieveStatus& get_status() const { return status_; }

 private:
  struct Reader {
    ServerPtr server;
    std::shared_ptr<MDMFSlotReadProxy> proxy;
  };

  void setup_encoding_parameters();
  void setup_readers();
  void activate_readers();
  std::shared_ptr<MDMFSlotReadProxy> reader_for(std::uint32_t shnum, const ServerPtr& server);
  crypto::IncompleteHashTree& block_tree(std::uint32_t shnum);
  // Fetches and checks the blocks of one segment from every active reader: share number ->
  // (block, salt) of those that passed; the others are marked bad.
  boost::asio::awaitable<std::map<std::uint32_t, std::pair<std::string, std::string>>> fetch_segment(
      std::uint64_t segnum, bool& all_answered);
  std::pair<std::string, std::string> validate(std::uint32_t shnum, const ServerPtr& server,
                                               std::uint64_t segnum, FetchedBlock& fetched);
  void check_privkey(std::uint32_t shnum, const ServerPtr& server, const std::string& encprivkey);
  std::string decode_segment(const std::map<std::uint32_t, std::pair<std::string, std::string>>& blocks,
                             std::uint64_t segnum);
  boost::asio::awaitable<void> deliver(std::string plaintext, std::uint64_t segnum);
  void mark_bad(std::uint32_t shnum, const ServerPtr& server, const std::string& failure,
                bool share_was_bad);
  [[noreturn]] void not_enough_shares();
  boost::asio::awaitable<void> run();

  boost::asio::any_io_executor executor_;
  runtime::Clock& clock_;
  IMutableFileNode& node_;
  std::shared_ptr<ServerMap> map_;
  Verinfo verinfo_;
  bool verify_;
  bool want_privkey_;
  bool is_mdmf_;
  std::string storage_index_;
  std::string readkey_;

  int k_ = 0;
  int n_ = 0;
  std::uint64_t segment_size_ = 0;
  std::uint64_t num_segments_ = 0;
  std::uint64_t tail_data_size_ = 0;
  std::uint64_t tail_segment_size_ = 0;
  crypto::CRSDecoder decoder_;
  crypto::CRSDecoder tail_decoder_;

  std::uint64_t offset_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t first_segment_ = 0;
  std::uint64_t current_segment_ = 0;
  std::uint64_t last_segment_ = 0;

  std::map<std::uint32_t, std::map<std::string, ServerPtr>> remaining_;
  std::map<std::uint32_t, Reader> readers_;
  std::vector<std::uint32_t> active_;
  std::set<std::uint32_t> privkey_asked_;
  std::map<std::uint32_t, crypto::IncompleteHashTree> block_trees_;
  std::optional<crypto::IncompleteHashTree> share_tree_;

  std::set<BadShareRecord> bad_shares_;
  std::optional<std::string> last_failure_;
  IConsumer* consumer_ = nullptr;
  bool paused_ = false;
  bool stopped_ = false;
  std::string status_text_;
  runtime::Event unpaused_;
  double started_ = 0;
  RetrieveStatus status_;
};

// The blocks of segment `segnum` from an in-place update's data (share number -> what the
// server-map update read), kept only when they are what the version signed: the stored
// block hash trees must be whole trees that, together, hash to the version's root hash, and
// each block (with its salt) must be its tree's leaf `segnum`. `first` picks the first or the
// last block read. NotEnoughSharesError when fewer than k blocks pass.
std::map<std::uint32_t, std::pair<std::string, std::string>> checked_update_blocks(
    const Verinfo& version, const std::map<std::uint32_t, UpdateData>& data, std::uint64_t segnum,
    bool first);

}  // namespace ferrowind::mutable_
