#pragma once
// The max-min folds behind Until and Since, shared by the offline evaluator
// and the streaming nodes. Read as real numbers, with a NaN operand standing
// for plus infinity (the minima and maxima skip it, and the scans start from
// plus infinity), each output is one of the operand values or an infinity;
// only the sign of a zero result depends on the order in which ties are met,
// which the callers settle with a direct scan when the result is zero.
#include <cmath>
#include <limits>

namespace kv {

inline double real_max(double a, double b) { return a < b ? b : a; }
inline double real_min(double a, double b) { return b < a ? b : a; }
inline double nan_as_inf(double v) { return std::isnan(v) ? std::numeric_limits<double>::infinity() : v; }

// The max-min over a run of consecutive samples, and the minimum of the
// left operand over the run, so that runs can be joined.
struct Run {
  double best;
  double hold;
};
inline constexpr Run kEmptyRun{-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};

// Until: best = max over j of min(right[j], left[s..j-1]) for the run [s, e].
struct UntilJoin {
  Run operator()(Run x, Run y) const { return {real_max(x.best, real_min(x.hold, y.best)), real_min(x.hold, y.hold)}; }
};
// Minimum of the left operand, NaN skipped.
struct HoldJoin {
  double operator()(double x, double y) const { return real_min(x, y); }
};
// Since: best = max over j of min(right[j], left[j+1..e]).
struct SinceJoin {
  Run operator()(Run x, Run y) const { return {real_max(real_min(x.best, y.hold), y.best), real_min(x.hold, y.hold)}; }
};

inline Run leaf_run(double left, double right) { return {nan_as_inf(right), nan_as_inf(left)}; }

}  // namespace kv
