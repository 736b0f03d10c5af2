#pragma once
// Sliding-window extrema over the samples of a trace, the discrete form of
// Always, Eventually, Historically and Once, and the pieces they share with
// Until and Since: the window bounds of each sample, block folds for windows
// that step by one sample per output, and a sliding fold for any others.
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "semantics/pwl.hpp"
#include "signal/trace.hpp"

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

// window_extremum into out[0..count), which must not overlap `values`.
// With `may_have_nan` false the caller promises that no value is NaN, which
// spares a pass looking for one.
// With `grid` (the facts of the trace whose times are `times`, all `count` of
// them) the windows' steps are read from the facts instead of the times.
void window_extremum_into(std::span<const double> values, std::span<const double> times, std::size_t count,
                          double offset_start, double offset_end, ExtremumMode mode, bool may_have_nan, double* out,
                          const GridFacts* grid = nullptr);

// window_extremum_into over values that are made as the sweep needs them,
// a stretch at a time, so that they never reach memory as a whole signal:
// produce(from, to, dst) writes the values of samples from .. to-1 into
// dst[0 .. to-from) and answers false if any is NaN. Only windows that step
// by one sample per output up to where they reach the last sample (a regular
// grid) are taken this way; the answer is false, and out is left in an
// unspecified state, where they do not or where a stretch held a NaN: the
// caller then evaluates the values whole and calls window_extremum_into.
using ProduceValues = bool (*)(void* context, std::size_t from, std::size_t to, double* dst);
bool window_extremum_streamed(ProduceValues produce, void* context, std::span<const double> times,
                              std::size_t count, double offset_start, double offset_end, ExtremumMode mode,
                              double* out, const GridFacts* grid = nullptr);

// The samples in a window that moves forward with the evaluated sample i:
// those with times from (t[i] + start_offset) - slack to (t[i] + end_offset)
// + slack, with the time slack of the traces, as two counts: the times below
// the window's start and the times up to its end. Offsets may be infinite.
// The caller keeps the counts (in registers, where they cost least) and
// visits samples in increasing order.
class WindowBounds {
 public:
  struct Counts {
    std::size_t below = 0;  // times below the start
    std::size_t upto = 0;   // times at most the end
  };

  // Samples checked together by steps(). Where windows do not step, callers
  // take samples one by one: kProbe of them, then twice as many each time the
  // next try fails too, up to kMostOneByOne.
  static constexpr std::size_t kProbe = 256;
  static constexpr std::size_t kMostOneByOne = std::size_t{1} << 16;

  // `grid`, where given, holds the facts of a trace whose times are
  // times[0..count): steps() then reads where the windows stop stepping from
  // them instead of checking the times.
  WindowBounds(const double* times, std::size_t count, double start_offset, double end_offset,
               const GridFacts* grid = nullptr)
      : t_(times), n_(count), start_offset_(start_offset), end_offset_(end_offset) {
    if (grid) breaks_ = grid->breaks({times, count}, start_offset, end_offset);
  }

  // The counts for sample i, from those for an earlier sample (or none).
  Counts at(std::size_t i, Counts c) const {
    const double start = start_bound(i), end = end_bound(i);
    while (c.upto < n_ && t_[c.upto] <= end) ++c.upto;
    while (c.below < n_ && t_[c.below] < start) ++c.below;
    return c;
  }

  // How many samples from i on, up to `wanted`, both counts go up by
  // exactly one per sample through, from `c`, the counts at sample i: the
  // rule on a regular grid. The samples are checked a probe at a time, up to
  // the first probe that fails; so the answer is 0 when the first probe fails.
  std::size_t steps(std::size_t i, Counts c, std::size_t wanted) const;
  // steps() by checking the times.
  std::size_t scan_steps(std::size_t i, Counts c, std::size_t wanted) const;

  // How many samples from i on to fold by SteppedFolds, windows of at most
  // `length` samples having counts `c` at sample i: as many as steps() finds,
  // out of a run of many blocks (up to `most`), and none unless that makes a
  // whole block, since each run costs a fold of a whole window.
  std::size_t stepped_run(std::size_t i, Counts c, std::size_t length, std::size_t most = SIZE_MAX) const {
    constexpr std::size_t kLeast = 1024, kMost = std::size_t{1} << 16;
    const std::size_t wanted = std::clamp(std::bit_ceil(64 * std::clamp<std::size_t>(length, 1, kMost)), kLeast, kMost);
    const std::size_t m = steps(i, c, std::min(wanted, most));
    return m >= length ? m : 0;
  }

  // The counts `k` samples on, where steps() said they step.
  static Counts skip(Counts c, std::size_t k) { return {c.below + k, c.upto + k}; }

 private:
  double start_bound(std::size_t i) const { return slack_below(t_[i] + start_offset_); }
  double end_bound(std::size_t i) const { return slack_above(t_[i] + end_offset_); }

  const double* t_;
  std::size_t n_;
  double start_offset_, end_offset_;
  std::shared_ptr<const GridFacts::Breaks> breaks_;  // where known
};

// Folds over windows of `length` consecutive samples, each starting one
// sample after the previous one: what a regular grid gives. The samples are
// cut into blocks of `length` from the first window's start, so that every
// window is a suffix of one block followed by a prefix of the next. The
// suffix folds of a block are taken backwards and kept; a forward pass then
// extends the prefix fold of the next block by one sample per window. Both
// are serial chains of joins, so `Lanes` blocks are folded side by side for
// their chains to overlap. `join(older, newer)` must be associative; leaves
// are joined in sample order.
template <class T, class Leaf, class Join, std::size_t Lanes = 8>
class SteppedFolds {
 public:
  SteppedFolds(Leaf leaf, Join join) : leaf_(leaf), join_(join) {}

  // Windows up to this long are folded directly.
  static constexpr std::size_t kDirect = 8;
  // Windows longer than this are folded two blocks at a time.
  static constexpr std::size_t kLongWindow = 2048;

  // Calls emit(k, fold of leaf(first + k) .. leaf(first + k + length - 1))
  // for k from 0 to count-1. Reads no leaf past the last window.
  template <class Emit>
  void run(std::size_t first, std::size_t count, std::size_t length, Emit emit) {
    if (length <= kDirect) {
      // Short windows are folded one by one: independent chains that the
      // processor overlaps, without the blocks' bookkeeping.
      for (std::size_t k = 0; k < count; ++k) {
        T acc = leaf_(first + k);
        for (std::size_t j = 1; j < length; ++j) acc = join_(acc, leaf_(first + k + j));
        emit(k, acc);
      }
      return;
    }
    const std::size_t whole = count / length;  // blocks whose every sample starts a window
    if (const std::size_t room = std::clamp<std::size_t>(whole, 1, Lanes) * length; suffix_.size() < room)
      suffix_.resize(room);
    std::size_t b = 0;
    // Long windows fold two blocks side by side: their suffixes then stay in cache.
    if (length <= kLongWindow)
      for (; b + Lanes <= whole; b += Lanes) fold_blocks<Lanes>(first, b, length, length, emit);
    else
      for (; b + 2 <= whole; b += 2) fold_blocks<2>(first, b, length, length, emit);
    for (; b < whole; ++b) fold_blocks<1>(first, b, length, length, emit);
    if (const std::size_t rest = count - whole * length; rest > 0) fold_blocks<1>(first, b, length, rest, emit);
  }

 private:
  // The windows starting at the first `windows` samples of each of the
  // blocks b .. b+N-1.
  template <std::size_t N, class Emit>
  void fold_blocks(std::size_t first, std::size_t b, std::size_t length, std::size_t windows, Emit& emit) {
    const std::size_t start = first + b * length;
    T acc[N];
    for (std::size_t q = 0; q < N; ++q) suffix_[q * length + length - 1] = acc[q] = leaf_(start + q * length + length - 1);
    for (std::size_t r = length - 1; r-- > 0;)
      for (std::size_t q = 0; q < N; ++q) suffix_[q * length + r] = acc[q] = join_(leaf_(start + q * length + r), acc[q]);
    for (std::size_t q = 0; q < N; ++q) emit((b + q) * length, suffix_[q * length]);
    if (windows < 2) return;
    // The first prefix fold is a leaf alone: peeled, so the loop below has
    // no branch.
    for (std::size_t q = 0; q < N; ++q) {
      acc[q] = leaf_(start + (q + 1) * length);
      emit((b + q) * length + 1, join_(suffix_[q * length + 1], acc[q]));
    }
    for (std::size_t r = 2; r < windows; ++r) {
      for (std::size_t q = 0; q < N; ++q) {
        acc[q] = join_(acc[q], leaf_(start + (q + 1) * length + r - 1));
        emit((b + q) * length + r, join_(suffix_[q * length + r], acc[q]));
      }
    }
  }

  std::vector<T> suffix_;  // per block: the folds from each sample to the block's end
  Leaf leaf_;
  Join join_;
};

// The fold of leaf(j) over a window [head, tail) of sample indices whose ends
// only move forward, in amortised O(1) per step and without data-dependent
// branches: the front part [head, split) is kept as suffix folds, the back
// part [split, tail) as one running fold, and when the front runs out the
// back part is turned into suffix folds. Memory grows with the widest window
// only, and no leaf before the window's first sample is read, so a caller
// may forget its leaves as the window passes them. `join(older, newer)` must be associative with `empty` as its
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
    if (head_ < first) {
      // Past the front part, what is left of the window becomes the new
      // front part. Leaves before `first` are never read again, so callers
      // that stream their leaves may forget them.
      if (first > split_) flip(first);
      head_ = first;
    }
    return join_(head_ < split_ ? suffix_[head_ - base_] : empty_, back_);
  }

  // Returns to the window of the last `mark`. Suffix folds that a flip has
  // rewritten since are folded again from the leaves, from `from` on: calls
  // after the return start at `from` or later, so earlier ones are not read.
  void mark() {
    saved_ = {base_, head_, split_, tail_};
    saved_back_ = back_;
    flipped_ = false;
  }
  void undo(std::size_t from) {
    base_ = saved_[0];
    head_ = saved_[1];
    split_ = saved_[2];
    tail_ = saved_[3];
    back_ = saved_back_;
    if (flipped_) {
      T acc = empty_;
      for (std::size_t j = split_; j-- > std::max(head_, from);) suffix_[j - base_] = acc = join_(leaf_(j), acc);
      flipped_ = false;
    }
  }

 private:
  void flip(std::size_t from) {
    flipped_ = true;
    base_ = from;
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
  std::array<std::size_t, 4> saved_{};  // the mark
  T saved_back_{};
  bool flipped_ = false;
};

}  // namespace kv
