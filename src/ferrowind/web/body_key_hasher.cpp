#include "ferrowind/web/body_key_hasher.hpp"

#include "ferrowind/util/assert.hpp"
#include "runtime/event.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <cstring>
#include <deque>
#include <exception>
#include <utility>

namespace ferrowind::web {

namespace asio = boost::asio;

struct BodyKeyHasher::State {
  State(asio::any_io_executor executor, runtime::WorkerPool& worker, upload::ConvergentKeyInput input)
      : executor(executor),
        worker(worker),
        hasher(std::make_shared<upload::ConvergentKeyHasher>(std::move(input))),
        changed(executor) {}

  struct Piece {
    std::vector<char> bytes;
    std::size_t length = 0;
  };

  asio::any_io_executor executor;
  runtime::WorkerPool& worker;
  // Shared with the job under way; touched by one job at a time, never by the loop while
  // a job runs.
  std::shared_ptr<upload::ConvergentKeyHasher> hasher;
  std::deque<Piece> queue;
  std::vector<std::vector<char>> spare;
  std::size_t out = 0;  // buffers handed out and not yet back
  bool pumping = false;
  bool abandoned = false;
  bool failed = false;
  runtime::Event changed;
};

namespace {

// Made outside any coroutine (captures of lambdas built in coroutines are released twice
// by GCC 12). The job hands its buffer back for reuse.
auto hash_job(std::shared_ptr<upload::ConvergentKeyHasher> hasher, std::vector<char> bytes,
              std::size_t length) {
  return [hasher = std::move(hasher), bytes = std::move(bytes), length]() mutable {
    hasher->update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), length));
    return std::move(bytes);
  };
}

}  // namespace

BodyKeyHasher::BodyKeyHasher(asio::any_io_executor executor, runtime::WorkerPool& worker,
                             upload::ConvergentKeyInput input)
    : state_(std::make_shared<State>(executor, worker, std::move(input))) {}

BodyKeyHasher::~BodyKeyHasher() {
  // Ended by finish() or abandon(): nothing is queued or hashing. (A pump still finishing
  // holds the state itself.)
  state_->abandoned = true;
  state_->queue.clear();
}

asio::awaitable<std::vector<char>> BodyKeyHasher::buffer() {
  auto state = state_;
  co_await state->changed.wait_for_condition([&] { return state->out < MAX_HASHING_PIECES; });
  ++state->out;
  if (!state->spare.empty()) {
    std::vector<char> bytes = std::move(state->spare.back());
    state->spare.pop_back();
    co_return bytes;
  }
  co_return std::vector<char>(HASHING_PIECE_SIZE);
}

void BodyKeyHasher::add(std::vector<char> piece, std::size_t length) {
  FERROWIND_ASSERT(length <= piece.size() && state_->out > 0);
  if (state_->abandoned || state_->failed || length == 0) {
    --state_->out;
    state_->spare.push_back(std::move(piece));
    state_->changed.notify_all();
    return;
  }
  state_->queue.push_back(State::Piece{std::move(piece), length});
  if (!state_->pumping) {
    state_->pumping = true;
    asio::co_spawn(state_->executor, pump(state_), asio::detached);
  }
}

asio::awaitable<void> BodyKeyHasher::add_copy(std::string_view bytes) {
  while (!bytes.empty()) {
    std::vector<char> piece = co_await buffer();
    const std::size_t take = std::min(bytes.size(), piece.size());
    std::memcpy(piece.data(), bytes.data(), take);
    add(std::move(piece), take);
    bytes.remove_prefix(take);
  }
}

asio::awaitable<void> BodyKeyHasher::pump(std::shared_ptr<State> state) {
  while (!state->queue.empty() && !state->abandoned && !state->failed) {
    State::Piece piece = std::move(state->queue.front());
    state->queue.pop_front();
    try {
      auto job = hash_job(state->hasher, std::move(piece.bytes), piece.length);
      state->spare.push_back(co_await state->worker.run(std::move(job)));
    } catch (...) {
      state->failed = true;
    }
    --state->out;
    state->changed.notify_all();
  }
  // Pieces dropped by abandon() or after a failure give their buffers back too.
  state->out -= state->queue.size();
  state->queue.clear();
  state->pumping = false;
  state->changed.notify_all();
}

asio::awaitable<std::optional<upload::PrecomputedKey>> BodyKeyHasher::finish() {
  auto state = state_;
  co_await state->changed.wait_for_condition([&] { return !state->pumping && state->queue.empty(); });
  if (state->failed || state->abandoned) co_return std::nullopt;
  co_return state->hasher->finish();
}

asio::awaitable<void> BodyKeyHasher::abandon() {
  auto state = state_;
  state->abandoned = true;
  state->out -= state->queue.size();
  state->queue.clear();
  state->changed.notify_all();
  co_await state->changed.wait_for_condition([&] { return !state->pumping; });
}

}  // namespace ferrowind::web
