/*
 * Checks time axes and signal values and builds traces from them, and keeps the per-window break
 * facts that window sweeps over a trace's times look up. Every check runs in blocks of kCheckBlock
 * values: a branch-free pass per block, then a value-by-value walk of a failing block only, so the
 * reported fault is the first in the vector. Times and their GridFacts live in one shared Grid, so
 * copies and sharing_times traces share both. GridFacts keeps at most 32 windows, keyed by exact
 * offset bits, behind a mutex.
 */
#include "signal/trace.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>

#include "util/memory.hpp"

namespace kv {

namespace {

// Checks run block by block: one vectorisable pass sets a flag held in a
// double, and only a block that fails is walked again value by value to
// report the first fault, as the walk over the whole vector would.
constexpr std::size_t kCheckBlock = 1024;

// The flag is set with a select rather than an early exit so the loop has no branch to vectorise
// around; n of zero gives true.
bool block_finite(const double* v, std::size_t n) {
  double bad = 0;
  for (std::size_t k = 0; k < n; ++k) bad = std::isfinite(v[k]) ? bad : 1.0;
  return bad == 0;
}

// Finite and increasing over v[0..n), v[-1] < v[0] included when `from` is 1.
bool block_times(const double* v, std::size_t from, std::size_t n) {
  // Indices from..n are read; `from` is 1 only for the first block, so v[k-1] never reads before
  // v[0], and a later block starting at `first` compares its first value with the previous block's
  // last.
  double bad = 0;
  for (std::size_t k = from; k < n; ++k) {
    bad = std::isfinite(v[k]) ? bad : 1.0;
    bad = v[k - 1] < v[k] ? bad : 1.0;
  }
  return bad == 0;
}

}  // namespace

Status check_times(const std::vector<double>& t) {
  if (t.empty()) return {};
  // The block loops begin at index 1, so t[0]'s finiteness is checked only here; an empty vector
  // is valid.
  if (!std::isfinite(t[0])) return fail(CoreError::non_finite("time", t[0]));
  for (std::size_t first = 0; first < t.size(); first += kCheckBlock) {
    const std::size_t end = std::min(t.size(), first + kCheckBlock);
    // Example: t = {0, 1, 1} fails the fast pass at k = 2, and the walk below reports
    // non_increasing_time(1, 1).
    if (block_times(t.data(), std::max<std::size_t>(first, 1), end)) continue;
    for (std::size_t i = std::max<std::size_t>(first, 1); i < end; ++i) {
      // Finiteness is tested before order, so NaN or infinity is reported as non-finite rather
      // than as a bad pair.
      if (!std::isfinite(t[i])) return fail(CoreError::non_finite("time", t[i]));
      if (t[i - 1] >= t[i]) return fail(CoreError::non_increasing_time(t[i - 1], t[i]));
    }
  }
  return {};
}

// Offsets are matched by their bits, so 0.0 and -0.0 are different windows and a NaN offset
// matches itself.
std::shared_ptr<const GridFacts::Breaks> GridFacts::breaks(std::span<const double> t, double start_offset,
                                                         double end_offset) const {
  // Windows are few per formula; a bounded list keeps a trace's facts small.
  constexpr std::size_t kMostWindows = 32;
  auto same = [&](const Entry& e) {
    return std::bit_cast<std::uint64_t>(e.start_offset) == std::bit_cast<std::uint64_t>(start_offset) &&
           std::bit_cast<std::uint64_t>(e.end_offset) == std::bit_cast<std::uint64_t>(end_offset);
  };
  {
    const std::lock_guard lock(mutex_);
    for (const Entry& e : entries_)
      if (same(e)) return e.breaks;
    // With the list full and no match, nothing is computed and the caller gets null.
    if (entries_.size() >= kMostWindows) return nullptr;
  }
  // The counts exactly as a window sweep finds them.
  const std::size_t n = t.size();
  // Cap on stored runs, e.g. n = 1000 allows 78; one more run drops the result to null.
  const std::size_t most = n / 16 + 16;
  auto found = std::make_shared<Breaks>();
  std::size_t below = 0, upto = 0, prev_below = 0, prev_upto = 0;
  bool kept = true;
  // Both counts only grow as j rises (times increase, offsets are fixed), so the two pointers make
  // one O(n) sweep.
  for (std::size_t j = 0; j < n; ++j) {
    const double start = slack_below(t[j] + start_offset), end = slack_above(t[j] + end_offset);
    while (upto < n && t[upto] <= end) ++upto;
    while (below < n && t[below] < start) ++below;
    // A break adjacent to the last run extends it: runs {3,4} and a break at j = 4 become {3,5}.
    if (j > 0 && (below != prev_below + 1 || upto != prev_upto + 1)) {
      if (!found->empty() && found->back().to == j) {
        ++found->back().to;
      } else if (found->size() >= most) {
        kept = false;
        break;
      } else {
        found->push_back({j, j + 1});
      }
    }
    // Once a window's end covers the last time, upto stays at n, so no later sample is examined.
    if (upto == n) break;
    prev_below = below, prev_upto = upto;
  }
  // A null result is stored too, so later calls for these offsets return null without a sweep.
  std::shared_ptr<const Breaks> result;
  if (kept) result = std::move(found);
  const std::lock_guard lock(mutex_);
  // The sweep ran unlocked; if another thread stored these offsets meanwhile, its result is
  // returned so every caller shares one.
  for (const Entry& e : entries_)
    if (same(e)) return e.breaks;
  if (entries_.size() < kMostWindows) entries_.push_back({start_offset, end_offset, result});
  return result;
}

// Null `whole` stores nothing, leaving breaks() to compute the stretch's facts on request.
void GridFacts::keep_stretch(const std::shared_ptr<const Breaks>& whole, std::size_t from, std::size_t to,
                             std::size_t unsure, double start_offset, double end_offset) {
  if (!whole) return;
  // The stretch's own counts are the trace's less `from` until they reach its
  // end, where they stop stepping anyway: so its breaks are the trace's, moved.
  auto local = std::make_shared<Breaks>();
  // Local sample 0 is never a break; samples 1..unsure are one run.
  if (unsure > 0) local->push_back({1, unsure + 1});
  for (const Run& r : *whole) {
    // Example: from 10, to 50, unsure 2, whole {{12,14},{20,22}}: local starts {1,3}; the first
    // run clips to 13..14, becomes 3..4 and merges into {1,4}; the second becomes {10,12}.
    const std::size_t a = std::max(r.from, from + unsure + 1), b = std::min(r.to, to);
    if (a < b) {
      if (!local->empty() && local->back().to == a - from)
        local->back().to = b - from;
      else
        local->push_back({a - from, b - from});
    }
  }
  const std::lock_guard lock(mutex_);
  entries_.push_back({start_offset, end_offset, std::move(local)});
}

Result<Trace> Trace::make(std::vector<double> times) {
  if (auto st = check_times(times); !st) return fail(std::move(st.error()));
  return Trace(std::move(times));
}

Result<Trace> Trace::make_copy(std::span<const double> t) {
  std::vector<double> times;
  reserve_values(times, t.size());
  // Matches check_times on t[0]; the block loop starts at index 1.
  if (!t.empty() && !std::isfinite(t[0])) return fail(CoreError::non_finite("time", t[0]));
  // Each block is checked where it is read and appended while it is still in
  // the cache; the first fault is the one check_times reports.
  for (std::size_t first = 0; first < t.size(); first += kCheckBlock) {
    const std::size_t end = std::min(t.size(), first + kCheckBlock);
    if (!block_times(t.data(), std::max<std::size_t>(first, 1), end)) {
      for (std::size_t i = std::max<std::size_t>(first, 1); i < end; ++i) {
        if (!std::isfinite(t[i])) return fail(CoreError::non_finite("time", t[i]));
        if (t[i - 1] >= t[i]) return fail(CoreError::non_increasing_time(t[i - 1], t[i]));
      }
    }
    // Appended only after its block passes, so a failure discards the partial copy.
    times.insert(times.end(), t.data() + first, t.data() + end);
  }
  return Trace(std::move(times));
}

Trace Trace::from_valid_times(std::vector<double> times) { return Trace(std::move(times)); }

// Copies the grid pointer, so the times and their cached facts are shared; signals start empty.
Trace Trace::sharing_times(const Trace& other) {
  Trace tr;
  tr.grid_ = other.grid_;
  return tr;
}

// A function-local static lets times() return a reference when grid_ is null after a move.
const std::vector<double>& Trace::no_times() {
  static const std::vector<double> none;
  return none;
}

Status Trace::insert_signal(std::string_view name, std::vector<double> values) {
  // Checked before anything is moved in, so a failing call leaves the trace unchanged.
  if (values.size() != len()) return fail(CoreError::signal_length(std::string(name), len(), values.size()));
  for (std::size_t first = 0; first < values.size(); first += kCheckBlock) {
    const std::size_t size = std::min(values.size() - first, kCheckBlock);
    if (block_finite(values.data() + first, size)) continue;
    for (std::size_t k = first; k < first + size; ++k)
      if (!std::isfinite(values[k])) return fail(CoreError::non_finite("value", values[k]));
  }
  insert_valid_signal(name, std::move(values));
  return {};
}

Status Trace::insert_signal_copy(std::string_view name, std::span<const double> v) {
  if (v.size() != len()) return fail(CoreError::signal_length(std::string(name), len(), v.size()));
  std::vector<double> values;
  reserve_values(values, v.size());
  for (std::size_t first = 0; first < v.size(); first += kCheckBlock) {
    const std::size_t size = std::min(v.size() - first, kCheckBlock);
    if (!block_finite(v.data() + first, size))
      for (std::size_t k = first; k < first + size; ++k)
        if (!std::isfinite(v[k])) return fail(CoreError::non_finite("value", v[k]));
    values.insert(values.end(), v.data() + first, v.data() + first + size);
  }
  insert_valid_signal(name, std::move(values));
  return {};
}

// Replaces any signal of the same name; the transparent comparator lets string_view look up
// without building a string.
void Trace::insert_valid_signal(std::string_view name, std::vector<double> values) {
  auto it = signals_.find(name);
  if (it != signals_.end())
    it->second = std::move(values);
  else
    signals_.emplace(std::string(name), std::move(values));
}

const std::vector<double>* Trace::signal(std::string_view name) const {
  auto it = signals_.find(name);
  return it == signals_.end() ? nullptr : &it->second;
}

// Writing through this pointer must keep the length and finiteness that insert_signal checks.
std::vector<double>* Trace::signal_mut(std::string_view name) {
  auto it = signals_.find(name);
  return it == signals_.end() ? nullptr : &it->second;
}

// Names come out in the map's byte-wise order.
std::vector<std::string> Trace::variables() const {
  std::vector<std::string> out;
  out.reserve(signals_.size());
  for (const auto& [k, v] : signals_) out.push_back(k);
  return out;
}

}  // namespace kv
