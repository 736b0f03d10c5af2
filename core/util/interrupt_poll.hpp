#pragma once
// Polling for Ctrl-C in loops whose single steps are too small to poll each,
// or whose step cost grows with the problem: the loop counts the work it has
// done, and `interrupted()` is asked once a stride of it has gathered. A poll
// then costs nothing next to the work between two, and a large step (a row of
// a big matrix) is polled every time.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "util/interrupt.hpp"

namespace kv {

class InterruptPoll {
 public:
  // About 65 thousand multiply-adds: well under a millisecond.
  static constexpr std::uint64_t kStride = std::uint64_t{1} << 16;

  // Counts `work` more units; true when the call should stop.
  bool operator()(std::uint64_t work) noexcept {
    pending_ += work;
    if (pending_ < kStride) return false;
    pending_ = 0;
    return interrupted();
  }

 private:
  std::uint64_t pending_ = 0;
};

// Runs body(i) for i = 0 .. n-1 in order, asking interrupted() between
// strides of kStride of them, so the inner loop stays as plain as the body;
// false, with the rest not run, once it says to stop. A loop within one
// stride never polls.
template <class Body>
bool for_each_polled(std::size_t n, Body&& body) {
  for (std::size_t a = 0; a < n; a += InterruptPoll::kStride) {
    if (a > 0 && interrupted()) return false;
    const std::size_t b = std::min(n, a + InterruptPoll::kStride);
    for (std::size_t i = a; i < b; ++i) body(i);
  }
  return true;
}

}  // namespace kv
