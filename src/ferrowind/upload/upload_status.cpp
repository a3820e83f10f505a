/*
 * Gives each UploadStatus the next process-wide counter value and its creation time, and keeps
 * three atomic progress values that a worker may set while the event loop reads them.
 */
#include "ferrowind/upload/upload_status.hpp"

#include "ferrowind/util/assert.hpp"

#include <chrono>

namespace ferrowind::upload {

namespace {
std::atomic<std::uint64_t> next_counter{0};
}

UploadStatus::UploadStatus()
    : counter_(next_counter.fetch_add(1)),
      started_(std::chrono::duration<double>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count()) {
  for (auto& value : progress_) value.store(0.0);
}

void UploadStatus::set_progress(int phase, double value) {
  // Only phases 0 to 2 exist; any other index would fall outside progress_.
  FERROWIND_ASSERT(phase >= 0 && phase < 3);
  progress_[static_cast<std::size_t>(phase)].store(value, std::memory_order_relaxed);
}

std::array<double, 3> UploadStatus::get_progress() const {
  return {progress_[0].load(std::memory_order_relaxed), progress_[1].load(std::memory_order_relaxed),
          progress_[2].load(std::memory_order_relaxed)};
}

}  // namespace ferrowind::upload
