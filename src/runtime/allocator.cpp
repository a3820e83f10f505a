#include "runtime/allocator.hpp"

#include <malloc.h>

namespace runtime {

void tune_allocator_for_streaming() {
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
}

}  // namespace runtime
