/*
 * Client side of uploading an immutable file through a helper: the schemas of the three remote
 * interfaces, the check of the helper's version record, parsing and rebuilding of its results
 * record, the object through which the helper pulls ciphertext, the connection that keeps a
 * checked helper reference, and the uploader itself. AssistedUploader::run prepares the
 * uploadable, asks the helper by upload_chk about the storage index, and when handed an upload
 * helper gives it a RemoteEncryptedUploadable whose reads run on the worker pool, waiting as long
 * as the helper keeps asking for data. The results record is then parsed, checked against the
 * local encoding parameters, and turned into the verify cap. HelperConnection tags each connection
 * with a generation so that callbacks belonging to an older connection change nothing.
 */
#include "ferrowind/upload/helper.hpp"

#include "ferrowind/caps/uri.hpp"
#include "ferrowind/grid/introducer_schema.hpp"
#include "ferrowind/immutable/layout.hpp"
#include "ferrowind/upload/bounded_writer.hpp"
#include "ferrowind/util/assert.hpp"
#include "ferrowind/util/base32.hpp"
#include "remote/constraint.hpp"
#include "remote/failure.hpp"
#include "remote/interface.hpp"
#include "remote/reconnector.hpp"
#include "remote/tub.hpp"
#include "runtime/event.hpp"
#include "runtime/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace ferrowind::upload {

namespace asio = boost::asio;
using remote::Constraint;
using remote::InterfaceSchema;
using remote::MethodSchema;
using remote::Value;

namespace {

constexpr std::string_view FACILITY = "varno.immutable.upload";
// Longest server id, in bytes, accepted in the helper's share and server maps.
constexpr std::size_t MAX_SERVER_ID = 256;
// Most entries in a results record; results_record pairs it with keys of at most 64 bytes.
constexpr std::size_t MAX_RECORD_ENTRIES = 64;

// Only the shape is constrained here, with values left open; parse_helper_results checks each
// value.
Constraint results_record() {
  return Constraint::dict_of(Constraint::bytes(64), Constraint::any(), MAX_RECORD_ENTRIES);
}

// Version records: byte-string keys of any length and any values, with no entry limit at this
// level.
Constraint version_record() { return Constraint::dict_of(Constraint::bytes(), Constraint::any()); }

const Value* entry(const Value& dict, std::string_view key) { return grid::dict_entry(dict, key); }

// A missing, non-integer, negative or over-limit value is a HelperResultsError naming the key; for
// example preexisting_shares is capped at 256, so 300 is refused.
std::uint64_t number_field(const Value& record, std::string_view key, std::uint64_t limit) {
  const Value* value = entry(record, key);
  if (!value || value->kind() != Value::Kind::Integer || value->integer_is_negative() ||
      value->as_uint64() > limit) {
    throw HelperResultsError("the helper's results have no usable '" + std::string(key) + "'");
  }
  return value->as_uint64();
}

// Absence and any kind other than a dict fail alike, with the key named in the error.
const Value& dict_field(const Value& record, std::string_view key) {
  const Value* value = entry(record, key);
  if (!value || value->kind() != Value::Kind::Dict) {
    throw HelperResultsError("the helper's results have no usable '" + std::string(key) + "'");
  }
  return *value;
}

// Copies a bytes value of at most `limit` bytes; `what` names the field in the error.
std::string bytes_of(const Value& value, std::size_t limit, const char* what) {
  if (value.kind() != Value::Kind::Bytes || value.as_bytes().size() > limit) {
    throw HelperResultsError(std::string("the helper's results have a malformed ") + what);
  }
  return value.as_bytes().str();
}

// Share numbers must be integers from 0 to 255, so the cast to ShareNum cannot lose bits.
immutable::ShareNum share_of(const Value& value) {
  if (value.kind() != Value::Kind::Integer || value.integer_is_negative() || value.as_uint64() > 255) {
    throw HelperResultsError("the helper's results name a share number out of range");
  }
  return static_cast<immutable::ShareNum>(value.as_uint64());
}

// Formats into a 256-byte buffer; snprintf truncates longer output instead of writing past it.
std::string format(const char* pattern, auto... args) {
  char text[256];
  std::snprintf(text, sizeof text, pattern, args...);
  return text;
}

}  // namespace

// --- Schemas -------------------------------------------------------------------------------

const InterfaceSchema& encrypted_uploadable_schema() {
  // A read answers a list of byte chunks of at most CHUNKSIZE bytes each and at most
  // MAX_HELPER_READ / CHUNKSIZE + 1 of them, which bounds what one read can send.
  static const InterfaceSchema schema(
      "RIEncryptedUploadable.ferrowind.upload.varno",
      {
          MethodSchema{"get_size", {}, Constraint::non_negative_integer()},
          MethodSchema{"get_all_encoding_parameters",
                       {},
                       Constraint::tuple_of({Constraint::integer(), Constraint::integer(),
                                             Constraint::integer(), Constraint::integer()})},
          MethodSchema{"read_encrypted",
                       {{"offset", Constraint::non_negative_integer()},
                        {"length", Constraint::non_negative_integer()}},
                       Constraint::list_of(Constraint::bytes(CHUNKSIZE), MAX_HELPER_READ / CHUNKSIZE + 1)},
          MethodSchema{"close", {}, Constraint::none()},
      });
  return schema;
}

// The per-upload object the helper hands back; its upload call takes a reference to the encrypted
// uploadable and answers a results record.
const InterfaceSchema& chk_upload_helper_schema() {
  static const InterfaceSchema schema(
      "RICHKUploadHelper.ferrowind.upload.varno",
      {
          MethodSchema{"get_version", {}, version_record()},
          MethodSchema{"upload", {{"reader", Constraint::reference(encrypted_uploadable_schema())}},
                       results_record()},
      });
  return schema;
}

// upload_chk takes the 16-byte storage index and answers an optional results record and an
// optional upload helper reference, which run reads as items 0 and 1.
const InterfaceSchema& helper_schema() {
  static const InterfaceSchema schema(
      "RIHelper.ferrowind.upload.varno",
      {
          MethodSchema{"get_version", {}, version_record()},
          MethodSchema{"upload_chk",
                       {{"si", Constraint::bytes_exactly(16)}},
                       Constraint::tuple_of(
                           {Constraint::optional(results_record()),
                            Constraint::optional(Constraint::reference(chk_upload_helper_schema()))})},
      });
  return schema;
}

InsufficientVersionError::InsufficientVersionError(std::string needed_key, std::string record_text)
    : std::runtime_error("InsufficientVersionError: needed " + needed_key + ", got " + record_text),
      needed(std::move(needed_key)),
      record(std::move(record_text)) {}

// Any dict with a HELPER_PROTOCOL_ID entry passes, whatever that entry holds. Otherwise the error
// lists the record's byte-string keys comma-separated, e.g. {application-version}; a record that
// is not a dict gives {}.
void check_helper_version(const Value& record) {
  const Value* section = record.kind() == Value::Kind::Dict ? entry(record, HELPER_PROTOCOL_ID) : nullptr;
  if (!section) {
    std::string keys;
    if (record.kind() == Value::Kind::Dict) {
      for (const auto& [key, value] : record.entries()) {
        if (key.kind() == Value::Kind::Bytes) keys += (keys.empty() ? "" : ", ") + key.as_bytes().str();
      }
    }
    throw InsufficientVersionError(std::string(HELPER_PROTOCOL_ID), "{" + keys + "}");
  }
}

// --- Results records -----------------------------------------------------------------------

HelperResults parse_helper_results(const Value& record) {
  // The record comes from the helper, so every field is checked against a kind and a limit before
  // use; each violation is a HelperResultsError.
  if (record.kind() != Value::Kind::Dict) throw HelperResultsError("the helper's results are not a record");
  HelperResults results;
  for (const auto& [name, value] : dict_field(record, "timings").entries()) {
    if (value.kind() != Value::Kind::Integer || value.integer_is_negative()) {
      throw HelperResultsError("the helper's results have a malformed timing");
    }
    // Timings arrive as non-negative integer microseconds and are kept as seconds: 2500000 becomes
    // 2.5. Names longer than 64 bytes are refused.
    results.timings[bytes_of(name, 64, "timing name")] = static_cast<double>(value.as_uint64()) / 1e6;
  }
  const Value& sharemap = dict_field(record, "sharemap");
  // At most 256 shares, and below at most 256 servers per share; the server map allows 512
  // servers.
  if (sharemap.entries().size() > 256) throw HelperResultsError("the helper's share map is too large");
  bool old_style = false;
  immutable::ShareMap shares;
  for (const auto& [share, servers] : sharemap.entries()) {
    const immutable::ShareNum shnum = share_of(share);
    if (servers.kind() == Value::Kind::Bytes) {
      old_style = true;  // an old helper: plain strings, dropped
      continue;
    }
    if (servers.kind() != Value::Kind::List && servers.kind() != Value::Kind::Set) {
      throw HelperResultsError("the helper's share map is malformed");
    }
    if (servers.items().size() > 256) throw HelperResultsError("the helper's share map is too large");
    // A server id listed twice for one share collapses into one entry of the set.
    for (const auto& server : servers.items()) shares[shnum].insert(bytes_of(server, MAX_SERVER_ID, "server id"));
  }
  // One plain-string entry is enough to drop the whole map, so sharemap stays unset rather than
  // partly filled.
  if (!old_style) results.sharemap = std::move(shares);
  const Value& servermap = dict_field(record, "servermap");
  if (servermap.entries().size() > 512) throw HelperResultsError("the helper's server map is too large");
  for (const auto& [server, held] : servermap.entries()) {
    const std::string id = bytes_of(server, MAX_SERVER_ID, "server id");
    if (held.kind() != Value::Kind::List && held.kind() != Value::Kind::Set) {
      throw HelperResultsError("the helper's server map is malformed");
    }
    if (held.items().size() > 256) throw HelperResultsError("the helper's server map is too large");
    for (const auto& share : held.items()) results.servermap[id].insert(share_of(share));
  }
  // Sizes are capped at the largest int64 value, share counts at 256.
  results.file_size = number_field(record, "file_size", std::numeric_limits<std::int64_t>::max());
  results.ciphertext_fetched =
      number_field(record, "ciphertext_fetched", std::numeric_limits<std::int64_t>::max());
  results.preexisting_shares = static_cast<int>(number_field(record, "preexisting_shares", 256));
  results.pushed_shares = static_cast<int>(number_field(record, "pushed_shares", 256));
  // The lambda turns a missing key into a HelperResultsError before bytes_of dereferences it;
  // bytes_of allows up to 32 bytes and the next line requires exactly 32.
  results.uri_extension_hash = bytes_of(*[&] {
    const Value* v = entry(record, "uri_extension_hash");
    if (!v) throw HelperResultsError("the helper's results have no usable 'uri_extension_hash'");
    return v;
  }(), 32, "UEB hash");
  if (results.uri_extension_hash.size() != 32) throw HelperResultsError("the helper's results have a malformed UEB hash");
  for (const auto& [key, value] : dict_field(record, "uri_extension_data").entries()) {
    const std::string name = bytes_of(key, 64, "UEB field name");
    // Non-negative integers are kept as numbers; every other value must be bytes of at most
    // MAX_URI_EXTENSION_SIZE, so a negative integer fails as a malformed UEB field.
    if (value.kind() == Value::Kind::Integer && !value.integer_is_negative()) {
      results.uri_extension_data.emplace(name, value.as_uint64());
    } else {
      results.uri_extension_data.emplace(name, bytes_of(value, immutable::MAX_URI_EXTENSION_SIZE, "UEB field"));
    }
  }
  return results;
}

// Builds the wire form that parse_helper_results reads: seconds go back to rounded microseconds
// (2.5 becomes 2500000), an unset sharemap becomes an empty dict, and share and server sets become
// lists.
Value helper_results_to_value(const HelperResults& results) {
  Value::Entries timings;
  for (const auto& [name, seconds] : results.timings) {
    timings.emplace_back(Value::bytes(name),
                         Value::unsigned_integer(static_cast<std::uint64_t>(std::llround(seconds * 1e6))));
  }
  Value::Entries sharemap;
  if (results.sharemap) {
    for (const auto& [share, servers] : *results.sharemap) {
      std::vector<Value> ids;
      for (const auto& server : servers) ids.push_back(Value::bytes(server));
      sharemap.emplace_back(Value::integer(share), Value::list(std::move(ids)));
    }
  }
  Value::Entries servermap;
  for (const auto& [server, shares] : results.servermap) {
    std::vector<Value> numbers;
    for (auto share : shares) numbers.push_back(Value::integer(share));
    servermap.emplace_back(Value::bytes(server), Value::list(std::move(numbers)));
  }
  Value::Entries ueb;
  for (const auto& [key, value] : results.uri_extension_data) {
    if (const auto* number = std::get_if<std::uint64_t>(&value)) {
      ueb.emplace_back(Value::bytes(key), Value::unsigned_integer(*number));
    } else {
      ueb.emplace_back(Value::bytes(key), Value::bytes(std::get<std::string>(value)));
    }
  }
  Value::Entries record;
  record.emplace_back(Value::bytes("timings"), Value::dict(std::move(timings)));
  record.emplace_back(Value::bytes("sharemap"), Value::dict(std::move(sharemap)));
  record.emplace_back(Value::bytes("servermap"), Value::dict(std::move(servermap)));
  record.emplace_back(Value::bytes("file_size"), Value::unsigned_integer(results.file_size));
  record.emplace_back(Value::bytes("ciphertext_fetched"), Value::unsigned_integer(results.ciphertext_fetched));
  record.emplace_back(Value::bytes("uri_extension_data"), Value::dict(std::move(ueb)));
  record.emplace_back(Value::bytes("uri_extension_hash"), Value::bytes(results.uri_extension_hash));
  record.emplace_back(Value::bytes("preexisting_shares"), Value::integer(results.preexisting_shares));
  record.emplace_back(Value::bytes("pushed_shares"), Value::integer(results.pushed_shares));
  return Value::dict(std::move(record));
}

// --- RemoteEncryptedUploadable -------------------------------------------------------------

namespace {

// Worker side of one read: skip to `offset` (hash_only), then read `length` bytes.
auto read_job(std::shared_ptr<EncryptAnUploadable> uploadable, std::uint64_t offset,
              std::uint64_t length) {
  // Runs on the worker thread. An offset ahead of the position is reached by reading the gap with
  // hash_only set, e.g. position 1000 and offset 5000 skip 4000 bytes, then `length` bytes are
  // read from 5000.
  return [uploadable = std::move(uploadable), offset, length] {
    const std::uint64_t position = uploadable->position();
    if (offset > position) {
      runtime::log_msg(format("remote_read_encrypted skipping ahead from %llu to %llu, skip=%llu",
                              static_cast<unsigned long long>(position),
                              static_cast<unsigned long long>(offset),
                              static_cast<unsigned long long>(offset - position)),
                       runtime::Level::OPERATIONAL, FACILITY);
      uploadable->read_encrypted(offset - position, true);
    }
    return uploadable->read_encrypted(length, false);
  };
}

}  // namespace

// Every method reports activity through on_activity before its work, which is what keeps
// AssistedUploader's idle wait from expiring while the helper is busy pulling data.
RemoteEncryptedUploadable::RemoteEncryptedUploadable(std::shared_ptr<EncryptAnUploadable> uploadable,
                                                     runtime::WorkerPool& worker,
                                                     std::function<void()> on_activity)
    : Referenceable(encrypted_uploadable_schema()),
      uploadable_(std::move(uploadable)),
      worker_(worker),
      on_activity_(std::move(on_activity)) {
  // The helper is told why a read was refused (offsets and sizes only, no secrets).
  static const bool declared = [] {
    // The function-local static makes this declaration run once, however many uploadables are
    // exposed.
    remote::declare_failure_kind<BadReadRequest>();
    return true;
  }();
  (void)declared;
  define("get_size", [this](std::vector<Value>) -> asio::awaitable<Value> {
    if (on_activity_) on_activity_();
    co_return Value::unsigned_integer(uploadable_->get_size());
  });
  define("get_all_encoding_parameters", [this](std::vector<Value>) -> asio::awaitable<Value> {
    if (on_activity_) on_activity_();
    const auto p = uploadable_->get_all_encoding_parameters();
    std::vector<Value> items;
    items.push_back(Value::integer(p.needed_shares));
    items.push_back(Value::integer(p.happy));
    items.push_back(Value::integer(p.total_shares));
    items.push_back(Value::unsigned_integer(p.segment_size));
    co_return Value::tuple(std::move(items));
  });
  define("read_encrypted", [this](std::vector<Value> args) -> asio::awaitable<Value> {
    // The two arguments are offset and length, in schema order.
    co_return co_await read_encrypted(args[0].as_uint64(), args[1].as_uint64());
  });
  define("close", [this](std::vector<Value>) -> asio::awaitable<Value> {
    if (on_activity_) on_activity_();
    // A close that arrives while a worker read is running is skipped, so the uploadable is not
    // closed under that read.
    if (!reading_) uploadable_->close();
    co_return Value();
  });
}

// Reads may not go backwards, start past the end (an offset equal to the size is accepted) or
// exceed MAX_HELPER_READ bytes, and only one read runs at a time; each refusal is a BadReadRequest
// sent back to the helper.
asio::awaitable<Value> RemoteEncryptedUploadable::read_encrypted(std::uint64_t offset,
                                                                 std::uint64_t length) {
  if (on_activity_) on_activity_();
  if (reading_) throw BadReadRequest("a read is already in progress");
  const std::uint64_t position = uploadable_->position();
  const std::uint64_t size = uploadable_->get_size();
  if (offset < position) {
    throw BadReadRequest(format("read_encrypted at %llu is behind the current position %llu",
                                static_cast<unsigned long long>(offset),
                                static_cast<unsigned long long>(position)));
  }
  if (offset > size) {
    throw BadReadRequest(format("read_encrypted at %llu is past the end of the file (%llu bytes)",
                                static_cast<unsigned long long>(offset),
                                static_cast<unsigned long long>(size)));
  }
  if (length > MAX_HELPER_READ) {
    throw BadReadRequest(format("read_encrypted of %llu bytes is more than %llu",
                                static_cast<unsigned long long>(length),
                                static_cast<unsigned long long>(MAX_HELPER_READ)));
  }
  // reading_ is cleared on success and on failure before any rethrow, so a failed read blocks
  // neither later reads nor close.
  reading_ = true;
  std::vector<std::string> pieces;
  std::exception_ptr failure;
  try {
    // The job holds its own shared_ptr to the uploadable, which keeps it alive while the worker
    // runs.
    auto job = read_job(uploadable_, offset, length);
    pieces = co_await worker_.run(std::move(job));
  } catch (...) {
    failure = std::current_exception();
  }
  reading_ = false;
  if (failure) std::rethrow_exception(failure);
  std::vector<Value> items;
  for (auto& piece : pieces) items.push_back(Value::bytes(remote::Bytes(std::move(piece))));
  co_return Value::list(std::move(items));
}

// --- HelperConnection ----------------------------------------------------------------------

namespace {

// Asks a newly connected helper for its version within HELPER_CALL_TIMEOUT. A RemoteFailure, as
// from a helper without get_version, yields a default record with an empty protocol section, which
// passes the check. Other failures leave the reference unusable and record the failure text if
// this is still the current generation.
asio::awaitable<void> check_connection(std::shared_ptr<HelperConnection::State> state,
                                       runtime::Clock* clock, remote::RemoteReference reference,
                                       std::uint64_t generation) {
  Value record;
  try {
    try {
      record = co_await within<Value>(*clock, HELPER_CALL_TIMEOUT, "get_version",
                                      reference.call("get_version"));
    } catch (const remote::RemoteFailure&) {
      // A helper without get_version: the default record.
      Value::Entries entries;
      entries.emplace_back(Value::bytes(HELPER_PROTOCOL_ID), Value::dict({}));
      entries.emplace_back(Value::bytes("application-version"),
                           Value::bytes("unknown: no get_version()"));
      record = Value::dict(std::move(entries));
    }
    check_helper_version(record);
  } catch (const std::exception& e) {
    if (state->generation == generation) state->last_failure = e.what();
    runtime::log_msg(std::string("helper connection failed: ") + e.what(), runtime::Level::UNUSUAL,
                     FACILITY);
    co_return;
  }
  // A reconnect or stop while get_version was pending has bumped the generation, so this stale
  // reference is not published.
  if (state->generation != generation) co_return;
  state->current = reference;
  state->usable = true;
  state->last_failure.clear();
}

// Not a coroutine: the callbacks own a shared_ptr (see the coroutine pitfalls).
std::function<void(remote::RemoteReference)> on_helper_connected(
    std::shared_ptr<HelperConnection::State> state, runtime::Clock* clock,
    asio::any_io_executor executor) {
  // Each connection gets a new generation and stays unusable until checked. The disconnect
  // callback holds only a weak_ptr and acts only while its generation is current, so a late
  // disconnect of an old reference cannot clear a newer one.
  return [state, clock, executor](remote::RemoteReference reference) {
    const std::uint64_t generation = ++state->generation;
    state->usable = false;
    std::weak_ptr<HelperConnection::State> weak = state;
    reference.notify_on_disconnect([weak, generation] {
      if (auto s = weak.lock(); s && s->generation == generation) {
        s->usable = false;
        s->current = remote::RemoteReference();
      }
    });
    // The check runs detached, so the callback returns at once.
    asio::co_spawn(executor, check_connection(state, clock, std::move(reference), generation),
                   asio::detached);
  };
}

}  // namespace

HelperConnection::HelperConnection(remote::Tub& tub, runtime::Clock& clock, std::string furl)
    : tub_(tub), clock_(clock), furl_(std::move(furl)), state_(std::make_shared<State>()) {}

HelperConnection::~HelperConnection() { stop(); }

// Calling start twice is harmless: the reconnector is made only once.
void HelperConnection::start() {
  if (reconnector_) return;
  reconnector_ = tub_.connect_to(furl_, &helper_schema(),
                                 on_helper_connected(state_, &clock_, tub_.executor()));
}

// Bumping the generation makes any pending check or disconnect callback of the current connection
// change nothing.
void HelperConnection::stop() {
  reconnector_.reset();
  ++state_->generation;
  state_->usable = false;
  state_->current = remote::RemoteReference();
}

// nullopt until a connection has passed check_connection, and again after a disconnect or stop.
std::optional<remote::RemoteReference> HelperConnection::helper() const {
  if (!state_->usable) return std::nullopt;
  return state_->current;
}

// --- AssistedUploader ----------------------------------------------------------------------

namespace {

// The helper's upload call, waited for while the helper keeps asking for ciphertext.
struct IdleWait {
  // last_activity is the clock's monotonic time of the helper's latest call on the reader; the
  // idle timer sets expired, and the end of the upload call sets finished.
  explicit IdleWait(asio::any_io_executor executor) : changed(std::move(executor)) {}
  runtime::Event changed;
  double last_activity = 0;
  bool finished = false;
  bool expired = false;
  Value value;
  std::exception_ptr failure;
};

// Passes the reader to the helper as a local reference and keeps the answer or the failure; either
// way finished is set and waiters are woken.
asio::awaitable<void> run_upload_call(std::shared_ptr<IdleWait> wait, remote::RemoteReference upload_helper,
                                      std::shared_ptr<RemoteEncryptedUploadable> reader) {
  try {
    std::vector<Value> args;
    args.push_back(Value::local(reader));
    wait->value = co_await upload_helper.call("upload", std::move(args));
  } catch (...) {
    wait->failure = std::current_exception();
  }
  wait->finished = true;
  wait->changed.notify_all();
}

// Holds only a weak_ptr, so a reader that the helper keeps after the upload does not keep the
// IdleWait alive.
std::function<void()> note_activity(std::shared_ptr<IdleWait> wait, runtime::Clock* clock) {
  return [weak = std::weak_ptr<IdleWait>(wait), clock] {
    if (auto w = weak.lock()) w->last_activity = clock->monotonic();
  };
}

// After `delay` seconds marks the wait expired and wakes it; the returned handle belongs to the
// waiting round.
std::unique_ptr<runtime::DelayedCall> arm_idle(runtime::Clock& clock, double delay,
                                               std::shared_ptr<IdleWait> wait) {
  return clock.call_later(delay, [wait] {
    wait->expired = true;
    wait->changed.notify_all();
  });
}

}  // namespace

AssistedUploader::AssistedUploader(asio::any_io_executor executor, runtime::Clock& clock,
                                   remote::RemoteReference helper,
                                   const grid::StorageFarmBroker& broker, runtime::WorkerPool& worker)
    : executor_(std::move(executor)),
      clock_(clock),
      helper_(std::move(helper)),
      broker_(broker),
      worker_(worker),
      status_(std::make_shared<UploadStatus>()) {
  status_->set_helper(true);
}

// Whatever run does, the status becomes inactive; a failure also sets the status to Failed before
// it is rethrown.
asio::awaitable<std::shared_ptr<UploadResults>> AssistedUploader::start(
    std::shared_ptr<EncryptAnUploadable> uploadable, std::string storage_index) {
  std::shared_ptr<UploadResults> results;
  std::exception_ptr failure;
  try {
    results = co_await run(std::move(uploadable), std::move(storage_index));
  } catch (...) {
    failure = std::current_exception();
  }
  status_->set_active(false);
  if (failure) {
    status_->set_status("Failed");
    std::rethrow_exception(failure);
  }
  co_return results;
}

asio::awaitable<std::shared_ptr<UploadResults>> AssistedUploader::run(
    std::shared_ptr<EncryptAnUploadable> uploadable, std::string storage_index) {
  using Seconds = std::chrono::duration<double>;
  // Timings use steady_clock, while the call and idle bounds use the injected clock.
  const auto started = std::chrono::steady_clock::now();
  auto results = std::make_shared<UploadResults>();
  uploadable->set_upload_status(status_);
  // The time spent in prepare is recorded as the storage_index timing.
  co_await uploadable->prepare(worker_);
  results->timings["storage_index"] = Seconds(std::chrono::steady_clock::now() - started).count();
  const std::uint64_t size = uploadable->get_size();
  const immutable::EncodingParameters parameters = uploadable->get_all_encoding_parameters();
  status_->set_size(size);
  status_->set_storage_index(storage_index);

  status_->set_status("Contacting Helper");
  const auto contacting = std::chrono::steady_clock::now();
  std::vector<Value> args;
  args.push_back(Value::bytes(storage_index));
  // A helper that does not answer upload_chk in time raises grid::CallTimedOut here, and start
  // marks the upload failed.
  Value answer = co_await within<Value>(clock_, HELPER_CALL_TIMEOUT, "upload_chk",
                                        helper_.call("upload_chk", std::move(args)));
  results->timings["contacting_helper"] =
      Seconds(std::chrono::steady_clock::now() - contacting).count();
  // Item 0 holds the results when the helper already has the file; item 1 is the upload helper
  // when it still needs ciphertext.
  Value record = answer.items()[0];
  const Value upload_helper = answer.items()[1];
  if (!upload_helper.is_none()) {
    status_->set_status("Uploading Ciphertext");
    auto wait = std::make_shared<IdleWait>(executor_);
    wait->last_activity = clock_.monotonic();
    auto reader = std::make_shared<RemoteEncryptedUploadable>(uploadable, worker_,
                                                              note_activity(wait, &clock_));
    asio::co_spawn(executor_, run_upload_call(wait, upload_helper.as_remote(), reader), asio::detached);
    // The upload call has no overall bound, only an idle one. Each round measures the idle time
    // since the helper's last call and fails once it reaches HELPER_IDLE_TIMEOUT; otherwise it
    // arms a timer for the time left, e.g. with a bound of T and 200 seconds idle, one firing in T
    // - 200, then measures again, since calls may have moved last_activity.
    while (!wait->finished) {
      const double idle = clock_.monotonic() - wait->last_activity;
      if (idle >= HELPER_IDLE_TIMEOUT) {
        throw grid::CallTimedOut(format("the helper asked for nothing for %g seconds",
                                        HELPER_IDLE_TIMEOUT));
      }
      // The previous round's timer left expired set, so it is cleared before a new timer is armed.
      wait->expired = false;
      auto deadline = arm_idle(clock_, HELPER_IDLE_TIMEOUT - idle, wait);
      while (!wait->finished && !wait->expired) co_await wait->changed.wait();
    }
    if (wait->failure) std::rethrow_exception(wait->failure);
    record = std::move(wait->value);
  } else {
    runtime::log_msg("helper says file is already uploaded", runtime::Level::OPERATIONAL, FACILITY);
    status_->set_progress(1, 1.0);
  }
  // Reached with none when upload_chk gave neither results nor an upload helper, or when the
  // upload call answered none.
  if (record.is_none()) throw HelperResultsError("the helper gave no results");

  status_->set_status("Building Readcap");
  const HelperResults helper_results = parse_helper_results(record);
  // Each UEB field named here must be present as a non-negative integer.
  const auto ueb_number = [&](const char* key) -> std::uint64_t {
    auto it = helper_results.uri_extension_data.find(key);
    if (it == helper_results.uri_extension_data.end() || !std::holds_alternative<std::uint64_t>(it->second)) {
      throw HelperResultsError(std::string("the helper's UEB has no usable '") + key + "'");
    }
    return std::get<std::uint64_t>(it->second);
  };
  // The helper's UEB must agree with the local k, N, segment size and file size: with k = 3 here
  // and a UEB saying 4, the error reads "says needed_shares = 4, but it is 3 here".
  const std::pair<const char*, std::uint64_t> expected[] = {
      {"needed_shares", static_cast<std::uint64_t>(parameters.needed_shares)},
      {"total_shares", static_cast<std::uint64_t>(parameters.total_shares)},
      {"segment_size", parameters.segment_size},
      {"size", size}};
  for (const auto& [key, local] : expected) {
    const std::uint64_t theirs = ueb_number(key);
    if (theirs != local) {
      throw HelperResultsError(format("the helper's UEB says %s = %llu, but it is %llu here", key,
                                      static_cast<unsigned long long>(theirs),
                                      static_cast<unsigned long long>(local)));
    }
  }
  // The verify cap joins the storage index and the helper's UEB hash with the local k, N and size.
  const caps::CHKFileVerifierURI verify(storage_index, helper_results.uri_extension_hash,
                                        static_cast<std::uint64_t>(parameters.needed_shares),
                                        static_cast<std::uint64_t>(parameters.total_shares), size);
  for (const auto& [name, seconds] : helper_results.timings) {
    // The helper's own total is renamed helper_total so that it is not overwritten by this
    // upload's total set below.
    results->timings[name == "total" ? "helper_total" : name] = seconds;
  }
  results->file_size = size;
  results->ciphertext_fetched = helper_results.ciphertext_fetched;
  results->preexisting_shares = helper_results.preexisting_shares;
  results->pushed_shares = helper_results.pushed_shares;
  // With an old-style share map from the helper, results->sharemap keeps its initial value.
  if (helper_results.sharemap) results->sharemap = *helper_results.sharemap;
  results->servermap = helper_results.servermap;
  results->uri_extension_data = helper_results.uri_extension_data;
  results->uri_extension_hash = helper_results.uri_extension_hash;
  results->verifycapstr = verify.to_string();
  results->timings["total"] = Seconds(std::chrono::steady_clock::now() - started).count();
  status_->set_status("Finished");
  co_return results;
}

}  // namespace ferrowind::upload
