#pragma once
// Server selection of an immutable upload: which servers get which shares.
//
// ServerTracker is the upload's side of one candidate server: the buckets it was granted
// there, each wrapped in a write proxy for the encoder. Varno2ServerSelector asks the first
// 2 x N servers of the broker's order for this storage index what they already hold, then
// places shares by servers-of-happiness in rounds of allocate_buckets calls until the
// happiness stops changing, and either answers the trackers holding buckets or aborts every
// granted bucket and fails with UploadUnhappinessError.
//
// Every remote call of the selection waits at most SelectionOptions::call_timeout seconds;
// one that has not answered by then counts as failed. A grant that arrives after that is
// aborted at once: the server would otherwise hold the space until the connection ends.
// Everything runs on the event loop.

#include "ferrowind/grid/native_storage_server.hpp"
#include "ferrowind/grid/storage_farm_broker.hpp"
#include "ferrowind/immutable/layout.hpp"
#include "ferrowind/immutable/peer_selector.hpp"
#include "ferrowind/upload/upload_status.hpp"
#include "ferrowind/upload/uploadable.hpp"
#include "runtime/clock.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ferrowind::upload {

class NoServersError : public std::runtime_error {
 public:
  NoServersError() : std::runtime_error("client gave us zero servers") {}
};

// Seconds a selection call (get_buckets, allocate_buckets) may take.
inline constexpr double SELECTION_CALL_TIMEOUT = 15;
// Seconds a bucket-writer call may stay unanswered during the upload before its server is
// dropped. Writes are pipelined, so this covers a write waiting behind a full window.
inline constexpr double WRITE_CALL_TIMEOUT = 120;
// The write window per share used by uploads: deep enough that a segment's blocks go out
// while the servers still answer earlier ones (N times this bounds what is in flight).
inline constexpr std::uint64_t UPLOAD_PIPELINE_CAPACITY = 1 << 20;

struct SelectionOptions {
  double call_timeout = SELECTION_CALL_TIMEOUT;
  double write_timeout = WRITE_CALL_TIMEOUT;
  std::uint64_t pipeline_capacity = UPLOAD_PIPELINE_CAPACITY;
};

// What the selection needs to know of the file.
struct ShareSizing {
  std::string storage_index;  // 16 bytes
  std::uint64_t share_size = 0;
  std::uint64_t block_size = 0;
  std::uint64_t num_segments = 0;
  int total_shares = 0;
  int needed_shares = 0;
  int happy = 0;
  std::uint64_t uri_extension_size = 0;
};

class ServerTracker {
 public:
  // `renew_secret`/`cancel_secret`: the file's lease secrets (this server's are derived from
  // them and its lease seed, which must be 20 bytes).
  ServerTracker(boost::asio::any_io_executor executor, runtime::Clock& clock,
                std::shared_ptr<grid::NativeStorageServer> server, const ShareSizing& sizing,
                const std::string& renew_secret, const std::string& cancel_secret,
                SelectionOptions options);

  // allocate_buckets for `shares`: answers (share numbers the server already holds, share
  // numbers it granted). Granted writers are wrapped and kept in buckets(). Share numbers
  // the server names that are not N or more, or grants it was not asked for, are ignored
  // (a grant not asked for is aborted).
  boost::asio::awaitable<std::pair<std::set<immutable::ShareNum>, std::set<immutable::ShareNum>>>
  query(std::set<immutable::ShareNum> shares);
  // get_buckets: the share numbers (below N) the server holds of the file.
  boost::asio::awaitable<std::set<immutable::ShareNum>> ask_about_existing_shares();
  // Aborts every granted bucket (all at once) and forgets it; waits for the answers, each
  // bounded by the write time-out.
  boost::asio::awaitable<void> abort();
  boost::asio::awaitable<void> abort_some_buckets(std::set<immutable::ShareNum> shares);

  const std::map<immutable::ShareNum, std::shared_ptr<immutable::WriteBucketProxy>>& buckets() const {
    return buckets_;
  }
  const std::string& server_id() const { return server_id_; }
  const std::string& name() const { return name_; }
  std::uint64_t allocated_size() const { return layout_.allocated_size(); }
  const immutable::ShareLayout& layout() const { return layout_; }
  const std::shared_ptr<grid::NativeStorageServer>& server() const { return server_; }

 private:
  boost::asio::any_io_executor executor_;
  runtime::Clock& clock_;
  std::shared_ptr<grid::NativeStorageServer> server_;
  std::string server_id_;
  std::string name_;
  std::string storage_index_;
  int total_shares_;
  immutable::ShareLayout layout_;
  std::string renew_secret_;
  std::string cancel_secret_;
  SelectionOptions options_;
  std::map<immutable::ShareNum, std::shared_ptr<immutable::WriteBucketProxy>> buckets_;
};

struct Shareholders {
  std::vector<std::shared_ptr<ServerTracker>> trackers;  // those holding granted buckets
  immutable::ShareMap preexisting;                        // share -> servers already holding it
};

class Varno2ServerSelector {
 public:
  // `status` may be null.
  Varno2ServerSelector(boost::asio::any_io_executor executor, runtime::Clock& clock,
                       std::string upload_id, std::shared_ptr<UploadStatus> status,
                       SelectionOptions options = {});
  ~Varno2ServerSelector();

  // "<Varno2ServerSelector for upload %r>" (the upload id, then the first 5 characters of
  // the storage index in base-32 once known).
  std::string to_string() const;

  // Candidates: `broker`'s servers in its order for the storage index. Throws
  // NoServersError when there are none, UploadUnhappinessError when happiness is not
  // reached (every granted bucket aborted first).
  boost::asio::awaitable<Shareholders> get_shareholders(const grid::StorageFarmBroker& broker,
                                                        const SecretHolder& secrets,
                                                        ShareSizing sizing);
  // The same with the candidates in order given.
  boost::asio::awaitable<Shareholders> get_shareholders(
      std::vector<std::shared_ptr<grid::NativeStorageServer>> servers, const SecretHolder& secrets,
      ShareSizing sizing);

  struct State;

 private:
  boost::asio::any_io_executor executor_;
  runtime::Clock& clock_;
  std::string upload_id_;
  std::shared_ptr<UploadStatus> status_;
  SelectionOptions options_;
  std::string storage_index_;
};

// Whether a server may be given new shares of `allocated_size` bytes: its version record's
// "maximum-immutable-share-size" is at least that (without the entry it may not).
bool server_accepts_share_size(const grid::NativeStorageServer& server,
                               std::uint64_t allocated_size);

}  // namespace ferrowind::upload
