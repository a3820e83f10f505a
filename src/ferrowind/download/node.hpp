#pragma once
// DownloadNode: reads any byte range of an immutable file's ciphertext, given its verify cap.
//
// Shares are found by asking servers in the broker's permuted order for the storage index
// (at most MAX_OUTSTANDING_DYHB questions that are not overdue at once), segments are
// fetched one at a time from k shares of distinct share numbers, preferring shares whose
// servers answered fastest and spreading over servers (a per-server limit that starts at 1
// and rises only when nothing else can be started). Each segment is decoded and checked
// against the ciphertext hash tree before any byte of it leaves.
//
// A block request unanswered for OVERDUE_TIMEOUT seconds is overdue: another share is started
// in its place, a late answer is still used, and the failure text lists overdue shares.
//
// Everything runs on the event loop. The node is shared (std::shared_ptr): coroutines that
// work for it hold it.

#include "ferrowind/caps/uri.hpp"
#include "ferrowind/download/share.hpp"
#include "runtime/event.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace ferrowind::grid {
class StorageFarmBroker;
class NativeStorageServer;
}  // namespace ferrowind::grid

namespace ferrowind::download {

inline constexpr std::size_t MAX_OUTSTANDING_DYHB = 10;
inline constexpr double OVERDUE_TIMEOUT = 10;
// A share query unanswered this long counts as failed, so that a frozen server cannot keep
// the finder from ever saying that no more shares will come.
inline constexpr double DYHB_GIVE_UP = 60;

class NoSharesError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class NotEnoughSharesError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class BadSegmentNumberError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class BadCiphertextHashError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class WrongSegmentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class DownloadStopped : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Receives the bytes of a read, in order.
class IConsumer {
 public:
  virtual ~IConsumer() = default;
  virtual void write(std::string_view data) = 0;
};

// Where the servers come from: the broker's servers for a storage index, in permuted order.
struct ServerEntry {
  std::string server_id;
  std::string name;
  std::shared_ptr<grid::NativeStorageServer> server;
};
using ServerList = std::function<std::vector<std::shared_ptr<grid::NativeStorageServer>>()>;
ServerList servers_of(grid::StorageFarmBroker& broker, std::string storage_index);

struct Segment {
  std::uint64_t offset = 0;  // of its first byte in the file
  std::string data;          // the ciphertext, the tail cut to the file's end
  double decode_time = 0;
};

class DownloadNode : public std::enable_shared_from_this<DownloadNode> {
 public:
  DownloadNode(boost::asio::any_io_executor executor,
               std::shared_ptr<const caps::CHKFileVerifierURI> verify_cap, ServerList servers);
  ~DownloadNode();

  // The segment `segnum`, checked. Concurrent requests for one segment share one fetch.
  boost::asio::awaitable<Segment> get_segment(std::uint64_t segnum);
  // The actual segment size, fetching segment 0 if need be.
  boost::asio::awaitable<std::uint64_t> get_segsize();
  // Writes the ciphertext [offset, offset + size) to `consumer` (size clamped to the file's
  // end; none: to the end). A size of 0 contacts no server.
  boost::asio::awaitable<void> read(IConsumer& consumer, std::uint64_t offset,
                                    std::optional<std::uint64_t> size = std::nullopt);
  // Stops finding shares; fetches in progress fail.
  void stop();

  // The segment size guessed before the UEB is known.
  std::uint64_t guessed_segment_size() const;
  const std::shared_ptr<FileState>& file() const { return file_; }
  // Shares discovered so far (alive or not), for tests and status.
  const std::vector<std::shared_ptr<Share>>& shares() const { return shares_; }
  std::size_t dyhb_sent() const { return dyhb_sent_; }

 private:
  struct Request;
  struct Fetch;
  static boost::asio::awaitable<void> run_requests(std::shared_ptr<DownloadNode> self);
  static boost::asio::awaitable<Segment> fetch_segment(std::shared_ptr<DownloadNode> self,
                                                       std::uint64_t segnum);
  static boost::asio::awaitable<void> query(std::shared_ptr<DownloadNode> self,
                                            std::shared_ptr<grid::NativeStorageServer> server,
                                            std::size_t index);
  static boost::asio::awaitable<void> run_block(std::shared_ptr<Fetch> fetch,
                                                std::shared_ptr<Share> share,
                                                std::uint64_t segnum);
  // Share finding.
  void hungry();
  void send_queries();
  bool finder_exhausted() const;
  Segment decode(std::uint64_t segnum, const std::map<int, std::string>& blocks);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<const caps::CHKFileVerifierURI> cap_;
  ServerList server_list_;
  std::shared_ptr<FileState> file_;
  std::string prefix_;
  runtime::Event changed_;
  bool stopped_ = false;

  // Finder.
  bool finder_started_ = false;
  bool is_hungry_ = false;
  std::vector<std::shared_ptr<grid::NativeStorageServer>> servers_;
  std::size_t next_server_ = 0;
  struct Query {
    std::chrono::steady_clock::time_point sent;
    bool answered = false;
  };
  std::vector<Query> queries_;
  std::size_t dyhb_sent_ = 0;

  std::map<int, std::shared_ptr<CommonShare>> common_;
  std::vector<std::shared_ptr<Share>> shares_;

  // Segment requests, first come first served.
  std::deque<std::shared_ptr<Request>> queue_;
  std::map<std::uint64_t, std::shared_ptr<Request>> by_segment_;
  bool running_ = false;

  std::optional<crypto::CRSDecoder> decoder_, tail_decoder_;
};

}  // namespace ferrowind::download
