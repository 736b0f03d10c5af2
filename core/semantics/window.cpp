#include "semantics/window.hpp"

#include "util/memory.hpp"

#include <cmath>

#include "error.hpp"
#include "signal/trace.hpp"

namespace kv {

namespace {

// Newer wins ties, as in the queue; neither operand is NaN.
template <ExtremumMode Mode>
inline double keep(double older, double newer) {
  if constexpr (Mode == ExtremumMode::Maximum)
    return older > newer ? older : newer;
  else
    return older < newer ? older : newer;
}

// A monotone queue keeps, in front, the first sample of the window that is NaN
// or that beats every later sample (strictly) up to the next NaN: that is the
// window's first sample when it is NaN, and otherwise the newest extremum of
// the samples before the first NaN. The same value is folded here without the
// queue's unpredictable pops, with two stacks: the front part of the window
// [first, split) as suffix folds, the back part [split, pushed) as one running
// fold, the back part turned into suffix folds when the front runs out.

// Values without NaN: the window's cursors drive the stacks directly.
template <ExtremumMode Mode>
void sweep_plain(const double* values, const double* t, std::size_t n, double a, double b, double* out) {
  const double empty = extremum_empty(Mode);
  std::vector<double> suffix;  // suffix folds of [base, split)
  double back = empty;
  std::size_t first = 0, base = 0, split = 0, pushed = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double last_time = (t[i] + b) + kTimeSlack;
    while (pushed < n && t[pushed] <= last_time) back = keep<Mode>(back, values[pushed++]);
    const double first_time = (t[i] + a) - kTimeSlack;
    while (first < pushed && first_time > t[first]) {
      if (first == split) {
        base = split;
        if (suffix.size() < pushed - base) suffix.resize(pushed - base);
        double acc = empty;
        for (std::size_t j = pushed; j-- > base;) suffix[j - base] = acc = keep<Mode>(values[j], acc);
        split = pushed;
        back = empty;
      }
      ++first;
    }
    if (first == pushed) continue;
    out[i] = keep<Mode>(first < split ? suffix[first - base] : empty, back);
  }
}

// Values with NaN: the fold covers the window up to its first NaN.
template <ExtremumMode Mode>
void sweep_nan(const double* values, const double* t, std::size_t n, double a, double b, double* out) {
  auto leaf = [values](std::size_t j) { return values[j]; };
  auto join = [](double older, double newer) { return keep<Mode>(older, newer); };
  SlidingFold<double, decltype(leaf), decltype(join)> fold(extremum_empty(Mode), leaf, join);
  std::size_t first = 0, pushed = 0, nan = 0;  // window start; samples up to the window end; first NaN from `first`
  for (std::size_t i = 0; i < n; ++i) {
    const double last_time = (t[i] + b) + kTimeSlack;
    while (pushed < n && t[pushed] <= last_time) ++pushed;
    const double first_time = (t[i] + a) - kTimeSlack;
    while (first < pushed && first_time > t[first]) ++first;
    if (first == pushed) continue;
    if (nan < first) nan = first;
    while (nan < pushed && !std::isnan(values[nan])) ++nan;
    out[i] = nan == first ? values[first] : fold.over(first, nan - 1);
  }
}

template <ExtremumMode Mode>
void sweep(const double* values, const double* t, std::size_t n, double a, double b, double* out) {
  bool nan = false;
  for (std::size_t j = 0; j < n; ++j) nan |= values[j] != values[j];
  if (nan)
    sweep_nan<Mode>(values, t, n, a, b, out);
  else
    sweep_plain<Mode>(values, t, n, a, b, out);
}

}  // namespace

std::vector<double> window_extremum(std::span<const double> values, std::span<const double> times,
                                    std::size_t count, double offset_start, double offset_end, ExtremumMode mode) {
  if (values.size() < count || times.size() < count) throw InternalFault("window extremum: fewer values than samples");
  std::vector<double> out = filled_values(count, extremum_empty(mode));
  if (count == 0) return out;
  if (mode == ExtremumMode::Maximum)
    sweep<ExtremumMode::Maximum>(values.data(), times.data(), count, offset_start, offset_end, out.data());
  else
    sweep<ExtremumMode::Minimum>(values.data(), times.data(), count, offset_start, offset_end, out.data());
  return out;
}

}  // namespace kv
