#pragma once
// Sliding-window extrema over the samples of a trace, the discrete form of
// Always, Eventually, Historically and Once, and the sliding fold they share
// with Until and Since.
#include <cstddef>
#include <span>
#include <vector>

#include "semantics/pwl.hpp"

namespace kv {

// For every sample i below `count`: the minimum (Minimum) or maximum
// (Maximum) of values[j] over the samples j below `count` whose times satisfy
// (t[i] + offset_start) - slack <= t[j] <= (t[i] + offset_end) + slack, with
// the time slack of the traces. An empty window yields extremum_empty(mode).
// offset_start may be minus infinity and offset_end plus infinity.
//
// The result is that of a monotone queue of sample indices that compares
// values plainly: on ties the newest sample's value is taken (which decides
// the sign of a zero), and a NaN neither displaces an older value nor is
// displaced by a newer one, so a window whose first sample is NaN yields NaN
// and otherwise only the samples before its first NaN count. O(count)
// whatever the window. Preconditions: `values` and `times` hold at least
// `count` entries, times increase.
std::vector<double> window_extremum(std::span<const double> values, std::span<const double> times,
                                    std::size_t count, double offset_start, double offset_end, ExtremumMode mode);

// The fold of leaf(j) over a window [head, tail) of sample indices whose ends
// only move forward, in amortised O(1) per step and without data-dependent
// branches: the front part [head, split) is kept as suffix folds, the back
// part [split, tail) as one running fold, and when the front runs out the
// back part is turned into suffix folds. Memory grows with the widest window
// only. `join(older, newer)` must be associative with `empty` as its
// identity; leaves are always joined in sample order.
template <class T, class Leaf, class Join>
class SlidingFold {
 public:
  SlidingFold(T empty, Leaf leaf, Join join) : empty_(empty), back_(empty), leaf_(leaf), join_(join) {}

  // Moves the window to the samples first .. last (inclusive; last >= first)
  // and returns their fold. Both ends must not move backward.
  T over(std::size_t first, std::size_t last) {
    if (tail_ < first) {
      head_ = split_ = tail_ = first;
      back_ = empty_;
    }
    while (tail_ <= last) back_ = join_(back_, leaf_(tail_++));
    while (head_ < first) {
      if (head_ == split_) flip();
      ++head_;
    }
    return join_(head_ < split_ ? suffix_[head_ - base_] : empty_, back_);
  }

 private:
  void flip() {
    base_ = split_;
    if (suffix_.size() < tail_ - base_) suffix_.resize(tail_ - base_);
    T acc = empty_;
    for (std::size_t j = tail_; j-- > base_;) suffix_[j - base_] = acc = join_(leaf_(j), acc);
    split_ = tail_;
    back_ = empty_;
  }

  std::vector<T> suffix_;  // suffix folds of [base, split)
  std::size_t base_ = 0, head_ = 0, split_ = 0, tail_ = 0;
  T empty_;
  T back_;
  Leaf leaf_;
  Join join_;
};

}  // namespace kv
