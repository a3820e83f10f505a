#pragma once
// One TLS connection between two tubs (internal to the tub).
//
// A connection carries calls both ways: it dispatches the peer's calls to exported
// objects (the bootstrap object with id 0 resolves swissnums) and matches answers to the
// calls this side sent. It owns the export and import tables of references.
//
// Limits that protect the process from its peer: the frame size limit, the decoder's
// depth and item limits, at most `max_incoming_calls` calls of the peer in progress (later
// calls are held, in arrival order, up to `max_held_call_bytes`; a peer that sends more is
// dropped), at most `max_send_queue_bytes` queued for sending (a peer that stops reading is
// dropped), at most `max_imports` references of the peer held and `max_exports` objects sent
// to it, a deadline for the body of each frame, and the keep-alive/disconnect time-outs. The
// connection always reads: answers, decrefs and pings flow whatever the peer's calls do.
// Any protocol fault closes the connection with a log line; pending calls then fail with
// DeadReferenceError, handlers still running are cancelled, exported objects are released
// and disconnect notifications run (always posted to the loop).
//
// Time-outs are measured on the clock's monotonic time. Everything runs on the tub's event
// loop thread.

#include "remote/cbor.hpp"
#include "remote/message.hpp"
#include "remote/reference_table.hpp"

#include "remote/log.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace boost::asio {
class cancellation_signal;
namespace ssl {
class context;
}
}  // namespace boost::asio

namespace runtime {
class Clock;
class DelayedCall;
}  // namespace runtime

namespace remote::detail {

// See TubOptions for the meaning of each.
struct ConnectionSettings {
  std::size_t max_frame_size = default_max_frame_size;
  std::size_t max_incoming_calls = 64;
  std::size_t max_held_call_bytes = 2 * default_max_frame_size;
  std::size_t max_send_queue_bytes = 4 * default_max_frame_size;
  std::size_t max_imports = 100000;
  std::size_t max_exports = 100000;
  std::optional<double> keepalive;
  std::optional<double> disconnect_timeout;
  std::optional<double> frame_timeout;
  double handshake_timeout = 30;
  DecodeLimits limits;
};

class Connection final : public Channel,
                         public ReferenceCodec,
                         public std::enable_shared_from_this<Connection> {
 public:
  struct Stream;

  // Performs the TLS handshake on a connected socket. The client side requires the peer's
  // certificate to match `expected_tub_id`. Throws ConnectionFailure (handshake failure,
  // wrong certificate, time-out). The connection does nothing until start().
  static boost::asio::awaitable<std::shared_ptr<Connection>> establish(
      boost::asio::ip::tcp::socket socket, std::shared_ptr<boost::asio::ssl::context> tls,
      bool client, std::optional<std::string> expected_tub_id, ConnectionSettings settings,
      runtime::Clock& clock, std::shared_ptr<Referenceable> bootstrap);

  Connection(std::unique_ptr<Stream> stream, std::string peer_tub_id, bool inbound,
             ConnectionSettings settings, runtime::Clock& clock,
             std::shared_ptr<Referenceable> bootstrap);
  ~Connection() override;

  // Starts reading, writing and the time-outs. `on_closed` runs once when it closes.
  void start(std::function<void(Connection&)> on_closed);
  // Closes the connection (idempotent); `reason` goes to the log, at a higher level when
  // the peer broke the protocol or a limit.
  void close(const std::string& reason, bool peer_fault = false);
  bool closed() const { return closed_; }
  bool inbound() const { return inbound_; }
  double established_at() const { return established_at_; }
  std::string remote_address() const override;

  // Asks the peer's bootstrap object for the object registered under `swissnum`.
  boost::asio::awaitable<RemoteReference> get_object(std::string swissnum);

  // Channel
  boost::asio::awaitable<Value> call_object(std::uint64_t object_id, std::string method,
                                            std::vector<Value> args,
                                            const MethodSchema* schema) override;
  void release_import(std::uint64_t object_id, std::uint64_t count) override;
  bool connected() const override { return !closed_; }
  const std::string& peer_tub_id() const override { return peer_tub_id_; }
  double last_received_time() const override { return last_received_; }
  DisconnectToken notify_on_disconnect(std::function<void()> fn) override;
  void dont_notify_on_disconnect(DisconnectToken token) override;

  // ReferenceCodec
  std::uint64_t export_object(const std::shared_ptr<Referenceable>& object) override;
  std::optional<std::uint64_t> returned_id(const RemoteReference& reference) override;
  Value import_object(std::uint64_t id, const std::string& interface_name) override;
  Value returned_object(std::uint64_t id) override;

  std::size_t export_count() const { return exports_.size(); }
  std::size_t import_count() const { return imports_.size(); }

  // Notes that bytes arrived (`incoming`) or left; the time-outs count from the last
  // progress, so a slow but moving transfer is not taken for a dead peer.
  void note_progress(bool incoming);

 private:
  struct Pending;
  struct HeldCall {
    CallMessage call;
    std::size_t bytes;
  };
  boost::asio::awaitable<void> read_loop();
  boost::asio::awaitable<void> write_loop();
  void set_cork(bool on);
  boost::asio::awaitable<void> run_call(CallMessage call);
  void handle(Message message, std::size_t frame_size);
  void accept_call(CallMessage call, std::size_t frame_size);
  void start_call(CallMessage call);
  void schedule_held_calls();
  void start_held_calls();
  void finish_call(std::uint64_t request_id, std::exception_ptr failure, Value result);
  void log_call_failure(const std::string& line);
  // Encodes a message, taking back the exports it counted when it cannot be sent.
  OutgoingFrame encode(const Message& message, const char* what);
  void take_back_exports();
  void send(const Message& message);
  void enqueue(OutgoingFrame frame);
  void schedule_watchdog();
  void watchdog();
  boost::asio::awaitable<void> wait_for_send_space();

  std::unique_ptr<Stream> stream_;
  std::string peer_tub_id_;
  bool inbound_;
  ConnectionSettings settings_;
  runtime::Clock& clock_;
  std::shared_ptr<Referenceable> bootstrap_;
  std::function<void(Connection&)> on_closed_;
  bool closed_ = false;
  // Wall-clock times, for status displays.
  double established_at_ = 0;
  double last_received_ = 0;
  // Monotonic times, for the time-outs.
  double last_progress_in_ = 0;
  double last_progress_out_ = 0;
  double last_sent_ = 0;
  double last_ping_ = 0;
  double frame_started_ = 0;
  bool reading_body_ = false;

  ExportTable exports_;
  ImportTable imports_;
  bool recording_exports_ = false;
  std::vector<std::uint64_t> exports_in_message_;
  std::map<std::uint64_t, std::shared_ptr<Pending>> pending_;
  std::uint64_t next_request_id_ = 1;
  std::size_t incoming_in_progress_ = 0;
  std::deque<HeldCall> held_;
  std::size_t held_bytes_ = 0;
  // The cancellation signal of every handler in progress, by a serial of our own.
  std::map<std::uint64_t, std::shared_ptr<boost::asio::cancellation_signal>> running_;
  std::uint64_t next_serial_ = 1;
  std::map<DisconnectToken, std::function<void()>> disconnect_watchers_;
  DisconnectToken next_watcher_ = 1;
  std::uint64_t ping_nonce_ = 0;
  LogBudget call_log_budget_;

  std::unique_ptr<runtime::DelayedCall> watchdog_call_;
  double watchdog_due_ = 0;
};

}  // namespace remote::detail
