/*
 * Builds, for a linear model, each state as an affine function of the flat input sequence, and
 * turns a formula's conjunctive fragment into a list of such functions. affine_rollout propagates
 * the measured state step by step through A and B. affine_at_step evaluates an expression over one
 * step's terms. predicate_terms turns a comparison into terms that must be nonnegative.
 * collect_terms walks And, Always and negated order predicates down to those comparisons. Anything
 * outside this fragment yields an absent result rather than an error.
 */
#include "synthesis/convex.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "synthesis/term_fold.hpp"
#include "util/interrupt_poll.hpp"
#include "util/slack.hpp"

namespace kv::convex {

namespace {

// An empty vector counts as all zero, so a term with no coefficients is treated as a constant by
// mul and by Div.
bool all_zero(const std::vector<double>& v) {
  for (double x : v)
    if (!(x == 0.0)) return false;  // NaN is not zero
  return true;
}

// Only these four comparisons give a single term whose negation is the negated predicate; Equal
// gives two terms and NotEqual none.
bool ordered(Comparison op) {
  return op == Comparison::Less || op == Comparison::LessEqual || op == Comparison::Greater ||
         op == Comparison::GreaterEqual;
}

}  // namespace

// The result keeps the shorter coefficient length. Terms built from one rollout all share the
// length horizon * width, so nothing is dropped for them.
AffineTerm AffineTerm::add(const AffineTerm& l, const AffineTerm& r) {
  const std::size_t m = std::min(l.coefficients.size(), r.coefficients.size());
  AffineTerm out;
  out.coefficients.resize(m);
  for (std::size_t i = 0; i < m; ++i) out.coefficients[i] = l.coefficients[i] + r.coefficients[i];
  out.constant = l.constant + r.constant;
  return out;
}

AffineTerm AffineTerm::sub(const AffineTerm& l, const AffineTerm& r) {
  const std::size_t m = std::min(l.coefficients.size(), r.coefficients.size());
  AffineTerm out;
  out.coefficients.resize(m);
  for (std::size_t i = 0; i < m; ++i) out.coefficients[i] = l.coefficients[i] - r.coefficients[i];
  out.constant = l.constant - r.constant;
  return out;
}

// A product stays affine only when one factor is constant, and that constant scales the other
// factor. Example: (2u0 + 1) * 3 gives coefficients 6 and constant 3.
std::optional<AffineTerm> AffineTerm::mul(const AffineTerm& l, const AffineTerm& r) {
  AffineTerm out;
  if (all_zero(l.coefficients)) {
    out.coefficients.resize(r.coefficients.size());
    for (std::size_t i = 0; i < r.coefficients.size(); ++i) out.coefficients[i] = r.coefficients[i] * l.constant;
    out.constant = l.constant * r.constant;
    return out;
  }
  if (all_zero(r.coefficients)) {
    out.coefficients.resize(l.coefficients.size());
    for (std::size_t i = 0; i < l.coefficients.size(); ++i) out.coefficients[i] = l.coefficients[i] * r.constant;
    out.constant = r.constant * l.constant;
    return out;
  }
  return std::nullopt;
}

AffineTerm AffineTerm::scale(const AffineTerm& t, double factor) {
  AffineTerm out;
  out.coefficients.resize(t.coefficients.size());
  for (std::size_t i = 0; i < t.coefficients.size(); ++i) out.coefficients[i] = t.coefficients[i] * factor;
  out.constant = factor * t.constant;
  return out;
}

// Step 0 is the measured state with all-zero coefficients. Step k+1 applies A's rows to step k's
// terms, then adds B's row at the coefficients of step k's inputs. Example: n 1, A [[0.5]], B
// [[1]], w 1, horizon 2, state 2 gives step 1 = 1 + u0 and step 2 = 0.5 + 0.5u0 + u1.
AffineRollout affine_rollout(const LinearModel& model, std::span<const double> state, WorkDeadline* deadline) {
  const std::size_t n = model.x0.size();
  const std::size_t w = model.input_width();
  const std::size_t big_n = static_cast<std::size_t>(model.horizon) * w;
  AffineRollout out;
  out.variables = model.variables;
  out.dt = model.dt;
  out.horizon = model.horizon;
  out.states.reserve(static_cast<std::size_t>(model.horizon) + 1);
  std::vector<AffineTerm> first(n);
  for (std::size_t i = 0; i < n; ++i) {
    first[i].coefficients.assign(big_n, 0.0);
    first[i].constant = i < state.size() ? state[i] : 0.0;
  }
  out.states.push_back(std::move(first));
  // One step combines n*n terms through A and n rows of B, each touching big_n + 1 numbers. That
  // work is charged to the poll and the deadline before the step runs.
  const std::uint64_t step_work = (static_cast<std::uint64_t>(n) * n + n) * (big_n + 1);
  InterruptPoll poll;
  for (std::uint64_t k = 0; k < model.horizon; ++k) {
    if (poll(step_work)) break;
    if (deadline && deadline->passed(step_work)) break;
    const auto& prev = out.states.back();
    std::vector<AffineTerm> next(n);
    for (std::size_t r = 0; r < n; ++r) {
      AffineTerm& acc = next[r];
      acc.coefficients.assign(big_n, 0.0);
      // A and B need a row for each of the n components, and at() throws std::out_of_range
      // otherwise.
      const auto& arow = model.a.at(r);
      for (std::size_t j = 0; j < arow.size(); ++j) {
        const AffineTerm& s = prev.at(j);
        const double f = arow[j];
        const std::size_t m = std::min(acc.coefficients.size(), s.coefficients.size());
        for (std::size_t i = 0; i < m; ++i) acc.coefficients[i] = acc.coefficients[i] + s.coefficients[i] * f;
        acc.constant = acc.constant + f * s.constant;
      }
      const auto& brow = model.b.at(r);
      // Input c of step k sits at flat index k*w + c, and at() throws if that lies past big_n.
      for (std::size_t c = 0; c < brow.size(); ++c) acc.coefficients.at(k * w + c) += brow[c];
    }
    out.states.push_back(std::move(next));
  }
  return out;
}

// Folds the expression over step `step`'s terms. A literal becomes a constant term as long as the
// state terms, and a variable takes the component at its position in `variables`. Calls, unknown
// names, Mod, Pow and a product of two non-constant terms each give an absent result.
std::optional<AffineTerm> affine_at_step(const AffineRollout& rollout, const Expr& e, std::uint64_t step) {
  const auto& components = rollout.states.at(step);
  auto leaf = [&](const Expr& x) -> std::optional<AffineTerm> {
    if (const auto* lit = x.get_if<Expr::Literal>()) {
      AffineTerm t;
      t.coefficients.assign(components.empty() ? 0 : components.front().coefficients.size(), 0.0);
      t.constant = lit->value;
      return t;
    }
    if (const auto* var = x.get_if<Expr::Variable>()) {
      auto it = std::find(rollout.variables.begin(), rollout.variables.end(), var->name);
      if (it == rollout.variables.end()) return std::nullopt;
      return components.at(static_cast<std::size_t>(it - rollout.variables.begin()));
    }
    return std::nullopt;  // a call
  };
  auto join = [](BinaryOp op, AffineTerm l, AffineTerm r) -> std::optional<AffineTerm> {
    switch (op) {
      case BinaryOp::Add: return AffineTerm::add(l, r);
      case BinaryOp::Sub: return AffineTerm::sub(l, r);
      case BinaryOp::Mul: return AffineTerm::mul(l, r);
      case BinaryOp::Div:
        // Only division by a nonzero constant is affine: it scales by the reciprocal, so (4u0 + 2)
        // / 2 gives 2u0 + 1.
        if (!all_zero(r.coefficients) || r.constant == 0.0) return std::nullopt;
        return AffineTerm::scale(l, 1.0 / r.constant);
      case BinaryOp::Mod:
      case BinaryOp::Pow: return std::nullopt;
    }
    return std::nullopt;
  };
  return fold_term<std::optional<AffineTerm>>(e, leaf, join);
}

AffineTerm negate_term(const AffineTerm& t) {
  AffineTerm out;
  out.coefficients.resize(t.coefficients.size());
  for (std::size_t i = 0; i < t.coefficients.size(); ++i) out.coefficients[i] = -t.coefficients[i];
  out.constant = -t.constant;
  return out;
}

// Each term must be nonnegative for the predicate to hold. Example: x <= 3 with x = 2 + u0 gives d
// = u0 - 1 and the term 1 - u0. Strict and non-strict forms give the same term, and Equal gives
// both signs.
TermList predicate_terms(const AffineRollout& rollout, const Predicate& p, std::uint64_t step) {
  auto l = affine_at_step(rollout, p.lhs, step);
  if (!l) return std::nullopt;
  auto r = affine_at_step(rollout, p.rhs, step);
  if (!r) return std::nullopt;
  AffineTerm d = AffineTerm::sub(*l, *r);
  switch (p.op) {
    case Comparison::Less:
    case Comparison::LessEqual: return std::vector<AffineTerm>{negate_term(d)};
    case Comparison::Greater:
    case Comparison::GreaterEqual: return std::vector<AffineTerm>{d};
    case Comparison::Equal: return std::vector<AffineTerm>{negate_term(d), d};
    case Comparison::NotEqual: return std::nullopt;
  }
  return std::nullopt;
}

// The operands are walked depth first with an explicit work list (left before
// right, window steps ascending), so formulas of any height the builders
// accept are safe on small thread stacks; the terms come out in that order.
TermList collect_terms(const AffineRollout& rollout, const Formula& f, std::uint64_t step, WorkDeadline* deadline) {
  std::vector<AffineTerm> out;
  // Each entry pairs a subformula with the step it is evaluated at.
  std::vector<std::pair<const Formula*, std::uint64_t>> todo{{&f, step}};
  // A term of every input, and a window scan of every step.
  const std::uint64_t node_work = rollout.states.empty() || rollout.states.front().empty()
                                      ? 1
                                      : rollout.states.front().front().coefficients.size() + rollout.horizon + 1;
  InterruptPoll poll;
  while (!todo.empty()) {
    if (poll(node_work)) return std::nullopt;
    if (deadline && deadline->passed(node_work)) return std::nullopt;
    const auto [g, k] = todo.back();
    todo.pop_back();
    switch (g->kind()) {
      case FormulaKind::Predicate: {
        auto terms = predicate_terms(rollout, *g->get_if<Predicate>(), k);
        if (!terms) return std::nullopt;
        for (auto& term : *terms) out.push_back(std::move(term));
        break;
      }
      // A negation is accepted only directly over an order predicate, whose single term is
      // negated: not (x < 3) gives x - 3, the same term as x >= 3.
      case FormulaKind::Not: {
        const Formula& child = *g->get_if<Formula::Not>()->child;
        const auto* p = child.get_if<Predicate>();
        if (!p || !ordered(p->op)) return std::nullopt;
        auto terms = predicate_terms(rollout, *p, k);
        if (!terms || terms->size() != 1) return std::nullopt;
        out.push_back(negate_term(terms->front()));
        break;
      }
      // A conjunction is a minimum, so both operands' terms join the one list at the same step.
      case FormulaKind::And: {
        const auto& a = *g->get_if<Formula::And>();
        todo.emplace_back(a.right.get(), k);
        todo.emplace_back(a.left.get(), k);
        break;
      }
      // Queues the body at each step s whose time s*dt lies in [t + lower, t + upper], widened by
      // the slack; an absent upper bound reaches the horizon. Example: dt 0.5, k 2, interval [0,
      // 1] gives t 1 and steps 2, 3 and 4, ignoring the slack.
      case FormulaKind::Always: {
        const auto& a = *g->get_if<Formula::Always>();
        const double t = static_cast<double>(k) * rollout.dt;
        const double upper = a.interval.upper ? *a.interval.upper : std::numeric_limits<double>::infinity();
        // The window's ends are widened by the slack the robustness semantics use.
        const double lo = slack_below(a.interval.lower + t);
        const double end = t + upper;
        const double hi = slack_above(end);
        const std::size_t mark = todo.size();
        for (std::uint64_t s = 0; s <= rollout.horizon; ++s) {
          const double tau = static_cast<double>(s) * rollout.dt;
          // Both tests are written as negations, so a NaN bound admits no step.
          if (!(tau >= lo)) continue;
          if (!std::isinf(end) && !(tau <= hi)) continue;
          todo.emplace_back(a.body.get(), s);
        }
        // Ascending steps are taken first.
        std::reverse(todo.begin() + static_cast<std::ptrdiff_t>(mark), todo.end());
        break;
      }
      // Any other kind of formula makes the whole list absent.
      default: return std::nullopt;
    }
  }
  // The list is empty only when every branch ends in an Always whose window holds no step.
  return out;
}

}  // namespace kv::convex
