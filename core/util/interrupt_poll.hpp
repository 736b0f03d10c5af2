#pragma once
// Polling for Ctrl-C in loops whose single steps are too small to poll each,
// or whose step cost grows with the problem: the loop counts the work it has
// done, and `interrupted()` is asked once a stride of it has gathered. A poll
// then costs nothing next to the work between two, and a large step (a row of
// a big matrix) is polled every time.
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

}  // namespace kv
