/*
 * Computes the smooth robustness of a temporal formula over a sampled trace, with min and max
 * replaced by either log-sum-exp at temperature T or an arithmetic-geometric mean. SmoothEval
 * walks the formula tree with an explicit stack. It passes down how many leading samples each
 * child must supply and passes the children's signals back up. Leaves come from predicate_signal.
 * Inner nodes are combined pointwise or by the window, until and since helpers, which scan the
 * sample times by binary search and so need them ascending. smooth_robustness_at_zero asks for a
 * single output, so only the prefixes that sample reaches are evaluated.
 */
#include "synthesis/smooth.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "semantics/discrete.hpp"

namespace kv {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Window bounds are widened by the trace slack; until and since by a finer one.
constexpr double kWindowSlack = 1e-9;
constexpr double kUntilSlack = 1e-12;

// A temperature that is not finite and positive turns the log-sum-exp forms into the exact minimum
// and maximum.
bool usable(double temperature) { return std::isfinite(temperature) && temperature > 0.0; }

// The number of samples whose time is below `x`.
std::size_t count_below(std::span<const double> t, double x) {
  // Both counts use binary search and so need the times in ascending order.
  return static_cast<std::size_t>(std::lower_bound(t.begin(), t.end(), x) - t.begin());
}
// The number of samples whose time is at most `x` (all of them for NaN).
std::size_t count_upto(std::span<const double> t, double x) {
  return static_cast<std::size_t>(std::upper_bound(t.begin(), t.end(), x) - t.begin());
}

double read(std::span<const double> v, std::size_t i) {
  // An index past the evaluated prefix throws InternalFault instead of reading out of range.
  if (i >= v.size()) throw InternalFault("smooth robustness read past the evaluated prefix of a signal");
  return v[i];
}

// Shifting by the minimum m keeps every exponent <= 0 and the sum >= 1, so nothing overflows and
// the result lies at or below m. For {0, 0} at T = 1 the sum is 2 and the result is -ln 2, about
// -0.693. An empty span gives +inf, and an infinite minimum is returned unchanged.
double lse_min(std::span<const double> v, double T) {
  double m = kInf;
  for (double x : v)
    if (x < m) m = x;
  if (!std::isfinite(m) || !usable(T)) return m;
  double sum = 0.0;
  for (double x : v) sum += std::exp(-T * (x - m));
  return m - std::log(sum) / T;
}

// Mirror of lse_min: the result lies at or above the maximum, and an empty span gives -inf.
double lse_max(std::span<const double> v, double T) {
  double m = -kInf;
  for (double x : v)
    if (x > m) m = x;
  if (!std::isfinite(m) || !usable(T)) return m;
  double sum = 0.0;
  for (double x : v) sum += std::exp(T * (x - m));
  return m + std::log(sum) / T;
}

// Geometric mean of the positive operands when all are positive, else the
// mean of the non-positive ones; operands at +inf are left out of the count.
double agm_min(std::span<const double> v) {
  // Example: {4, 1} gives sqrt(4 * 1) = 2; {-2, 3} gives -2 / 2 = -1, because the count includes
  // the positive operand. The temperature plays no part.
  std::size_t k = 0;
  bool all_positive = true;
  for (double x : v) {
    if (x != kInf) ++k;
    if (!(x > 0.0)) all_positive = false;
  }
  // Empty, or only +inf operands: the neutral value of a minimum.
  if (k == 0) return kInf;
  double sum = 0.0;
  if (all_positive) {
    for (double x : v)
      if (x != kInf) sum += std::log(x);
    return std::exp(sum / static_cast<double>(k));
  }
  for (double x : v)
    if (x <= 0.0) sum += x;
  return sum / static_cast<double>(k);
}

// Mirror of agm_min. When all operands are negative, the result is minus the geometric mean of
// their magnitudes, so {-4, -1} gives -2. Otherwise it is the sum of the non-negative operands
// over the count of those that are not -inf.
double agm_max(std::span<const double> v) {
  std::size_t k = 0;
  bool all_negative = true;
  for (double x : v) {
    if (x != -kInf) ++k;
    if (!(x < 0.0)) all_negative = false;
  }
  if (k == 0) return -kInf;
  double sum = 0.0;
  if (all_negative) {
    for (double x : v)
      if (x != -kInf) sum += std::log(-x);
    return -std::exp(sum / static_cast<double>(k));
  }
  for (double x : v)
    if (x >= 0.0) sum += x;
  return sum / static_cast<double>(k);
}

// The running soft minimum of phi over the samples walked so far, as until
// and since keep it: one value updated per step with log-sum-exp, the
// collected values aggregated afresh with the arithmetic-geometric mean.
class RunningMin {
 public:
  RunningMin(double T, SoftKind kind) : T_(T), kind_(kind) {}
  // Log-sum-exp folds each value into one running result that starts at +inf, which the first pair
  // returns as v itself. The mean cannot be folded pairwise, so the other kind keeps every value
  // and recomputes.
  void add(double v) {
    if (kind_ == SoftKind::LogSumExp)
      r_ = soft_min_pair(r_, v, T_, kind_);
    else
      seen_.push_back(v);
  }
  // With nothing added, both kinds give +inf, which soft_min_pair with a finite psi reduces to psi
  // alone.
  double value() const { return kind_ == SoftKind::LogSumExp ? r_ : soft_min_slice(seen_, T_, kind_); }

 private:
  double T_;
  SoftKind kind_;
  double r_ = kInf;
  std::vector<double> seen_;
};

// Evaluates a formula bottom-up with an explicit work list (trees of any depth
// the builders accept are safe on small thread stacks). Each node is computed
// only over the leading samples its parent reads: the demand is passed down
// before the children are evaluated, the signals come back up.
class SmoothEval {
 public:
  // all_terms makes predicates evaluate over every sample before their signals are cut to the
  // demanded count.
  SmoothEval(std::span<const double> times, const Trace::SignalMap& signals, double T, SoftKind kind, bool all_terms)
      : t_(times), signals_(signals), T_(T), kind_(kind), all_terms_(all_terms) {}

  // The first `count` values of the formula's signal. Children are evaluated
  // first, left before right; the first error ends the evaluation.
  Result<std::vector<double>> run(const Formula& root, std::size_t count) {
    // up is false on the way down and true once the node's children have produced their signals.
    struct Frame {
      const Formula* f;
      std::size_t count;
      bool up;
    };
    std::vector<Frame> todo{{&root, count, false}};
    std::vector<std::vector<double>> done;  // signals awaiting their parent
    while (!todo.empty()) {
      const Frame fr = todo.back();
      todo.pop_back();
      const Formula& f = *fr.f;
      const Formula::Children ch = f.children();
      if (!fr.up) {
        if (ch.count == 0) {
          // Leaves are read straight from the trace's signals.
          auto v = predicate_signal(std::get<Predicate>(f.node), all_terms_ ? t_.size() : fr.count, signals_);
          if (!v) return v;
          // Resized to the demanded count, the length the parent asked for.
          v->resize(fr.count);
          done.push_back(std::move(*v));
          continue;
        }
        // The node goes back on as an up frame beneath its children, so it pops only after all of
        // them are done.
        todo.push_back({fr.f, fr.count, true});
        const std::size_t need = demand(f, fr.count);
        // Children go on in reverse, so the left one is popped first; at the up frame the right
        // signal is on top of done.
        for (std::size_t k = ch.count; k-- > 0;) todo.push_back({ch.items[k], need, false});
        continue;
      }
      std::vector<double> b;
      // A binary node takes the right signal off first; a unary one leaves b empty.
      if (ch.count == 2) {
        b = std::move(done.back());
        done.pop_back();
      }
      std::vector<double>& a = done.back();
      auto out = combine(f, std::move(a), std::move(b), fr.count);
      if (!out) return out;
      // The result overwrites the left child's slot, so done keeps one signal per pending operand
      // and ends with exactly the root's.
      a = std::move(*out);
    }
    return std::move(done.back());
  }

 private:
  // The leading samples of the children that the first `count` values read.
  std::size_t demand(const Formula& f, std::size_t count) const {
    // Future windows need samples up to t[count-1] + upper, and past windows up to t[count-1] -
    // lower. Unbounded until needs every sample, and Next needs one more. Pointwise nodes and
    // Since, which reads only indices <= i, need the same count. Example: times 0..4,
    // Eventually[0,2], count 1 demands 3 samples.
    const std::size_t n = t_.size();
    const Interval* w = f.interval();
    const double upper = w ? w->upper.value_or(kInf) : kInf;
    switch (f.kind()) {
      case FormulaKind::Always:
      case FormulaKind::Eventually: return window_demand(t_, upper, count);
      case FormulaKind::Historically:
      case FormulaKind::Once: return window_demand(t_, -w->lower, count);
      case FormulaKind::Until:
        if (count == 0) return 0;
        if (std::isinf(upper)) return n;
        // Never fewer than count, since until at sample i reads phi and psi from i onward.
        return std::max(count, count_upto(t_, (t_[count - 1] + upper) + kUntilSlack));
      case FormulaKind::Next: return std::min(n, count + 1);
      default: return count;
    }
  }

  Result<std::vector<double>> combine(const Formula& f, std::vector<double> a, std::vector<double> b,
                                      std::size_t count) const {
    const std::size_t n = t_.size();
    const Interval* w = f.interval();
    const double upper = w ? w->upper.value_or(kInf) : kInf;
    switch (f.kind()) {
      case FormulaKind::Not:
        for (double& x : a) x = -x;
        return a;
      case FormulaKind::And:
      case FormulaKind::Or:
      case FormulaKind::Implies: {
        // Pointwise over the shorter child; Implies is the soft maximum of -a and b.
        const std::size_t m = std::min(a.size(), b.size());
        a.resize(m);
        for (std::size_t i = 0; i < m; ++i) {
          switch (f.kind()) {
            case FormulaKind::And: a[i] = soft_min_pair(a[i], b[i], T_, kind_); break;
            case FormulaKind::Or: a[i] = soft_max_pair(a[i], b[i], T_, kind_); break;
            default: a[i] = soft_max_pair(-a[i], b[i], T_, kind_); break;
          }
        }
        return a;
      }
      case FormulaKind::Always: return smooth_window_signal(a, t_, w->lower, upper, T_, kind_, false, count);
      case FormulaKind::Eventually: return smooth_window_signal(a, t_, w->lower, upper, T_, kind_, true, count);
      // Past windows mirror the interval: looking back [lower, upper] from t_i is the forward
      // window [-upper, -lower].
      case FormulaKind::Historically: return smooth_window_signal(a, t_, -upper, -w->lower, T_, kind_, false, count);
      case FormulaKind::Once: return smooth_window_signal(a, t_, -upper, -w->lower, T_, kind_, true, count);
      case FormulaKind::Until: return smooth_until_signal(a, b, t_, w->lower, upper, T_, kind_, count);
      case FormulaKind::Since: return smooth_since_signal(a, b, t_, w->lower, upper, T_, kind_, count);
      case FormulaKind::Next: {
        std::vector<double> out(count);
        // The last sample has no successor and gets -inf.
        for (std::size_t i = 0; i < count; ++i) out[i] = i + 1 < n ? read(a, i + 1) : -kInf;
        return out;
      }
      // Probabilistic nodes have no smooth robustness and end the evaluation with an error.
      case FormulaKind::Probabilistic: return fail(CoreError::probabilistic_robustness());
      // Predicates are leaves handled in run, so only an unknown kind reaches the throw.
      case FormulaKind::Predicate: break;
    }
    throw InternalFault("formula node of unknown kind");
  }

  std::span<const double> t_;
  const Trace::SignalMap& signals_;
  double T_;
  SoftKind kind_;
  bool all_terms_;
};

}  // namespace

// The pair forms go through the slice forms on a two-element array, so both give the same bits.
double soft_min_pair(double a, double b, double temperature, SoftKind kind) {
  const double v[2] = {a, b};
  return soft_min_slice(v, temperature, kind);
}

double soft_max_pair(double a, double b, double temperature, SoftKind kind) {
  const double v[2] = {a, b};
  return soft_max_slice(v, temperature, kind);
}

double soft_min_slice(std::span<const double> values, double temperature, SoftKind kind) {
  return kind == SoftKind::LogSumExp ? lse_min(values, temperature) : agm_min(values);
}

double soft_max_slice(std::span<const double> values, double temperature, SoftKind kind) {
  return kind == SoftKind::LogSumExp ? lse_max(values, temperature) : agm_max(values);
}

std::size_t window_demand(std::span<const double> times, double hi, std::size_t count) {
  // A count of 0 returns early because times[count - 1] would read before the first sample.
  if (count == 0) return 0;
  return count_upto(times, (times[count - 1] + hi) + kWindowSlack);
}

std::vector<double> smooth_window_signal(std::span<const double> child, std::span<const double> times, double lo,
                                         double hi, double temperature, SoftKind kind, bool maximum,
                                         std::size_t count) {
  if (count > times.size()) throw InternalFault("more window outputs than samples");
  std::vector<double> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    // s is the first sample at or after t_i + lo, and e is one past the last at or before t_i +
    // hi, both widened by the slack. Example: times 0,1,2,3 with lo 1, hi 2 and i 0 give s = 1 and
    // e = 3, so the window is child[1..2].
    const std::size_t s = count_below(times, (lo + times[i]) - kWindowSlack);
    const std::size_t e = count_upto(times, (times[i] + hi) + kWindowSlack);
    std::span<const double> window;
    if (s < e) {
      if (e > child.size()) throw InternalFault("smooth window read past the evaluated prefix of a signal");
      window = child.subspan(s, e - s);
    }
    // An empty window gives +inf for the minimum and -inf for the maximum.
    out[i] = maximum ? soft_max_slice(window, temperature, kind) : soft_min_slice(window, temperature, kind);
  }
  return out;
}

std::vector<double> smooth_until_signal(std::span<const double> phi, std::span<const double> psi,
                                        std::span<const double> times, double lower, double upper,
                                        double temperature, SoftKind kind, std::size_t count) {
  const std::size_t n = times.size();
  if (count > n) throw InternalFault("more until outputs than samples");
  std::vector<double> out(count, -kInf);
  std::vector<double> candidates;
  for (std::size_t i = 0; i < count; ++i) {
    const double ti = times[i];
    // When the window's start lies past the last sample there is no candidate, and out[i] stays
    // -inf.
    if (lower + ti > times[n - 1] + kUntilSlack) continue;
    const double end = std::isinf(upper) ? kInf : (ti + upper) + kUntilSlack;
    const std::size_t s = count_below(times, (lower + ti) - kUntilSlack);
    RunningMin r(temperature, kind);
    candidates.clear();
    // phi from i up to j - 1 is folded in before the window checks, so samples before the start s
    // still count toward the running minimum. At j = i nothing has been added, and the candidate
    // is psi[i] alone. Each candidate is the soft minimum of psi at j and that running minimum,
    // and out[i] is the soft maximum of the candidates.
    for (std::size_t j = i; j < n; ++j) {
      if (j > i) r.add(read(phi, j - 1));
      // Times ascend, so the first sample past end closes the scan.
      if (times[j] > end) break;
      if (j < s) continue;
      candidates.push_back(soft_min_pair(read(psi, j), r.value(), temperature, kind));
    }
    // No candidate gives -inf.
    out[i] = soft_max_slice(candidates, temperature, kind);
  }
  return out;
}

std::vector<double> smooth_since_signal(std::span<const double> phi, std::span<const double> psi,
                                        std::span<const double> times, double lower, double upper,
                                        double temperature, SoftKind kind, std::size_t count) {
  if (count > times.size()) throw InternalFault("more since outputs than samples");
  std::vector<double> out(count, -kInf);
  std::vector<double> candidates;
  for (std::size_t i = 0; i < count; ++i) {
    const double ti = times[i];
    // e counts the samples at or before t_i - lower, and start is t_i - upper: the window looks
    // back from t_i.
    const std::size_t e = count_upto(times, (ti - lower) + kUntilSlack);
    const double start = std::isinf(upper) ? -kInf : (ti - upper) - kUntilSlack;
    RunningMin r(temperature, kind);
    candidates.clear();
    // g walks from i down to 0, and phi is folded from g + 1 up to i, so at g = i the candidate is
    // psi[i] alone. Samples at or past e still extend the running minimum before they are skipped.
    for (std::size_t g = i + 1; g-- > 0;) {
      if (g < i) r.add(read(phi, g + 1));
      if (times[g] < start) break;
      if (g >= e) continue;
      candidates.push_back(soft_min_pair(read(psi, g), r.value(), temperature, kind));
    }
    out[i] = soft_max_slice(candidates, temperature, kind);
  }
  return out;
}

Result<std::vector<double>> smooth_robustness_prefix(const Formula& formula, std::span<const double> times,
                                                     const Trace::SignalMap& signals, double temperature,
                                                     SoftKind kind, std::size_t count, bool all_terms) {
  if (count > times.size()) throw InternalFault("more smooth robustness outputs than samples");
  return SmoothEval(times, signals, temperature, kind, all_terms).run(formula, count);
}

Result<std::vector<double>> smooth_robustness_signal(const Formula& formula, std::span<const double> times,
                                                     const Trace::SignalMap& signals, double temperature,
                                                     SoftKind kind) {
  // The whole signal: every sample, with predicates over all terms.
  return smooth_robustness_prefix(formula, times, signals, temperature, kind, times.size(), true);
}

Result<double> smooth_robustness_at_zero(const Formula& formula, const Trace& trace, double temperature,
                                         SoftKind kind) {
  // An empty trace has no first sample to report and fails with empty_trace.
  if (trace.is_empty()) return fail(CoreError::empty_trace());
  // Only sample 0 is demanded, so children are evaluated just over the prefixes their windows
  // reach from it.
  auto v = smooth_robustness_prefix(formula, trace.times(), trace.signals(), temperature, kind, 1, true);
  if (!v) return fail(std::move(v.error()));
  return v->front();
}

}  // namespace kv
