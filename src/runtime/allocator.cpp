#include "runtime/allocator.hpp"

#include <malloc.h>

namespace runtime {

void tune_allocator_for_streaming() {
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  // Streaming buffers are made on worker threads and freed on the loop. With an arena per
  // thread each arena keeps what is freed into it (up to the trim threshold each), so the
  // footprint grew with the threads and over a long upload; one arena keeps it flat. The
  // threads allocate a few large buffers each, so they hardly ever wait for each other.
  mallopt(M_ARENA_MAX, 1);
}

}  // namespace runtime
