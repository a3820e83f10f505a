#include "remote/reconnector.hpp"

#include "remote/log.hpp"
#include "remote/tub.hpp"
#include "remote/value.hpp"
#include "runtime/clock.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>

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
  std::unique_ptr<runtime::DelayedCall> next;
  RemoteReference current;
  DisconnectToken watch = 0;

  State(Tub& t, std::string f, const InterfaceSchema* e, std::function<void(RemoteReference)> c,
        BackoffPolicy p)
      : tub(t), furl(std::move(f)), expected(e), on_connected(std::move(c)), policy(p),
        delay(p.initial_delay) {}

  void try_now() {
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
    double wait = delay;
    delay = std::min(delay * policy.factor, policy.max_delay);
    status.next_attempt = tub.clock().now() + wait;
    std::weak_ptr<State> weak = shared_from_this();
    next = tub.clock().call_later(wait, [weak] {
      if (auto self = weak.lock()) self->try_now();
    });
  }

  void lost() {
    current = RemoteReference();
    watch = 0;
    if (!running) return;
    status.established_at.reset();
    status.winning_hint.reset();
    delay = policy.initial_delay;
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
    self->attempting = false;
    self->status.hint_statuses = report.hint_statuses;
    self->status.hint_handlers = report.hint_handlers;
    self->status.winning_hint = report.winning_hint;
    self->status.via_listener = report.via_listener;
    if (!self->running) co_return;
    if (!reference.valid()) {
      self->status.last_failure = failure;
      log("reconnector: attempt failed: " + failure);
      self->wait_and_retry();
      co_return;
    }
    self->status.state = "connected";
    self->status.established_at = self->tub.clock().now();
    self->delay = self->policy.initial_delay;
    self->current = reference;
    std::weak_ptr<State> weak = self;
    self->watch = reference.notify_on_disconnect([weak] {
      if (auto s = weak.lock()) s->lost();
    });
    if (self->on_connected) self->on_connected(reference);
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
  state_->next.reset();
  state_->status.next_attempt.reset();
  if (state_->watch) state_->current.dont_notify_on_disconnect(state_->watch);
  state_->watch = 0;
  state_->current = RemoteReference();
  state_->status.state = "unstarted";
}

void Reconnector::reset() {
  state_->delay = state_->policy.initial_delay;
  if (state_->status.state == "waiting") state_->try_now();
}

const ReconnectorStatus& Reconnector::status() const { return state_->status; }

}  // namespace remote
