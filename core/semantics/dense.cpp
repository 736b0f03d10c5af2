#include "semantics/dense.hpp"

#include "util/minmax.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "semantics/discrete.hpp"

namespace kv {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

constexpr const char* kNonLinearPredicate =
    "dense-time evaluation needs linear predicates; rewrite it or use discrete robustness";
constexpr const char* kNextInDenseTime = "next in dense time; use discrete robustness for it";

// ------------------------------------------------------------------ terms

struct TermShape {
  bool constant;
  bool linear;
};

// Post-order walk with an explicit stack: terms may be as deep as the
// builders allow.
TermShape term_shape(const Expr& term) {
  struct Frame {
    const Expr* e;
    bool up;
  };
  std::vector<Frame> todo{{&term, false}};
  std::vector<TermShape> done;
  while (!todo.empty()) {
    auto [e, up] = todo.back();
    todo.pop_back();
    switch (e->kind()) {
      case ExprKind::Literal: done.push_back({true, true}); break;
      case ExprKind::Variable: done.push_back({false, true}); break;
      case ExprKind::Binary: {
        const auto& b = std::get<Expr::Binary>(e->node);
        if (!up) {
          todo.push_back({e, true});
          todo.push_back({b.right.get(), false});
          todo.push_back({b.left.get(), false});
          break;
        }
        const TermShape r = done.back();
        done.pop_back();
        const TermShape l = done.back();
        done.pop_back();
        const bool constant = l.constant && r.constant;
        bool linear = constant;
        if (!linear) {
          switch (b.op) {
            case BinaryOp::Add:
            case BinaryOp::Sub: linear = l.linear && r.linear; break;
            case BinaryOp::Mul: linear = (l.constant && r.linear) || (l.linear && r.constant); break;
            case BinaryOp::Div: linear = l.linear && r.constant; break;
            case BinaryOp::Mod:
            case BinaryOp::Pow: linear = false; break;
          }
        }
        done.push_back({constant, linear});
        break;
      }
      case ExprKind::Call: {
        const auto& c = std::get<Expr::Call>(e->node);
        if (!up) {
          todo.push_back({e, true});
          for (std::size_t k = c.args.size(); k-- > 0;) todo.push_back({&c.args[k], false});
          break;
        }
        bool constant = true;
        for (std::size_t k = 0; k < c.args.size(); ++k) {
          constant = constant && done.back().constant;
          done.pop_back();
        }
        // A call over a variable bends it (abs, sqrt, min, ...).
        done.push_back({constant, constant});
        break;
      }
    }
  }
  return done.back();
}

// ------------------------------------------------------------------ until and since
//
// Reads follow PwlSignal::value_at on the grid vectors. A read at a grid time
// has a known segment, so it bisects only a three-point slice around it: the
// slice holds that segment with the time strictly inside its outer ends (or
// the grid's own ends), which makes it pick the same segment and formula as a
// read of the whole grid.
double read_at_grid_time(std::span<const double> t, std::span<const double> v, std::size_t k) {
  const std::size_t g = t.size();
  if (k == 0 || k + 1 >= g) return pwl_value_at(t, v, t[k]);
  return pwl_value_at(t.subspan(k - 1, 3), v.subspan(k - 1, 3), t[k]);
}

// The peak of min(right, left) over one segment x0 -> x1 where both are
// linear: at an end, or where they cross (the right operand's value there).
inline double segment_peak(double p0, double p1, double f0, double f1) {
  double seg = nan_max(nan_min(p0, f0), nan_min(p1, f1));
  const double c0 = p0 - f0;
  const double c1 = p1 - f1;
  if (std::isfinite(c0) && c0 != 0.0 && std::isfinite(c1) && c1 != 0.0 && ((c0 < 0.0) != (c1 < 0.0))) {
    const double cross = (p1 - p0) * (c0 / (c0 - c1)) + p0;
    seg = nan_max(cross, seg);
  }
  return seg;
}

// Order of two times as the sort of a time list sees it (IEEE total order:
// -0 before +0).
inline bool time_before(double a, double b) { return a < b || (a == b && std::signbit(a) && !std::signbit(b)); }

// Evaluates Until or Since at any number of times over one grid. A segment
// between two consecutive grid times looks the same from every window that
// holds it whole, so its peak and its left-operand minimum are computed once.
class UntilSinceScan {
 public:
  UntilSinceScan(const PwlGrid& grid, TimeDirection direction)
      : t_(grid.times), phi_(grid.left), psi_(grid.right), future_(direction == TimeDirection::Future) {
    const std::size_t g = t_.size();
    if (g == 0 || phi_.size() != g || psi_.size() != g) throw InternalFault("until/since grid is empty or ragged");
    rf_.resize(g);
    rp_.resize(g);
    for (std::size_t k = 0; k < g; ++k) {
      rf_[k] = read_at_grid_time(t_, phi_, k);
      rp_[k] = read_at_grid_time(t_, psi_, k);
    }
    seg_.resize(g - 1);
    hold_.resize(g - 1);
    for (std::size_t k = 0; k + 1 < g; ++k) {
      // Segment k joins grid times k and k+1, walked away from tau.
      const std::size_t a = future_ ? k : k + 1;
      const std::size_t b = future_ ? k + 1 : k;
      seg_[k] = segment_peak(rp_[a], rp_[b], rf_[a], rf_[b]);
      hold_[k] = nan_min(rf_[a], rf_[b]);
    }
  }

  double at(double tau, double start, double end) const {
    if (start > end + time_slack(start, end)) return -kInf;
    const double near = future_ ? start : end;

    // The left operand's minimum over the closed span from tau to the near edge.
    double m = nan_min(phi(tau), phi(near));
    {
      const double lo = future_ ? tau : end;
      const double hi = future_ ? start : tau;
      const std::size_t first = upper(lo);
      const std::size_t last = lower(hi);
      for (std::size_t k = first; k < last; ++k) m = nan_min(m, phi_[k]);
    }
    const double guard = std::fabs(near - tau) <= time_slack(near, tau) ? kInf : m;
    double result = nan_min(psi(near), guard);
    // Once the left operand has fallen below the best value, no later point
    // of the window can raise it (its terms are at most m, never NaN).
    if (m < result) return result;

    // The walk: start, the grid times inside (start, end) away from both
    // edges by more than the slack, end; ascending, reversed for the past.
    double a = start, b = end;
    if (time_before(b, a)) std::swap(a, b);
    const bool single = a == b;
    const std::size_t k_lo = upper(slack_above(start));
    const std::size_t k_hi = std::max(k_lo, lower(slack_below(end)));

    auto step = [&](double seg, double hold) {
      result = nan_max(result, nan_min(seg, m));
      m = nan_min(m, hold);
      return m < result;
    };
    auto edge_step = [&](double p0, double p1, double f0, double f1) {
      return step(segment_peak(p0, p1, f0, f1), nan_min(f0, f1));
    };

    if (future_) {
      double xp = psi(a), xf = phi(a);  // the current walk point
      for (std::size_t k = k_lo; k < k_hi; ++k) {
        const bool done = k == k_lo ? edge_step(xp, rp_[k], xf, rf_[k]) : step(seg_[k - 1], hold_[k - 1]);
        if (done) return result;
        xp = rp_[k];
        xf = rf_[k];
      }
      if (!single) edge_step(xp, psi(b), xf, phi(b));
    } else {
      double xp = psi(b), xf = phi(b);
      for (std::size_t k = k_hi; k-- > k_lo;) {
        const bool done = k + 1 == k_hi ? edge_step(xp, rp_[k], xf, rf_[k]) : step(seg_[k], hold_[k]);
        if (done) return result;
        xp = rp_[k];
        xf = rf_[k];
      }
      if (!single) edge_step(xp, psi(a), xf, phi(a));
    }
    return result;
  }

 private:
  double phi(double x) const { return pwl_value_at(t_, phi_, x); }
  double psi(double x) const { return pwl_value_at(t_, psi_, x); }
  // Grid times at most x; grid times below x.
  std::size_t upper(double x) const {
    return static_cast<std::size_t>(std::upper_bound(t_.begin(), t_.end(), x) - t_.begin());
  }
  std::size_t lower(double x) const {
    return static_cast<std::size_t>(std::lower_bound(t_.begin(), t_.end(), x) - t_.begin());
  }

  std::span<const double> t_, phi_, psi_;
  bool future_;
  std::vector<double> rf_, rp_;    // operands read at each grid time
  std::vector<double> seg_, hold_;  // per segment: peak, left-operand minimum
};

PwlSignal until_since(const PwlSignal& left, const PwlSignal& right, double lower, double upper,
                      TimeDirection direction) {
  const PwlGrid grid = pwl_merge_operands(left, right);
  const std::vector<double> candidates = pwl_shifted_candidates(grid.times, lower, upper, direction);
  const UntilSinceScan scan(grid, direction);
  const double first = grid.times.front();
  const double last = grid.times.back();
  const bool bounded = std::isfinite(upper);
  std::vector<std::pair<double, double>> points;
  points.reserve(candidates.size());
  for (double tau : candidates) {
    double value;
    if (direction == TimeDirection::Future) {
      const double start = tau + lower;
      if (start > last + time_slack(start, last)) {
        value = -kInf;
      } else {
        const double end = bounded ? nan_min(last, tau + upper) : last;
        value = scan.at(tau, start, end);
      }
    } else {
      const double end = tau - lower;
      if (first - time_slack(first, end) > end) {
        value = -kInf;
      } else {
        const double start = bounded ? nan_max(first, tau - upper) : first;
        value = scan.at(tau, start, end);
      }
    }
    points.emplace_back(tau, value);
  }
  return PwlSignal::from_points(std::move(points));
}

// ------------------------------------------------------------------ predicates

Result<PwlSignal> dense_predicate(const Predicate& predicate, std::span<const double> times, std::size_t count,
                                  const Trace::SignalMap& signals) {
  if (!is_linear(predicate.lhs) || !is_linear(predicate.rhs)) return fail(CoreError::unsupported(kNonLinearPredicate));
  // The signed difference l - r at every sample, left term first.
  Result<std::vector<double>> d;
  if (predicate.op == Comparison::Greater || predicate.op == Comparison::GreaterEqual) {
    d = predicate_signal(predicate, count, signals);
  } else {
    d = predicate_signal(Predicate{predicate.lhs, Comparison::Greater, predicate.rhs}, count, signals);
  }
  if (!d) return fail(std::move(d.error()));
  const std::span<const double> t = times.first(count);
  switch (predicate.op) {
    case Comparison::Equal: return pwl_abs_with_crossings(t, *d, true);
    case Comparison::NotEqual: return pwl_abs_with_crossings(t, *d, false);
    case Comparison::Less:
    case Comparison::LessEqual:
      for (double& v : *d) v = -v;
      break;
    case Comparison::Greater:
    case Comparison::GreaterEqual: break;
  }
  std::vector<std::pair<double, double>> points(count);
  for (std::size_t i = 0; i < count; ++i) points[i] = {t[i], (*d)[i]};
  return PwlSignal::from_points(std::move(points));
}

}  // namespace

// ------------------------------------------------------------------ public

bool is_constant(const Expr& term) { return term_shape(term).constant; }

bool is_linear(const Expr& term) { return term_shape(term).linear; }

PwlSignal pwl_abs_with_crossings(std::span<const double> times, std::span<const double> differences, bool negative) {
  const std::size_t n = std::min(times.size(), differences.size());
  std::vector<std::pair<double, double>> points(n);
  for (std::size_t i = 0; i < n; ++i) points[i] = {times[i], differences[i]};
  const PwlSignal base = PwlSignal::from_points(std::move(points));

  std::vector<double> at(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(n));
  for (std::size_t i = 0; i + 1 < n; ++i)
    if (auto x = pwl_crossing(times[i], times[i + 1], differences[i], differences[i + 1])) at.push_back(*x);
  sort_unique_times(at);

  const std::vector<double> values = base.sample_shifted(at, 0.0);
  std::vector<std::pair<double, double>> out(at.size());
  for (std::size_t i = 0; i < at.size(); ++i) out[i] = {at[i], std::copysign(values[i], negative ? -1.0 : 1.0)};
  return PwlSignal::from_points(std::move(out));
}

PwlGrid pwl_merge_operands(const PwlSignal& left, const PwlSignal& right) {
  PwlGrid grid;
  grid.times.reserve(left.size() + right.size());
  grid.times.insert(grid.times.end(), left.times().begin(), left.times().end());
  grid.times.insert(grid.times.end(), right.times().begin(), right.times().end());
  sort_unique_times(grid.times);
  grid.left = left.sample_shifted(grid.times, 0.0);
  grid.right = right.sample_shifted(grid.times, 0.0);
  return grid;
}

std::vector<double> pwl_shifted_candidates(std::span<const double> grid, double lower, double upper,
                                           TimeDirection direction) {
  std::vector<double> out(grid.begin(), grid.end());
  if (grid.empty()) return out;
  const double first = grid.front();
  const double last = grid.back();
  for (double t : grid) {
    for (double bound : {lower, upper}) {
      if (!std::isfinite(bound)) continue;
      const double x = direction == TimeDirection::Future ? t - bound : t + bound;
      if (first <= x && x <= last) out.push_back(x);
    }
  }
  sort_unique_times(out);
  return out;
}

double pwl_until_since_at(const PwlGrid& grid, double tau, double start, double end, TimeDirection direction) {
  return UntilSinceScan(grid, direction).at(tau, start, end);
}

PwlSignal pwl_until(const PwlSignal& left, const PwlSignal& right, double lower, double upper) {
  return until_since(left, right, lower, upper, TimeDirection::Future);
}

PwlSignal pwl_since(const PwlSignal& left, const PwlSignal& right, double lower, double upper) {
  return until_since(left, right, lower, upper, TimeDirection::Past);
}

Result<PwlSignal> dense_pwl_signal(const Formula& formula, std::span<const double> times, std::size_t count,
                                   const Trace::SignalMap& signals) {
  if (count == 0) return fail(CoreError::empty_trace());
  if (times.size() < count) throw InternalFault("fewer times than evaluated samples");
  struct Frame {
    const Formula* f;
    bool up;
  };
  std::vector<Frame> todo{{&formula, false}};
  std::vector<PwlSignal> done;  // signals of evaluated nodes awaiting their parent
  while (!todo.empty()) {
    auto [f, up] = todo.back();
    todo.pop_back();
    const Formula::Children children = f->children();
    if (!up && children.count > 0) {
      todo.push_back({f, true});
      for (std::size_t k = children.count; k-- > 0;) todo.push_back({children.items[k], false});
      continue;
    }
    if (const auto* p = f->get_if<Predicate>()) {
      auto signal = dense_predicate(*p, times, count, signals);
      if (!signal) return fail(std::move(signal.error()));
      done.push_back(std::move(*signal));
      continue;
    }
    PwlSignal b;
    if (children.count == 2) {
      b = std::move(done.back());
      done.pop_back();
    }
    PwlSignal& a = done.back();
    const Interval* w = f->interval();
    const double lower = w ? w->lower : 0.0;
    const double upper = w ? w->upper.value_or(kInf) : kInf;
    switch (f->kind()) {
      case FormulaKind::Not: a = a.negated(); break;
      case FormulaKind::And: a = pwl_combine(a, b, ExtremumMode::Minimum); break;
      case FormulaKind::Or: a = pwl_combine(a, b, ExtremumMode::Maximum); break;
      case FormulaKind::Implies: a = pwl_combine(a.negated(), b, ExtremumMode::Maximum); break;
      case FormulaKind::Always: a = pwl_window(a, lower, upper, ExtremumMode::Minimum); break;
      case FormulaKind::Eventually: a = pwl_window(a, lower, upper, ExtremumMode::Maximum); break;
      case FormulaKind::Historically: a = pwl_window(a, -upper, -lower, ExtremumMode::Minimum); break;
      case FormulaKind::Once: a = pwl_window(a, -upper, -lower, ExtremumMode::Maximum); break;
      case FormulaKind::Until: a = pwl_until(a, b, lower, upper); break;
      case FormulaKind::Since: a = pwl_since(a, b, lower, upper); break;
      case FormulaKind::Next: return fail(CoreError::unsupported(kNextInDenseTime));
      case FormulaKind::Probabilistic: return fail(CoreError::probabilistic_robustness());
      case FormulaKind::Predicate: break;
    }
  }
  return std::move(done.back());
}

Result<double> robustness_dense_at_zero(const Formula& formula, const Trace& trace) {
  if (trace.is_empty()) return fail(CoreError::empty_trace());
  const std::vector<double>& times = trace.times();
  auto signal = dense_pwl_signal(formula, times, times.size(), trace.signals());
  if (!signal) return fail(std::move(signal.error()));
  return signal->value_at(times.front());
}

Result<std::vector<double>> dense_robustness_signal(const Formula& formula, const Trace& trace) {
  if (trace.is_empty()) return fail(CoreError::empty_trace());
  const std::vector<double>& times = trace.times();
  auto signal = dense_pwl_signal(formula, times, times.size(), trace.signals());
  if (!signal) return fail(std::move(signal.error()));
  return signal->sample_shifted(times, 0.0);
}

}  // namespace kv
