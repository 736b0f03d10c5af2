#pragma once
// A chance constraint: a formula must hold on the realisations of a
// stochastic system with at least a given probability, decided by the lower
// end of a Wilson score interval over a fixed number of seeded draws.
#include <cstdint>

#include "error.hpp"
#include "formula/model.hpp"
#include "stats/sim.hpp"

namespace kv {

struct ChanceReport {
  double estimate = 0.0;
  double lower_bound = 0.0;
  std::uint64_t samples = 0;
  bool holds = false;
};

struct ChanceConstraint {
  Formula spec;
  double probability = 0.0;
  double confidence = 0.95;
  double tightening = 0.0;

  // A confidence that is not above 0 (NaN included) means 0.95; -0.0
  // tightening is stored as 0.0. Fails for a probability outside [0, 1].
  static Result<ChanceConstraint> make(Formula spec, double probability, double confidence, double tightening);

  // Draw i uses seed + i (wrapping), so the report does not depend on the
  // number of threads. `max_threads` 0 lets the pool decide.
  Result<ChanceReport> validate(const StochasticSystem& system, std::uint64_t samples, std::uint64_t seed,
                                std::size_t max_threads = 0) const;
};

}  // namespace kv
