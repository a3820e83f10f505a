/*
 * Drives repeated attempts to obtain a reference for a furl. The Reconnector owns a shared State,
 * and coroutines and timer callbacks hold it through shared or weak pointers. try_now spawns
 * attempt, which ends in connected or wait_and_retry. connected registers a disconnect watch whose
 * callback reaches lost, which schedules wait_and_retry again. A generation counter, bumped on
 * each connection and on stop, lets lost ignore notifications from an earlier connection.
 */
#include "remote/reconnector.hpp"

#include "remote/log.hpp"
#include "remote/tub.hpp"
#include "remote/value.hpp"
#include "runtime/clock.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <random>

namespace remote {

namespace asio = boost::asio;

struct Reconnector::State : std::enable_shared_from_this<State> {
  Tub& tub;
  std::string furl;
  const InterfaceSchema* expected;
  std::function<void(RemoteReference)> on_connected;
  BackoffPolicy policy;
  ReconnectorStatus status;
  bool running = false;
  bool attempting = false;
  double delay;
  double connected_since = 0;  // monotonic
  // Incremented by connected and by stop; a disconnect callback carries the value it was
  // registered with and counts only while that still matches.
  std::uint64_t generation = 0;
  std::mt19937_64 random{std::random_device{}()};
  std::unique_ptr<runtime::DelayedCall> next;
  RemoteReference current;
  DisconnectToken watch = 0;

  State(Tub& t, std::string f, const InterfaceSchema* e, std::function<void(RemoteReference)> c,
        BackoffPolicy p)
      : tub(t), furl(std::move(f)), expected(e), on_connected(std::move(c)), policy(p),
        delay(p.initial_delay) {}

  void try_now() {
    // Prevents overlapping attempts: a reset or a timer firing while an attempt runs does nothing.
    if (!running || attempting) return;
    next.reset();
    status.next_attempt.reset();
    attempting = true;
    status.state = "connecting";
    status.last_attempt = tub.clock().now();
    asio::co_spawn(tub.executor(), attempt(shared_from_this()), asio::detached);
  }

  void wait_and_retry() {
    status.state = "waiting";
    double jitter = std::clamp(policy.jitter, 0.0, 1.0);
    // Example: delay 4, jitter 0.25 and a draw of 0.5 give a wait of 4 × (1 − 0.125) = 3.5 s;
    // delay then grows to min(8, max_delay).
    double wait = delay * (1 - jitter * std::uniform_real_distribution<double>(0, 1)(random));
    delay = std::min(delay * policy.factor, policy.max_delay);
    status.next_attempt = tub.clock().now() + wait;
    std::weak_ptr<State> weak = shared_from_this();
    // The weak capture keeps the timer from holding the State alive after the Reconnector is gone.
    next = tub.clock().call_later(wait, [weak] {
      if (auto self = weak.lock()) self->try_now();
    });
  }

  // `connection`: the generation of the connection that was lost. A notification can be on
  // its way while the reconnector is stopped and started again: it is then stale.
  void lost(std::uint64_t connection) {
    if (connection != generation) return;
    current = RemoteReference();
    watch = 0;
    if (!running) return;
    status.established_at.reset();
    status.winning_hint.reset();
    // Measured from connected_since on the monotonic clock; a connection that dropped sooner keeps
    // the grown delay.
    if (tub.clock().monotonic() - connected_since >= policy.stable_after) {
      delay = policy.initial_delay;
    }
    wait_and_retry();
  }

  static asio::awaitable<void> attempt(std::shared_ptr<State> self) {
    ConnectionAttempt report;
    RemoteReference reference;
    std::string failure;
    try {
      reference = co_await self->tub.get_reference(self->furl, self->expected, &report);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // Cleared before the running check, so a later start can attempt again even when this result
    // is dropped.
    self->attempting = false;
    self->status.hint_statuses = report.hint_statuses;
    self->status.hint_handlers = report.hint_handlers;
    self->status.winning_hint = report.winning_hint;
    self->status.via_listener = report.via_listener;
    // Stopped meanwhile: any reference obtained is dropped here, and on_connected is not called.
    if (!self->running) co_return;
    if (!reference.valid()) {
      self->status.last_failure = failure;
      log("reconnector: attempt failed: " + failure);
      self->wait_and_retry();
      co_return;
    }
    self->connected(std::move(reference));
  }

  // Not part of the coroutine: GCC 12 mishandles owning captures of lambdas made inside one.
  void connected(RemoteReference reference) {
    status.state = "connected";
    status.established_at = tub.clock().now();
    connected_since = tub.clock().monotonic();
    current = reference;
    std::weak_ptr<State> weak = shared_from_this();
    // The new value is captured so this watch's callback can be matched against generation in
    // lost.
    std::uint64_t connection = ++generation;
    watch = reference.notify_on_disconnect([weak, connection] {
      if (auto s = weak.lock()) s->lost(connection);
    });
    if (on_connected) on_connected(reference);
  }
};

Reconnector::Reconnector(Tub& tub, std::string furl, const InterfaceSchema* expected,
                         std::function<void(RemoteReference)> on_connected, BackoffPolicy policy)
    : state_(std::make_shared<State>(tub, std::move(furl), expected, std::move(on_connected),
                                     policy)) {}

Reconnector::~Reconnector() { stop(); }

void Reconnector::start() {
  if (state_->running) return;
  state_->running = true;
  state_->delay = state_->policy.initial_delay;
  state_->try_now();
}

void Reconnector::stop() {
  state_->running = false;
  ++state_->generation;
  state_->next.reset();
  state_->status.next_attempt.reset();
  // Withdraws the watch so the old connection's callback does not reach lost; the generation bump
  // covers one already queued.
  if (state_->watch) state_->current.dont_notify_on_disconnect(state_->watch);
  state_->watch = 0;
  state_->current = RemoteReference();
  state_->status.state = "unstarted";
}

void Reconnector::reset() {
  state_->delay = state_->policy.initial_delay;
  // Outside the waiting state only the delay changes, and the change takes effect at the next
  // wait.
  if (state_->status.state == "waiting") state_->try_now();
}

const ReconnectorStatus& Reconnector::status() const { return state_->status; }

}  // namespace remote
