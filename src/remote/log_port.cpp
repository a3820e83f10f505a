/*
 * Serves a node's logging over the remote-object protocol and announces it to log gatherers.
 * LogPort registers one handler per RILogPort method. subscribe adds a Subscription as a runtime
 * log sink and spawns forward_records, which drains its queue on the executor and calls the
 * observer's msg. end_subscription ends a subscription and is reached from unsubscribe, observer
 * disconnect or LogPort's destruction; a failed msg call only sets stopped. LogGathererClients
 * keeps one reconnector per gatherer furl, each spawning announce_log_port on connection.
 */
#include "remote/log_port.hpp"

#include "ferrowind/util/durable_file.hpp"
#include "remote/constraint.hpp"
#include "remote/failure.hpp"
#include "remote/interface.hpp"
#include "remote/log.hpp"
#include "remote/reconnector.hpp"
#include "remote/tub.hpp"
#include "remote/value.hpp"
#include "runtime/event.hpp"
#include "runtime/incident.hpp"
#include "runtime/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <mutex>

namespace remote {

namespace asio = boost::asio;

namespace {

// Longer messages are cut to this many bytes in each forwarded record.
constexpr std::size_t MAX_RECORD_TEXT = 64 * 1024;

// A record is a dict of at most 16 entries keyed by text of at most 32 characters, with
// unconstrained values; record_value fills six.
Constraint record_constraint() {
  return Constraint::dict_of(Constraint::text(32), Constraint::any(), 16);
}

}  // namespace

// Function-local statics build each schema once, on first call; the port schema refers to the
// observer schema and the gatherer schema to the port schema.
const InterfaceSchema& log_observer_schema() {
  static const InterfaceSchema schema(
      "RILogObserver.remote.varno",
      {MethodSchema{"msg", {{"record", record_constraint()}}, Constraint::none()}});
  return schema;
}

const InterfaceSchema& log_port_schema() {
  static const InterfaceSchema schema(
      "RILogPort.remote.varno",
      {
          MethodSchema{"get_versions", {},
                       Constraint::dict_of(Constraint::text(100), Constraint::text(200), 32)},
          MethodSchema{"get_pid", {}, Constraint::integer()},
          MethodSchema{"list_incidents", {},
                       Constraint::list_of(Constraint::text(200), MAX_LISTED_INCIDENTS)},
          MethodSchema{"get_incident", {{"name", Constraint::text(200)}},
                       Constraint::text(MAX_INCIDENT_BYTES)},
          MethodSchema{"subscribe_to_all",
                       {{"observer", Constraint::reference(log_observer_schema())}},
                       Constraint::none()},
          MethodSchema{"unsubscribe",
                       {{"observer", Constraint::reference(log_observer_schema())}},
                       Constraint::none()},
      });
  return schema;
}

const InterfaceSchema& log_gatherer_schema() {
  static const InterfaceSchema schema(
      "RILogGatherer.remote.varno",
      {MethodSchema{"logport",
                    {{"nodeid", Constraint::bytes_exactly(20)},
                     {"port", Constraint::reference(log_port_schema())}},
                    Constraint::none()}});
  return schema;
}

// One observer following the log. The facility log calls `write` under its lock, from any
// thread: the record is queued and the loop is woken; the sender coroutine, on the loop,
// passes records on one call at a time, so a slow observer holds at most the queue bound.
struct LogPort::Subscription : runtime::LogSink,
                               std::enable_shared_from_this<LogPort::Subscription> {
  Subscription(asio::any_io_executor executor, RemoteReference observer)
      : executor(executor), observer(std::move(observer)), ready(executor) {}

  // Runs under the facility log's lock on any thread, so it touches the queue only under `lock`
  // and leaves waking to a post onto the executor. A full queue drops the record and counts it in
  // `dropped`.
  void write(const runtime::LogRecord& record) override {
    {
      std::lock_guard guard(lock);
      if (queue.size() >= MAX_QUEUED_LOG_RECORDS) {
        ++dropped;
        return;
      }
      queue.push_back(record);
      // The sender is woken once per batch, not once per record.
      if (queue.size() > 1) return;
    }
    // The posted handler holds only a weak pointer, so it does nothing if the subscription is
    // destroyed before it runs.
    std::weak_ptr<Subscription> weak = weak_from_this();
    asio::post(executor, [weak] {
      if (auto self = weak.lock()) self->ready.notify_all();
    });
  }

  // Swaps the whole queue out under the lock, so the sender works through a batch without holding
  // the lock while calls are awaited.
  std::deque<runtime::LogRecord> take() {
    std::lock_guard guard(lock);
    return std::exchange(queue, {});
  }

  asio::any_io_executor executor;
  RemoteReference observer;
  runtime::Event ready;
  bool stopped = false;
  std::mutex lock;
  std::deque<runtime::LogRecord> queue;
  std::size_t dropped = 0;
};

namespace {

// Time goes out in whole milliseconds: a record at 12.3456 s gives 12345. A missing parent becomes
// none.
Value record_value(const runtime::LogRecord& record) {
  std::string message = record.message.substr(0, MAX_RECORD_TEXT);
  Value::Entries entries;
  entries.emplace_back(Value::text("id"), Value::unsigned_integer(record.id));
  entries.emplace_back(Value::text("parent"),
                       record.parent ? Value::unsigned_integer(*record.parent) : Value::none());
  entries.emplace_back(Value::text("time"),
                       Value::integer(static_cast<std::int64_t>(record.time * 1000)));
  entries.emplace_back(Value::text("facility"), Value::text(record.facility));
  entries.emplace_back(Value::text("level"), Value::integer(static_cast<int>(record.level)));
  entries.emplace_back(Value::text("message"), Value::text(std::move(message)));
  return Value::dict(std::move(entries));
}

// Sends queued records until the subscription stops or the observer fails.
asio::awaitable<void> forward_records(std::shared_ptr<LogPort::Subscription> subscription) {
  // stopped is rechecked after every wake and between records, so end_subscription's notify_all
  // ends the loop; records still queued then are never sent.
  while (!subscription->stopped) {
    std::deque<runtime::LogRecord> records = subscription->take();
    if (records.empty()) {
      co_await subscription->ready.wait();
      continue;
    }
    for (const runtime::LogRecord& record : records) {
      if (subscription->stopped) break;
      std::vector<Value> args;
      args.push_back(record_value(record));
      // Only one call is awaited at a time, so records reach the observer in queue order; any
      // failure ends the loop.
      try {
        co_await subscription->observer.call("msg", std::move(args));
      } catch (const std::exception&) {
        subscription->stopped = true;
      }
    }
  }
}

// A missing file and a read error give different texts, and neither names the path.
std::string read_incident(const std::filesystem::path& path) {
  std::optional<std::string> text;
  try {
    text = ferrowind::util::read_file_if_exists(path, MAX_INCIDENT_BYTES);
  } catch (const std::filesystem::filesystem_error&) {
    throw std::runtime_error("incident cannot be read");
  }
  if (!text) throw std::runtime_error("no such incident");
  return std::move(*text);
}

}  // namespace

LogPort::LogPort(asio::any_io_executor executor, std::map<std::string, std::string> versions,
                 std::filesystem::path incident_directory)
    : Referenceable(log_port_schema()),
      executor_(std::move(executor)),
      versions_(std::move(versions)),
      incident_directory_(std::move(incident_directory)) {
  // The handlers below index args[0] without a size check; the schema gives get_incident,
  // subscribe_to_all and unsubscribe exactly one argument each.
  define("get_versions", [this](std::vector<Value>) -> asio::awaitable<Value> {
    Value::Entries entries;
    for (const auto& [key, value] : versions_) {
      entries.emplace_back(Value::text(key), Value::text(value));
    }
    co_return Value::dict(std::move(entries));
  });
  define("get_pid", [](std::vector<Value>) -> asio::awaitable<Value> {
    co_return Value::integer(getpid());
  });
  define("list_incidents", [this](std::vector<Value>) -> asio::awaitable<Value> {
    std::vector<std::string> names = runtime::list_incidents(incident_directory_);
    // Only the last MAX_LISTED_INCIDENTS names are sent: with 1200 names, skip is 200 and names
    // 200 to 1199 go out.
    std::size_t skip = names.size() > MAX_LISTED_INCIDENTS ? names.size() - MAX_LISTED_INCIDENTS : 0;
    std::vector<Value> items;
    for (std::size_t i = skip; i < names.size(); ++i) items.push_back(Value::text(names[i]));
    co_return Value::list(std::move(items));
  });
  define("get_incident", [this](std::vector<Value> args) -> asio::awaitable<Value> {
    // Only report names are served: a name cannot leave the incident directory.
    const std::string& name = args[0].as_text();
    if (!runtime::is_incident_name(name)) throw std::runtime_error("no such incident");
    co_return Value::text(read_incident(incident_directory_ / name));
  });
  define("subscribe_to_all", [this](std::vector<Value> args) -> asio::awaitable<Value> {
    subscribe(args[0].as_remote());
    co_return Value::none();
  });
  define("unsubscribe", [this](std::vector<Value> args) -> asio::awaitable<Value> {
    unsubscribe(args[0].as_remote());
    co_return Value::none();
  });
}

namespace {

void end_subscription(const std::shared_ptr<LogPort::Subscription>& subscription) {
  subscription->stopped = true;
  subscription->ready.notify_all();
  runtime::remove_log_sink(subscription);
}

}  // namespace

// Not a coroutine: the disconnect callback owns a capture (see the coroutine pitfalls).
void LogPort::subscribe(RemoteReference observer) {
  // Stopped subscriptions are pruned first, so an observer whose calls failed can subscribe again
  // and dead entries do not count toward MAX_LOG_SUBSCRIBERS. Subscribing the same observer twice
  // does nothing.
  std::erase_if(subscriptions_, [](const auto& s) { return s->stopped; });
  for (const auto& existing : subscriptions_) {
    if (existing->observer == observer) return;
  }
  if (subscriptions_.size() >= MAX_LOG_SUBSCRIBERS) {
    throw std::runtime_error("too many log subscribers");
  }
  auto subscription = std::make_shared<Subscription>(executor_, std::move(observer));
  subscriptions_.push_back(subscription);
  // The callback holds only a weak pointer, so it keeps no subscription alive after the port has
  // dropped it.
  std::weak_ptr<Subscription> weak = subscription;
  subscription->observer.notify_on_disconnect([weak] {
    if (auto s = weak.lock()) end_subscription(s);
  });
  // The sink is added before the sender is spawned; the coroutine starts by draining whatever was
  // queued in between.
  runtime::add_log_sink(subscription);
  asio::co_spawn(executor_, forward_records(subscription), asio::detached);
}

void LogPort::unsubscribe(const RemoteReference& observer) {
  std::erase_if(subscriptions_, [&](const auto& s) {
    if (!(s->observer == observer)) return false;
    end_subscription(s);
    return true;
  });
}

// Ends every subscription, stopped or not, so no sink of this port stays registered. The sender
// coroutines hold their own shared_ptr and leave at their next check.
LogPort::~LogPort() {
  for (const auto& subscription : subscriptions_) end_subscription(subscription);
}

// Entries not yet pruned by subscribe may already be stopped, so they are filtered out here.
std::size_t LogPort::subscriber_count() const {
  return static_cast<std::size_t>(std::count_if(subscriptions_.begin(), subscriptions_.end(),
                                                [](const auto& s) { return !s->stopped; }));
}

namespace {

asio::awaitable<void> announce_log_port(RemoteReference gatherer, std::string nodeid,
                                        std::shared_ptr<LogPort> port) {
  std::vector<Value> args;
  args.push_back(Value::bytes(nodeid));
  args.push_back(Value::local(port));
  // A refusal is logged at UNUSUAL level and not retried here; the next connection calls again.
  try {
    co_await gatherer.call("logport", std::move(args));
  } catch (const std::exception& e) {
    log(std::string("log gatherer refused our log port: ") + e.what(), runtime::Level::UNUSUAL);
  }
}

}  // namespace

LogGathererClients::LogGathererClients(Tub& tub, std::string nodeid,
                                       std::shared_ptr<LogPort> port,
                                       const std::vector<std::string>& gatherer_furls) {
  for (const std::string& furl : gatherer_furls) {
    // Each callback copies nodeid and the shared port, so it stays usable for every reconnection
    // after this constructor returns.
    auto on_connected = [executor = tub.executor(), nodeid, port](RemoteReference gatherer) {
      asio::co_spawn(executor, announce_log_port(std::move(gatherer), nodeid, port),
                     asio::detached);
    };
    reconnectors_.push_back(tub.connect_to(furl, &log_gatherer_schema(), on_connected));
  }
}

LogGathererClients::~LogGathererClients() = default;

}  // namespace remote
