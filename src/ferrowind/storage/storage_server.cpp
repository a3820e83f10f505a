/*
 * Implements the storage server's local operations: allocating immutable share writers, adding and
 * renewing leases, reading and test-and-writing mutable slots, recording corruption reports, and
 * gathering statistics. Each public request first checks its storage index and secrets, then
 * starts a LatencyTimer and bumps a counter; the latency sample is recorded only when the call
 * reaches timer.done(). Open uploads live in active_writers_, keyed by incoming path.
 * allocate_buckets adds them, bucket_writer_closed removes them and runs the registered close
 * handlers, and their allocated sizes are subtracted from the free space offered to later
 * allocations.
 */
#include "ferrowind/storage/storage_server.hpp"

#include "ferrowind/storage/bucket_counter.hpp"
#include "ferrowind/storage/bucket_reader.hpp"
#include "ferrowind/storage/bucket_writer.hpp"
#include "ferrowind/storage/corruption_advisory.hpp"
#include "ferrowind/storage/crawler_state.hpp"
#include "ferrowind/storage/expirer.hpp"
#include "ferrowind/storage/immutable.hpp"
#include "ferrowind/storage/repr.hpp"
#include "ferrowind/storage/shares.hpp"
#include "ferrowind/util/assert.hpp"
#include "ferrowind/util/base32.hpp"
#include "ferrowind/util/durable_file.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"
#include "runtime/worker.hpp"

#include <cmath>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace ferrowind::storage {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view FACILITY = "varno.storage";
// Exactly the length that check_storage_index demands, since the schema alone would let shorter
// indexes through.
constexpr std::size_t STORAGE_INDEX_SIZE = 16;
// Immutable shares larger than this could not be addressed in a file (offsets are signed
// 64-bit); no real file system offers the space anyway.
constexpr std::uint64_t MAX_IMMUTABLE_SHARE_SIZE = std::uint64_t{1} << 62;

void log(const std::string& message, runtime::Level level = runtime::Level::OPERATIONAL) {
  runtime::log_msg(message, level, FACILITY);
}

void check_storage_index(std::string_view storage_index) {
  if (storage_index.size() != STORAGE_INDEX_SIZE) {
    throw BadRequestError("storage index must be 16 bytes long, not " +
                          std::to_string(storage_index.size()));
  }
}

void check_secret(std::string_view secret, const char* what) {
  if (secret.size() != LEASE_SECRET_SIZE) {
    throw BadRequestError(std::string(what) + " must be 32 bytes long, not " +
                          std::to_string(secret.size()));
  }
}

// Formats share numbers for the logs as "[1, 5, 9]"; an empty vector gives "[]".
std::string share_numbers_text(const std::vector<std::uint32_t>& numbers) {
  std::string text = "[";
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i) text += ", ";
    text += std::to_string(numbers[i]);
  }
  return text + "]";
}

// Times an operation on the server's clock and records the sample when it ends normally.
class LatencyTimer {
 public:
  LatencyTimer(StorageServer& server, std::string category)
      : server_(server), category_(std::move(category)), start_(server.clock().now()) {}
  // done() is called only on success. When an exception leaves the operation first, no sample is
  // recorded for it.
  void done() { server_.add_latency(category_, server_.clock().now() - start_); }

 private:
  StorageServer& server_;
  std::string category_;
  double start_;
};

}  // namespace

namespace {

// Whole seconds of a configured duration or date; nothing for a value no date can have.
std::optional<std::int64_t> whole_seconds(const std::optional<double>& seconds) {
  // Rejects unset, NaN and infinite values and any magnitude above 1e15 seconds. Everything else
  // rounds to nearest, so 86400.6 gives 86401 and -0.4 gives 0.
  if (!seconds || !std::isfinite(*seconds) || std::fabs(*seconds) > 1e15) return std::nullopt;
  return static_cast<std::int64_t>(std::llround(*seconds));
}

ExpirationPolicy expiration_policy(const ExpirationSettings& settings) {
  return {settings.enabled, settings.mode, whole_seconds(settings.override_lease_duration),
          whole_seconds(settings.cutoff_date), settings.sharetypes};
}

}  // namespace

StorageServer::StorageServer(fs::path storedir, std::string nodeid, runtime::Clock& clock,
                             StorageServerOptions options)
    : runtime::MultiService("storage"),
      dirs_(std::move(storedir)),
      nodeid_(std::move(nodeid)),
      clock_(clock),
      options_(std::move(options)),
      alive_(std::make_shared<int>(0)),
      flush_worker_(std::make_unique<runtime::WorkerPool>(2)) {
  FERROWIND_ASSERT(nodeid_.size() == LEASE_NODEID_SIZE);
  fs::create_directories(dirs_.shares());
  fs::create_directories(dirs_.corruption_advisories());
  // Partial uploads never survive a restart.
  fs::remove_all(dirs_.incoming());
  // Recreated empty straight away, so every share file the server later places in incoming has its
  // directory.
  fs::create_directories(dirs_.incoming());
  log("StorageServer created", runtime::Level::OPERATIONAL);
  // The warning appears only when a reservation is set and disk_stats returned nothing. A
  // disk_stats call that throws counts as supported (see reports_disk_stats).
  if (options_.reserved_space != 0 && !reports_disk_stats()) {
    log("warning: [storage]reserved_space= is set, but this platform does not support an API "
        "to get disk statistics (statvfs(2) or GetDiskFreeSpaceEx), so this reservation cannot "
        "be honored",
        runtime::Level::UNUSUAL);
  }
  // The crawlers walk the share tree in the background while the server runs. An older-format
  // crawler file (MigratePickleFileError) or a bad expiration mode stops construction here.
  const fs::path& root = dirs_.root();
  // The bucket counter and the lease checker are added as child services. Each keeps its state in
  // a file under the storage root.
  add_service(std::make_unique<BucketCountingCrawler>(clock_, root,
                                                      root / BUCKET_COUNTER_STATE_NAME));
  add_service(std::make_unique<LeaseCheckingCrawler>(
      clock_, root, root / LEASE_CHECKER_STATE_NAME, root / LEASE_CHECKER_HISTORY_NAME,
      expiration_policy(options_.expiration)));
}

bool StorageServer::reports_disk_stats() const {
  try {
    // An empty result from disk_stats means the platform offers no statistics.
    return options_.disk_stats(dirs_.shares()).has_value();
  } catch (const std::system_error&) {
    return true;  // the platform has the call; it failed this time
  }
}

StorageServer::~StorageServer() {
  // Open uploads end with the server; their writers may outlive it in remote fronts.
  auto writers = active_writers_;
  // Iterates over a copy, so the loop stays valid if disconnected() changes active_writers_.
  for (auto& [path, writer] : writers) writer->disconnected();
}

boost::asio::awaitable<void> StorageServer::stop() {
  auto writers = active_writers_;
  // Open writers are disconnected before the child services, such as the crawlers, are stopped.
  for (auto& [path, writer] : writers) writer->disconnected();
  co_await runtime::MultiService::stop();
}

StorageVersion StorageServer::get_version() const {
  StorageVersion version;
  const auto available = get_available_space();
  // Both figures hold the same value. On a read-only server it is 0; without disk statistics both
  // stay empty and go out on the wire as the "unknown" maximum.
  version.maximum_immutable_share_size = available;
  version.available_space = available;
  version.application_version = options_.application_version;
  return version;
}

LeaseInfo StorageServer::new_lease(std::uint32_t owner_num, std::string_view renew_secret,
                                   std::string_view cancel_secret) const {
  // Both secrets must be exactly LEASE_SECRET_SIZE bytes. The lease expires DEFAULT_RENEWAL_TIME
  // after the clock's current time and carries this server's node id.
  check_secret(renew_secret, "renew secret");
  check_secret(cancel_secret, "cancel secret");
  return LeaseInfo(owner_num, std::string(renew_secret), std::string(cancel_secret),
                   clock_.now() + DEFAULT_RENEWAL_TIME, nodeid_);
}

std::optional<std::uint64_t> StorageServer::filesystem_available_space() const {
  const auto stats = options_.disk_stats(dirs_.shares());
  if (!stats) return std::nullopt;
  // The result is clamped at zero. With 5000 free and 1000 reserved the answer is 4000; with 500
  // free it is 0 rather than a wrapped-around value.
  return stats->free_for_nonroot > options_.reserved_space
             ? stats->free_for_nonroot - options_.reserved_space
             : 0;
}

std::optional<std::uint64_t> StorageServer::get_available_space() const {
  // Read-only storage reports no room at all, even where disk statistics are missing.
  if (options_.readonly_storage) return 0;
  return filesystem_available_space();
}

std::uint64_t StorageServer::allocated_size() const {
  std::uint64_t total = 0;
  // Sums the allocated sizes of every open writer, whatever each has written so far.
  for (const auto& [path, writer] : active_writers_) total += writer->allocated_size();
  return total;
}

AllocateResult StorageServer::allocate_buckets(std::string_view storage_index,
                                               std::string_view renew_secret,
                                               std::string_view cancel_secret,
                                               const std::set<std::uint32_t>& sharenums,
                                               std::uint64_t allocated_size,
                                               std::uint32_t owner_num, bool renew_leases) {
  // Every request check comes before any timing, counting or file access, so a refused request
  // leaves no trace in the statistics.
  check_storage_index(storage_index);
  if (sharenums.size() > MAX_BUCKETS) {
    throw BadRequestError("at most " + std::to_string(MAX_BUCKETS) +
                          " share numbers may be allocated at once");
  }
  if (allocated_size > MAX_IMMUTABLE_SHARE_SIZE) {
    throw BadRequestError("allocated size " + std::to_string(allocated_size) + " is too large");
  }
  LatencyTimer timer(*this, "allocate");
  count("allocate");
  const std::string si_s = util::si_b2a(storage_index);
  log("storage: allocate_buckets " + si_s);
  const LeaseInfo lease = new_lease(owner_num, renew_secret, cancel_secret);

  // Space already promised to open writers is taken off first. With 1000 available and 300
  // committed, remaining is 700; asking for three shares of 250 makes two writers (700, then 450,
  // then 200) and skips the third. Without disk statistics remaining is empty, and no share is
  // refused for space.
  std::optional<std::uint64_t> remaining = get_available_space();
  if (remaining) {
    // this-> is needed because the parameter allocated_size hides the member function of the same
    // name.
    const std::uint64_t committed = this->allocated_size();
    *remaining = *remaining > committed ? *remaining - committed : 0;
  }

  AllocateResult result;
  // Shares already stored are reported back, and their leases are renewed when renew_leases is
  // set. The renewal is checked against the full available space, not against the remaining
  // figure.
  for (const auto& [shnum, path] : get_shares(storage_index)) {
    result.already_have.insert(shnum);
    if (renew_leases) ShareFile(path).add_or_renew_lease(get_available_space(), lease);
  }

  // A read-only server makes no writers at all, not even for 0-byte shares.
  const std::set<std::uint32_t> none;
  try {
    // A read-only server iterates the empty set, so its result holds only already_have.
    for (const std::uint32_t shnum : options_.readonly_storage ? none : sharenums) {
      if (result.already_have.count(shnum)) continue;
      const fs::path incoming = dirs_.incoming_share_file(storage_index, shnum);
      // A share already being uploaded, whether by a registered writer or through a leftover
      // incoming file, is skipped without error. It appears in neither result set.
      if (active_writers_.count(incoming) || fs::exists(incoming)) continue;
      if (remaining && *remaining < allocated_size) continue;
      auto writer = std::make_shared<BucketWriter>(*this, alive_, incoming,
                                                   dirs_.share_file(storage_index, shnum),
                                                   allocated_size, lease);
      writer->start_timer();
      writer->set_throw_out_all_data(options_.discard_storage);
      active_writers_.emplace(incoming, writer);
      result.writers.emplace(shnum, std::move(writer));
      // This subtraction cannot wrap, because the check above guarantees remaining is at least
      // allocated_size.
      if (remaining) *remaining -= allocated_size;
    }
    // The bucket directory is created only when at least one writer was made.
    if (!result.writers.empty()) util::create_directories_durably(dirs_.bucket_dir(storage_index));
  } catch (...) {
    // A failure part-way (a full disk, say) must not leave the writers already made holding
    // their space until they time out: nobody will ever see them.
    for (auto& [shnum, writer] : result.writers) {
      active_writers_.erase(writer->incoming_path());
      writer->discard();
    }
    throw;
  }
  timer.done();
  return result;
}

void StorageServer::bucket_writer_closed(BucketWriter& writer, std::uint64_t consumed_size) {
  // The bytes the writer consumed are added to the bytes_added counter.
  count("bytes_added", static_cast<std::int64_t>(consumed_size));
  const auto keep = active_writers_.find(writer.incoming_path());
  std::shared_ptr<BucketWriter> held;
  if (keep != active_writers_.end()) {
    held = keep->second;  // the handlers still see a live writer
    active_writers_.erase(keep);
  }
  // Handlers run in registration order, and they run even when the writer was no longer
  // registered.
  for (const auto& handler : close_handlers_) handler(writer);
}

void StorageServer::register_bucket_writer_close_handler(
    std::function<void(BucketWriter&)> handler) {
  close_handlers_.push_back(std::move(handler));
}

void StorageServer::add_lease(std::string_view storage_index, std::string_view renew_secret,
                              std::string_view cancel_secret, std::uint32_t owner_num) {
  check_storage_index(storage_index);
  LatencyTimer timer(*this, "add-lease");
  count("add-lease");
  const LeaseInfo lease = new_lease(owner_num, renew_secret, cancel_secret);
  for (const auto& [shnum, path] : get_shares(storage_index)) {
    std::unique_ptr<ShareContainer> share;
    try {
      share = get_share_file(path);
    } catch (const UnknownContainerVersionError&) {
      continue;  // not a container this server understands: leave it alone
    }
    share->add_or_renew_lease(get_available_space(), lease);
  }
  timer.done();
}

void StorageServer::renew_lease(std::string_view storage_index, std::string_view renew_secret) {
  check_storage_index(storage_index);
  check_secret(renew_secret, "renew secret");
  LatencyTimer timer(*this, "renew");
  count("renew");
  // One expiry time is computed once and given to every share.
  const double new_expire_time = clock_.now() + DEFAULT_RENEWAL_TIME;
  bool found = false;
  for (const auto& [shnum, path] : get_shares(storage_index)) {
    // Every listed share is opened and renewed in turn. An exception from any share ends the call,
    // with the earlier shares already renewed.
    get_share_file(path)->renew_lease(renew_secret, new_expire_time);
    found = true;
  }
  // An index with no shares fails with LeaseIndexError instead of returning quietly.
  if (!found) throw LeaseIndexError("no such lease to renew");
  timer.done();
}

std::map<std::uint32_t, std::shared_ptr<BucketReader>> StorageServer::get_buckets(
    std::string_view storage_index) {
  check_storage_index(storage_index);
  LatencyTimer timer(*this, "get");
  count("get");
  const std::string si_s = util::si_b2a(storage_index);
  log("storage: get_buckets " + si_s);
  std::map<std::uint32_t, std::shared_ptr<BucketReader>> readers;
  for (const auto& [shnum, path] : get_shares(storage_index)) {
    // Every listed share is opened as an immutable ShareFile. Each reader carries the storage
    // index, the share number and the alive_ token.
    readers.emplace(shnum, std::make_shared<BucketReader>(*this, alive_, ShareFile(path),
                                                          std::string(storage_index), shnum));
  }
  timer.done();
  return readers;
}

SlotReadResult StorageServer::slot_readv(std::string_view storage_index,
                                         const std::vector<std::uint32_t>& shares,
                                         const ReadVector& readv) {
  check_storage_index(storage_index);
  LatencyTimer timer(*this, "readv");
  count("readv");
  const std::string si_s = util::si_b2a(storage_index);
  log("storage: slot_readv " + si_s + " " + share_numbers_text(shares),
      runtime::Level::OPERATIONAL);
  // An empty share list asks for every share, and duplicate numbers in the request collapse in the
  // set.
  const std::set<std::uint32_t> wanted(shares.begin(), shares.end());
  SlotReadResult datavs;
  std::vector<std::uint32_t> returned;
  // The same budget variable is passed to each share's readv in turn.
  std::uint64_t answer_budget = MAX_READ_ANSWER_BYTES;
  for (const auto& [shnum, path] : get_shares(storage_index)) {
    if (!wanted.empty() && !wanted.count(shnum)) continue;
    datavs.emplace(shnum, MutableShareFile(path).readv(readv, answer_budget));
    returned.push_back(shnum);
  }
  log("returning shares " + share_numbers_text(returned), runtime::Level::NOISY);
  timer.done();
  return datavs;
}

void StorageServer::check_slot_growth(
    const std::map<std::uint32_t, MutableShareFile>& shares,
    const std::map<std::uint32_t, TestAndWriteVectors>& tw_vectors) const {
  // A write far past the end would fill the gap with real zero bytes: refuse growth that the
  // file system cannot hold instead of filling the disk and failing half-way.
  std::uint64_t growth = 0;
  for (const auto& [shnum, tw] : tw_vectors) {
    // A share whose new length is 0 is being deleted and needs no room.
    if (tw.new_length == std::uint64_t{0}) continue;
    std::uint64_t needed = 0;
    for (const auto& [offset, data] : tw.data) {
      // The comparison is written so that the end offset can never overflow. Offset 100 with 50
      // bytes needs 150, and any end past MAX_MUTABLE_SHARE_SIZE throws DataTooLargeError.
      if (offset > MAX_MUTABLE_SHARE_SIZE || data.size() > MAX_MUTABLE_SHARE_SIZE - offset) {
        throw DataTooLargeError(MAX_MUTABLE_SHARE_SIZE, offset, data.size());
      }
      // Only the furthest write end counts here; new_length plays no part.
      needed = std::max(needed, offset + data.size());
    }
    const auto existing = shares.find(shnum);
    const std::uint64_t have =
        existing == shares.end() ? 0 : existing->second.get_container_size();
    // A share that does not exist yet is charged a fixed 472 bytes on top of its data. An existing
    // 120-byte container written up to 150 adds 30.
    const std::uint64_t fresh = existing == shares.end() ? 472 : 0;
    growth += (needed > have ? needed - have : 0) + fresh;
  }
  if (growth == 0) return;
  // The check uses free space minus the reservation, not minus open uploads. Without disk
  // statistics no growth is refused.
  const auto available = filesystem_available_space();
  if (available && growth > *available) throw NoSpace(growth, *available);
}

std::pair<bool, SlotReadResult> StorageServer::slot_testv_and_readv_and_writev(
    std::string_view storage_index, const SlotSecrets& secrets,
    const std::map<std::uint32_t, TestAndWriteVectors>& tw_vectors, const ReadVector& r_vector,
    bool renew_leases) {
  check_storage_index(storage_index);
  check_secret(secrets.write_enabler, "write enabler");
  check_secret(secrets.renew_secret, "renew secret");
  check_secret(secrets.cancel_secret, "cancel secret");
  LatencyTimer timer(*this, "writev");
  count("writev");
  const std::string si_s = util::si_b2a(storage_index);
  log("storage: slot_writev " + si_s);
  const fs::path bucket_dir = dirs_.bucket_dir(storage_index);

  std::map<std::uint32_t, MutableShareFile> shares;
  for (const auto& [shnum, path] : get_shares(storage_index)) {
    MutableShareFile share(path);
    // Every existing share's write enabler is checked up front, before any test is evaluated or
    // any data is read.
    share.check_write_enabler(secrets.write_enabler, si_s);
    shares.emplace(shnum, std::move(share));
  }

  bool testv_is_good = true;
  // Tests run for each share named in tw_vectors, and a share that does not exist is tested as an
  // EmptyShare. The first failing share stops the checks, and then nothing is written.
  for (const auto& [shnum, tw] : tw_vectors) {
    const auto existing = shares.find(shnum);
    if (existing != shares.end()) {
      if (!existing->second.check_testv(tw.test)) {
        log("testv failed: [" + std::to_string(shnum) + "]: " + std::to_string(tw.test.size()) +
            " tests");
        testv_is_good = false;
        break;
      }
    } else if (!EmptyShare().check_testv(tw.test)) {
      log("testv failed (empty): [" + std::to_string(shnum) + "] " +
          std::to_string(tw.test.size()) + " tests");
      testv_is_good = false;
      break;
    }
  }

  SlotReadResult read_data;
  std::uint64_t answer_budget = MAX_READ_ANSWER_BYTES;
  // Reads come from the existing shares as they stood before any write, and they are returned
  // whether or not the tests passed. Shares named only in tw_vectors are not read.
  for (const auto& [shnum, share] : shares) read_data.emplace(shnum, share.readv(r_vector, answer_budget));

  if (testv_is_good) {
    // check_slot_growth may throw here, and at that point nothing has been written yet.
    check_slot_growth(shares, tw_vectors);
    // Existing shares get their lease before any data is written, so that a lease without
    // room (NoSpace) fails the call while nothing is written, rather than after.
    const LeaseInfo lease = new_lease(1, secrets.renew_secret, secrets.cancel_secret);
    if (renew_leases) {
      for (const auto& [shnum, tw] : tw_vectors) {
        const auto existing = shares.find(shnum);
        // Shares about to be deleted get no lease.
        if (tw.new_length != std::uint64_t{0} && existing != shares.end()) {
          existing->second.add_or_renew_lease(get_available_space(), lease);
        }
      }
    }
    std::vector<std::uint32_t> created;
    for (const auto& [shnum, tw] : tw_vectors) {
      auto existing = shares.find(shnum);
      // A length of 0 deletes an existing share and drops it from the map. For a share that does
      // not exist it does nothing and creates nothing.
      if (tw.new_length == std::uint64_t{0}) {
        if (existing != shares.end()) {
          existing->second.unlink();
          shares.erase(existing);
          std::error_code ignored;
          fs::remove(bucket_dir, ignored);  // only when that was the last share
        }
        continue;
      }
      if (existing == shares.end()) {
        // A new share file is created in the bucket directory, named by its share number, with
        // this node id and the write enabler. It is then written like an existing share.
        existing = shares
                       .emplace(shnum, create_mutable_sharefile(
                                           bucket_dir / std::to_string(shnum), nodeid_,
                                           secrets.write_enabler, newest_mutable_schema(),
                                           dirs_.incoming()))
                       .first;
        created.push_back(shnum);
      }
      existing->second.writev(tw.data, tw.new_length);
    }
    if (renew_leases) {
      // A new slot has four empty lease slots: no room is needed.
      for (const std::uint32_t shnum : created) shares.at(shnum).add_or_renew_lease(std::nullopt, lease);
    }
  }
  timer.done();
  return {testv_is_good, std::move(read_data)};
}

void StorageServer::advise_corrupt_share(std::string_view share_type,
                                         std::string_view storage_index, std::uint32_t shnum,
                                         std::string_view reason) {
  check_storage_index(storage_index);
  // Only these two share types are accepted, and the check comes before anything on disk is looked
  // at.
  if (share_type != "mutable" && share_type != "immutable") {
    throw BadRequestError("share type must be 'mutable' or 'immutable'");
  }
  const std::string si_s = util::si_b2a(storage_index);
  // A claim about a share this server does not hold is logged and dropped without an error.
  if (!fs::exists(dirs_.share_file(storage_index, shnum))) {
    log("discarding client corruption claim for " + si_s + "/" + std::to_string(shnum) +
        " which I do not have");
    return;
  }
  log("client claims corruption in (" + std::string(share_type) + ") " + si_s + "-" +
          std::to_string(shnum) + ": " + repr_bytes(reason),
      runtime::Level::SCARY);
  const std::string report = render_corruption_report(share_type, si_s, shnum, reason);
  const auto available = get_available_space();
  // A report larger than the available space is dropped silently, so on a read-only server every
  // non-empty report is dropped. Without disk statistics the report is always written.
  if (available && report.size() > *available) return;
  const fs::path path = dirs_.corruption_advisories() /
                        corruption_report_file_name(clock_.now(), si_s, shnum);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(report.data(), static_cast<std::streamsize>(report.size()));
  out.close();
  // The stream is checked after close, so a failure while flushing is also reported as an
  // io_error.
  if (!out) {
    throw std::system_error(std::make_error_code(std::errc::io_error),
                            "cannot write corruption report " + path.string());
  }
}

std::vector<std::pair<std::uint32_t, fs::path>> StorageServer::get_shares(
    std::string_view storage_index) const {
  check_storage_index(storage_index);
  return list_shares(dirs_.bucket_dir(storage_index));
}

std::vector<LeaseRef> StorageServer::get_leases(std::string_view storage_index) const {
  // Returns the leases of the first immutable share listed and passes over shares of other kinds.
  // An exception from opening any share it reaches propagates.
  for (const auto& [shnum, path] : get_shares(storage_index)) {
    const auto share = get_share_file(path);
    if (share->sharetype() == ShareFile::SHARETYPE) return share->get_leases();
  }
  return {};
}

std::vector<LeaseRef> StorageServer::get_slot_leases(std::string_view storage_index) const {
  // Returns the leases of the first mutable share listed, with the same passing over and
  // propagation as get_leases.
  for (const auto& [shnum, path] : get_shares(storage_index)) {
    const auto share = get_share_file(path);
    if (share->sharetype() == MutableShareFile::SHARETYPE) return share->get_leases();
  }
  return {};
}

std::set<std::uint32_t> StorageServer::enumerate_mutable_shares(
    std::string_view storage_index) const {
  std::set<std::uint32_t> numbers;
  // Collects the number of every share listed in the bucket directory, whatever its kind.
  for (const auto& [shnum, path] : get_shares(storage_index)) numbers.insert(shnum);
  return numbers;
}

std::uint64_t StorageServer::get_immutable_share_length(std::string_view storage_index,
                                                        std::uint32_t shnum) const {
  check_storage_index(storage_index);
  return ShareFile(dirs_.share_file(storage_index, shnum)).get_length();
}

std::uint64_t StorageServer::get_mutable_share_length(std::string_view storage_index,
                                                      std::uint32_t shnum) const {
  check_storage_index(storage_index);
  const fs::path path = dirs_.share_file(storage_index, shnum);
  // A missing share throws std::out_of_range before any container is opened.
  if (!fs::exists(path)) throw std::out_of_range("No such storage index or share number");
  return MutableShareFile(path).get_length();
}

bool StorageServer::have_shares() const {
  for (const auto& entry : fs::directory_iterator(dirs_.shares())) {
    // Any entry other than the incoming directory counts as holding shares, even a plain file.
    if (entry.path().filename() != "incoming") return true;
  }
  return false;
}

void StorageServer::count(const std::string& name, std::int64_t amount) {
  // Names are stored with a "storage_server." prefix, and the same prefixed key is sent to the
  // optional stats sink.
  const std::string key = "storage_server." + name;
  counters_[key] += amount;
  if (options_.stats_sink) options_.stats_sink->count(key, amount);
}

std::int64_t StorageServer::counter(const std::string& name) const {
  const auto it = counters_.find("storage_server." + name);
  // A name that was never counted reads as 0.
  return it == counters_.end() ? 0 : it->second;
}

void StorageServer::add_latency(const std::string& category, double seconds) {
  latencies_.add(category, seconds);
}

std::map<std::string, std::optional<double>> StorageServer::get_stats() const {
  std::map<std::string, std::optional<double>> stats;
  stats["storage_server.allocated"] = static_cast<double>(allocated_size());
  stats["storage_server.reserved_space"] = static_cast<double>(options_.reserved_space);
  for (const auto& [category, figures] : latencies_.summary()) {
    for (const auto& [key, value] : figures) {
      stats["storage_server.latencies." + category + "." + key] = value;
    }
  }
  bool writeable = true;
  try {
    // When disk_stats returns nothing, the disk entries are left out and the server still counts
    // as writeable unless it is read-only.
    if (const auto disk = options_.disk_stats(dirs_.shares())) {
      const std::uint64_t avail = disk->free_for_nonroot > options_.reserved_space
                                      ? disk->free_for_nonroot - options_.reserved_space
                                      : 0;
      stats["storage_server.disk_total"] = static_cast<double>(disk->total);
      stats["storage_server.disk_used"] =
          static_cast<double>(disk->total - std::min(disk->total, disk->free_for_root));
      stats["storage_server.disk_free_for_root"] = static_cast<double>(disk->free_for_root);
      stats["storage_server.disk_free_for_nonroot"] = static_cast<double>(disk->free_for_nonroot);
      stats["storage_server.disk_avail"] = static_cast<double>(avail);
      // Writeable here means positive available space after the reservation is taken off.
      writeable = avail > 0;
    }
  } catch (const std::system_error&) {
    log("OS call to get disk statistics failed", runtime::Level::UNUSUAL);
    writeable = false;
  }
  if (options_.readonly_storage) {
    // Read-only storage overrides whatever the disk reported.
    stats["storage_server.disk_avail"] = 0.0;
    writeable = false;
  }
  stats["storage_server.accepting_immutable_shares"] = writeable ? 1.0 : 0.0;
  // The bucket count appears only when the bucket-counter service reports a count and that count
  // is not zero.
  if (const auto* counter =
          dynamic_cast<const BucketCountingCrawler*>(find_service("bucket-counter"))) {
    const auto total = counter->last_complete_bucket_count();
    if (total && *total != 0) stats["storage_server.total_bucket_count"] = static_cast<double>(*total);
  }
  return stats;
}

}  // namespace ferrowind::storage
