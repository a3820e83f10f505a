#pragma once
// StorageServer: the service ("storage") through which other nodes keep shares on this
// node's disk: immutable uploads through bucket writers, bucket readers, mutable slots read,
// tested and written in one step, leases, counters, latencies and corruption reports.
//
// Every operation is synchronous and runs on the event-loop thread to completion, which is
// what makes a slot's test-and-write atomic. Requests come from untrusted peers (through the
// remote front): storage indexes, secrets and share counts are checked here before any path
// is built or file touched, and a malformed request is a BadRequestError. Paths are only ever
// made from the base-32 form of a 16-byte storage index and decimal share numbers.
//
// The crawlers (bucket counting, lease expiry) are child services ("bucket-counter",
// "lease-checker") that the server creates with itself and starts and stops with itself.
// Stopping the server aborts every open upload before the children stop.

#include "ferrowind/storage/disk_stats.hpp"
#include "ferrowind/storage/latencies.hpp"
#include "ferrowind/storage/mutable.hpp"
#include "ferrowind/storage/server_errors.hpp"
#include "runtime/service.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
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
class WorkerPool;
}

namespace ferrowind::storage {

class BucketWriter;
class BucketReader;

// Most share numbers in one allocation, and most entries in the share maps returned.
inline constexpr std::size_t MAX_BUCKETS = 256;
// Most bytes one read or slot_readv answers, counted after each read is cut to the share's
// end. A larger answer could never cross the remote protocol (its frames hold 16 MiB), and
// building it first would hold all of it in memory: a peer asking for (0, 2^63) many times
// over would exhaust the server.
inline constexpr std::uint64_t MAX_READ_ANSWER_BYTES = std::uint64_t{16} << 20;
// The version record's key for this storage protocol.
inline constexpr std::string_view STORAGE_PROTOCOL_ID = "varno-storage-protocol-v1";

// Where the counters go: the node's statistics gatherer.
class StatsSink {
 public:
  virtual ~StatsSink() = default;
  virtual void count(const std::string& name, std::int64_t amount) = 0;
};

// Settings handed on to the lease-checking crawler.
struct ExpirationSettings {
  bool enabled = false;
  std::string mode = "age";  // or "cutoff-date"
  std::optional<double> override_lease_duration;
  std::optional<double> cutoff_date;
  std::set<std::string> sharetypes{"mutable", "immutable"};
};

struct StorageServerOptions {
  std::uint64_t reserved_space = 0;
  // "debug_discard": accept uploads, throw their data away.
  bool discard_storage = false;
  bool readonly_storage = false;
  ExpirationSettings expiration;
  // The node's full version string, announced as "application-version".
  std::string application_version = "varno";
  DiskStatsSource disk_stats = get_disk_stats;
  StatsSink* stats_sink = nullptr;
};

// What get_version answers; the remote front turns it into the wire map.
struct StorageVersion {
  // nullopt when the platform cannot tell (announced as the largest number).
  std::optional<std::uint64_t> maximum_immutable_share_size;
  std::uint64_t maximum_mutable_share_size = MAX_MUTABLE_SHARE_SIZE;
  std::optional<std::uint64_t> available_space;
  bool tolerates_immutable_read_overrun = true;
  bool delete_mutable_shares_with_zero_length_writev = true;
  bool fills_holes_with_zero_bytes = true;
  bool prevents_read_past_end_of_share_data = true;
  std::string application_version;
};

struct AllocateResult {
  std::set<std::uint32_t> already_have;
  std::map<std::uint32_t, std::shared_ptr<BucketWriter>> writers;
};

// The three secrets of a slot write, 32 bytes each.
struct SlotSecrets {
  std::string write_enabler;
  std::string renew_secret;
  std::string cancel_secret;
};

struct TestAndWriteVectors {
  TestVector test;
  DataVector data;
  std::optional<std::uint64_t> new_length;
};

using ReadData = std::vector<std::string>;
using SlotReadResult = std::map<std::uint32_t, ReadData>;

class StorageServer : public runtime::MultiService {
 public:
  // Creates shares/ and corruption-advisories/, and empties shares/incoming (uploads never
  // survive a restart), then the crawlers. Precondition: `nodeid` is 20 bytes. File-system
  // failures throw; so do an older-format crawler file (MigratePickleFileError) and an
  // expiration mode other than "age" and "cutoff-date" (BadExpirationModeError).
  StorageServer(std::filesystem::path storedir, std::string nodeid, runtime::Clock& clock,
                StorageServerOptions options = {});
  ~StorageServer() override;

  // Aborts every open upload, then stops the children and the server.
  boost::asio::awaitable<void> stop() override;

  const StoreDir& storedir() const { return dirs_; }
  const std::string& nodeid() const { return nodeid_; }
  runtime::Clock& clock() const { return clock_; }
  const StorageServerOptions& options() const { return options_; }
  // The threads that flush closing shares to disk, off the event loop (two, so that a slow
  // flush does not hold up the next share's).
  runtime::WorkerPool& flush_worker() const { return *flush_worker_; }

  StorageVersion get_version() const;

  // New bucket writers for the requested shares that neither exist nor are being uploaded,
  // while space remains (none on a read-only server); the numbers of all existing shares of
  // the bucket (renewing or adding the lease on each when `renew_leases`). Numbers left out of
  // both answers were refused. When making a writer fails, the writers made so far are
  // discarded before the failure is thrown.
  AllocateResult allocate_buckets(std::string_view storage_index, std::string_view renew_secret,
                                  std::string_view cancel_secret,
                                  const std::set<std::uint32_t>& sharenums,
                                  std::uint64_t allocated_size, std::uint32_t owner_num = 0,
                                  bool renew_leases = true);
  // Adds or renews the lease on every share of the bucket (none: nothing happens).
  void add_lease(std::string_view storage_index, std::string_view renew_secret,
                 std::string_view cancel_secret, std::uint32_t owner_num = 1);
  // Renews the matching lease on every share; LeaseIndexError when a share has none or there
  // are no shares ("no such lease to renew").
  void renew_lease(std::string_view storage_index, std::string_view renew_secret);
  std::map<std::uint32_t, std::shared_ptr<BucketReader>> get_buckets(
      std::string_view storage_index);

  // Reads `readv` from the listed shares of a slot (every share when `shares` is empty).
  SlotReadResult slot_readv(std::string_view storage_index,
                            const std::vector<std::uint32_t>& shares, const ReadVector& readv);
  // Checks the write enabler against every existing share, evaluates the test vectors, reads
  // `r_vector` from every existing share, and only when every test passed applies the writes.
  // Answers (tests passed, reads). Writes that would grow the slot by more than the file
  // system's free space (less the reserved space), or a lease on an existing share that needs
  // a new record where there is no room for one, fail with NoSpace before any data is
  // written (leases of existing shares are added or renewed before the data writes).
  std::pair<bool, SlotReadResult> slot_testv_and_readv_and_writev(
      std::string_view storage_index, const SlotSecrets& secrets,
      const std::map<std::uint32_t, TestAndWriteVectors>& tw_vectors, const ReadVector& r_vector,
      bool renew_leases = true);

  // Records a client's corruption claim as a file in corruption-advisories/ when this server
  // holds the share. `share_type` must be "mutable" or "immutable"; the reason is stored and
  // logged with control characters and invalid UTF-8 escaped.
  void advise_corrupt_share(std::string_view share_type, std::string_view storage_index,
                            std::uint32_t shnum, std::string_view reason);

  // Called with every bucket writer that closes or aborts.
  void register_bucket_writer_close_handler(std::function<void(BucketWriter&)> handler);

  std::vector<std::pair<std::uint32_t, std::filesystem::path>> get_shares(
      std::string_view storage_index) const;
  std::vector<LeaseRef> get_leases(std::string_view storage_index) const;
  std::vector<LeaseRef> get_slot_leases(std::string_view storage_index) const;
  std::set<std::uint32_t> enumerate_mutable_shares(std::string_view storage_index) const;
  std::uint64_t get_immutable_share_length(std::string_view storage_index,
                                           std::uint32_t shnum) const;
  // std::out_of_range "No such storage index or share number" when the file is missing.
  std::uint64_t get_mutable_share_length(std::string_view storage_index,
                                         std::uint32_t shnum) const;
  bool have_shares() const;

  // 0 when read-only; else the file system's free space for unprivileged users less the
  // reserved space, never below 0; nullopt when the platform cannot tell. A failing
  // statistics call is std::system_error (the operation needing the figure fails).
  std::optional<std::uint64_t> get_available_space() const;
  // The summed allocated sizes of the open bucket writers.
  std::uint64_t allocated_size() const;
  std::map<std::string, std::optional<double>> get_stats() const;
  std::map<std::string, Latencies::Figures> get_latencies() const { return latencies_.summary(); }
  // "storage_server." + name counters, kept here and forwarded to the stats sink.
  void count(const std::string& name, std::int64_t amount = 1);
  std::int64_t counter(const std::string& name) const;
  void add_latency(const std::string& category, double seconds);

 private:
  friend class BucketWriter;
  void bucket_writer_closed(BucketWriter& writer, std::uint64_t consumed_size);
  std::optional<std::uint64_t> filesystem_available_space() const;
  bool reports_disk_stats() const;
  void check_slot_growth(const std::map<std::uint32_t, MutableShareFile>& shares,
                         const std::map<std::uint32_t, TestAndWriteVectors>& tw_vectors) const;
  LeaseInfo new_lease(std::uint32_t owner_num, std::string_view renew_secret,
                      std::string_view cancel_secret) const;

  StoreDir dirs_;
  std::string nodeid_;
  runtime::Clock& clock_;
  StorageServerOptions options_;
  Latencies latencies_;
  std::map<std::string, std::int64_t> counters_;
  std::map<std::filesystem::path, std::shared_ptr<BucketWriter>> active_writers_;
  std::vector<std::function<void(BucketWriter&)>> close_handlers_;
  // Readers and writers hold a weak_ptr to this, so they notice a destroyed server.
  std::shared_ptr<const void> alive_;
  // Last, so it is destroyed first: its destruction waits for flushes still running.
  std::unique_ptr<runtime::WorkerPool> flush_worker_;
};

}  // namespace ferrowind::storage
