#pragma once
// Polling for Ctrl-C in loops whose single steps are too small to poll each,
// or whose step cost grows with the problem: the loop counts the work it has
// done, and `interrupted()` is asked once a stride of it has gathered. A poll
// then costs nothing next to the work between two, and a large step (a row of
// a big matrix) is polled every time.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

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

// The first writes to a large new block fault its pages in, and a vector
// that outgrows its block is copied whole: on a big trace each takes as long
// as a pass over it. So growing a vector by much is done in strides with a
// poll between them too.

// Room for n elements in v, its contents copied over in strides when it has
// to move; false when interrupted, v then as it was.
template <class T>
bool reserve_polled(std::vector<T>& v, std::size_t n) {
  if (v.capacity() >= n) return true;
  std::vector<T> moved;
  moved.reserve(n);
  for (std::size_t a = 0; a < v.size(); a += InterruptPoll::kStride) {
    if (a > 0 && interrupted()) return false;
    const std::size_t b = std::min(v.size(), a + InterruptPoll::kStride);
    moved.insert(moved.end(), v.begin() + static_cast<std::ptrdiff_t>(a), v.begin() + static_cast<std::ptrdiff_t>(b));
  }
  v.swap(moved);
  return true;
}

// Resizes v to n, new elements set to the one `value` given, or
// value-initialised without one (for plain values a block clear, where
// copying a given value is a store per element); false when interrupted, v
// then shorter.
template <class T, class... Value>
  requires(sizeof...(Value) <= 1)
bool resize_polled(std::vector<T>& v, std::size_t n, const Value&... value) {
  if (!reserve_polled(v, n)) return false;
  const std::size_t from = v.size();
  while (v.size() < n) {
    if (v.size() > from && interrupted()) return false;
    v.resize(std::min(n, v.size() + InterruptPoll::kStride), value...);
  }
  v.resize(n);
  return true;
}

// Appends `items` to v; false when interrupted, with only a part appended.
template <class T>
bool append_polled(std::vector<T>& v, std::span<const T> items) {
  if (!reserve_polled(v, v.size() + items.size())) return false;
  for (std::size_t a = 0; a < items.size(); a += InterruptPoll::kStride) {
    if (a > 0 && interrupted()) return false;
    const std::size_t b = std::min(items.size(), a + InterruptPoll::kStride);
    v.insert(v.end(), items.begin() + static_cast<std::ptrdiff_t>(a), items.begin() + static_cast<std::ptrdiff_t>(b));
  }
  return true;
}

}  // namespace kv
