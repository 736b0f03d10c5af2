#pragma once
// The synthesis driver: search the input sequence that maximises a formula's
// robustness over a model's roll-out with one of three back ends, then judge
// the answer by the exact robustness of one more roll-out.
#include <cstdint>
#include <vector>

#include "error.hpp"
#include "formula/model.hpp"
#include "synthesis/config.hpp"
#include "synthesis/model.hpp"

namespace kv {

struct SynthesisOutcome {
  std::vector<double> input;
  double robustness = 0.0;
  bool holds = false;
  Backend backend = Backend::Gradient;  // never Auto
};

// Auto picks Milp for a finite box, a linear model and an affine formula,
// else Gradient. `max_iters` is the effective budget (never 0 here).
Result<SynthesisOutcome> run_synthesis(const Dynamics& model, const Formula& formula, const Bounds& box,
                                       SmoothConfig smoothing, Backend backend, std::uint64_t max_iters,
                                       std::uint64_t population);

}  // namespace kv
