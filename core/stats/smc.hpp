#pragma once
// Statistical model checking of `P ~ theta (phi)` over noisy copies of a trace:
// the fixed-sample estimate with a binomial interval, the robustness
// distribution, Wald's sequential probability ratio test and a Bayesian
// sequential test.
//
// Draw i lifts the base trace through the registry with a generator seeded
// with seed + i (wrapping) and evaluates phi at the first sample; it satisfies
// when the robustness is at least 0 (NaN does not). Because a draw depends on
// its index alone, every result here is the same for any number of threads.
#include <cstdint>
#include <utility>
#include <vector>

#include "error.hpp"
#include "formula/model.hpp"
#include "signal/trace.hpp"
#include "stats/config.hpp"
#include "stats/lifting.hpp"
#include "stats/results.hpp"
#include "util/pool.hpp"

namespace kv {

// Checks, in order: the formula is P (CoreError::NeedsProbabilistic), samples
// >= 1 and 0 < confidence < 1 (CoreError::InvalidConfig, "statistical model
// checking"), the trace has samples (CoreError::EmptyTrace). Returns the P node.
Result<const Formula::Probabilistic*> validate_smc(const Formula& formula, const Trace& trace,
                                                   const SmcConfig& settings);

// The comparison of a P operator applied to a probability.
bool probability_holds(ProbabilityComparison op, double probability, double threshold);

// The result of k satisfying draws out of settings.samples: probability k/n,
// the settings' interval method at the settings' confidence, and the verdict.
SmcResult smc_result_from_count(const Formula::Probabilistic& p, std::uint64_t satisfactions,
                                const SmcConfig& settings);

// The CPU sampling loops over draws 0 .. samples-1 of `body` on the worker
// pool. On failure the error is that of the lowest-indexed failing draw; the
// draws above it are abandoned, those below it all run. `options` limits the
// threads (tests and benchmarks); results never depend on it.
Result<std::uint64_t> count_satisfying_parallel(const Formula& body, const Trace& trace,
                                                const LiftingRegistry& registry, const SmcConfig& settings,
                                                LoopOptions options = {});
// Throws MemoryRefusal when the samples' values cannot be held in memory.
Result<std::vector<double>> sample_robustness_parallel(const Formula& body, const Trace& trace,
                                                       const LiftingRegistry& registry, const SmcConfig& settings,
                                                       LoopOptions options = {});

// The fixed-sample estimate: validation, then the count, then the result.
Result<SmcResult> monte_carlo_check(const Formula& formula, const Trace& trace, const LiftingRegistry& registry,
                                    const SmcConfig& settings);

// Count, mean, population variance, and min and max skipping NaN, summed in index order.
RobustnessDistribution robustness_distribution(const std::vector<double>& values);

// The estimate from every draw's robustness, and their distribution (always on the CPU).
Result<std::pair<SmcResult, RobustnessDistribution>> check_distribution(const Formula& formula, const Trace& trace,
                                                                        const LiftingRegistry& registry,
                                                                        const SmcConfig& settings);

// The SPRT settings in range (CoreError::InvalidConfig, "SPRT").
Status validate_sprt(const SprtConfig& settings);
// Wald's test of H0: p <= p0 against H1: p >= p1 on the P formula's body,
// draw n seeded with seed + (n - 1); expects settings that passed validate_sprt.
Result<SprtResult> run_sprt(const Formula& formula, const Trace& trace, const LiftingRegistry& registry,
                            const SprtConfig& settings);
// The Bayesian test with a uniform prior; validates its settings ("Bayesian SMC").
Result<BayesResult> run_bayesian_test(const Formula& formula, const Trace& trace, const LiftingRegistry& registry,
                                      const BayesConfig& settings);

}  // namespace kv
