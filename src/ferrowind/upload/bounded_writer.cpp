/*
 * Wraps each call of a bucket writer in `within`, so that write, close and abort fail with
 * grid::CallTimedOut once the bound passes. The inner call keeps running after the caller stops
 * waiting, and `completed` keeps the wrapped writer alive until that call ends.
 */
#include "ferrowind/upload/bounded_writer.hpp"

#include <cmath>

namespace ferrowind::upload {

namespace asio = boost::asio;

std::string detail::timed_out_text(const std::string& what, double seconds) {
  char text[64];
  // %g drops trailing zeros, so a bound of 300.0 reads "300 seconds" and one of 2.5 reads "2.5
  // seconds".
  std::snprintf(text, sizeof text, "%g", seconds);
  return what + " got no answer within " + text + " seconds";
}

namespace {

// Holds the writer while its call runs, even after the caller gave up on it.
asio::awaitable<bool> completed(std::shared_ptr<immutable::IBucketWriter> keep,
                                asio::awaitable<void> operation) {
  co_await std::move(operation);
  keep.reset();
  co_return true;
}

}  // namespace

asio::awaitable<void> BoundedBucketWriter::write(std::uint64_t offset, std::string data) {
  co_await within<bool>(clock_, seconds_, "write",
                        completed(writer_, writer_->write(offset, std::move(data))));
}

asio::awaitable<void> BoundedBucketWriter::close() {
  co_await within<bool>(clock_, seconds_, "close", completed(writer_, writer_->close()));
}

asio::awaitable<void> BoundedBucketWriter::abort() {
  co_await within<bool>(clock_, seconds_, "abort", completed(writer_, writer_->abort()));
}

}  // namespace ferrowind::upload
