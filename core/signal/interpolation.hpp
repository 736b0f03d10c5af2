#pragma once
// Reading a trace's signals off at other times, and traces with their spline
// coefficients fixed for repeated resampling.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "signal/trace.hpp"

namespace kv {

// How a value between two samples is read off. The numeric values are the
// public integer values of the enum.
enum class Interpolation : std::uint8_t { Linear = 0, ZeroOrderHold = 1, CubicSpline = 2 };

// The variant's name ("Linear", "ZeroOrderHold", "CubicSpline").
std::string_view interpolation_name(Interpolation interp);
// The variant with that integer value, or absent.
std::optional<Interpolation> interpolation_from_value(std::int64_t value);

// Natural cubic spline through (times[k], values[k]): one triple (b, c, d) per
// interval [t[k], t[k+1]], the spline there being
// y[k] + b*dt + c*dt^2 + d*dt^3 with dt = t - t[k]. Empty for fewer than 2
// samples. `times` must strictly increase and match `values` in length.
std::vector<double> cubic_spline_coefficients(std::span<const double> times, std::span<const double> values);

// One value per query time, in query order. Outside the sample range the
// nearest end value is held; a query equal (in the IEEE total order, so -0.0
// is not +0.0) to a sample time gives that sample's value. `coefficients` is
// used only under CubicSpline and, when empty there, the linear rule applies.
// Precondition: at least one time, as many values as times. Queries may come
// in any order; ascending queries are located by a forward walk.
std::vector<double> resample_values(std::span<const double> times, std::span<const double> values,
                                    std::span<const double> coefficients, Interpolation interp,
                                    std::span<const double> query);

// Every signal of `trace` read off at `query`, in a new trace on the query
// times. Fails with EmptyTrace when the trace has no time points (before the
// query is looked at), with NonFinite("time") / NonIncreasingTime for a bad
// query, and with NonFinite("value") when a resampled value overflows.
Result<Trace> resample(const Trace& trace, std::vector<double> query, Interpolation interp);

struct PreparedSignal {
  std::string name;
  std::vector<double> values;
  // Present only under CubicSpline with at least 2 time points.
  std::optional<std::vector<double>> coefficients;
};

// A copy of a trace with the interpolation fixed and, for the cubic spline,
// the coefficients computed once. Resampling it gives results identical bit
// for bit to `resample` of the source trace with the same rule.
class PreparedTrace {
 public:
  // Never fails; an empty trace gives an empty prepared trace.
  static PreparedTrace prepare(const Trace& trace, Interpolation interp);

  // The same checks and results as `resample` of the source trace.
  Result<Trace> resample(std::vector<double> query) const;

  const std::vector<double>& times() const { return times_; }
  const std::vector<PreparedSignal>& signals() const { return signals_; }
  Interpolation interpolation() const { return interpolation_; }
  bool is_empty() const { return times_.empty(); }

 private:
  std::vector<double> times_;
  std::vector<PreparedSignal> signals_;
  Interpolation interpolation_ = Interpolation::Linear;
};

}  // namespace kv
