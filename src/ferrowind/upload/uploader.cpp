/*
 * Runs uploads for a node service: files at or below the literal threshold go straight into a
 * literal URI, and larger ones go to an encrypted uploadable that either a CHKUploader or, when a
 * helper is connected, an AssistedUploader pushes out. CHKUploader::run proceeds through key and
 * storage index, encoder sizing and layout check, server selection, deduplicating granted buckets
 * per share, and encoding. It then builds the verify cap and results. The Uploader tracks its
 * running uploads through weak pointers and a live count, so on_stop can abort them and wait.
 * Abort travels as a flag checked between steps, raised directly by abort() or by coroutine
 * cancellation, and is forwarded to the encoder once one exists.
 */
#include "ferrowind/upload/uploader.hpp"

#include "ferrowind/immutable/upload_errors.hpp"
#include "ferrowind/util/assert.hpp"
#include "ferrowind/util/base32.hpp"
#include "ferrowind/util/errors.hpp"
#include "runtime/log.hpp"
#include "runtime/structured_log.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <exception>

namespace ferrowind::upload {

namespace asio = boost::asio;
using immutable::ShareNum;
using runtime::FieldType;

namespace {

// The log facility for every message this uploader writes.
constexpr std::string_view FACILITY = "varno.immutable.upload";

// Structured-log action types: start and start-encrypted bracket the CHK upload, and locate
// records which servers received shares and which already held them.
const runtime::ActionType CHK_START_ACTION("immutable:upload:chk:start", {}, {},
                                           "A direct upload of an immutable file.");
const runtime::ActionType CHK_START_ENCRYPTED_ACTION(
    "immutable:upload:chk:start-encrypted", {{"storage_index", FieldType::Text}}, {},
    "A direct upload once its key and storage index are known.");
const runtime::ActionType LOCATE_ACTION(
    "immutable:upload:locate-all-shareholders", {},
    {{"upload_trackers", FieldType::List}, {"already_serverids", FieldType::Object}},
    "Server selection of a direct upload.");

using Clock = std::chrono::steady_clock;

// Measured on a steady clock, so wall-clock changes cannot distort the timings.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Rethrows to recover the text; a failure that is not a std::exception is logged as a fixed
// phrase.
std::string message_of(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

// --- LiteralUploader ----------------------------------------------------------------------

LiteralUploader::LiteralUploader() : status_(std::make_shared<UploadStatus>()) {
  // A literal upload finishes in one synchronous call, so its status is inactive from the start.
  status_->set_active(false);
}

std::shared_ptr<UploadResults> LiteralUploader::start(Uploadable& uploadable) {
  const std::uint64_t size = uploadable.get_size();
  // The whole file becomes part of the URI, which is why only small files take this path.
  FERROWIND_ASSERT(size <= URI_LIT_SIZE_THRESHOLD);
  status_->set_size(size);
  std::string data;
  // Loops because read may return less than asked; with size 0 it never runs and the URI encodes
  // empty data.
  while (data.size() < size) {
    std::vector<std::string> pieces = uploadable.read(size - data.size());
    for (const auto& piece : pieces) data += piece;
  }
  auto results = std::make_shared<UploadResults>();
  results->file_size = size;
  results->uri = caps::LiteralFileURI(data).to_string();
  status_->set_status("Finished");
  // Marks all three phases complete, since a literal upload has no separate key, encrypt or push
  // work.
  for (int phase = 0; phase < 3; ++phase) status_->set_progress(phase, 1.0);
  status_->set_results(results);
  return results;
}

// --- CHKUploader --------------------------------------------------------------------------

CHKUploader::CHKUploader(asio::any_io_executor executor, runtime::Clock& clock,
                         const grid::StorageFarmBroker& broker, const SecretHolder& secrets,
                         runtime::WorkerPool& worker, SelectionOptions options)
    : executor_(std::move(executor)),
      clock_(clock),
      broker_(broker),
      secrets_(secrets),
      worker_(worker),
      options_(options),
      status_(std::make_shared<UploadStatus>()) {}

CHKUploader::~CHKUploader() = default;

void CHKUploader::abort() {
  // Sets the flag that run checks between steps; before the encoder exists, the flag is the only
  // effect.
  aborted_ = true;
  if (encoder_) encoder_->abort();
}

asio::awaitable<void> CHKUploader::abort_if_cancelled() {
  // Uploader::upload turns off throw-on-cancel, so cancellation is observed here and turned into
  // an orderly abort.
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) abort();
}

asio::awaitable<std::shared_ptr<UploadResults>> CHKUploader::start(
    std::shared_ptr<EncryptAnUploadable> uploadable) {
  runtime::Action action = CHK_START_ACTION.start();
  std::shared_ptr<UploadResults> results;
  std::exception_ptr failure;
  try {
    results = co_await run(uploadable);
  } catch (...) {
    failure = std::current_exception();
  }
  status_->set_active(false);
  if (failure) {
    status_->set_status("Failed");
    action.fail("upload failure", message_of(failure));
    std::rethrow_exception(failure);
  }
  action.finish();
  co_return results;
}

asio::awaitable<std::shared_ptr<UploadResults>> CHKUploader::run(
    std::shared_ptr<EncryptAnUploadable> uploadable) {
  const auto started = Clock::now();
  auto results = std::make_shared<UploadResults>();
  // Routes the key-pass progress and the encryption progress into this uploader's status.
  uploadable->set_upload_status(status_);
  status_->set_size(uploadable->get_size());

  // For a convergent key without a usable precomputed key, this is the full pass over the file on
  // the worker.
  const std::string storage_index = co_await uploadable->prepare(worker_);
  results->timings["storage_index"] = seconds_since(started);
  co_await abort_if_cancelled();
  // The first abort point; no server has been contacted yet, so there is nothing to clean up.
  if (aborted_) throw immutable::UploadAborted();

  runtime::Action encrypted =
      CHK_START_ENCRYPTED_ACTION.start({{"storage_index", util::b2a(storage_index)}});
  // From here on, abort() also stops the encoder.
  encoder_ = std::make_unique<immutable::Encoder>(executor_, worker_, status_.get());
  encoder_->set_encrypted_uploadable(uploadable);

  // The sizing tells server selection how large each share is, so servers can be asked for enough
  // space.
  ShareSizing sizing;
  sizing.storage_index = storage_index;
  sizing.share_size = std::get<std::uint64_t>(encoder_->get_param("share_size"));
  sizing.block_size = std::get<std::uint64_t>(encoder_->get_param("block_size"));
  sizing.num_segments = std::get<std::uint64_t>(encoder_->get_param("num_segments"));
  const auto counts = std::get<immutable::ShareCounts>(encoder_->get_param("share_counts"));
  sizing.total_shares = counts.total_shares;
  sizing.needed_shares = counts.needed_shares;
  sizing.happy = counts.happy;
  sizing.uri_extension_size = encoder_->get_uri_extension_size();
  // FileTooLargeError before any server is asked.
  (void)immutable::ShareLayout::compute(
      sizing.share_size, sizing.block_size, sizing.num_segments,
      immutable::share_hash_entry_count(static_cast<std::uint64_t>(sizing.total_shares)),
      sizing.uri_extension_size);

  const auto selecting = Clock::now();
  runtime::Action locate = LOCATE_ACTION.start();
  // The status counter names this selection, which keeps the logs of concurrent uploads apart.
  Varno2ServerSelector selector(executor_, clock_, std::to_string(status_->get_counter()), status_,
                                options_);
  Shareholders holders;
  try {
    holders = co_await selector.get_shareholders(broker_, secrets_, sizing);
  } catch (const std::exception& e) {
    // Both open actions are failed before the rethrow; start() then fails the outer action.
    locate.fail("selection failure", e.what());
    encrypted.fail("selection failure", e.what());
    throw;
  }
  // Lists each server with the share numbers granted to it, for the locate log entry.
  nlohmann::json trackers = nlohmann::json::array();
  for (const auto& tracker : holders.trackers) {
    std::vector<int> shares;
    for (const auto& [share, proxy] : tracker->buckets()) shares.push_back(share);
    trackers.push_back({{"server_name", tracker->name()}, {"shares", shares}});
  }
  nlohmann::json already = nlohmann::json::object();
  // Shares already held elsewhere, with base32 server ids as keys' values.
  for (const auto& [share, servers] : holders.preexisting) {
    nlohmann::json names = nlohmann::json::array();
    for (const auto& server : servers) names.push_back(util::b2a(server));
    already[std::to_string(share)] = names;
  }
  locate.add_success_fields({{"upload_trackers", trackers}, {"already_serverids", already}});
  locate.finish();
  results->timings["peer_selection"] = seconds_since(selecting);

  // One writer per share: a share granted on two servers over the rounds keeps the first.
  immutable::Landlords landlords;
  // Starts from the preexisting holders, so the encoder's map covers both old and new placements.
  immutable::ShareMap servermap = holders.preexisting;
  std::map<ShareNum, std::shared_ptr<ServerTracker>> placed_by;
  std::vector<std::pair<std::shared_ptr<ServerTracker>, std::set<ShareNum>>> duplicates;
  for (const auto& tracker : holders.trackers) {
    std::set<ShareNum> extra;
    for (const auto& [share, proxy] : tracker->buckets()) {
      // With tracker A granted shares 0 and 1 and tracker B granted 1 and 2, A writes 0 and 1, B
      // writes 2, and B's bucket for share 1 is collected as a duplicate.
      if (landlords.count(share)) {
        extra.insert(share);
        continue;
      }
      landlords[share] = proxy;
      placed_by[share] = tracker;
      servermap[share].insert(tracker->server_id());
    }
    if (!extra.empty()) duplicates.emplace_back(tracker, std::move(extra));
  }
  // Duplicate buckets are aborted one tracker at a time before encoding, so no server keeps an
  // unused bucket.
  for (auto& [tracker, extra] : duplicates) co_await tracker->abort_some_buckets(extra);
  co_await abort_if_cancelled();
  if (aborted_) {
    // Every tracker is aborted, including those holding landlord buckets, because none of them
    // will be written.
    for (const auto& tracker : holders.trackers) co_await tracker->abort();
    throw immutable::UploadAborted();
  }
  encoder_->set_shareholders(landlords, servermap);
  auto cap = co_await encoder_->start();

  // Results count only shares this upload actually placed; preexisting_shares counts share numbers
  // that already had holders.
  const std::set<ShareNum> placed = encoder_->get_shares_placed();
  results->pushed_shares = static_cast<int>(placed.size());
  results->preexisting_shares = static_cast<int>(holders.preexisting.size());
  for (ShareNum share : placed) {
    // Each placed share maps back to the tracker that won it in the deduplication above.
    const std::string& server = placed_by.at(share)->server_id();
    results->sharemap[share].insert(server);
    results->servermap[server].insert(share);
  }
  const immutable::EncoderTimes& times = encoder_->get_times();
  results->timings["cumulative_encoding"] = times.cumulative_encoding;
  results->timings["cumulative_sending"] = times.cumulative_sending;
  results->timings["hashes_and_close"] = times.hashes_and_close;
  results->timings["total_encode_and_push"] = times.total_encode_and_push;
  // Total time runs from the start of run, so it includes key derivation and server selection.
  results->timings["total"] = seconds_since(started);
  results->file_size = uploadable->get_size();
  results->uri_extension_data = encoder_->get_uri_extension_data();
  results->uri_extension_hash = encoder_->get_uri_extension_hash();
  // The verify cap text is parsed again in Uploader::upload to build the read cap.
  results->verifycapstr = cap->to_string();
  encrypted.finish();
  co_return results;
}

// --- Uploader -----------------------------------------------------------------------------

Uploader::Uploader(asio::any_io_executor executor, runtime::Clock& clock,
                   const grid::StorageFarmBroker& broker, SecretHolder secrets,
                   runtime::WorkerPool& worker, EncodingDefaults defaults,
                   IUploadHistory* history, SelectionOptions options,
                   std::optional<std::string> helper_furl, remote::Tub* tub)
    : Service("uploader"),
      executor_(std::move(executor)),
      clock_(clock),
      broker_(broker),
      secrets_(std::move(secrets)),
      worker_(worker),
      defaults_(std::move(defaults)),
      history_(history),
      options_(options),
      helper_furl_(std::move(helper_furl)),
      tub_(tub),
      upload_ended_(executor_) {
  // A helper is reached through the tub, so a furl without one could never connect.
  FERROWIND_ASSERT_MSG(!helper_furl_ || tub_ != nullptr, "a helper furl without a tub");
}

Uploader::~Uploader() = default;

std::optional<std::string> helper_furl_setting(const std::string& value) {
  // An empty value and the literal text "None" both mean no helper.
  if (value.empty() || value == "None") return std::nullopt;
  return value;
}

asio::awaitable<void> Uploader::on_start() {
  if (helper_furl_) {
    // The connection is made at service start and stays up, so uploads can check whether a helper
    // is present each time.
    helper_ = std::make_unique<HelperConnection>(*tub_, clock_, *helper_furl_);
    helper_->start();
  }
  co_return;
}

asio::awaitable<void> Uploader::on_stop() {
  // An upload still running uses this uploader's broker, secrets and worker: abort each and
  // wait for it to end (its buckets aborted) before the node goes on to drop them. Every step
  // of an aborting upload is a bounded call, so the wait ends; the limit is for a helper that
  // holds an assisted upload (those cannot be aborted from here).
  for (const auto& weak : running_) {
    if (auto uploader = weak.lock()) uploader->abort();
  }
  // A single deadline for the whole wait; the loop re-checks the count after each wake, since
  // every ended upload notifies.
  const auto deadline = runtime::Event::Clock::now() + UPLOADS_STOP_LIMIT;
  while (live_uploads_ > 0 && runtime::Event::Clock::now() < deadline) {
    co_await upload_ended_.wait_until(deadline);
  }
  if (live_uploads_ > 0) {
    runtime::log_msg(std::to_string(live_uploads_) + " upload(s) still running at stop",
                     runtime::Level::WEIRD, FACILITY);
  }
  // The helper is stopped only after the wait, because an assisted upload may still be using it.
  if (helper_) helper_->stop();
  helper_.reset();
}

std::pair<std::optional<std::string>, bool> Uploader::get_helper_info() const {
  // The second value is true only while the connection currently holds a helper reference.
  return {helper_furl_, helper_ && helper_->helper().has_value()};
}

std::map<std::string, std::int64_t> Uploader::get_stats() const {
  // Both counters are bumped when an upload begins, so failed uploads are included.
  return {{"uploader.files_uploaded", files_uploaded_},
          {"uploader.bytes_uploaded", bytes_uploaded_}};
}

std::vector<std::shared_ptr<UploadStatus>> Uploader::running_uploads() const {
  std::vector<std::shared_ptr<UploadStatus>> statuses;
  // Entries whose uploader has gone are skipped; pruning happens in upload.
  for (const auto& weak : running_) {
    if (auto uploader = weak.lock()) statuses.push_back(uploader->get_upload_status());
  }
  for (const auto& weak : running_assisted_) {
    if (auto uploader = weak.lock()) statuses.push_back(uploader->get_upload_status());
  }
  return statuses;
}

std::optional<ConvergentKeyInput> Uploader::convergent_key_input(std::uint64_t size) const {
  // Literal-size files need no key. Invalid defaults also give nullopt rather than throwing.
  if (size <= URI_LIT_SIZE_THRESHOLD) return std::nullopt;
  try {
    // Built from the defaults with no per-upload settings; an upload that sets its own parameters
    // therefore hashes different inputs, and its precomputed key is ignored.
    return upload::convergent_key_input(encoding_parameters_for(defaults_, {}, size),
                                        secrets_.get_convergence_secret());
  } catch (const util::InvalidValueError&) {
    return std::nullopt;
  }
}

asio::awaitable<std::shared_ptr<UploadResults>> Uploader::upload(
    std::shared_ptr<Uploadable> uploadable) {
  FERROWIND_ASSERT_MSG(running(), "upload through an uploader that is not running");
  // Counted before any await, so an on_stop arriving in the middle still waits for this upload.
  ++live_uploads_;
  // A cancelled caller (a web client gone) must not unwind the upload past its cleanup (its
  // granted buckets aborted, its spawned calls awaited): the steps see the cancellation and
  // abort the upload instead.
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  // Remembers the caller's setting, then disables throwing so that cleanup runs after a
  // cancellation.
  co_await asio::this_coro::throw_if_cancelled(false);
  std::shared_ptr<UploadResults> results;
  std::exception_ptr failure;
  try {
    const std::uint64_t size = uploadable->get_size();
    // Set for both paths; the literal path never computes parameters, but the encrypted path
    // requires them.
    uploadable->set_default_encoding_parameters(defaults_);
    ++files_uploaded_;
    bytes_uploaded_ += static_cast<std::int64_t>(size);
    if (size <= URI_LIT_SIZE_THRESHOLD) {
      LiteralUploader literal;
      results = literal.start(*uploadable);
    } else {
      auto encrypted = std::make_shared<EncryptAnUploadable>(uploadable);
      // Expired entries are pruned here, before a new uploader is added.
      std::erase_if(running_, [](const auto& weak) { return weak.expired(); });
      std::erase_if(running_assisted_, [](const auto& weak) { return weak.expired(); });
      std::optional<remote::RemoteReference> helper;
      if (helper_) helper = helper_->helper();
      std::shared_ptr<UploadStatus> status;
      if (helper) {
        // The key and storage index are needed before the helper is contacted, so the key pass
        // runs here rather than inside the uploader.
        const std::string storage_index = co_await encrypted->prepare(worker_);
        auto assisted = std::make_shared<AssistedUploader>(executor_, clock_, *helper, broker_, worker_);
        running_assisted_.push_back(assisted);
        status = assisted->get_upload_status();
        if (history_) history_->add_upload(status);
        results = co_await assisted->start(encrypted, storage_index);
      } else {
        auto chk = std::make_shared<CHKUploader>(executor_, clock_, broker_, secrets_, worker_, options_);
        running_.push_back(chk);
        status = chk->get_upload_status();
        if (history_) history_->add_upload(status);
        results = co_await chk->start(encrypted);
      }
      // The read cap pairs the key, which never leaves this node, with the fields from the verify
      // cap returned by the uploader.
      const auto verify = caps::CHKFileVerifierURI::init_from_string(results->verifycapstr);
      const caps::CHKFileURI read_cap(encrypted->get_encryption_key(), verify->uri_extension_hash(),
                                      verify->needed_shares(), verify->total_shares(),
                                      verify->get_size());
      results->uri = read_cap.to_string();
      status->set_results(results);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Runs on success and failure: the source is closed and the count drops before any rethrow, so
  // on_stop's wait can finish.
  uploadable->close();
  --live_uploads_;
  upload_ended_.notify_all();
  // Restores the caller's throw-on-cancel setting before handing back control.
  co_await asio::this_coro::throw_if_cancelled(throwing);
  if (failure) {
    // Logged here in addition to start's action, so helper-assisted failures are recorded too.
    runtime::log_msg("upload failed: " + message_of(failure), runtime::Level::UNUSUAL, FACILITY);
    std::rethrow_exception(failure);
  }
  co_return results;
}

}  // namespace ferrowind::upload
