#include "remote/connection.hpp"

#include "remote/failure.hpp"
#include "remote/interface.hpp"
#include "remote/log.hpp"
#include "remote/referenceable.hpp"
#include "remote/tls_context.hpp"
#include "runtime/clock.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <deque>

namespace remote::detail {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Small pieces of queued frames are gathered into one TLS write up to this size.
constexpr std::size_t coalesce_limit = 64 * 1024;

std::string short_id(const std::string& tub_id) { return tub_id.substr(0, 8); }

// Waits until `timer` is cancelled (used as a wake-up signal).
asio::awaitable<void> wait_signal(asio::steady_timer& timer) {
  timer.expires_at(asio::steady_timer::time_point::max());
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace

struct Connection::Stream {
  Stream(tcp::socket socket, asio::ssl::context& context)
      : tls(std::move(socket), context),
        writer_wakeup(tls.get_executor()),
        reader_wakeup(tls.get_executor()),
        space_wakeup(tls.get_executor()) {}

  asio::ssl::stream<tcp::socket> tls;
  std::shared_ptr<asio::ssl::context> context;
  asio::steady_timer writer_wakeup;
  asio::steady_timer reader_wakeup;
  asio::steady_timer space_wakeup;
  std::deque<OutgoingFrame> queue;
  std::size_t queued_bytes = 0;
};

// A call waiting for its answer; the caller sleeps on `signal` until `done`.
struct Connection::Pending {
  explicit Pending(asio::any_io_executor executor) : signal(std::move(executor)) {}
  asio::steady_timer signal;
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
      bootstrap_(std::move(bootstrap)) {
  established_at_ = last_received_ = last_sent_ = clock_.now();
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
  asio::co_spawn(executor, read_loop(), asio::detached);
  asio::co_spawn(executor, write_loop(), asio::detached);
  schedule_keepalive();
  schedule_disconnect_check();
  log("connected to " + short_id(peer_tub_id_) + (inbound_ ? " (inbound)" : " (outbound)"));
}

void Connection::close(const std::string& reason) {
  if (closed_) return;
  closed_ = true;
  auto self = shared_from_this();
  bool peer_fault = reason.rfind("protocol error", 0) == 0 || reason.rfind("peer is not", 0) == 0;
  log("connection to " + short_id(peer_tub_id_) + " closed: " + reason,
      peer_fault ? runtime::Level::WEIRD : runtime::Level::OPERATIONAL);
  keepalive_call_.reset();
  disconnect_call_.reset();
  boost::system::error_code ignored;
  stream_->tls.lowest_layer().close(ignored);
  stream_->writer_wakeup.cancel();
  stream_->reader_wakeup.cancel();
  stream_->space_wakeup.cancel();
  stream_->queue.clear();
  stream_->queued_bytes = 0;
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [id, call] : pending) {
    call->failure = std::make_exception_ptr(DeadReferenceError("Connection was lost"));
    call->done = true;
    call->signal.cancel();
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

asio::awaitable<void> Connection::read_loop() {
  auto self = shared_from_this();
  std::string reason;
  try {
    while (!closed_) {
      while (incoming_in_progress_ >= settings_.max_incoming_calls && !closed_) {
        co_await wait_signal(stream_->reader_wakeup);
      }
      if (closed_) break;
      std::array<std::uint8_t, frame_header_size> header;
      co_await asio::async_read(stream_->tls, asio::buffer(header), asio::use_awaitable);
      std::size_t length = decode_frame_header(header, settings_.max_frame_size);
      auto body = std::make_shared_for_overwrite<std::uint8_t[]>(length);
      co_await asio::async_read(stream_->tls, asio::buffer(body.get(), length),
                                asio::use_awaitable);
      last_received_ = clock_.now();
      if (closed_) break;
      const std::uint8_t* data = body.get();
      Bytes frame(std::shared_ptr<const void>(std::move(body)), data, length);
      handle(decode_message(frame, *this, settings_.limits));
    }
  } catch (const DecodeError& e) {
    reason = std::string("protocol error: ") + e.what();
  } catch (const boost::system::system_error& e) {
    reason = e.code() == asio::error::eof ? "closed by peer" : "connection lost: " + e.code().message();
  } catch (const std::exception& e) {
    reason = std::string("failure: ") + e.what();
  }
  close(reason.empty() ? "closed" : reason);
}

asio::awaitable<void> Connection::write_loop() {
  auto self = shared_from_this();
  std::vector<std::uint8_t> gathered;
  try {
    while (!closed_) {
      if (stream_->queue.empty()) {
        co_await wait_signal(stream_->writer_wakeup);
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
        co_await asio::async_write(stream_->tls, asio::buffer(gathered), asio::use_awaitable);
      } else {
        co_await asio::async_write(stream_->tls, asio::buffer(bulk.data(), bulk.size()),
                                   asio::use_awaitable);
      }
      if (closed_) break;
      last_sent_ = clock_.now();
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
        stream_->space_wakeup.cancel();
      }
    }
  } catch (const boost::system::system_error& e) {
    close("connection lost while sending: " + e.code().message());
  }
}

void Connection::handle(Message message) {
  std::visit(
      [&](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, CallMessage>) {
          ++incoming_in_progress_;
          asio::co_spawn(stream_->tls.get_executor(), run_call(std::move(m)), asio::detached);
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

void Connection::finish_call(std::uint64_t request_id, std::exception_ptr failure, Value result) {
  auto it = pending_.find(request_id);
  if (it == pending_.end()) throw DecodeError("answer to a call that is not pending");
  auto call = it->second;
  pending_.erase(it);
  if (!failure && call->schema) {
    try {
      call->schema->check_result(result);
    } catch (const Violation& v) {
      log("answer from " + short_id(peer_tub_id_) + " refused: " + v.what());
      failure = std::current_exception();
      result = Value();
    }
  }
  call->failure = failure;
  call->result = std::move(result);
  call->done = true;
  call->signal.cancel();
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
    log("call of " + method_name + " from " + short_id(peer_tub_id_) + " failed: " + kind + ": " +
            e.what(),
        runtime::Level::UNUSUAL);
    auto* remote = dynamic_cast<const RemoteFailure*>(&e);
    reply = ErrorMessage{call.request_id, kind, remote ? remote->text() : e.what()};
  }
  --incoming_in_progress_;
  stream_->reader_wakeup.cancel();
  if (closed_) co_return;
  try {
    send(reply);
  } catch (const Violation& v) {
    log("answer to " + method_name + " could not be sent: " + v.what());
    send(ErrorMessage{call.request_id, "remote.Violation", v.what()});
  }
}

void Connection::send(const Message& message) {
  if (closed_) return;
  OutgoingFrame frame = encode_message(message, *this);
  if (frame.size - frame_header_size > settings_.max_frame_size) {
    throw Violation("message of " + std::to_string(frame.size) +
                    " bytes exceeds the frame size limit");
  }
  enqueue(std::move(frame));
}

void Connection::enqueue(OutgoingFrame frame) {
  if (closed_) return;
  stream_->queued_bytes += frame.size;
  stream_->queue.push_back(std::move(frame));
  if (stream_->queued_bytes > settings_.max_send_queue_bytes) {
    close("peer is not reading: send queue over " +
          std::to_string(settings_.max_send_queue_bytes) + " bytes");
    return;
  }
  stream_->writer_wakeup.cancel();
}

asio::awaitable<void> Connection::wait_for_send_space() {
  auto self = shared_from_this();
  while (!closed_ && stream_->queued_bytes > settings_.max_send_queue_bytes / 2) {
    co_await wait_signal(stream_->space_wakeup);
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
      encode_message(CallMessage{request_id, object_id, std::move(method), std::move(args)}, *this);
  if (frame.size - frame_header_size > settings_.max_frame_size) {
    throw Violation("call of " + std::to_string(frame.size) +
                    " bytes exceeds the frame size limit");
  }
  auto pending = std::make_shared<Pending>(stream_->tls.get_executor());
  pending->schema = schema;
  pending_[request_id] = pending;
  enqueue(std::move(frame));
  while (!pending->done) co_await wait_signal(pending->signal);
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
  return exports_.add(object);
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
  auto imported = imports_.arrive(shared_from_this(), id, interface_name);
  if (!imported) throw DecodeError("reference id reused with another interface");
  return Value::remote(RemoteReference(std::move(imported)));
}

Value Connection::returned_object(std::uint64_t id) {
  auto object = exports_.find(id);
  if (!object) throw DecodeError("peer returned a reference to an unknown object");
  return Value::local(std::move(object));
}

void Connection::schedule_keepalive() {
  if (!settings_.keepalive || closed_) return;
  double interval = *settings_.keepalive;
  keepalive_call_ = clock_.call_later(interval, [this] {
    if (closed_) return;
    if (clock_.now() - last_sent_ >= *settings_.keepalive) send(PingMessage{++ping_nonce_});
    schedule_keepalive();
  });
}

void Connection::schedule_disconnect_check() {
  if (!settings_.disconnect_timeout || closed_) return;
  double due = last_received_ + *settings_.disconnect_timeout - clock_.now();
  disconnect_call_ = clock_.call_later(due, [this] {
    if (closed_) return;
    if (clock_.now() - last_received_ >= *settings_.disconnect_timeout) {
      close("no data received for " + std::to_string(*settings_.disconnect_timeout) + " seconds");
      return;
    }
    schedule_disconnect_check();
  });
}

}  // namespace remote::detail
