#include "util/pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <new>
#include <thread>
#include <vector>

#include "util/interrupt.hpp"

namespace kv {

namespace {

struct Job {
  std::size_t n = 0;
  std::size_t chunk = 1;
  std::size_t helpers = 0;  // pool threads asked to take part
  const std::function<void(const Chunk&)>* body = nullptr;
  const std::atomic<bool>* stop = nullptr;  // the caller's
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::atomic<bool> interrupted{false};
  std::exception_ptr error;  // the first exception, written under the pool mutex
};

// One pool per process. Its threads block on `wake` between loops. It is never
// destroyed: the threads may still wait on its members while the process
// exits, and after fork() its threads no longer exist.
class Pool {
 public:
  explicit Pool(std::size_t threads) {
    // A process that may not start more threads gets a smaller pool.
    threads_.reserve(threads);
    for (std::size_t w = 1; w < threads; ++w) {
      try {
        threads_.emplace_back([this, w] { serve(w); });
      } catch (const std::system_error&) {
        break;
      }
    }
    size_ = threads_.size() + 1;
  }

  std::size_t size() const { return size_; }

  // True when this thread ran the loop on the pool; false when the pool was
  // taken, in which case nothing has run.
  bool try_run(Job& job) {
    bool expected = false;
    if (!busy_.compare_exchange_strong(expected, true, std::memory_order_acquire)) return false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = &job;
      pending_ = job.helpers;
      ++generation_;
    }
    wake_.notify_all();
    work(job, 0);
    {
      // The caller keeps polling while the others finish their chunks, and
      // lets go of the lock meanwhile: the check may run the caller's code.
      InterruptLink link(job.interrupted);
      std::unique_lock<std::mutex> lock(mutex_);
      while (!done_.wait_for(lock, kInterruptInterval, [&] { return pending_ == 0; })) {
        lock.unlock();
        (void)interrupted();
        lock.lock();
      }
      job_ = nullptr;
    }
    busy_.store(false, std::memory_order_release);
    return true;
  }

  static void work(Job& job, std::size_t worker) {
    const bool outer = t_inside_loop;
    t_inside_loop = true;
    InterruptLink link(job.interrupted);
    while (!job.failed.load(std::memory_order_relaxed) && !(job.stop && job.stop->load(std::memory_order_relaxed)) &&
           !interrupted()) {
      const std::size_t begin = job.next.fetch_add(job.chunk, std::memory_order_relaxed);
      if (begin >= job.n) break;
      try {
        (*job.body)(Chunk{begin, std::min(job.n, begin + job.chunk), worker});
      } catch (...) {
        if (!job.failed.exchange(true)) job.error = std::current_exception();
      }
    }
    t_inside_loop = outer;
  }

  static thread_local bool t_inside_loop;

 private:
  void serve(std::size_t worker) {
    std::uint64_t seen = 0;
    for (;;) {
      Job* job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return generation_ != seen; });
        seen = generation_;
        job = job_;
        // Decided under the lock: a loop that does not count on this worker
        // may end, and its job go out of scope, as soon as the lock is free.
        if (job && worker > job->helpers) job = nullptr;
      }
      if (!job) continue;
      work(*job, worker);
      std::lock_guard<std::mutex> lock(mutex_);
      if (--pending_ == 0) done_.notify_one();
    }
  }

  std::size_t size_ = 1;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  Job* job_ = nullptr;
  std::size_t pending_ = 0;
  std::uint64_t generation_ = 0;
  std::atomic<bool> busy_{false};
};

thread_local bool Pool::t_inside_loop = false;

std::atomic<Pool*> g_pool{nullptr};
std::mutex g_start;

std::size_t machine_threads() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// The child of a fork has only the forking thread: forget the parent's pool
// (its memory stays, unreachable) and its start lock, so the child's first loop
// starts its own.
void forget_pool_in_child() {
  g_pool.store(nullptr, std::memory_order_relaxed);
  new (&g_start) std::mutex();
}

Pool& pool() {
  Pool* p = g_pool.load(std::memory_order_acquire);
  if (p) return *p;
  std::lock_guard<std::mutex> lock(g_start);
  p = g_pool.load(std::memory_order_relaxed);
  if (!p) {
    static const bool registered = pthread_atfork(nullptr, nullptr, &forget_pool_in_child) == 0;
    (void)registered;
    p = new Pool(machine_threads());
    g_pool.store(p, std::memory_order_release);
  }
  return *p;
}

}  // namespace

std::size_t pool_size() { return pool().size(); }

void parallel_for(std::size_t n, const std::function<void(const Chunk&)>& body, LoopOptions options) {
  if (n == 0) return;
  Pool& p = pool();
  std::size_t threads = p.size();
  if (options.max_threads != 0) threads = std::min(threads, options.max_threads);
  // Many chunks per thread keep the threads busy to the end when some of them
  // lose their processor for a while (a shared machine) or draws cost unevenly;
  // a claim costs one atomic add, far below a draw.
  std::size_t chunk = options.chunk;
  if (chunk == 0) chunk = std::max<std::size_t>(1, std::min<std::size_t>(4096, n / (threads * 64)));
  threads = std::min(threads, (n + chunk - 1) / chunk);

  Job job;
  job.n = n;
  job.chunk = chunk;
  job.helpers = threads - 1;
  job.body = &body;
  job.stop = options.stop;
  // A nested loop, or one crowded out by another thread's, runs here alone.
  // Worker slots belong to one loop, so slot 0 is this caller's to use.
  if (threads <= 1 || Pool::t_inside_loop || !p.try_run(job)) {
    job.helpers = 0;
    Pool::work(job, 0);
  }
  if (job.error) std::rethrow_exception(job.error);
}

}  // namespace kv
