/*
 * Computes reverse-mode gradients of a formula's smoothed robustness with respect to named
 * signals, sample by sample. Backward walks the formula from the root with a stack of node and
 * adjoint items. Where an operator needs them, it recomputes child robustness prefixes with
 * log-sum-exp smoothing and splits each adjoint among the children through softmax_weights. At
 * predicates it adds into the caller's GradientMap using derivative_at, which evaluates a term and
 * its derivative together as dual numbers. Every gradient entry must be at least as long as the
 * trace; Until, Since and P nodes end the pass with an error.
 */
#include "synthesis/autodiff.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "expr.hpp"
#include "formula/printer.hpp"
#include "semantics/discrete.hpp"
#include "util/minmax.hpp"
#include "synthesis/smooth.hpp"

namespace kv {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Tolerance on window-edge times, so a sample lying on a bound up to rounding stays inside the
// window.
constexpr double kWindowSlack = 1e-9;
// ln 10, used in the derivative of log10.
constexpr double kLn10 = 2.302585092994046;

// +1 for positive values and +0.0, -1 for negative values and -0.0, NaN for NaN.
double sign_of(double x) {
  // NaN is returned unchanged so a NaN difference gives a NaN slope; zeros go by their sign bit.
  if (std::isnan(x)) return x;
  return std::signbit(x) ? -1.0 : 1.0;
}

// An adjoint held only over its leading samples up to the last one that is not
// zero; the samples past its end are zero.
std::vector<double> trimmed(std::vector<double> adjoint) {
  // For example, {0.5, 0, 0.2, 0, 0} becomes {0.5, 0, 0.2}, and an all-zero adjoint becomes empty;
  // later steps loop over the adjoint's length, so an empty one propagates nothing.
  std::size_t k = adjoint.size();
  while (k > 0 && adjoint[k - 1] == 0.0) --k;
  adjoint.resize(k);
  return adjoint;
}

// The reverse pass walks the tree top-down with an explicit work list, the
// left subtree before the right, so trees of any depth the builders accept are
// safe on small thread stacks. Pending adjoints are held trimmed.
class Backward {
 public:
  // Holds references only, so times, signals and gradient must outlive the pass; T is the softmax
  // temperature.
  Backward(std::span<const double> times, const Trace::SignalMap& signals, double T, GradientMap& gradient)
      : t_(times), signals_(signals), T_(T), grad_(gradient) {}

  Status run(const Formula& root, std::span<const double> adjoint) {
    // Only the root's adjoint must cover every sample; the items after it carry trimmed, possibly
    // shorter adjoints.
    if (adjoint.size() != t_.size()) throw InternalFault("adjoint length differs from the trace length");
    struct Item {
      const Formula* f;
      std::vector<double> adjoint;
    };
    std::vector<Item> todo;
    todo.push_back({&root, trimmed(std::vector<double>(adjoint.begin(), adjoint.end()))});
    while (!todo.empty()) {
      // Popping the last item makes the walk depth first, and moving it out means no two items
      // share a vector.
      Item it = std::move(todo.back());
      todo.pop_back();
      const Formula& f = *it.f;
      std::vector<double>& a = it.adjoint;
      const Interval* w = f.interval();
      // A missing interval or an open upper bound counts as +inf.
      const double upper = w ? w->upper.value_or(kInf) : kInf;
      const Formula::Children ch = f.children();
      switch (f.kind()) {
        case FormulaKind::Predicate:
          if (auto st = predicate(std::get<Predicate>(f.node), a); !st) return st;
          break;
        case FormulaKind::Not:
          // Not negates robustness, so the child receives the negated adjoint.
          for (double& x : a) x = -x;
          todo.push_back({ch.items[0], std::move(a)});
          break;
        case FormulaKind::And:
        case FormulaKind::Or:
        case FormulaKind::Implies: {
          // Or and Implies use a soft maximum and And a soft minimum; Implies takes the maximum of
          // the negated left operand and the right one.
          auto g = pair(f, a, f.kind() != FormulaKind::And, f.kind() == FormulaKind::Implies);
          if (!g) return fail(std::move(g.error()));
          // The right child is pushed first, so the left one is popped and handled first.
          todo.push_back({ch.items[1], trimmed(std::move(g->second))});
          todo.push_back({ch.items[0], trimmed(std::move(g->first))});
          break;
        }
        case FormulaKind::Always:
        case FormulaKind::Eventually:
        case FormulaKind::Historically:
        case FormulaKind::Once: {
          const bool past = f.kind() == FormulaKind::Historically || f.kind() == FormulaKind::Once;
          const bool maximum = f.kind() == FormulaKind::Eventually || f.kind() == FormulaKind::Once;
          // Future operators cover [t + lower, t + upper] and past ones mirror it to [t - upper, t
          // - lower]; for example, Once over [1, 3] covers offsets -3 to -1.
          auto g = window(*ch.items[0], a, past ? -upper : w->lower, past ? -w->lower : upper, maximum);
          if (!g) return fail(std::move(g.error()));
          todo.push_back({ch.items[0], trimmed(std::move(*g))});
          break;
        }
        case FormulaKind::Until:
        case FormulaKind::Since:
          return fail(
              CoreError::unsupported("the reverse-mode gradient of until or since; use the finite-difference gradient"));
        case FormulaKind::Next: {
          // The last sample's value is the constant -inf: its adjoint is dropped.
          std::vector<double> b(std::min(t_.size(), a.size() + 1), 0.0);
          // Next's value at i is the child's at i + 1, so a[i] moves to b[i + 1]; with four
          // samples and a = {1, 2, 3, 4}, b is {0, 1, 2, 3}.
          for (std::size_t i = 0; i + 1 < t_.size() && i < a.size(); ++i) b[i + 1] += a[i];
          todo.push_back({ch.items[0], trimmed(std::move(b))});
          break;
        }
        case FormulaKind::Probabilistic: return fail(CoreError::probabilistic_robustness());
      }
    }
    return {};
  }

 private:
  // Computes only the first count samples of the child's smoothed robustness, the prefix the
  // pending adjoint reaches.
  Result<std::vector<double>> signal(const Formula& f, std::size_t count) {
    return smooth_robustness_prefix(f, t_, signals_, T_, SoftKind::LogSumExp, count, false);
  }

  Result<std::pair<std::vector<double>, std::vector<double>>> pair(const Formula& f, std::span<const double> adjoint,
                                                                   bool maximum, bool negate_left) {
    const auto ch = f.children();
    const std::size_t active = adjoint.size();
    auto a = signal(*ch.items[0], active);
    if (!a) return fail(std::move(a.error()));
    auto b = signal(*ch.items[1], active);
    if (!b) return fail(std::move(b.error()));
    // Samples with a zero adjoint are skipped and keep a zero gradient. With T = 1, a soft minimum
    // of 0 and ln 3 weights them 0.75 and 0.25, so an adjoint of 2 sends 1.5 left and 0.5 right.
    std::vector<double> gl(active, 0.0), gr(active, 0.0);
    for (std::size_t i = 0; i < active; ++i) {
      const double ai = adjoint[i];
      if (ai == 0.0) continue;
      const double operands[2] = {negate_left ? -(*a)[i] : (*a)[i], (*b)[i]};
      const std::vector<double> wts = softmax_weights(operands, T_, maximum);
      // For Implies the left weight is negated again, by the chain rule through the negation.
      gl[i] += negate_left ? -(wts[0] * ai) : wts[0] * ai;
      gr[i] += ai * wts[1];
    }
    return std::pair{std::move(gl), std::move(gr)};
  }

  Result<std::vector<double>> window(const Formula& child, std::span<const double> adjoint, double lo, double hi,
                                     bool maximum) {
    const std::size_t active = adjoint.size();
    // The child is evaluated as far as window_demand reports that the windows of the first active
    // samples reach with upper offset hi.
    auto c = signal(child, window_demand(t_, hi, active));
    if (!c) return fail(std::move(c.error()));
    std::vector<double> g(c->size(), 0.0);
    for (std::size_t i = 0; i < active; ++i) {
      const double ai = adjoint[i];
      if (ai == 0.0) continue;
      // Sample i's window is [s, e), from the first time at or after t_i + lo to the last at or
      // before t_i + hi, both widened by the slack. For example, times 0, 1, 2, 3 with lo = 1 and
      // hi = 2 give s = 1 and e = 3 for i = 0.
      const auto s = static_cast<std::size_t>(std::lower_bound(t_.begin(), t_.end(), (lo + t_[i]) - kWindowSlack) -
                                              t_.begin());
      const auto e = static_cast<std::size_t>(std::upper_bound(t_.begin(), t_.end(), (t_[i] + hi) + kWindowSlack) -
                                              t_.begin());
      // A window holding no samples passes no gradient.
      if (s >= e) continue;
      if (e > c->size()) throw InternalFault("window gradient read past the evaluated prefix of a signal");
      const std::vector<double> wts = softmax_weights(std::span<const double>(*c).subspan(s, e - s), T_, maximum);
      // Added rather than assigned, because the overlapping windows of different samples reach the
      // same child sample.
      for (std::size_t k = 0; k < wts.size(); ++k) g[s + k] += wts[k] * ai;
    }
    return g;
  }

  Status predicate(const Predicate& p, std::span<const double> adjoint) {
    for (std::size_t i = 0; i < adjoint.size(); ++i) {
      const double ai = adjoint[i];
      if (ai == 0.0) continue;
      // Each variable in the gradient map gets this predicate's slope at every sample with a
      // nonzero adjoint; a variable the terms do not contain gets zero.
      for (auto& [name, acc] : grad_) {
        if (i >= acc.size()) throw InternalFault("gradient entry shorter than the trace");
        auto dl = derivative_at(p.lhs, name, i, signals_);
        if (!dl) return fail(std::move(dl.error()));
        auto dr = derivative_at(p.rhs, name, i, signals_);
        if (!dr) return fail(std::move(dr.error()));
        double d = 0.0;
        switch (p.op) {
          // For l < r the robustness is r - l, with derivative dr - dl; for l > r it is l - r.
          case Comparison::Less:
          case Comparison::LessEqual: d = *dr - *dl; break;
          case Comparison::Greater:
          case Comparison::GreaterEqual: d = *dl - *dr; break;
          case Comparison::Equal:
          case Comparison::NotEqual: {
            auto l = eval_at(p.lhs, signals_, i);
            if (!l) return fail(std::move(l.error()));
            auto r = eval_at(p.rhs, signals_, i);
            if (!r) return fail(std::move(r.error()));
            // -|l - r| falls as l - r moves away from zero; |l - r| rises.
            const double s = -sign_of(*l - *r);
            // When l equals r the difference is +0, whose sign is +1, so Equal takes the slope
            // -(dl - dr) there.
            d = (*dl - *dr) * (p.op == Comparison::Equal ? s : -s);
            break;
          }
        }
        // Accumulates, since the same variable can reach one sample through several predicates or
        // paths.
        acc[i] = d * ai + acc[i];
      }
    }
    return {};
  }

  std::span<const double> t_;
  const Trace::SignalMap& signals_;
  double T_;
  GradientMap& grad_;
};

}  // namespace

Status backward(const Formula& node, std::span<const double> times, const Trace::SignalMap& signals,
                double temperature, std::span<const double> adjoint, GradientMap& gradient) {
  // Adds into the entries already present in gradient rather than replacing them.
  return Backward(times, signals, temperature, gradient).run(node, adjoint);
}

std::vector<double> softmax_weights(std::span<const double> values, double temperature, bool maximum) {
  std::vector<double> z(values.size());
  // z holds the temperature-scaled values, negated for a soft minimum, and m holds their largest.
  double m = -kInf;
  for (std::size_t i = 0; i < values.size(); ++i) {
    z[i] = maximum ? temperature * values[i] : -temperature * values[i];
    if (z[i] > m) m = z[i];
  }
  // Without a finite maximum, as with an empty span, all values at -inf, or a +inf value, every
  // weight is 0 and no gradient flows.
  if (!std::isfinite(m)) {
    std::fill(z.begin(), z.end(), 0.0);
    return z;
  }
  double sum = 0.0;
  for (double& x : z) {
    // Subtracting m turns the largest term into exp(0) = 1, so no exponent overflows.
    x = std::exp(x - m);
    sum += x;
  }
  for (double& x : z) x /= sum;
  return z;
}

// The term is walked bottom-up with an explicit work list, each node yielding
// its value (as the term evaluator computes it) and its derivative. Failures
// come where the evaluator's left-to-right walk meets them: a function of
// unknown name or count before its arguments, a missing signal at its leaf, a
// zero divisor after both operands; the first one ends the walk.
Result<double> derivative_at(const Expr& term, std::string_view name, std::size_t index,
                             const Trace::SignalMap& signals) {
  // A term that is a bare variable or number is not evaluated.
  if (const auto* v = term.get_if<Expr::Variable>()) return v->name == name ? 1.0 : 0.0;
  if (term.kind() == ExprKind::Literal) return 0.0;

  // Dual pairs a value with its derivative with respect to name.
  struct Dual {
    double value;
    double slope;
  };
  // up marks a node visited again after its operands are done.
  struct Frame {
    const Expr* e;
    bool up;
  };
  std::vector<Frame> todo{{&term, false}};
  std::vector<Dual> done;
  while (!todo.empty()) {
    const Frame fr = todo.back();
    todo.pop_back();
    const Expr& e = *fr.e;
    switch (e.kind()) {
      case ExprKind::Literal: done.push_back({std::get<Expr::Literal>(e.node).value, 0.0}); break;
      case ExprKind::Variable: {
        const auto& v = std::get<Expr::Variable>(e.node);
        auto it = signals.find(v.name);
        if (it == signals.end() || index >= it->second.size()) return fail(CoreError::missing_variable(v.name));
        done.push_back({it->second[index], v.name == name ? 1.0 : 0.0});
        break;
      }
      case ExprKind::Binary: {
        const auto& b = std::get<Expr::Binary>(e.node);
        if (!fr.up) {
          // The node is revisited after both operands; the left one is pushed last, so it is
          // evaluated first, matching the evaluator's order.
          todo.push_back({&e, true});
          todo.push_back({b.right.get(), false});
          todo.push_back({b.left.get(), false});
          break;
        }
        // The right operand is on top of done, and the result overwrites the left operand's entry
        // in place.
        const Dual r = done.back();
        done.pop_back();
        Dual& l = done.back();
        const double x = l.value, y = r.value, dx = l.slope, dy = r.slope;
        switch (b.op) {
          case BinaryOp::Add: l = {x + y, dx + dy}; break;
          case BinaryOp::Sub: l = {x - y, dx - dy}; break;
          case BinaryOp::Mul: l = {x * y, x * dy + y * dx}; break;
          case BinaryOp::Div:
            if (y == 0.0) return fail(CoreError::division_by_zero(division_text(b.op, *b.left, *b.right)));
            l = {x / y, (dx * y - x * dy) / (y * y)};
            break;
          case BinaryOp::Mod:
            if (y == 0.0) return fail(CoreError::division_by_zero(division_text(b.op, *b.left, *b.right)));
            // fmod(x, y) is x - trunc(x / y) * y, differentiated with the truncated quotient held
            // constant.
            l = {std::fmod(x, y), dx - std::trunc(x / y) * dy};
            break;
          case BinaryOp::Pow: {
            const double p = std::pow(x, y);
            // With a constant exponent the power rule y * x^(y-1) is used, which avoids ln x, so x
            // = -2 and y = 3 give slope 12 dx; otherwise the general rule divides by x and takes
            // ln x.
            l = {p, dy != 0.0 ? p * ((y * dx) / x + std::log(x) * dy) : dx * (std::pow(x, y - 1.0) * y)};
            break;
          }
        }
        break;
      }
      case ExprKind::Call: {
        const auto& c = std::get<Expr::Call>(e.node);
        const BuiltinFunction* f = find_builtin(c.name);
        if (!fr.up) {
          // An unknown name or a wrong argument count fails on the way down, before any argument
          // is evaluated.
          if (!f) return fail(CoreError::unknown_function(c.name, c.args.size()));
          if (c.args.size() != f->arity) return fail(CoreError::arity(c.name, f->arity, c.args.size()));
          todo.push_back({&e, true});
          // Arguments are pushed in reverse so the first one is evaluated first.
          for (std::size_t k = c.args.size(); k-- > 0;) todo.push_back({&c.args[k], false});
          break;
        }
        // A two-argument builtin that is not Min is taken as max; the slope is that of the chosen
        // operand, and ties choose the left one.
        if (f->arity == 2) {
          const Dual r = done.back();
          done.pop_back();
          Dual& l = done.back();
          const bool min = f->opcode == Opcode::Min;
          const bool first = min ? l.value <= r.value : l.value >= r.value;
          l = {min ? nan_min(l.value, r.value) : nan_max(l.value, r.value), first ? l.slope : r.slope};
          break;
        }
        Dual& a = done.back();
        const double x = a.value, dx = a.slope;
        switch (f->opcode) {
          case Opcode::Ln: a = {std::log(x), (1.0 / x) * dx}; break;
          case Opcode::Log: a = {std::log10(x), (1.0 / (x * kLn10)) * dx}; break;
          case Opcode::Sin: a = {std::sin(x), std::cos(x) * dx}; break;
          case Opcode::Cos: a = {std::cos(x), -std::sin(x) * dx}; break;
          case Opcode::Tan: {
            const double cx = std::cos(x);
            a = {std::tan(x), (1.0 / (cx * cx)) * dx};
            break;
          }
          case Opcode::Exp: a = {std::exp(x), std::exp(x) * dx}; break;
          case Opcode::Abs: a = {std::fabs(x), sign_of(x) * dx}; break;
          case Opcode::Sqrt: a = {std::sqrt(x), (0.5 / std::sqrt(x)) * dx}; break;
          // Multiplying by 0.0 rather than writing 0 turns a NaN or infinite incoming slope into
          // NaN.
          case Opcode::Floor: a = {std::floor(x), dx * 0.0}; break;
          case Opcode::Ceil: a = {std::ceil(x), dx * 0.0}; break;
          default: throw InternalFault("one-argument function of unknown kind");
        }
        break;
      }
    }
  }
  // After the walk, done holds only the root's entry.
  return done.back().slope;
}

}  // namespace kv
