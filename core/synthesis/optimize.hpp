#pragma once
// The first-order maximiser of the synthesis engines and the objective it
// climbs when searching a model's inputs: the smooth robustness of the
// roll-out, with its central finite-difference gradient.
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "error.hpp"
#include "formula/model.hpp"
#include "synthesis/config.hpp"
#include "synthesis/model.hpp"

namespace kv {

// The best point an optimiser found and the objective's value there.
struct Optimum {
  std::vector<double> point;
  double value = 0.0;
};

// What the smooth objective scores a candidate with; borrowed for one search.
struct SmoothContext {
  const Formula& formula;
  const Dynamics& model;
  std::span<const double> initial;
  SmoothConfig smoothing;
};

// A value and a gradient at a point.
struct ValueGradient {
  double value = 0.0;
  std::vector<double> gradient;
};
using GradientObjective = std::function<Result<ValueGradient>(std::span<const double>)>;

// The smooth robustness at the first sample of the roll-out of `inputs`.
Result<double> smooth_objective(const SmoothContext& context, std::span<const double> inputs);

// The smooth objective and its central differences with step 1e-6, one pair
// of roll-outs per coordinate (2n + 1 in all). Perturbed points are not clamped.
Result<ValueGradient> finite_difference_gradient(const SmoothContext& context, std::span<const double> inputs);

// Whether an objective's error says only that the roll-out of the point left
// the doubles (an infinite or NaN state): the point lies outside the region the
// search can score, which is not a fault of the objective.
bool rollout_not_finite(const CoreError& error);

// Projected gradient ascent from `start` (clamped into `box`): trial = clamp(x
// + step g); a strict rise is accepted and grows the step by 1.2, anything else
// halves it; stops after `max_iters` trials or when the step falls below 1e-12.
// A coordinate whose gradient entry is not finite stays where it was rather
// than go to an infinite side of the box. A trial that is still not finite, or
// whose roll-out is not, is a failed trial: it is not scored and halves the
// step. Every other error of the objective ends the search.
Result<Optimum> projected_gradient_ascent(const GradientObjective& objective, std::span<const double> start,
                                          const Bounds& box, std::uint64_t max_iters);

}  // namespace kv
