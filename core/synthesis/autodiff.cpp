#include "synthesis/autodiff.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "expr.hpp"
#include "formula/printer.hpp"
#include "semantics/discrete.hpp"
#include "synthesis/smooth.hpp"

namespace kv {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kWindowSlack = 1e-9;
constexpr double kLn10 = 2.302585092994046;

// The number of leading samples that carry a nonzero (or NaN) adjoint.
std::size_t active_prefix(std::span<const double> adjoint) {
  std::size_t k = adjoint.size();
  while (k > 0 && adjoint[k - 1] == 0.0) --k;
  return k;
}

// +1 for positive values and +0.0, -1 for negative values and -0.0, NaN for NaN.
double sign_of(double x) {
  if (std::isnan(x)) return x;
  return std::signbit(x) ? -1.0 : 1.0;
}

class Backward {
 public:
  Backward(std::span<const double> times, const Trace::SignalMap& signals, double T, GradientMap& gradient)
      : t_(times), signals_(signals), T_(T), grad_(gradient) {}

  Status run(const Formula& f, std::span<const double> adjoint) {
    const std::size_t n = t_.size();
    if (adjoint.size() != n) throw InternalFault("adjoint length differs from the trace length");
    const Interval* w = f.interval();
    const double upper = w ? w->upper.value_or(kInf) : kInf;
    switch (f.kind()) {
      case FormulaKind::Predicate: return predicate(std::get<Predicate>(f.node), adjoint);
      case FormulaKind::Not: {
        std::vector<double> b(adjoint.begin(), adjoint.end());
        for (double& x : b) x = -x;
        return run(*std::get<Formula::Not>(f.node).child, b);
      }
      case FormulaKind::And: return pair(f, adjoint, false, false);
      case FormulaKind::Or: return pair(f, adjoint, true, false);
      case FormulaKind::Implies: return pair(f, adjoint, true, true);
      case FormulaKind::Always: return window(f, adjoint, w->lower, upper, false);
      case FormulaKind::Eventually: return window(f, adjoint, w->lower, upper, true);
      case FormulaKind::Historically: return window(f, adjoint, -upper, -w->lower, false);
      case FormulaKind::Once: return window(f, adjoint, -upper, -w->lower, true);
      case FormulaKind::Until:
      case FormulaKind::Since:
        return fail(CoreError::unsupported("the reverse-mode gradient of until or since; use the finite-difference gradient"));
      case FormulaKind::Next: {
        std::vector<double> b(n, 0.0);
        for (std::size_t i = 0; i + 1 < n; ++i) b[i + 1] += adjoint[i];
        return run(*std::get<Formula::Next>(f.node).child, b);
      }
      case FormulaKind::Probabilistic: return fail(CoreError::probabilistic_robustness());
    }
    throw InternalFault("formula node of unknown kind");
  }

 private:
  Result<std::vector<double>> signal(const Formula& f, std::size_t count) {
    return smooth_robustness_prefix(f, t_, signals_, T_, SoftKind::LogSumExp, count, false);
  }

  Status pair(const Formula& f, std::span<const double> adjoint, bool maximum, bool negate_left) {
    const auto ch = f.children();
    const std::size_t n = t_.size(), active = active_prefix(adjoint);
    auto a = signal(*ch.items[0], active);
    if (!a) return fail(std::move(a.error()));
    auto b = signal(*ch.items[1], active);
    if (!b) return fail(std::move(b.error()));
    std::vector<double> gl(n, 0.0), gr(n, 0.0);
    for (std::size_t i = 0; i < active; ++i) {
      const double ai = adjoint[i];
      if (ai == 0.0) continue;
      const double operands[2] = {negate_left ? -(*a)[i] : (*a)[i], (*b)[i]};
      const std::vector<double> wts = softmax_weights(operands, T_, maximum);
      gl[i] += negate_left ? -(wts[0] * ai) : wts[0] * ai;
      gr[i] += ai * wts[1];
    }
    if (auto st = run(*ch.items[0], gl); !st) return st;
    return run(*ch.items[1], gr);
  }

  Status window(const Formula& f, std::span<const double> adjoint, double lo, double hi, bool maximum) {
    const Formula& child = *f.children().items[0];
    const std::size_t n = t_.size(), active = active_prefix(adjoint);
    auto c = signal(child, window_demand(t_, hi, active));
    if (!c) return fail(std::move(c.error()));
    std::vector<double> g(n, 0.0);
    for (std::size_t i = 0; i < active; ++i) {
      const double ai = adjoint[i];
      if (ai == 0.0) continue;
      const auto s = static_cast<std::size_t>(std::lower_bound(t_.begin(), t_.end(), (lo + t_[i]) - kWindowSlack) -
                                              t_.begin());
      const auto e = static_cast<std::size_t>(std::upper_bound(t_.begin(), t_.end(), (t_[i] + hi) + kWindowSlack) -
                                              t_.begin());
      if (s >= e) continue;
      if (e > c->size()) throw InternalFault("window gradient read past the evaluated prefix of a signal");
      const std::vector<double> wts = softmax_weights(std::span<const double>(*c).subspan(s, e - s), T_, maximum);
      for (std::size_t k = 0; k < wts.size(); ++k) g[s + k] += wts[k] * ai;
    }
    return run(child, g);
  }

  Status predicate(const Predicate& p, std::span<const double> adjoint) {
    const std::size_t active = active_prefix(adjoint);
    for (std::size_t i = 0; i < active; ++i) {
      const double ai = adjoint[i];
      if (ai == 0.0) continue;
      for (auto& [name, acc] : grad_) {
        if (i >= acc.size()) throw InternalFault("gradient entry shorter than the trace");
        auto dl = derivative_at(p.lhs, name, i, signals_);
        if (!dl) return fail(std::move(dl.error()));
        auto dr = derivative_at(p.rhs, name, i, signals_);
        if (!dr) return fail(std::move(dr.error()));
        double d = 0.0;
        switch (p.op) {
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
            d = (*dl - *dr) * (p.op == Comparison::Equal ? s : -s);
            break;
          }
        }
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
  return Backward(times, signals, temperature, gradient).run(node, adjoint);
}

std::vector<double> softmax_weights(std::span<const double> values, double temperature, bool maximum) {
  std::vector<double> z(values.size());
  double m = -kInf;
  for (std::size_t i = 0; i < values.size(); ++i) {
    z[i] = maximum ? temperature * values[i] : -temperature * values[i];
    if (z[i] > m) m = z[i];
  }
  if (!std::isfinite(m)) {
    std::fill(z.begin(), z.end(), 0.0);
    return z;
  }
  double sum = 0.0;
  for (double& x : z) {
    x = std::exp(x - m);
    sum += x;
  }
  for (double& x : z) x /= sum;
  return z;
}

Result<double> derivative_at(const Expr& term, std::string_view name, std::size_t index,
                             const Trace::SignalMap& signals) {
  switch (term.kind()) {
    case ExprKind::Literal: return 0.0;
    case ExprKind::Variable: return std::get<Expr::Variable>(term.node).name == name ? 1.0 : 0.0;
    case ExprKind::Binary: {
      const auto& b = std::get<Expr::Binary>(term.node);
      auto av = eval_at(*b.left, signals, index);
      if (!av) return av;
      auto bv = eval_at(*b.right, signals, index);
      if (!bv) return bv;
      auto dav = derivative_at(*b.left, name, index, signals);
      if (!dav) return dav;
      auto dbv = derivative_at(*b.right, name, index, signals);
      if (!dbv) return dbv;
      const double x = *av, y = *bv, dx = *dav, dy = *dbv;
      switch (b.op) {
        case BinaryOp::Add: return dx + dy;
        case BinaryOp::Sub: return dx - dy;
        case BinaryOp::Mul: return x * dy + y * dx;
        case BinaryOp::Div:
          if (y == 0.0) return fail(CoreError::division_by_zero(division_text(b.op, *b.left, *b.right)));
          return (dx * y - x * dy) / (y * y);
        case BinaryOp::Mod:
          if (y == 0.0) return fail(CoreError::division_by_zero(division_text(b.op, *b.left, *b.right)));
          return dx - std::trunc(x / y) * dy;
        case BinaryOp::Pow:
          if (dy != 0.0) return std::pow(x, y) * ((y * dx) / x + std::log(x) * dy);
          return dx * (std::pow(x, y - 1.0) * y);
      }
      throw InternalFault("binary operator of unknown kind");
    }
    case ExprKind::Call: {
      const auto& c = std::get<Expr::Call>(term.node);
      const BuiltinFunction* f = find_builtin(c.name);
      if (!f) return fail(CoreError::unknown_function(c.name, c.args.size()));
      if (c.args.size() != f->arity) return fail(CoreError::arity(c.name, f->arity, c.args.size()));
      if (f->arity == 2) {
        auto av = eval_at(c.args[0], signals, index);
        if (!av) return av;
        auto bv = eval_at(c.args[1], signals, index);
        if (!bv) return bv;
        const bool first = f->opcode == Opcode::Min ? *av <= *bv : *av >= *bv;
        return derivative_at(c.args[first ? 0 : 1], name, index, signals);
      }
      auto xv = eval_at(c.args[0], signals, index);
      if (!xv) return xv;
      const double x = *xv;
      double factor = 0.0;
      switch (f->opcode) {
        case Opcode::Ln: factor = 1.0 / x; break;
        case Opcode::Log: factor = 1.0 / (x * kLn10); break;
        case Opcode::Sin: factor = std::cos(x); break;
        case Opcode::Cos: factor = -std::sin(x); break;
        case Opcode::Tan: {
          const double cx = std::cos(x);
          factor = 1.0 / (cx * cx);
          break;
        }
        case Opcode::Exp: factor = std::exp(x); break;
        case Opcode::Abs: factor = sign_of(x); break;
        case Opcode::Sqrt: factor = 0.5 / std::sqrt(x); break;
        case Opcode::Floor:
        case Opcode::Ceil: factor = 0.0; break;
        default: throw InternalFault("one-argument function of unknown kind");
      }
      auto dxv = derivative_at(c.args[0], name, index, signals);
      if (!dxv) return dxv;
      if (f->opcode == Opcode::Floor || f->opcode == Opcode::Ceil) return *dxv * 0.0;
      return factor * *dxv;
    }
  }
  throw InternalFault("term of unknown kind");
}

}  // namespace kv
