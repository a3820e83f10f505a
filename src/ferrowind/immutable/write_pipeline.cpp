/*
 * Limits how many bytes of started but unfinished write operations exist at once. add starts an
 * operation on the executor and returns at once while the outstanding count stays below capacity,
 * and otherwise waits until ending operations bring it below. flush waits until no operation is
 * running. The first failure of any operation is kept in the shared State and rethrown by later
 * add, wait and flush calls. Running operations hold the State too, so it outlives the pipeline
 * while they run.
 */
#include "ferrowind/immutable/write_pipeline.hpp"

#include "ferrowind/util/assert.hpp"
#include "runtime/event.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <exception>

namespace ferrowind::immutable {

namespace asio = boost::asio;

struct WritePipeline::State {
  State(asio::any_io_executor ex, std::uint64_t cap) : executor(ex), capacity(cap), changed(ex) {}
  asio::any_io_executor executor;
  std::uint64_t capacity;
  std::uint64_t outstanding = 0;
  std::size_t in_flight = 0;
  std::exception_ptr failure;
  // Enforces the single-waiter rule: there is one wait loop on one Event, with no queue of
  // waiters.
  bool waiting = false;
  runtime::Event changed;  // an operation ended: the waiter re-checks
};

WritePipeline::WritePipeline(asio::any_io_executor executor, std::uint64_t capacity)
    : state_(std::make_shared<State>(std::move(executor), capacity)) {}

WritePipeline::~WritePipeline() = default;

std::uint64_t WritePipeline::outstanding_bytes() const { return state_->outstanding; }

bool WritePipeline::reached(const State& state, Condition condition) {
  return condition == Condition::BelowCapacity ? state.outstanding < state.capacity
                                               : state.in_flight == 0;
}

asio::awaitable<void> WritePipeline::wait_until(Condition condition) {
  FERROWIND_ASSERT_MSG(!state_->waiting, "only one caller may wait on a write pipeline");
  state_->waiting = true;
  // A local copy keeps State alive across the suspensions below.
  auto state = state_;
  while (!reached(*state, condition) && !state->failure) co_await state->changed.wait();
  state->waiting = false;
  if (state->failure) std::rethrow_exception(state->failure);
}

namespace {

asio::awaitable<void> run_operation(std::shared_ptr<WritePipeline::State> state,
                                    std::uint64_t size, asio::awaitable<void> operation,
                                    std::shared_ptr<void> keep_alive) {
  try {
    co_await std::move(operation);
  } catch (...) {
    // Only the first failure is kept; later ones are dropped.
    if (!state->failure) state->failure = std::current_exception();
  }
  state->outstanding -= size;
  --state->in_flight;
  state->changed.notify_all();
  // keep_alive is released only after the counts are updated, so what the caller handed in lives
  // until its operation has fully ended.
  keep_alive.reset();
}

}  // namespace

asio::awaitable<void> WritePipeline::add(std::uint64_t size, asio::awaitable<void> operation,
                                         std::shared_ptr<void> keep_alive) {
  auto state = state_;
  if (state->failure) std::rethrow_exception(state->failure);
  // The counts rise before the spawn, so the operation's own decrements always have something to
  // remove.
  state->outstanding += size;
  ++state->in_flight;
  asio::co_spawn(state->executor,
                 run_operation(state, size, std::move(operation), std::move(keep_alive)),
                 asio::detached);
  // E.g. capacity 1000, 900 outstanding, an add of 200 makes 1100, so add waits until ends bring
  // it under 1000; an operation larger than capacity still starts, and only its caller waits.
  if (state->outstanding < state->capacity) co_return;
  co_await wait_until(Condition::BelowCapacity);
}

asio::awaitable<void> WritePipeline::flush() {
  co_await wait_until(Condition::Idle);
}

}  // namespace ferrowind::immutable
