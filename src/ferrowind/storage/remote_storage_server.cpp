/*
 * Exposes a StorageServer and its bucket readers and writers as remotely callable objects. Each
 * define() binds a method name of the schema to a coroutine that unpacks positional Value
 * arguments, calls the local object and packs the result. allocate_buckets wraps each new writer
 * in a RemoteBucketWriter and, when the caller passes a remote canary, registers for its
 * disconnect so the writer is told of it. Those registrations live in the shared Canaries map: the
 * server's writer-close handler removes one through a weak pointer, and the destructor cancels any
 * still held.
 */
#include "ferrowind/storage/remote_storage_server.hpp"

#include "ferrowind/storage/server_errors.hpp"
#include "remote/failure.hpp"

#include "ferrowind/storage/bucket_reader.hpp"
#include "ferrowind/storage/bucket_writer.hpp"
#include "ferrowind/storage/storage_schema.hpp"
#include "ferrowind/storage/storage_server.hpp"

namespace ferrowind::storage {

namespace asio = boost::asio;
using remote::Value;

namespace {

// Copies the byte string out of the value into an owned std::string.
std::string bytes_of(const Value& value) { return value.as_bytes().str(); }

}  // namespace

// The disconnect registration of every open writer, keyed by the writer. Shared with the
// server's close handler, which may outlive the front.
struct RemoteStorageServer::Canaries {
  struct Watch {
    // Keeps the canary reference and the token from notify_on_disconnect, both needed to cancel
    // the registration.
    remote::RemoteReference canary;
    remote::DisconnectToken token = 0;
  };
  // The raw pointer serves only as a lookup key; ownership of the writer lies elsewhere.
  std::map<const BucketWriter*, Watch> watches;

  void forget(const BucketWriter& writer) {
    const auto it = watches.find(&writer);
    if (it == watches.end()) return;
    // Copied before erasing, so the reference and token remain valid for the cancel call after the
    // entry is gone.
    const Watch watch = it->second;
    watches.erase(it);
    watch.canary.dont_notify_on_disconnect(watch.token);
  }
};

RemoteBucketWriter::RemoteBucketWriter(std::shared_ptr<BucketWriter> writer,
                                       runtime::WorkerPool& worker)
    : Referenceable(bucket_writer_schema()), writer_(std::move(writer)), worker_(worker) {
  define("write", [this](std::vector<Value> args) -> asio::awaitable<Value> {
    // Arguments are passed through in order: an unsigned integer, then bytes.
    writer_->write(args[0].as_uint64(), args[1].as_bytes().view());
    co_return Value();
  });
  define("close", [this](std::vector<Value>) -> asio::awaitable<Value> {
    // The close is handed to the server's worker pool and awaited, so the reply follows its
    // completion.
    co_await writer_->close_off_loop(worker_);
    co_return Value();
  });
  define("abort", [this](std::vector<Value>) -> asio::awaitable<Value> {
    writer_->abort();
    co_return Value();
  });
}

RemoteBucketReader::RemoteBucketReader(std::shared_ptr<BucketReader> reader)
    : Referenceable(bucket_reader_schema()), reader_(std::move(reader)) {
  define("read", [this](std::vector<Value> args) -> asio::awaitable<Value> {
    // The reader's result is wrapped as a bytes value for the reply.
    co_return Value::bytes(remote::Bytes(reader_->read(args[0].as_uint64(), args[1].as_uint64())));
  });
  define("advise_corrupt_share", [this](std::vector<Value> args) -> asio::awaitable<Value> {
    reader_->advise_corrupt_share(args[0].as_bytes().view());
    co_return Value();
  });
}

RemoteStorageServer::RemoteStorageServer(StorageServer& server)
    : Referenceable(storage_server_schema()),
      server_(server),
      canaries_(std::make_shared<Canaries>()) {
  // The server's refusals carry texts meant for its callers; other storage failures may name
  // paths and stay with the server.
  remote::declare_failure_kind<ConflictingWriteError>();
  remote::declare_failure_kind<BucketClosedError>();
  remote::declare_failure_kind<BadRequestError>();
  remote::declare_failure_kind<StorageServerGoneError>();
  // The handler holds only a weak pointer, so once this front and its Canaries are gone it does
  // nothing.
  server_.register_bucket_writer_close_handler(
      [weak = std::weak_ptr<Canaries>(canaries_)](BucketWriter& writer) {
        if (const auto canaries = weak.lock()) canaries->forget(writer);
      });

  define("get_version", [this](std::vector<Value>) -> asio::awaitable<Value> {
    co_return version_to_value(server_.get_version());
  });

  define("allocate_buckets", [this](std::vector<Value> args) -> asio::awaitable<Value> {
    std::set<std::uint32_t> sharenums;
    // Share numbers go into a set, so duplicates collapse, and each is narrowed to 32 bits.
    for (const Value& n : args[3].items()) sharenums.insert(static_cast<std::uint32_t>(n.as_uint64()));
    // A canary is optional; without a remote reference it stays invalid and no disconnect watch is
    // registered.
    const remote::RemoteReference canary = args[5].kind() == Value::Kind::Remote
                                               ? args[5].as_remote()
                                               : remote::RemoteReference();
    AllocateResult result =
        server_.allocate_buckets(args[0].as_bytes().view(), args[1].as_bytes().view(),
                                 args[2].as_bytes().view(), sharenums, args[4].as_uint64(),
                                 /*owner_num=*/0, /*renew_leases=*/true);
    std::vector<Value> already;
    for (const std::uint32_t n : result.already_have) already.push_back(Value::unsigned_integer(n));
    Value::Entries writers;
    for (auto& [shnum, writer] : result.writers) {
      if (canary.valid()) {
        // The entry exists before registering, and the token is later stored through a fresh
        // lookup, so an entry removed meanwhile is not recreated.
        canaries_->watches[writer.get()].canary = canary;
        const auto token =
            canary.notify_on_disconnect([weak = std::weak_ptr<BucketWriter>(writer)] {
              if (const auto w = weak.lock()) w->disconnected();
            });
        // The notification may already have run (a canary whose connection is gone).
        const auto watch = canaries_->watches.find(writer.get());
        if (watch != canaries_->watches.end()) watch->second.token = token;
      }
      // Each writer is wrapped with the server's flush worker, which its remote close uses.
      writers.emplace_back(Value::unsigned_integer(shnum),
                           Value::local(std::make_shared<RemoteBucketWriter>(writer, server_.flush_worker())));
    }
    // Replies with a pair: the set of share numbers already held and a dict from share number to
    // writer.
    co_return Value::tuple({Value::set(std::move(already)), Value::dict(std::move(writers))});
  });

  define("add_lease", [this](std::vector<Value> args) -> asio::awaitable<Value> {
    server_.add_lease(args[0].as_bytes().view(), args[1].as_bytes().view(),
                      args[2].as_bytes().view());
    co_return Value();
  });

  define("get_buckets", [this](std::vector<Value> args) -> asio::awaitable<Value> {
    Value::Entries readers;
    for (auto& [shnum, reader] : server_.get_buckets(args[0].as_bytes().view())) {
      // Each reader is wrapped in its own remote object, keyed by share number.
      readers.emplace_back(Value::unsigned_integer(shnum),
                           Value::local(std::make_shared<RemoteBucketReader>(reader)));
    }
    co_return Value::dict(std::move(readers));
  });

  define("slot_readv", [this](std::vector<Value> args) -> asio::awaitable<Value> {
    std::vector<std::uint32_t> shares;
    // Share numbers keep their order and duplicates here, unlike allocate_buckets.
    for (const Value& n : args[1].items()) shares.push_back(static_cast<std::uint32_t>(n.as_uint64()));
    co_return read_result_to_value(
        server_.slot_readv(args[0].as_bytes().view(), shares, read_vector_from_value(args[2])));
  });

  define("slot_testv_and_readv_and_writev",
         [this](std::vector<Value> args) -> asio::awaitable<Value> {
           const auto& secrets = args[1].items();
           // The second argument is a list of three byte strings, copied into SlotSecrets in that
           // order.
           const SlotSecrets slot_secrets{bytes_of(secrets[0]), bytes_of(secrets[1]),
                                          bytes_of(secrets[2])};
           auto [ok, reads] = server_.slot_testv_and_readv_and_writev(
               args[0].as_bytes().view(), slot_secrets, tw_vectors_from_value(args[2]),
               read_vector_from_value(args[3]), /*renew_leases=*/true);
           // Replies with a pair: whether the write vectors were applied, and the reads.
           co_return Value::tuple({Value::boolean(ok), read_result_to_value(reads)});
         });

  define("advise_corrupt_share", [this](std::vector<Value> args) -> asio::awaitable<Value> {
    server_.advise_corrupt_share(args[0].as_bytes().view(), args[1].as_bytes().view(),
                                 static_cast<std::uint32_t>(args[2].as_uint64()),
                                 args[3].as_bytes().view());
    co_return Value();
  });
}

RemoteStorageServer::~RemoteStorageServer() {
  // Cancels every disconnect registration still held; the writers themselves are left as they are.
  for (auto& [writer, watch] : canaries_->watches) {
    watch.canary.dont_notify_on_disconnect(watch.token);
  }
}

// Counts the writers whose canary registration is still present.
std::size_t RemoteStorageServer::watched_writers() const { return canaries_->watches.size(); }

}  // namespace ferrowind::storage
