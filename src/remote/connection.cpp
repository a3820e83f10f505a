#include "remote/connection.hpp"

#include "remote/failure.hpp"
#include "remote/interface.hpp"
#include "remote/log.hpp"
#include "remote/referenceable.hpp"
#include "remote/tls_context.hpp"
#include "runtime/clock.hpp"
#include "runtime/event.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <limits>

namespace remote::detail {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Small pieces of queued frames are gathered into one TLS write up to this size.
constexpr std::size_t coalesce_limit = 64 * 1024;

// What a held call costs beyond its frame (the decoded message), so that a flood of tiny
// calls meets the held-call limit too.
constexpr std::size_t held_call_overhead = 256;

// Log lines about the peer's failed or refused calls: at most this many per window.
constexpr std::size_t call_log_burst = 10;
constexpr double call_log_window = 60;

std::string short_id(const std::string& tub_id) { return tub_id.substr(0, 8); }

// The completion condition of the reads and writes: transfers everything, as transfer_all
// does, and tells the connection about every piece that moved.
struct NoteProgress {
  Connection* connection;
  bool incoming;
  std::size_t operator()(const boost::system::error_code& ec, std::size_t transferred) const {
    if (ec) return 0;
    if (transferred > 0) connection->note_progress(incoming);
    return 65536;
  }
};

}  // namespace

struct Connection::Stream {
  Stream(tcp::socket socket, asio::ssl::context& context)
      : tls(std::move(socket), context),
        writer_wakeup(tls.get_executor()),
        space_wakeup(tls.get_executor()) {}

  asio::ssl::stream<tcp::socket> tls;
  std::shared_ptr<asio::ssl::context> context;
  runtime::Event writer_wakeup;  // the queue gained a frame, or the connection closed
  runtime::Event space_wakeup;   // the queue fell to half its limit, or the connection closed
  std::deque<OutgoingFrame> queue;
  std::size_t queued_bytes = 0;
};

// A call waiting for its answer; the caller sleeps on `signal` until `done`.
struct Connection::Pending {
  explicit Pending(asio::any_io_executor executor) : signal(std::move(executor)) {}
  runtime::Event signal;
  bool done = false;
  std::exception_ptr failure;
  Value result;
  const MethodSchema* schema = nullptr;
};

asio::awaitable<std::shared_ptr<Connection>> Connection::establish(
    tcp::socket socket, std::shared_ptr<asio::ssl::context> tls, bool client,
    std::optional<std::string> expected_tub_id, ConnectionSettings settings,
    runtime::Clock& clock, std::shared_ptr<Referenceable> bootstrap) {
  socket.set_option(tcp::no_delay(true));
  auto stream = std::make_unique<Stream>(std::move(socket), *tls);
  stream->context = tls;
  bool timed_out = false;
  auto* raw = stream.get();
  auto timeout = clock.call_later(settings.handshake_timeout, [raw, &timed_out] {
    timed_out = true;
    boost::system::error_code ignored;
    raw->tls.lowest_layer().close(ignored);
  });
  boost::system::error_code ec;
  co_await stream->tls.async_handshake(
      client ? asio::ssl::stream_base::client : asio::ssl::stream_base::server,
      asio::redirect_error(asio::use_awaitable, ec));
  timeout->cancel();
  if (timed_out) throw ConnectionFailure("TLS handshake timed out");
  if (ec) throw ConnectionFailure("TLS handshake failed: " + ec.message());
  auto peer = ::remote::detail::peer_tub_id(stream->tls.native_handle());
  if (!peer) throw ConnectionFailure("peer presented no certificate");
  if (expected_tub_id && *peer != *expected_tub_id) {
    throw ConnectionFailure("peer certificate does not match the tub ID of the furl");
  }
  co_return std::make_shared<Connection>(std::move(stream), *peer, !client, std::move(settings),
                                         clock, std::move(bootstrap));
}

Connection::Connection(std::unique_ptr<Stream> stream, std::string peer_tub_id, bool inbound,
                       ConnectionSettings settings, runtime::Clock& clock,
                       std::shared_ptr<Referenceable> bootstrap)
    : stream_(std::move(stream)),
      peer_tub_id_(std::move(peer_tub_id)),
      inbound_(inbound),
      settings_(std::move(settings)),
      clock_(clock),
      bootstrap_(std::move(bootstrap)),
      call_log_budget_(call_log_burst, call_log_window) {
  established_at_ = last_received_ = clock_.now();
  last_progress_in_ = last_progress_out_ = last_sent_ = last_ping_ = clock_.monotonic();
}

Connection::~Connection() = default;

std::string Connection::remote_address() const {
  boost::system::error_code ec;
  auto endpoint = stream_->tls.lowest_layer().remote_endpoint(ec);
  if (ec) return "?";
  if (endpoint.address().is_v4()) {
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
  }
  return endpoint.address().to_string();
}

void Connection::start(std::function<void(Connection&)> on_closed) {
  on_closed_ = std::move(on_closed);
  auto executor = stream_->tls.get_executor();
  auto self = shared_from_this();
  asio::co_spawn(executor, read_loop(), [self](std::exception_ptr) {});
  asio::co_spawn(executor, write_loop(), [self](std::exception_ptr) {});
  schedule_watchdog();
  log("connected to " + short_id(peer_tub_id_) + (inbound_ ? " (inbound)" : " (outbound)"));
}

void Connection::close(const std::string& reason, bool peer_fault) {
  if (closed_) return;
  closed_ = true;
  auto self = shared_from_this();
  log("connection to " + short_id(peer_tub_id_) + " closed: " + reason,
      peer_fault ? runtime::Level::WEIRD : runtime::Level::OPERATIONAL);
  watchdog_call_.reset();
  boost::system::error_code ignored;
  stream_->tls.lowest_layer().close(ignored);
  stream_->writer_wakeup.notify_all();
  stream_->space_wakeup.notify_all();
  stream_->queue.clear();
  stream_->queued_bytes = 0;
  // Held calls never start; their references are dropped with them.
  auto held = std::move(held_);
  held_.clear();
  held_bytes_ = 0;
  held.clear();
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [id, call] : pending) {
    call->failure = std::make_exception_ptr(DeadReferenceError("Connection was lost"));
    call->done = true;
    call->signal.notify_all();
  }
  // Handlers still running serve nobody now: they are cancelled from the loop, not from
  // here, since close() may run inside one of them (its answer overflowing the send queue)
  // and a coroutine must not be cancelled while it runs. A handler that finishes before
  // then has left `running_` and is not touched.
  if (!running_.empty()) {
    std::vector<std::uint64_t> serials;
    for (auto& [serial, signal] : running_) serials.push_back(serial);
    asio::post(stream_->tls.get_executor(), [self, serials = std::move(serials)] {
      for (std::uint64_t serial : serials) {
        auto it = self->running_.find(serial);
        if (it != self->running_.end()) it->second->emit(asio::cancellation_type::terminal);
      }
    });
  }
  exports_.clear();
  auto watchers = std::move(disconnect_watchers_);
  disconnect_watchers_.clear();
  for (auto& [token, fn] : watchers) asio::post(stream_->tls.get_executor(), std::move(fn));
  if (on_closed_) {
    auto callback = std::move(on_closed_);
    on_closed_ = nullptr;
    callback(*this);
  }
}

void Connection::note_progress(bool incoming) {
  (incoming ? last_progress_in_ : last_progress_out_) = clock_.monotonic();
}

asio::awaitable<void> Connection::read_loop() {
  std::string reason;
  bool peer_fault = false;
  try {
    while (!closed_) {
      std::array<std::uint8_t, frame_header_size> header;
      co_await asio::async_read(stream_->tls, asio::buffer(header), NoteProgress{this, true},
                                asio::use_awaitable);
      note_progress(true);
      std::size_t length = decode_frame_header(header, settings_.max_frame_size);
      // The body must arrive within the frame deadline: a peer cannot hold a large
      // announced length by trickling its bytes in.
      frame_started_ = last_progress_in_;
      reading_body_ = true;
      if (settings_.frame_timeout && frame_started_ + *settings_.frame_timeout < watchdog_due_) {
        schedule_watchdog();
      }
      auto body = std::make_shared_for_overwrite<std::uint8_t[]>(length);
      co_await asio::async_read(stream_->tls, asio::buffer(body.get(), length),
                                NoteProgress{this, true}, asio::use_awaitable);
      reading_body_ = false;
      note_progress(true);
      last_received_ = clock_.now();
      if (closed_) break;
      const std::uint8_t* data = body.get();
      Bytes frame(std::shared_ptr<const void>(std::move(body)), data, length);
      handle(decode_message(frame, *this, settings_.limits), length);
    }
  } catch (const DecodeError& e) {
    reason = std::string("protocol error: ") + e.what();
    peer_fault = true;
  } catch (const boost::system::system_error& e) {
    reason = e.code() == asio::error::eof ? "closed by peer" : "connection lost: " + e.code().message();
  } catch (const std::exception& e) {
    reason = std::string("failure: ") + e.what();
  }
  close(reason.empty() ? "closed" : reason, peer_fault);
}

void Connection::set_cork(bool on) {
  const int value = on ? 1 : 0;
  // A hint only: a socket that refuses it still carries the bytes.
  (void)::setsockopt(stream_->tls.lowest_layer().native_handle(), IPPROTO_TCP, TCP_CORK, &value,
                     sizeof value);
}

asio::awaitable<void> Connection::write_loop() {
  std::vector<std::uint8_t> gathered;
  try {
    while (!closed_) {
      if (stream_->queue.empty()) {
        co_await stream_->writer_wakeup.wait();
        continue;
      }
      // Gather the small pieces at the front into one write; a bulk piece goes on its own.
      gathered.clear();
      Bytes bulk;
      std::size_t frames_done = 0;
      std::size_t bytes_done = 0;
      auto& queue = stream_->queue;
      std::size_t piece = 0;
      while (frames_done < queue.size()) {
        auto& frame = queue[frames_done];
        const Bytes& p = frame.pieces[piece];
        bool big = p.size() >= coalesce_limit;
        bool stop = false;
        if (big || gathered.size() + p.size() > coalesce_limit) {
          if (!gathered.empty()) break;
          bulk = p;
          stop = true;
        } else {
          gathered.insert(gathered.end(), p.data(), p.data() + p.size());
        }
        if (++piece == frame.pieces.size()) {
          bytes_done += frame.size;
          ++frames_done;
          piece = 0;
        }
        if (stop) break;
      }
      // The frames stay queued while they are written; new frames only join at the back.
      auto consumed_pieces = piece;
      if (!gathered.empty()) {
        co_await asio::async_write(stream_->tls, asio::buffer(gathered), NoteProgress{this, false},
                                   asio::use_awaitable);
      } else {
        // TLS hands the socket one record (about 16 KiB) per send; corked, the kernel sends
        // full segments, so the peer is woken a quarter as often. Uncorking pushes the rest.
        set_cork(true);
        co_await asio::async_write(stream_->tls, asio::buffer(bulk.data(), bulk.size()),
                                   NoteProgress{this, false}, asio::use_awaitable);
        set_cork(false);
      }
      if (closed_) break;
      note_progress(false);
      last_sent_ = last_progress_out_;
      for (std::size_t i = 0; i < frames_done; ++i) queue.pop_front();
      if (consumed_pieces > 0) {
        auto& front = queue.front();
        std::size_t written = 0;
        for (std::size_t i = 0; i < consumed_pieces; ++i) written += front.pieces[i].size();
        front.pieces.erase(front.pieces.begin(), front.pieces.begin() + consumed_pieces);
        front.size -= written;
        bytes_done += written;
      }
      stream_->queued_bytes -= bytes_done;
      if (stream_->queued_bytes <= settings_.max_send_queue_bytes / 2) {
        stream_->space_wakeup.notify_all();
      }
    }
  } catch (const boost::system::system_error& e) {
    close("connection lost while sending: " + e.code().message());
  }
}

void Connection::handle(Message message, std::size_t frame_size) {
  std::visit(
      [&](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, CallMessage>) {
          accept_call(std::move(m), frame_size);
        } else if constexpr (std::is_same_v<T, AnswerMessage>) {
          finish_call(m.request_id, nullptr, std::move(m.result));
        } else if constexpr (std::is_same_v<T, ErrorMessage>) {
          finish_call(m.request_id,
                      std::make_exception_ptr(RemoteFailure(std::move(m.kind), std::move(m.text))),
                      Value());
        } else if constexpr (std::is_same_v<T, DecrefMessage>) {
          if (!exports_.release(m.object_id, m.count)) {
            throw DecodeError("decref of an object that was not sent that often");
          }
        } else if constexpr (std::is_same_v<T, PingMessage>) {
          send(PongMessage{m.nonce});
        }
      },
      message);
}

// At the limit of calls in progress only the start of new calls waits: the connection keeps
// reading, so the answers to our own calls (which the running handlers may be waiting for),
// decrefs and pings still arrive. Calls start in arrival order.
void Connection::accept_call(CallMessage call, std::size_t frame_size) {
  if (held_.empty() && incoming_in_progress_ < settings_.max_incoming_calls) {
    start_call(std::move(call));
    return;
  }
  std::size_t cost = frame_size + held_call_overhead;
  // One call is always held, whatever its size: a limit below the frame size must not
  // make a single call of the largest size a fault.
  if (!held_.empty() && held_bytes_ + cost > settings_.max_held_call_bytes) {
    throw DecodeError("peer sent calls beyond the limit of " +
                      std::to_string(settings_.max_held_call_bytes) + " bytes held back");
  }
  held_bytes_ += cost;
  held_.push_back(HeldCall{std::move(call), cost});
}

void Connection::start_call(CallMessage call) {
  ++incoming_in_progress_;
  auto signal = std::make_shared<asio::cancellation_signal>();
  std::uint64_t serial = next_serial_++;
  running_.emplace(serial, signal);
  auto self = shared_from_this();
  // The completion handler holds the signal until the coroutine, whose cancellation state
  // lives in the signal's slot, has finished.
  asio::co_spawn(stream_->tls.get_executor(), run_call(std::move(call)),
                 asio::bind_cancellation_slot(signal->slot(),
                                              [self, serial, signal](std::exception_ptr) {
                                                self->running_.erase(serial);
                                              }));
}

// Held calls start from the loop, not from inside the handler that made room: a call that
// completes at once would otherwise start the next one inside itself, nesting one stack
// frame per held call.
void Connection::schedule_held_calls() {
  auto self = shared_from_this();
  asio::post(stream_->tls.get_executor(), [self] { self->start_held_calls(); });
}

void Connection::start_held_calls() {
  while (!closed_ && !held_.empty() &&
         incoming_in_progress_ < settings_.max_incoming_calls) {
    HeldCall next = std::move(held_.front());
    held_.pop_front();
    held_bytes_ -= next.bytes;
    start_call(std::move(next.call));
  }
}

void Connection::finish_call(std::uint64_t request_id, std::exception_ptr failure, Value result) {
  auto it = pending_.find(request_id);
  if (it == pending_.end()) throw DecodeError("answer to a call that is not pending");
  auto call = it->second;
  pending_.erase(it);
  if (!failure && call->schema) {
    try {
      call->schema->check_result(result);
    } catch (const Violation& v) {
      log("answer from " + short_id(peer_tub_id_) + " refused: " + printable(v.what()));
      failure = std::current_exception();
      result = Value();
    }
  }
  call->failure = failure;
  call->result = std::move(result);
  call->done = true;
  call->signal.notify_all();
}

void Connection::log_call_failure(const std::string& line) {
  std::size_t suppressed = 0;
  if (!call_log_budget_.allow(clock_.monotonic(), suppressed)) return;
  log(printable(line) + LogBudget::suppressed_note(suppressed), runtime::Level::UNUSUAL);
}

asio::awaitable<void> Connection::run_call(CallMessage call) {
  auto self = shared_from_this();
  Message reply = ErrorMessage{call.request_id, "", ""};
  std::string method_name = call.method;
  try {
    std::shared_ptr<Referenceable> target =
        call.object_id == 0 ? bootstrap_ : exports_.find(call.object_id);
    if (!target) {
      throw RemoteFailure("remote.UnknownObject",
                          "no object with id " + std::to_string(call.object_id));
    }
    const MethodSchema* method = target->schema().find(call.method);
    if (!method) {
      throw RemoteFailure("remote.UnknownMethod",
                          target->schema().name() + " has no method " + call.method);
    }
    try {
      method->check_arguments(call.args);
    } catch (const Violation& v) {
      throw RemoteFailure("remote.Violation", v.what());
    }
    Value result = co_await target->remote_call(*method, std::move(call.args));
    method->check_result(result);
    reply = AnswerMessage{call.request_id, std::move(result)};
  } catch (const std::exception& e) {
    std::string kind = failure_kind_name(e);
    if (dynamic_cast<const Violation*>(&e)) kind = "remote.Violation";
    // A handler cancelled because the connection closed has nobody to answer.
    if (!closed_) {
      log_call_failure("call of " + method_name + " from " + short_id(peer_tub_id_) +
                       " failed: " + kind + ": " + e.what());
    }
    reply = ErrorMessage{call.request_id, kind, failure_text_for_peer(e)};
  }
  --incoming_in_progress_;
  if (closed_) co_return;
  try {
    send(reply);
  } catch (const Violation& v) {
    log_call_failure("answer to " + method_name + " could not be sent: " + v.what());
    send(ErrorMessage{call.request_id, "remote.Violation", v.what()});
  }
  if (!held_.empty()) schedule_held_calls();
}

OutgoingFrame Connection::encode(const Message& message, const char* what) {
  exports_in_message_.clear();
  recording_exports_ = true;
  OutgoingFrame frame;
  try {
    frame = encode_message(message, *this);
  } catch (...) {
    recording_exports_ = false;
    take_back_exports();
    throw;
  }
  recording_exports_ = false;
  if (frame.size - frame_header_size > settings_.max_frame_size) {
    take_back_exports();
    throw Violation(std::string(what) + " of " + std::to_string(frame.size) +
                    " bytes exceeds the frame size limit");
  }
  exports_in_message_.clear();
  return frame;
}

// The peer never learns of objects in a message that was not sent, so it will never return
// their counts: count those sendings back out.
void Connection::take_back_exports() {
  auto ids = std::move(exports_in_message_);
  exports_in_message_.clear();
  for (std::uint64_t id : ids) exports_.release(id, 1);
}

void Connection::send(const Message& message) {
  if (closed_) return;
  enqueue(encode(message, "message"));
}

void Connection::enqueue(OutgoingFrame frame) {
  if (closed_) return;
  // The peer has this long to take a frame that finds the queue empty.
  if (stream_->queued_bytes == 0) last_progress_out_ = clock_.monotonic();
  stream_->queued_bytes += frame.size;
  stream_->queue.push_back(std::move(frame));
  if (stream_->queued_bytes > settings_.max_send_queue_bytes) {
    close("peer is not reading: send queue over " +
              std::to_string(settings_.max_send_queue_bytes) + " bytes",
          true);
    return;
  }
  stream_->writer_wakeup.notify_all();
}

asio::awaitable<void> Connection::wait_for_send_space() {
  auto self = shared_from_this();
  while (!closed_ && stream_->queued_bytes > settings_.max_send_queue_bytes / 2) {
    co_await stream_->space_wakeup.wait();
  }
}

asio::awaitable<Value> Connection::call_object(std::uint64_t object_id, std::string method,
                                               std::vector<Value> args,
                                               const MethodSchema* schema) {
  auto self = shared_from_this();
  // Local callers that issue calls faster than the peer takes them wait here instead of
  // growing the queue past its limit.
  co_await wait_for_send_space();
  if (closed_) throw DeadReferenceError("Connection was lost");
  std::uint64_t request_id = next_request_id_++;
  OutgoingFrame frame =
      encode(CallMessage{request_id, object_id, std::move(method), std::move(args)}, "call");
  auto pending = std::make_shared<Pending>(stream_->tls.get_executor());
  pending->schema = schema;
  pending_[request_id] = pending;
  enqueue(std::move(frame));
  while (!pending->done) co_await pending->signal.wait();
  if (pending->failure) std::rethrow_exception(pending->failure);
  co_return std::move(pending->result);
}

asio::awaitable<RemoteReference> Connection::get_object(std::string swissnum) {
  std::vector<Value> args;
  args.push_back(Value::bytes(Bytes(std::move(swissnum))));
  Value result = co_await call_object(0, "get_object", std::move(args), nullptr);
  if (result.kind() != Value::Kind::Remote) {
    throw ConnectionFailure("peer answered the object lookup with a " +
                            std::string(kind_name(result.kind())));
  }
  co_return result.as_remote();
}

void Connection::release_import(std::uint64_t object_id, std::uint64_t count) {
  if (closed_) return;
  imports_.forget(object_id);
  send(DecrefMessage{object_id, count});
}

DisconnectToken Connection::notify_on_disconnect(std::function<void()> fn) {
  if (closed_) {
    asio::post(stream_->tls.get_executor(), std::move(fn));
    return 0;
  }
  DisconnectToken token = next_watcher_++;
  disconnect_watchers_[token] = std::move(fn);
  return token;
}

void Connection::dont_notify_on_disconnect(DisconnectToken token) {
  disconnect_watchers_.erase(token);
}

std::uint64_t Connection::export_object(const std::shared_ptr<Referenceable>& object) {
  if (exports_.size() >= settings_.max_exports && !exports_.contains(object.get())) {
    throw Violation("the peer holds " + std::to_string(exports_.size()) +
                    " of our objects, the export limit");
  }
  std::uint64_t id = exports_.add(object);
  if (recording_exports_) exports_in_message_.push_back(id);
  return id;
}

std::optional<std::uint64_t> Connection::returned_id(const RemoteReference& reference) {
  const auto& imported = reference.imported();
  if (!imported) return std::nullopt;
  auto channel = imported->channel.lock();
  if (channel.get() != static_cast<Channel*>(this)) return std::nullopt;
  return imported->id;
}

Value Connection::import_object(std::uint64_t id, const std::string& interface_name) {
  if (imports_.size() >= settings_.max_imports) {
    throw DecodeError("peer sent more references than the import limit");
  }
  auto imported = imports_.arrive(shared_from_this(), stream_->tls.get_executor(), id,
                                  interface_name);
  if (!imported) throw DecodeError("reference id reused with another interface");
  return Value::remote(RemoteReference(std::move(imported)));
}

Value Connection::returned_object(std::uint64_t id) {
  auto object = exports_.find(id);
  if (!object) throw DecodeError("peer returned a reference to an unknown object");
  return Value::local(std::move(object));
}

// One timer per connection serves every time-out: it fires at the earliest of them and
// re-arms itself.
void Connection::schedule_watchdog() {
  watchdog_call_.reset();
  watchdog_due_ = std::numeric_limits<double>::infinity();
  if (closed_) return;
  double due = watchdog_due_;
  if (settings_.disconnect_timeout) {
    due = std::min(due, last_progress_in_ + *settings_.disconnect_timeout);
    if (stream_->queued_bytes > 0) {
      due = std::min(due, last_progress_out_ + *settings_.disconnect_timeout);
    }
  }
  if (settings_.frame_timeout && reading_body_) {
    due = std::min(due, frame_started_ + *settings_.frame_timeout);
  }
  if (settings_.keepalive) {
    double quiet_since = std::min(last_progress_in_, last_sent_);
    due = std::min(due, std::max(quiet_since, last_ping_) + *settings_.keepalive);
  }
  if (due == std::numeric_limits<double>::infinity()) return;
  watchdog_due_ = due;
  // At least a millisecond, so that rounding can never make the timer spin.
  double delay = std::max(due - clock_.monotonic(), 0.001);
  watchdog_call_ = clock_.call_later(delay, [this] { watchdog(); });
}

void Connection::watchdog() {
  if (closed_) return;
  double now = clock_.monotonic();
  if (auto limit = settings_.disconnect_timeout) {
    if (now - last_progress_in_ >= *limit) {
      close("no data received for " + std::to_string(*limit) + " seconds");
      return;
    }
    if (stream_->queued_bytes > 0 && now - last_progress_out_ >= *limit) {
      close("peer is not reading: nothing sent for " + std::to_string(*limit) + " seconds", true);
      return;
    }
  }
  if (auto limit = settings_.frame_timeout; limit && reading_body_) {
    if (now - frame_started_ >= *limit) {
      close("protocol error: frame body not received within " + std::to_string(*limit) +
                " seconds",
            true);
      return;
    }
  }
  // A ping when the connection has been quiet either way: the pong tells that the peer is
  // still there, and the traffic keeps idle-connection timers of middle boxes open.
  if (auto interval = settings_.keepalive) {
    bool quiet = now - last_progress_in_ >= *interval || now - last_sent_ >= *interval;
    if (quiet && now - last_ping_ >= *interval) {
      last_ping_ = now;
      send(PingMessage{++ping_nonce_});
    }
  }
  schedule_watchdog();
}

}  // namespace remote::detail
