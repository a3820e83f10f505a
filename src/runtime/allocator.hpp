#pragma once
// Process-wide tuning of the C allocator for streaming work.
//
// Uploads and downloads hand buffers of tens of KiB from the worker thread to the event loop
// and on to the network, hundreds of MB of them per file. With glibc's default, dynamically
// adjusted trim threshold, each freed batch is returned to the kernel and faulted back in on
// the next allocation, which costs more than hashing the data. Called once at process start,
// before any thread exists (the node's main and the benchmarks).

namespace runtime {

// Keeps up to 64 MiB of freed memory for reuse instead of returning it at once, serves
// buffers below 4 MiB from the heap rather than from fresh mappings, and has every thread
// allocate from one arena (so memory freed on another thread than it was made on is reused).
void tune_allocator_for_streaming();

}  // namespace runtime
