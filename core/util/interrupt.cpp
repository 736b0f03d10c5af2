#include "util/interrupt.hpp"

#include <time.h>

#include <cstdint>

namespace kv {

namespace {

struct ThreadState {
  InterruptCheck check = nullptr;
  bool fired = false;
  std::int64_t next = 0;  // coarse clock, nanoseconds: no check before this
  const InterruptLink* link = nullptr;
};

thread_local ThreadState t_state;

// The coarse clock is read from memory the kernel keeps current, without a
// system call; its few milliseconds of resolution are plenty for rate limiting.
std::int64_t coarse_now() noexcept {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

InterruptScope::InterruptScope(InterruptCheck check) noexcept
    : check_(t_state.check), fired_(t_state.fired), next_(t_state.next), link_(t_state.link) {
  // The first poll of a call checks at once: a signal that came just before
  // the call stops it before any work.
  t_state = ThreadState{check, false, 0, nullptr};
}

InterruptScope::~InterruptScope() { t_state = ThreadState{check_, fired_, next_, link_}; }

bool InterruptScope::fired() const noexcept { return t_state.fired; }

bool interrupt_fired() noexcept { return t_state.fired; }

bool interrupted() noexcept {
  ThreadState& s = t_state;
  if (s.fired) return true;
  for (const InterruptLink* l = s.link; l; l = l->outer_)
    if (l->flag_.load(std::memory_order_relaxed)) return true;
  if (!s.check) return false;
  const std::int64_t now = coarse_now();
  if (now < s.next) return false;
  s.next = now + std::chrono::nanoseconds(kInterruptInterval).count();
  if (!s.check()) return false;
  s.fired = true;
  for (const InterruptLink* l = s.link; l; l = l->outer_) l->flag_.store(true, std::memory_order_relaxed);
  return true;
}

bool interrupted_now() noexcept {
  t_state.next = 0;
  return interrupted();
}

InterruptLink::InterruptLink(std::atomic<bool>& flag) noexcept : flag_(flag), outer_(t_state.link) {
  t_state.link = this;
  if (t_state.fired) flag.store(true, std::memory_order_relaxed);
}

InterruptLink::~InterruptLink() { t_state.link = outer_; }

}  // namespace kv
