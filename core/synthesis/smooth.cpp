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

bool usable(double temperature) { return std::isfinite(temperature) && temperature > 0.0; }

// The number of samples whose time is below `x`.
std::size_t count_below(std::span<const double> t, double x) {
  return static_cast<std::size_t>(std::lower_bound(t.begin(), t.end(), x) - t.begin());
}
// The number of samples whose time is at most `x` (all of them for NaN).
std::size_t count_upto(std::span<const double> t, double x) {
  return static_cast<std::size_t>(std::upper_bound(t.begin(), t.end(), x) - t.begin());
}

double read(std::span<const double> v, std::size_t i) {
  if (i >= v.size()) throw InternalFault("smooth robustness read past the evaluated prefix of a signal");
  return v[i];
}

double lse_min(std::span<const double> v, double T) {
  double m = kInf;
  for (double x : v)
    if (x < m) m = x;
  if (!std::isfinite(m) || !usable(T)) return m;
  double sum = 0.0;
  for (double x : v) sum += std::exp(-T * (x - m));
  return m - std::log(sum) / T;
}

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
  std::size_t k = 0;
  bool all_positive = true;
  for (double x : v) {
    if (x != kInf) ++k;
    if (!(x > 0.0)) all_positive = false;
  }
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
  void add(double v) {
    if (kind_ == SoftKind::LogSumExp)
      r_ = soft_min_pair(r_, v, T_, kind_);
    else
      seen_.push_back(v);
  }
  double value() const { return kind_ == SoftKind::LogSumExp ? r_ : soft_min_slice(seen_, T_, kind_); }

 private:
  double T_;
  SoftKind kind_;
  double r_ = kInf;
  std::vector<double> seen_;
};

class SmoothEval {
 public:
  SmoothEval(std::span<const double> times, const Trace::SignalMap& signals, double T, SoftKind kind, bool all_terms)
      : t_(times), signals_(signals), T_(T), kind_(kind), all_terms_(all_terms) {}

  // The first `count` values of the node's signal. Children are evaluated
  // first, left before right, each over the samples this node reads.
  Result<std::vector<double>> run(const Formula& f, std::size_t count) {
    const std::size_t n = t_.size();
    const Interval* w = f.interval();
    const double upper = w ? w->upper.value_or(kInf) : kInf;
    switch (f.kind()) {
      case FormulaKind::Predicate: {
        const auto& p = std::get<Predicate>(f.node);
        auto v = predicate_signal(p, all_terms_ ? n : count, signals_);
        if (!v) return v;
        v->resize(count);
        return v;
      }
      case FormulaKind::Not: {
        auto v = run(*std::get<Formula::Not>(f.node).child, count);
        if (!v) return v;
        for (double& x : *v) x = -x;
        return v;
      }
      case FormulaKind::And:
      case FormulaKind::Or:
      case FormulaKind::Implies: {
        const auto ch = f.children();
        auto a = run(*ch.items[0], count);
        if (!a) return a;
        auto b = run(*ch.items[1], count);
        if (!b) return b;
        const std::size_t m = std::min(a->size(), b->size());
        std::vector<double> out(m);
        for (std::size_t i = 0; i < m; ++i) {
          const double x = (*a)[i], y = (*b)[i];
          switch (f.kind()) {
            case FormulaKind::And: out[i] = soft_min_pair(x, y, T_, kind_); break;
            case FormulaKind::Or: out[i] = soft_max_pair(x, y, T_, kind_); break;
            default: out[i] = soft_max_pair(-x, y, T_, kind_); break;
          }
        }
        return out;
      }
      case FormulaKind::Always:
      case FormulaKind::Eventually:
      case FormulaKind::Historically:
      case FormulaKind::Once: {
        const bool past = f.kind() == FormulaKind::Historically || f.kind() == FormulaKind::Once;
        const bool maximum = f.kind() == FormulaKind::Eventually || f.kind() == FormulaKind::Once;
        const double lo = past ? -upper : w->lower;
        const double hi = past ? -w->lower : upper;
        auto c = run(*f.children().items[0], window_demand(t_, hi, count));
        if (!c) return c;
        return smooth_window_signal(*c, t_, lo, hi, T_, kind_, maximum, count);
      }
      case FormulaKind::Until: {
        const auto& u = std::get<Formula::Until>(f.node);
        std::size_t need = n;
        if (count == 0)
          need = 0;
        else if (!std::isinf(upper))
          need = std::max(count, count_upto(t_, (t_[count - 1] + upper) + kUntilSlack));
        auto phi = run(*u.left, need);
        if (!phi) return phi;
        auto psi = run(*u.right, need);
        if (!psi) return psi;
        return smooth_until_signal(*phi, *psi, t_, w->lower, upper, T_, kind_, count);
      }
      case FormulaKind::Since: {
        const auto& s = std::get<Formula::Since>(f.node);
        auto phi = run(*s.left, count);
        if (!phi) return phi;
        auto psi = run(*s.right, count);
        if (!psi) return psi;
        return smooth_since_signal(*phi, *psi, t_, w->lower, upper, T_, kind_, count);
      }
      case FormulaKind::Next: {
        auto c = run(*std::get<Formula::Next>(f.node).child, std::min(n, count + 1));
        if (!c) return c;
        std::vector<double> out(count);
        for (std::size_t i = 0; i < count; ++i) out[i] = i + 1 < n ? read(*c, i + 1) : -kInf;
        return out;
      }
      case FormulaKind::Probabilistic: {
        auto body = run(*std::get<Formula::Probabilistic>(f.node).body, count);
        if (!body) return body;
        return fail(CoreError::probabilistic_robustness());
      }
    }
    throw InternalFault("formula node of unknown kind");
  }

 private:
  std::span<const double> t_;
  const Trace::SignalMap& signals_;
  double T_;
  SoftKind kind_;
  bool all_terms_;
};

}  // namespace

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
  if (count == 0) return 0;
  return count_upto(times, (times[count - 1] + hi) + kWindowSlack);
}

std::vector<double> smooth_window_signal(std::span<const double> child, std::span<const double> times, double lo,
                                         double hi, double temperature, SoftKind kind, bool maximum,
                                         std::size_t count) {
  if (count > times.size()) throw InternalFault("more window outputs than samples");
  std::vector<double> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t s = count_below(times, (lo + times[i]) - kWindowSlack);
    const std::size_t e = count_upto(times, (times[i] + hi) + kWindowSlack);
    std::span<const double> window;
    if (s < e) {
      if (e > child.size()) throw InternalFault("smooth window read past the evaluated prefix of a signal");
      window = child.subspan(s, e - s);
    }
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
    if (lower + ti > times[n - 1] + kUntilSlack) continue;
    const double end = std::isinf(upper) ? kInf : (ti + upper) + kUntilSlack;
    const std::size_t s = count_below(times, (lower + ti) - kUntilSlack);
    RunningMin r(temperature, kind);
    candidates.clear();
    for (std::size_t j = i; j < n; ++j) {
      if (j > i) r.add(read(phi, j - 1));
      if (times[j] > end) break;
      if (j < s) continue;
      candidates.push_back(soft_min_pair(read(psi, j), r.value(), temperature, kind));
    }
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
    const std::size_t e = count_upto(times, (ti - lower) + kUntilSlack);
    const double start = std::isinf(upper) ? -kInf : (ti - upper) - kUntilSlack;
    RunningMin r(temperature, kind);
    candidates.clear();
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
  return smooth_robustness_prefix(formula, times, signals, temperature, kind, times.size(), true);
}

Result<double> smooth_robustness_at_zero(const Formula& formula, const Trace& trace, double temperature,
                                         SoftKind kind) {
  if (trace.is_empty()) return fail(CoreError::empty_trace());
  auto v = smooth_robustness_prefix(formula, trace.times(), trace.signals(), temperature, kind, 1, true);
  if (!v) return fail(std::move(v.error()));
  return v->front();
}

}  // namespace kv
