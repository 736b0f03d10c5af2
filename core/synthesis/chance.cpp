/*
 * Estimates how often a formula holds on a stochastic system and decides a chance constraint from
 * that estimate. make checks the target probability and fills in defaults. validate runs the
 * requested number of seeded simulations on the worker pool and counts those whose robustness at
 * time zero is at least 0. It then compares the Wilson lower bound with the target plus the
 * tightening. Any failing simulation or robustness evaluation fails the whole validation with the
 * error of the lowest-indexed failing draw, and an interrupt is reported ahead of that error.
 */
#include "synthesis/chance.hpp"

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>

#include "semantics/robustness.hpp"
#include "stats/binomial.hpp"
#include "stats/rng.hpp"
#include "util/display.hpp"
#include "util/interrupt.hpp"
#include "util/pool.hpp"

namespace kv {

namespace {

CoreError chance_error(std::string message) { return CoreError::invalid_config(std::move(message), "chance constraint"); }

}  // namespace

Result<ChanceConstraint> ChanceConstraint::make(Formula spec, double probability, double confidence,
                                                double tightening) {
  if (!(probability >= 0.0 && probability <= 1.0))
    return fail(chance_error("target probability " + fmt_float(probability) + " must be in [0, 1]"));
  ChanceConstraint c{std::move(spec), probability, confidence > 0.0 ? confidence : 0.95,
                     tightening == 0.0 ? 0.0 : tightening};
  return c;
}

Result<ChanceReport> ChanceConstraint::validate(const StochasticSystem& system, std::uint64_t samples,
                                                std::uint64_t seed, std::size_t max_threads) const {
  if (samples == 0) return fail(chance_error("samples must be positive"));
  // This check is repeated here because make keeps any positive confidence, including 1 and above.
  if (!(confidence > 0.0 && confidence < 1.0))
    return fail(chance_error("confidence level " + fmt_float(confidence) + " must be in (0, 1)"));

  // Shared between the workers: the success count, the lowest failing draw
  // and its error, and a stop flag that ends the hand-out of draws. The draws
  // below a failing one still run, so the error kept is the lowest-indexed
  // one whatever the schedule.
  constexpr std::uint64_t kNoFailure = std::numeric_limits<std::uint64_t>::max();
  std::atomic<std::uint64_t> successes{0};
  std::atomic<std::uint64_t> first_failure{kNoFailure};
  std::atomic<bool> stop{false};
  std::mutex error_lock;
  std::uint64_t error_at = kNoFailure;
  std::optional<CoreError> error;

  auto run = [&](std::uint64_t begin, std::uint64_t end) {
    std::uint64_t local = 0;
    // Every simulation polls: one may take a microsecond or a second.
    for (std::uint64_t i = begin; i < end; ++i) {
      // Draws above the lowest failure known so far are skipped. Lower draws still run and may
      // lower that index further.
      if (i > first_failure.load(std::memory_order_relaxed) || interrupted()) break;
      NoiseRng rng(seed + i);
      auto trace = system.simulate(rng);
      // A simulation error takes the same path as a robustness error.
      Result<double> rho = trace ? robustness_at_zero(spec, *trace) : Result<double>(fail(std::move(trace.error())));
      if (!rho) {
        {
          std::lock_guard<std::mutex> lock(error_lock);
          // Only a lower index replaces the kept error, so the reported error does not depend on
          // which thread fails first.
          if (i < error_at) {
            error_at = i;
            error = std::move(rho.error());
          }
        }
        std::uint64_t seen = first_failure.load(std::memory_order_relaxed);
        // Lowers first_failure to i unless a lower index is already stored; a failed exchange
        // reloads seen and tries again.
        while (i < seen && !first_failure.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
        }
        stop.store(true, std::memory_order_relaxed);
        break;
      }
      // A robustness of exactly 0 counts as satisfied.
      if (*rho >= 0.0) ++local;
    }
    successes.fetch_add(local, std::memory_order_relaxed);
  };
  LoopOptions options;
  options.max_threads = max_threads;
  options.stop = &stop;
  parallel_for(static_cast<std::size_t>(samples), [&](const Chunk& c) { run(c.begin, c.end); }, options);
  if (interrupted()) return fail(CoreError::interrupted());
  if (error) return fail(std::move(*error));

  const std::uint64_t k = successes.load();
  ChanceReport report;
  report.samples = samples;
  report.estimate = static_cast<double>(k) / static_cast<double>(samples);
  report.lower_bound = wilson_bounds(k, samples, confidence).lower;
  // Example: 95 successes in 100 draws give an estimate of 0.95 but a lower bound below it, so a
  // target of 0.9 holds only if that bound reaches 0.9 plus the tightening.
  report.holds = report.lower_bound >= probability + tightening;
  return report;
}

}  // namespace kv
