/*
 * Runs one synthesis: it resolves the back end, then searches an input sequence. Gradient ascent
 * and CMA-ES both maximise the smooth robustness through one SmoothContext from an all-zero start,
 * while MILP works on the model's linear form. Whatever the back end, the input is then simulated
 * once from the model's initial state and judged by the exact robustness at time zero.
 */
#include "synthesis/driver.hpp"

#include <cmath>

#include "semantics/robustness.hpp"
#include "synthesis/cmaes.hpp"
#include "synthesis/milp.hpp"
#include "synthesis/optimize.hpp"

namespace kv {

namespace {

bool all_finite(const std::vector<double>& v) {
  for (double x : v)
    if (!std::isfinite(x)) return false;
  return true;
}

// An explicit choice is kept even where it cannot apply, so Milp on a nonlinear model fails later.
// Auto picks Milp only for a box with every limit finite, a linear model and an affine formula;
// one infinite limit sends it to Gradient.
Backend resolve(Backend requested, const Dynamics& model, const Formula& formula, const Bounds& box) {
  if (requested != Backend::Auto) return requested;
  if (!all_finite(box.lower) || !all_finite(box.upper)) return Backend::Gradient;
  if (!model.as_linear()) return Backend::Gradient;
  return milp::is_affine(formula) ? Backend::Milp : Backend::Gradient;
}

}  // namespace

Result<SynthesisOutcome> run_synthesis(const Dynamics& model, const Formula& formula, const Bounds& box,
                                       SmoothConfig smoothing, Backend backend, std::uint64_t max_iters,
                                       std::uint64_t population) {
  const std::span<const double> x0 = model.initial_state();
  const std::vector<double> start(model.input_len(), 0.0);
  const SmoothContext context{formula, model, x0, smoothing};

  SynthesisOutcome out;
  out.backend = resolve(backend, model, formula, box);
  switch (out.backend) {
    // After resolve, Auto never arrives here; it shares the Gradient case so that every enumerator
    // is handled, and the outcome then reports Gradient.
    case Backend::Auto:
    case Backend::Gradient: {
      const GradientObjective objective = [&](std::span<const double> x) {
        return finite_difference_gradient(context, x);
      };
      auto best = projected_gradient_ascent(objective, start, box, max_iters);
      if (!best) return fail(std::move(best.error()));
      out.input = std::move(best->point);
      out.backend = Backend::Gradient;
      break;
    }
    case Backend::CmaEs: {
      const BatchObjective objective = [&](const CandidateBatch& batch) { return score_batch_smooth(context, batch); };
      // The fixed step, tolerance and seed make repeated runs with the same model and formula
      // return the same input.
      CmaConfig settings;
      settings.population = population;
      settings.max_generations = max_iters;
      settings.initial_step = 0.3;
      settings.tol_step = 1e-11;
      settings.seed = 42;
      auto best = cma_es_batched(objective, start, box, settings);
      if (!best) return fail(std::move(best.error()));
      out.input = std::move(best->point);
      break;
    }
    case Backend::Milp: {
      auto lin = model.as_linear();
      if (!lin) return fail(CoreError::unsupported("the MILP backend needs an affine model; use Gradient or CmaEs"));
      auto input = milp::synthesize(*lin, formula, box);
      if (!input) return fail(std::move(input.error()));
      out.input = std::move(*input);
      break;
    }
  }

  // The verdict comes from a fresh roll-out, not from the optimiser's own score. A robustness of
  // exactly 0 counts as holding, and NaN does not.
  auto trace = model.simulate(x0, out.input);
  if (!trace) return fail(std::move(trace.error()));
  auto rho = robustness_at_zero(formula, *trace);
  if (!rho) return fail(std::move(rho.error()));
  out.robustness = *rho;
  out.holds = *rho >= 0.0;
  return out;
}

}  // namespace kv
