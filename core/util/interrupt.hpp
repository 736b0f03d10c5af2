#pragma once
// Stopping a long call from outside, as Ctrl-C does.
//
//   kv::InterruptScope scope(&check);   // around a call, on the thread making it
//   ...
//   for (...) {                          // in a long loop of the call
//     if (kv::interrupted()) return fail(CoreError::interrupted());
//     ...
//   }
//
// - The check is the caller's: it says whether to stop, and may run code of
//   its own (the binding lets the interpreter handle a pending signal). It runs
//   only on the thread that installed it, from `interrupted()`, and at most
//   once per kInterruptInterval: in between a poll costs a read of a coarse
//   clock, so loops may poll once per draw, node or iteration.
// - Once the check has asked to stop, `interrupted()` stays true until the
//   scope ends, so every enclosing loop unwinds too and no fallback path
//   starts the work again.
// - A thread without a check (a pool worker) reports the interruption of the
//   loop it serves: the pool links its workers to the loop's stop flag, and a
//   check that fires on the loop's calling thread raises that flag.
// - A call that is interrupted must leave every object it was given as it was:
//   loops poll only where giving up changes nothing outside the call.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace kv {

using InterruptCheck = bool (*)() noexcept;

class InterruptLink;

// The longest time between two checks of a thread that keeps polling.
inline constexpr std::chrono::milliseconds kInterruptInterval{20};

// Installs `check` for the calling thread until the scope ends; the state of
// an enclosing scope (a call made from inside a check) comes back then.
class InterruptScope {
 public:
  explicit InterruptScope(InterruptCheck check) noexcept;
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  // Whether the check asked to stop within this scope.
  bool fired() const noexcept;

 private:
  InterruptCheck check_;
  bool fired_;
  std::int64_t next_;
  const InterruptLink* link_;
};

// Whether the thread's check has asked to stop in the current scope; runs no
// check.
bool interrupt_fired() noexcept;

// Whether the current call should stop: the thread's check asked to (now or
// earlier in the scope), or the loop this thread works for was interrupted.
bool interrupted() noexcept;

// The same, running the thread's check now however recently it ran: the last
// look of a call that is about to keep its work, where a signal that came
// after the last paced check would otherwise be seen only once the work is
// kept and can no longer be given back.
bool interrupted_now() noexcept;

// Links the calling thread to a loop's stop flag while the object lives: the
// thread's interruption raises the flag, and the flag reads as interruption,
// as do the flags of the loops this one runs inside.
class InterruptLink {
 public:
  explicit InterruptLink(std::atomic<bool>& flag) noexcept;
  ~InterruptLink();
  InterruptLink(const InterruptLink&) = delete;
  InterruptLink& operator=(const InterruptLink&) = delete;

 private:
  friend bool interrupted() noexcept;
  std::atomic<bool>& flag_;
  const InterruptLink* outer_;
};

}  // namespace kv
