#include "semantics/pwl.hpp"

#include "util/minmax.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>

#include "error.hpp"
#include "util/interrupt_poll.hpp"

namespace kv {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

[[noreturn]] void empty_signal() { throw InternalFault("piecewise-linear signal without breakpoints read"); }

// Maps a double to an integer whose signed order is the IEEE total order, so
// sorting never meets the unordered NaN comparisons that break std::sort.
inline std::int64_t order_key(double x) {
  auto i = std::bit_cast<std::int64_t>(x);
  return i ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(i >> 63) >> 1);
}

// The value inside segment k, that is for t[k] <= x < t[k+1]. A segment
// touching an infinite or NaN value is a step: interpolating towards an
// infinity would make the whole segment infinite or NaN.
inline double segment_value(const double* t, const double* v, std::size_t k, double x) {
  const double v0 = v[k];
  const double v1 = v[k + 1];
  if (!std::isfinite(v0) || !std::isfinite(v1)) return v0;
  return v0 + ((x - t[k]) * (v1 - v0)) / (t[k + 1] - t[k]);
}

// Index k of the segment with t[k] <= x < t[k+1], for t[0] < x < t[K-1];
// 0 for a NaN x, which then reads as NaN (or as the step value).
inline std::size_t bisect(const double* t, std::size_t count, double x) {
  std::size_t lo = 0, hi = count - 1;
  while (hi - lo > 1) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (t[mid] <= x)
      lo = mid;
    else
      hi = mid;
  }
  return lo;
}

inline double read(const double* t, const double* v, std::size_t count, double x) {
  if (count == 1 || x <= t[0]) return v[0];
  if (x >= t[count - 1]) return v[count - 1];
  return segment_value(t, v, bisect(t, count, x), x);
}

// Reads a signal at ascending times by walking forward from the last segment
// found; the segment is the one bisection finds, so the values are those of
// value_at. A time below the previous one starts a fresh bisection instead.
class Walker {
 public:
  Walker(std::span<const double> times, std::span<const double> values)
      : t_(times.data()), v_(values.data()), count_(times.size()) {
    if (count_ == 0) empty_signal();
  }

  double operator()(double x) {
    if (count_ == 1 || x <= t_[0]) return v_[0];
    if (x >= t_[count_ - 1]) return v_[count_ - 1];
    if (!(t_[k_] <= x)) {
      k_ = bisect(t_, count_, x);
    } else {
      // x < t[K-1], so this stops at K-2 at the latest.
      while (t_[k_ + 1] <= x) ++k_;
    }
    return segment_value(t_, v_, k_, x);
  }

 private:
  const double* t_;
  const double* v_;
  std::size_t count_;
  std::size_t k_ = 0;
};

// Reads s at ascending times into out; false when interrupted.
bool read_all(const PwlSignal& s, std::span<const double> times, std::vector<double>& out) {
  Walker walk(s.times(), s.values());
  if (!resize_polled(out, times.size())) return false;
  return for_each_polled(times.size(), [&](std::size_t i) { out[i] = walk(times[i]); });
}

inline void add_crossing(std::vector<double>& out, double t0, double t1, double d0, double d1) {
  if (auto x = pwl_crossing(t0, t1, d0, d1)) out.push_back(*x);
}

// Appends the crossings to the sorted time list and restores its order;
// false when interrupted.
bool merge_crossings(std::vector<double>& times, const std::vector<double>& crossings) {
  return append_polled<double>(times, crossings) && sort_unique_times(times);
}

// Merges the sorted runs src[lo, mid) and src[mid, hi) into dst[lo, hi),
// polling between strides; false when interrupted.
bool merge_runs(const double* src, std::size_t lo, std::size_t mid, std::size_t hi, double* dst, InterruptPoll& poll) {
  std::size_t i = lo, j = mid, k = lo;
  while (i < mid && j < hi) {
    // Neither run can run out within the stride.
    const std::size_t stride = std::min({mid - i, hi - j, std::size_t{InterruptPoll::kStride}});
    for (std::size_t c = 0; c < stride; ++c) {
      const bool right = order_key(src[j]) < order_key(src[i]);
      dst[k++] = right ? src[j] : src[i];
      j += right;
      i += !right;
    }
    if (poll(stride)) return false;
  }
  // What is left of one run, in order after everything merged.
  const std::size_t from = i < mid ? i : j;
  const std::size_t rest = i < mid ? mid - i : hi - j;
  return for_each_polled(rest, [&](std::size_t c) { dst[k + c] = src[from + c]; });
}

// Newer queue entries displace older ones they match or beat, so ties keep
// the newer breakpoint, which stays in the window longer. NaN compares false
// both ways and is neither displaced nor displaces.
inline bool dominates(ExtremumMode mode, double incoming, double back) {
  return mode == ExtremumMode::Maximum ? incoming >= back : incoming <= back;
}

}  // namespace

double extremum_empty(ExtremumMode mode) { return mode == ExtremumMode::Minimum ? kInf : -kInf; }

double extremum_fold(ExtremumMode mode, double x, double y) {
  return mode == ExtremumMode::Minimum ? nan_min(x, y) : nan_max(x, y);
}

std::optional<double> pwl_crossing(double t0, double t1, double d0, double d1) {
  if (d0 == 0.0 || d1 == 0.0) return std::nullopt;
  if ((d0 < 0.0) == (d1 < 0.0)) return std::nullopt;
  const double x = ((t1 - t0) * d0) / (d0 - d1) + t0;
  if (t0 < x && x < t1) return x;
  return std::nullopt;
}

bool sort_unique_times(std::vector<double>& times) {
  const auto before = [](double a, double b) { return order_key(a) < order_key(b); };
  const std::size_t n = times.size();
  InterruptPoll poll;
  // The lists sorted here are mostly a few sorted lists laid end to end. Each
  // block is sorted on its own (most are sorted already), and then the runs
  // of blocks in order are merged pairwise: a few linear passes for such
  // lists, and every step short enough to poll between. Times with equal keys
  // have equal bits, so any correct sort leaves the same list.
  constexpr std::size_t kBlock = std::size_t{1} << 14;
  for (std::size_t a = 0; a < n; a += kBlock) {
    const auto first = times.begin() + static_cast<std::ptrdiff_t>(a);
    const auto last = times.begin() + static_cast<std::ptrdiff_t>(std::min(n, a + kBlock));
    if (!std::is_sorted(first, last, before)) std::sort(first, last, before);
    if (poll(kBlock)) return false;
  }
  std::vector<std::size_t> runs{0};  // where each run starts, then n
  for (std::size_t a = kBlock; a < n; a += kBlock)
    if (before(times[a], times[a - 1])) runs.push_back(a);
  runs.push_back(n);
  if (runs.size() > 2) {
    std::vector<double> other;
    if (!resize_polled(other, n)) return false;
    double* src = times.data();
    double* dst = other.data();
    while (runs.size() > 2) {
      std::vector<std::size_t> merged{0};
      for (std::size_t r = 0; r + 1 < runs.size(); r += 2) {
        const std::size_t lo = runs[r], mid = runs[r + 1], hi = r + 2 < runs.size() ? runs[r + 2] : mid;
        if (!merge_runs(src, lo, mid, hi, dst, poll)) return false;
        merged.push_back(hi);
      }
      runs = std::move(merged);
      std::swap(src, dst);
    }
    if (src != times.data()) times.swap(other);
  }
  // Equal neighbours (-0.0 after +0.0 included) keep the first, as std::unique does.
  std::size_t kept = 0;
  const bool done = for_each_polled(n, [&](std::size_t i) {
    if (kept == 0 || !(times[i] == times[kept - 1])) times[kept++] = times[i];
  });
  times.resize(kept);
  return done;
}

double pwl_value_at(std::span<const double> times, std::span<const double> values, double x) {
  if (times.empty()) empty_signal();
  return read(times.data(), values.data(), times.size(), x);
}

PwlCursor::PwlCursor(std::span<const double> times, std::span<const double> values)
    : t_(times.data()), v_(values.data()), count_(times.size()) {
  if (count_ == 0) empty_signal();
}

double PwlCursor::operator()(double x) {
  const double* t = t_;
  const std::size_t n = count_;
  if (n == 1 || x <= t[0]) return v_[0];
  if (x >= t[n - 1]) return v_[n - 1];
  if (std::isnan(x)) return segment_value(t, v_, 0, x);  // as bisection finds it
  // t[0] < x < t[n-1]: the walk ends at the k with t[k] <= x < t[k+1].
  std::size_t k = k_;
  while (k > 0 && x < t[k]) --k;
  while (t[k + 1] <= x) ++k;
  k_ = k;
  return segment_value(t, v_, k, x);
}

PwlSignal PwlSignal::from_points(std::vector<std::pair<double, double>> points) {
  const auto before = [](const std::pair<double, double>& p, const std::pair<double, double>& q) {
    return order_key(p.first) < order_key(q.first);
  };
  // Points from a trace are already in order; the sort would leave them as they are.
  bool ordered = true;
  if (!for_each_polled(points.size(), [&](std::size_t i) {
        ordered = ordered && (i == 0 || points[i - 1].first < points[i].first);
      }))
    return PwlSignal();
  if (!ordered) std::stable_sort(points.begin(), points.end(), before);
  std::vector<double> times, values;
  times.reserve(points.size());
  values.reserve(points.size());
  const bool done = for_each_polled(points.size(), [&](std::size_t i) {
    const auto& [t, v] = points[i];
    if (!times.empty() && times.back() == t) return;
    times.push_back(t);
    values.push_back(v);
  });
  if (!done) return PwlSignal();
  return PwlSignal(std::move(times), std::move(values));
}

PwlSignal PwlSignal::from_columns(std::span<const double> times, std::vector<double> values) {
  const std::size_t n = std::min(times.size(), values.size());
  values.resize(n);
  bool increasing = true;
  if (!for_each_polled(n > 0 ? n - 1 : 0, [&](std::size_t i) { increasing &= times[i] < times[i + 1]; }))
    return PwlSignal();
  if (increasing) {
    std::vector<double> t;
    if (!append_polled(t, times.first(n))) return PwlSignal();
    return PwlSignal(std::move(t), std::move(values));
  }
  std::vector<std::pair<double, double>> points;
  if (!reserve_polled(points, n) ||
      !for_each_polled(n, [&](std::size_t i) { points.emplace_back(times[i], values[i]); }))
    return PwlSignal();
  return from_points(std::move(points));
}

PwlSignal PwlSignal::from_sorted(std::vector<double> times, std::vector<double> values) {
  if (times.size() != values.size()) throw InternalFault("breakpoint times and values differ in length");
  for (std::size_t i = 1; i < times.size(); ++i)
    if (!(times[i - 1] < times[i])) throw InternalFault("breakpoint times do not strictly increase");
  return PwlSignal(std::move(times), std::move(values));
}

double PwlSignal::value_at(double x) const { return pwl_value_at(times_, values_, x); }

std::vector<double> PwlSignal::sample_shifted(std::span<const double> times, double offset) const {
  if (times_.empty()) empty_signal();
  // Held explicitly: an infinite offset added to an infinite time would be NaN.
  if (offset == -kInf) return std::vector<double>(times.size(), values_.front());
  if (offset == kInf) return std::vector<double>(times.size(), values_.back());
  Walker walk(times_, values_);
  std::vector<double> out;
  if (!resize_polled(out, times.size())) return out;
  for_each_polled(times.size(), [&](std::size_t i) { out[i] = walk(times[i] + offset); });
  return out;
}

PwlSignal PwlSignal::negated() const {
  std::vector<double> times, values;
  const auto negate = [&](std::size_t i) { values[i] = -values_[i]; };
  if (!append_polled<double>(times, times_) || !resize_polled(values, values_.size()) ||
      !for_each_polled(values_.size(), negate))
    return PwlSignal();
  return PwlSignal(std::move(times), std::move(values));
}

PwlSignal pwl_combine(const PwlSignal& a, const PwlSignal& b, ExtremumMode mode) {
  std::vector<double> times;
  times.reserve(a.size() + b.size());
  if (!append_polled<double>(times, a.times()) || !append_polled<double>(times, b.times())) return PwlSignal();
  if (!sort_unique_times(times) || times.empty()) return PwlSignal();

  std::vector<double> va, vb;
  if (!read_all(a, times, va) || !read_all(b, times, vb)) return PwlSignal();
  std::vector<double> crossings;
  crossings.reserve(times.size() - 1);  // room only: a vector that grows copies itself whole
  if (!for_each_polled(times.size() - 1, [&](std::size_t i) {
        add_crossing(crossings, times[i], times[i + 1], va[i] - vb[i], va[i + 1] - vb[i + 1]);
      }))
    return PwlSignal();
  if (!crossings.empty()) {
    if (!merge_crossings(times, crossings) || !read_all(a, times, va) || !read_all(b, times, vb)) return PwlSignal();
  }

  std::vector<double> values;
  if (!resize_polled(values, times.size()) ||
      !for_each_polled(times.size(), [&](std::size_t i) { values[i] = extremum_fold(mode, va[i], vb[i]); }))
    return PwlSignal();
  // Sorted and free of equal times, so from_points would keep the list as it is.
  return PwlSignal(std::move(times), std::move(values));
}

PwlSignal pwl_window(const PwlSignal& signal, double offset_start, double offset_end, ExtremumMode mode) {
  if (signal.empty()) empty_signal();
  const std::vector<double>& t = signal.times();
  const std::size_t count = t.size();
  const double first = t.front();
  const double last = t.back();

  // Between two consecutive candidates no window edge passes a breakpoint, so
  // the edge values are linear there and the interior set is fixed.
  std::vector<double> cand;
  cand.reserve(2 * count + 2);
  cand.push_back(first);
  cand.push_back(last);
  const bool listed = for_each_polled(count, [&](std::size_t k) {
    for (double offset : {offset_start, offset_end}) {
      if (!std::isfinite(offset)) continue;
      const double x = t[k] - offset;
      if (first <= x && x <= last) cand.push_back(x);
    }
  });
  if (!listed || !sort_unique_times(cand)) return PwlSignal();

  std::vector<double> q = signal.sample_shifted(cand, offset_start);
  std::vector<double> r = signal.sample_shifted(cand, offset_end);
  if (interrupted()) return PwlSignal();

  if (cand.size() > 1) {
    std::vector<double> mids;
    const auto midpoint = [&](std::size_t i) { mids[i] = (cand[i + 1] - cand[i]) * 0.5 + cand[i]; };
    if (!resize_polled(mids, cand.size() - 1) || !for_each_polled(mids.size(), midpoint))
      return PwlSignal();
    const std::vector<double> h = pwl_window_extremum(signal, mids, offset_start, offset_end, mode);
    if (interrupted()) return PwlSignal();
    // The extremum of two linear edges and a constant interior can only turn
    // where two of the three meet.
    std::vector<double> crossings;
    crossings.reserve(3 * (cand.size() - 1));  // room only: a vector that grows copies itself whole
    if (!for_each_polled(cand.size() - 1, [&](std::size_t i) {
          const double t0 = cand[i], t1 = cand[i + 1];
          add_crossing(crossings, t0, t1, q[i] - r[i], q[i + 1] - r[i + 1]);
          add_crossing(crossings, t0, t1, q[i] - h[i], q[i + 1] - h[i]);
          add_crossing(crossings, t0, t1, r[i] - h[i], r[i + 1] - h[i]);
        }))
      return PwlSignal();
    if (!crossings.empty()) {
      if (!merge_crossings(cand, crossings)) return PwlSignal();
      q = signal.sample_shifted(cand, offset_start);
      r = signal.sample_shifted(cand, offset_end);
      if (interrupted()) return PwlSignal();
    }
  }

  const std::vector<double> e = pwl_window_extremum(signal, cand, offset_start, offset_end, mode);
  if (interrupted()) return PwlSignal();
  std::vector<double> values;
  if (!resize_polled(values, cand.size()) || !for_each_polled(cand.size(), [&](std::size_t i) {
        values[i] = extremum_fold(mode, e[i], extremum_fold(mode, q[i], r[i]));
      }))
    return PwlSignal();
  return PwlSignal(std::move(cand), std::move(values));
}

std::vector<double> pwl_window_extremum(const PwlSignal& signal, std::span<const double> times, double offset_start,
                                        double offset_end, ExtremumMode mode) {
  const std::vector<double>& t = signal.times();
  const std::vector<double>& v = signal.values();
  const std::size_t count = t.size();
  const double none = extremum_empty(mode);
  std::vector<double> out;
  if (!resize_polled(out, times.size(), none)) return out;

  // Each pass polls for Ctrl-C between strides of times; an interrupted one
  // leaves the rest of out as it is, for the caller to discard. A stride may
  // also pass many breakpoints, but a pass meets each breakpoint once, so
  // the longest stretch between two polls is one plain scan of them.
  if (offset_start == -kInf && offset_end == kInf) {
    double all = none;
    if (!for_each_polled(count, [&](std::size_t k) { all = extremum_fold(mode, all, v[k]); })) return out;
    for_each_polled(out.size(), [&](std::size_t i) { out[i] = all; });
    return out;
  }

  if (offset_start == -kInf) {
    double running = none;
    std::size_t k = 0;
    for_each_polled(times.size(), [&](std::size_t i) {
      const double end = times[i] + offset_end;
      while (k < count && t[k] < end) running = extremum_fold(mode, running, v[k++]);
      out[i] = running;
    });
    return out;
  }

  if (offset_end == kInf) {
    // suffix[k] is the extremum of v[k..]; suffix[count] the empty value,
    // reached once every breakpoint lies at or before the window start.
    std::vector<double> suffix;
    if (!resize_polled(suffix, count + 1, none) || !for_each_polled(count, [&](std::size_t j) {
          const std::size_t k = count - 1 - j;
          suffix[k] = extremum_fold(mode, v[k], suffix[k + 1]);
        }))
      return out;
    std::size_t k = 0;
    for_each_polled(times.size(), [&](std::size_t i) {
      const double start = times[i] + offset_start;
      while (k < count && t[k] <= start) ++k;
      out[i] = suffix[k];
    });
    return out;
  }

  // Every breakpoint enters the queue once, so a flat array with a moving
  // head holds it.
  std::vector<std::size_t> queue;
  if (!resize_polled(queue, count)) return out;
  std::size_t head = 0, tail = 0, next = 0;
  for_each_polled(times.size(), [&](std::size_t i) {
    const double end = times[i] + offset_end;
    while (next < count && t[next] < end) {
      while (tail > head && dominates(mode, v[next], v[queue[tail - 1]])) --tail;
      queue[tail++] = next++;
    }
    const double start = times[i] + offset_start;
    while (tail > head && t[queue[head]] <= start) ++head;
    if (tail > head) out[i] = v[queue[head]];
  });
  return out;
}

}  // namespace kv
