// The convergent key of a request body hashed while it arrives: the key of the pieces in
// order, the bound on buffers out, and an abandoned body leaving no work behind.

#include "ferrowind/util/hashutil.hpp"
#include "ferrowind/web/body_key_hasher.hpp"
#include "runtime/event_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

using namespace ferrowind;
namespace asio = boost::asio;

const std::string SECRET(32, 's');
const upload::ConvergentKeyInput INPUT{3, 10, 131073, SECRET};

std::string random_data(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// Feeds `data` as pieces of the given lengths and then the rest, alternating the buffer path
// and the copying path, and finishes.
asio::awaitable<std::optional<upload::PrecomputedKey>> feed(web::BodyKeyHasher& hasher, std::string data,
                                                            std::vector<std::size_t> lengths) {
  std::size_t at = 0;
  lengths.push_back(data.size());
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    const std::size_t take = std::min(lengths[i], data.size() - at);
    if (i % 2 == 0 && take <= web::HASHING_PIECE_SIZE) {
      std::vector<char> piece = co_await hasher.buffer();
      EXPECT_EQ(piece.size(), web::HASHING_PIECE_SIZE);
      std::memcpy(piece.data(), data.data() + at, take);
      hasher.add(std::move(piece), take);
    } else {
      co_await hasher.add_copy(std::string_view(data).substr(at, take));
    }
    at += take;
  }
  co_return co_await hasher.finish();
}

TEST(BodyKeyHasher, KeyOfThePiecesInOrderIsTheKeyOfTheWhole) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> lengths;
  };
  const std::size_t piece = web::HASHING_PIECE_SIZE;
  const std::vector<Case> cases = {
      {0, {}},
      {1, {}},
      {1, {0, 1}},
      {56, {7, 0, 13}},
      {9 * piece + 5, {piece, piece, 1, piece, piece - 1, 3 * piece, piece, piece}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    asio::io_context io;
    runtime::WorkerPool worker(2);  // jobs still run one at a time, in order
    web::BodyKeyHasher hasher(io.get_executor(), worker, INPUT);
    const std::string data = random_data(c.size, static_cast<unsigned>(c.size));
    const auto key = runtime::run_until_complete(io, feed(hasher, data, c.lengths));
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->key, util::convergence_hash(3, 10, 131073, data, SECRET));
    EXPECT_EQ(key->size, c.size);
    EXPECT_EQ(key->input, INPUT);
  }
}

TEST(BodyKeyHasher, AtMostTheNamedNumberOfBuffersAreOut) {
  asio::io_context io;
  runtime::WorkerPool worker(1);
  web::BodyKeyHasher hasher(io.get_executor(), worker, INPUT);
  std::vector<std::vector<char>> held;
  for (std::size_t i = 0; i < web::MAX_HASHING_PIECES; ++i) {
    held.push_back(runtime::run_until_complete(io, hasher.buffer()));
  }
  bool got = false;
  std::vector<char> extra;
  asio::co_spawn(io, hasher.buffer(), [&](std::exception_ptr, std::vector<char> b) {
    extra = std::move(b);
    got = true;
  });
  io.restart();
  io.poll();
  EXPECT_FALSE(got);  // waits for a buffer to come back
  hasher.add(std::move(held.back()), 10);
  held.pop_back();
  io.restart();
  while (!got && io.run_one() > 0) {
  }
  EXPECT_TRUE(got);
  hasher.add(std::move(extra), 0);
  for (auto& b : held) hasher.add(std::move(b), 0);
  const std::string ten(10, '\0');  // fresh buffers are zeroed
  const auto key = runtime::run_until_complete(io, hasher.finish());
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->key, util::convergence_hash(3, 10, 131073, ten, SECRET));
}

asio::awaitable<void> queue_then_abandon(web::BodyKeyHasher& hasher, std::size_t pieces) {
  for (std::size_t i = 0; i < pieces; ++i) {
    std::vector<char> piece = co_await hasher.buffer();
    const std::size_t length = piece.size();
    hasher.add(std::move(piece), length);
  }
  co_await hasher.abandon();
}

TEST(BodyKeyHasher, AbandonedBodyLeavesNoJobBehind) {
  for (std::size_t pieces : {std::size_t{0}, std::size_t{1}, web::MAX_HASHING_PIECES}) {
    SCOPED_TRACE(pieces);
    asio::io_context io;
    {
      runtime::WorkerPool worker(1);
      web::BodyKeyHasher hasher(io.get_executor(), worker, INPUT);
      runtime::run_until_complete(io, queue_then_abandon(hasher, pieces));
    }
    // The worker is joined: a job still running after abandon() would have posted its
    // completion to the loop.
    io.restart();
    EXPECT_EQ(io.poll(), 0u);
  }
}

}  // namespace
