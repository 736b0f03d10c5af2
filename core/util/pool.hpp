#pragma once
// The process-wide worker pool behind every sampling loop.
//
//   kv::parallel_for(n, [&](const kv::Chunk& c) {
//     for (std::size_t i = c.begin; i < c.end; ++i) ...;   // c.worker < kv::pool_size()
//   });
//
// - `parallel_for` cuts [0, n) into chunks of consecutive indices and runs the
//   body on them from the pool's threads and the calling thread, returning when
//   every chunk has finished. Chunks are handed out in index order from an
//   atomic counter; which thread runs which chunk, and how many threads take
//   part, is not fixed. So a result must depend on the index only (seed draw i
//   with seed + i) and chunk results must be combined in index order.
// - `Chunk::worker` is a slot number below `pool_size()`, unique among the
//   chunks running at the same moment: index per-worker scratch with it (a
//   working trace, buffers), made on first use and reused by later chunks.
// - The body must not touch Python objects. An exception it throws (bad_alloc)
//   stops the hand-out of further chunks and is rethrown on the calling thread
//   once the running chunks have ended. To stop early on an expected failure,
//   give the loop a stop flag (LoopOptions::stop), set it and let the body
//   return: no chunk is handed out after that. Chunks go out in index order,
//   so every chunk below the one that set the flag is already running and runs
//   to its end; a body that keeps the lowest failing index gets all of them.
// - The loop polls `interrupted()` (util/interrupt) on the calling thread
//   between its chunks and while it waits for the others. An interruption
//   stops the hand-out, and `interrupted()` reads true inside every body of the
//   loop, so a long chunk can give up early; the caller then sees
//   `interrupted()` true after the loop and must discard what the loop made.
// - Loops do not nest: a parallel_for called from inside a body, or while
//   another thread's loop holds the pool, runs its chunks on the calling
//   thread alone.
// - The threads start on first use, one per processor the process may run on
//   (less one for the calling thread), and live until the process ends. A
//   child made by fork() has none of them: its first loop starts a fresh pool.
#include <atomic>
#include <cstddef>
#include <functional>

namespace kv {

struct Chunk {
  std::size_t begin;
  std::size_t end;     // one past the last index
  std::size_t worker;  // per-worker scratch slot, < pool_size()
};

struct LoopOptions {
  // Indices per chunk; 0 lets the pool choose (several chunks per thread).
  std::size_t chunk = 0;
  // Most threads taking part, the caller included; 0 means all of them.
  std::size_t max_threads = 0;
  // When given, no chunk is handed out once it is set (see above).
  const std::atomic<bool>* stop = nullptr;
};

// Threads a loop can use, the calling thread included (at least 1). Starts the pool.
std::size_t pool_size();

void parallel_for(std::size_t n, const std::function<void(const Chunk&)>& body, LoopOptions options = {});

}  // namespace kv
