#pragma once
// The convex fragment of a formula over a linear model: when it applies, the
// robustness at the first step, as a function of the flat input sequence u,
// is the minimum of a finite list of affine functions a.u + c. A refusal is an
// absent result, never an error: the caller then takes another path.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "formula/model.hpp"
#include "synthesis/model.hpp"
#include "util/deadline.hpp"

namespace kv::convex {

// A dense affine function of the flat input sequence.
struct AffineTerm {
  std::vector<double> coefficients;
  double constant = 0.0;

  static AffineTerm add(const AffineTerm& l, const AffineTerm& r);
  static AffineTerm sub(const AffineTerm& l, const AffineTerm& r);
  // Absent when neither side is constant (every coefficient exactly zero).
  static std::optional<AffineTerm> mul(const AffineTerm& l, const AffineTerm& r);
  static AffineTerm scale(const AffineTerm& t, double factor);
};

using TermList = std::optional<std::vector<AffineTerm>>;

// The state of every step as affine functions of the inputs.
struct AffineRollout {
  std::vector<std::vector<AffineTerm>> states;  // horizon + 1 steps of n components
  std::vector<std::string> variables;
  double dt = 1.0;
  std::uint64_t horizon = 0;
};

// From a measured state: missing components start at 0.0, extra ones are ignored.
// With a deadline, stops once it has passed, leaving the later steps out: the
// caller tells by the deadline. Ctrl-C stops it the same way: the caller tells
// by `interrupted()`.
AffineRollout affine_rollout(const LinearModel& model, std::span<const double> state,
                             WorkDeadline* deadline = nullptr);
std::optional<AffineTerm> affine_at_step(const AffineRollout& rollout, const Expr& expression, std::uint64_t step);
TermList predicate_terms(const AffineRollout& rollout, const Predicate& predicate, std::uint64_t step);
AffineTerm negate_term(const AffineTerm& term);
// With a deadline, refuses once it has passed; refuses on Ctrl-C too (the
// caller tells by `interrupted()`).
TermList collect_terms(const AffineRollout& rollout, const Formula& formula, std::uint64_t step,
                       WorkDeadline* deadline = nullptr);

}  // namespace kv::convex
