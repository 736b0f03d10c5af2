#pragma once
// Piecewise-linear signals: the continuous-time form of a robustness signal.
// A signal is linear between its breakpoints and held constant before the
// first and after the last one. Every operation is a pure function of its
// arguments and safe on shared read-only signals from several threads.
//
// Reading a signal without breakpoints is a caller error and throws
// InternalFault; the dense evaluator never builds an empty signal.
//
// The operations whose cost grows with the signals poll for Ctrl-C
// (util/interrupt) in every pass. An interrupted one returns early: an empty
// signal, or a vector with values left unset, which the caller discards once
// interrupted() says so.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace kv {

// Which extremum a window or a combination takes.
enum class ExtremumMode : std::uint8_t { Minimum, Maximum };

// What an extremum over nothing is: plus infinity for Minimum, minus infinity
// for Maximum.
double extremum_empty(ExtremumMode mode);
// nan_min (Minimum) or nan_max (Maximum): a NaN operand yields the other one,
// a tie keeps the left operand.
double extremum_fold(ExtremumMode mode, double x, double y);

// The time in (t0, t1) where a difference that is d0 at t0 and d1 at t1
// changes sign, or nothing. Only a strict sign change counts: neither end may
// be zero and exactly one end negative (NaN is not negative). The time is
// ((t1 - t0) * d0) / (d0 - d1) + t0 and must lie strictly inside (t0, t1).
std::optional<double> pwl_crossing(double t0, double t1, double d0, double d1);

// Sorts times ascending in the IEEE total order and drops every time equal
// (==) to its predecessor, so -0.0 and +0.0 collapse to the one sorted first.
// Polls for Ctrl-C (util/interrupt) on long lists: false when interrupted,
// the list then in no useful order.
bool sort_unique_times(std::vector<double>& times);

// The value at x of the signal with breakpoints (times[k], values[k]) by the
// rule of PwlSignal::value_at. For grids kept as separate vectors.
// Precondition: at least one breakpoint, equal lengths, increasing times.
double pwl_value_at(std::span<const double> times, std::span<const double> values, double x);

// Reads the signal with breakpoints (times[k], values[k]) at times that move
// little from one read to the next, in either direction: the segment is
// found by walking from the one the previous read found, so a read costs
// O(1) plus the distance walked. The values are pwl_value_at's. The spans
// must outlive the cursor. Precondition: at least one breakpoint.
class PwlCursor {
 public:
  PwlCursor(std::span<const double> times, std::span<const double> values);
  double operator()(double x);

 private:
  const double* t_;
  const double* v_;
  std::size_t count_;
  std::size_t k_ = 0;
};

class PwlSignal {
 public:
  PwlSignal() = default;

  // Points in any order: sorted stably by time (IEEE total order), and of
  // points with equal times only the first is kept.
  static PwlSignal from_points(std::vector<std::pair<double, double>> points);
  // The points (times[i], values[i]), as from_points makes them; times that
  // strictly increase, as a trace's do, are taken as they are, without
  // making the points. Empty when interrupted.
  static PwlSignal from_columns(std::span<const double> times, std::vector<double> values);
  // Breakpoints already in order. Throws InternalFault unless the lengths
  // match and the times strictly increase.
  static PwlSignal from_sorted(std::vector<double> times, std::vector<double> values);

  // x <= t[0]: v[0]; x >= t[K-1]: v[K-1]; inside segment k: the linear
  // interpolation v[k] + ((x - t[k]) * (v[k+1] - v[k])) / (t[k+1] - t[k]),
  // unless v[k] or v[k+1] is infinite or NaN, where the segment is a step
  // holding v[k]. The segment is found by bisection.
  double value_at(double x) const;
  // value_at(times[i] + offset) for each time, with a forward walk over the
  // breakpoints for ascending times. An offset of minus infinity gives v[0]
  // everywhere, plus infinity v[K-1]. Any order of times gives the same
  // values as value_at; only ascending times are linear in cost.
  std::vector<double> sample_shifted(std::span<const double> times, double offset) const;

  // The same times with every value's sign bit flipped.
  PwlSignal negated() const;

  const std::vector<double>& times() const { return times_; }
  const std::vector<double>& values() const { return values_; }
  std::size_t size() const { return times_.size(); }
  bool empty() const { return times_.empty(); }

  bool operator==(const PwlSignal&) const = default;

 private:
  // Their results are sorted and deduplicated as from_points would leave them.
  friend PwlSignal pwl_combine(const PwlSignal& a, const PwlSignal& b, ExtremumMode mode);
  friend PwlSignal pwl_window(const PwlSignal& signal, double offset_start, double offset_end, ExtremumMode mode);

  PwlSignal(std::vector<double> times, std::vector<double> values)
      : times_(std::move(times)), values_(std::move(values)) {}

  std::vector<double> times_;
  std::vector<double> values_;
};

// Pointwise fmin (Minimum: And) or fmax (Maximum: Or, Implies) of a and b,
// a's value being the first operand, with breakpoints at the union of both
// signals' breakpoint times and wherever the two cross between them.
PwlSignal pwl_combine(const PwlSignal& a, const PwlSignal& b, ExtremumMode mode);

// The signal whose value at tau is the extremum of the input over the closed
// window [tau + offset_start, tau + offset_end]. offset_start may be minus
// infinity, offset_end plus infinity; offset_start <= offset_end. The
// result's breakpoints lie within the input's time span; beyond its ends the
// input is held, so a window past them sees the end value, never nothing.
// Throws InternalFault for a signal without breakpoints.
PwlSignal pwl_window(const PwlSignal& signal, double offset_start, double offset_end, ExtremumMode mode);

// For each tau of an ascending list: the extremum of the breakpoint values
// whose times lie strictly inside (tau + offset_start, tau + offset_end), or
// extremum_empty(mode). Breakpoints exactly on a window edge are left to the
// caller, who reads the edges by value. One forward pass over the
// breakpoints; with both offsets finite a monotone queue, where a NaN value
// neither displaces nor is displaced by another value.
std::vector<double> pwl_window_extremum(const PwlSignal& signal, std::span<const double> times, double offset_start,
                                        double offset_end, ExtremumMode mode);

}  // namespace kv
