#include "synthesis/chance.hpp"

#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>

#include "semantics/robustness.hpp"
#include "stats/binomial.hpp"
#include "stats/rng.hpp"
#include "util/display.hpp"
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
  if (!(confidence > 0.0 && confidence < 1.0))
    return fail(chance_error("confidence level " + fmt_float(confidence) + " must be in (0, 1)"));

  // Shared between the workers: the success count, the first error taken and
  // a stop flag read before every further draw.
  std::atomic<std::uint64_t> successes{0};
  std::atomic<bool> stop{false};
  std::mutex error_lock;
  std::optional<CoreError> error;

  auto run = [&](std::uint64_t begin, std::uint64_t end) {
    std::uint64_t local = 0;
    for (std::uint64_t i = begin; i < end; ++i) {
      if (stop.load(std::memory_order_relaxed)) break;
      NoiseRng rng(seed + i);
      auto trace = system.simulate(rng);
      Result<double> rho = trace ? robustness_at_zero(spec, *trace) : Result<double>(fail(std::move(trace.error())));
      if (!rho) {
        if (error_lock.try_lock()) {
          if (!error) error = std::move(rho.error());
          error_lock.unlock();
        }
        stop.store(true, std::memory_order_relaxed);
        break;
      }
      if (*rho >= 0.0) ++local;
    }
    successes.fetch_add(local, std::memory_order_relaxed);
  };
  LoopOptions options;
  options.max_threads = max_threads;
  parallel_for(static_cast<std::size_t>(samples), [&](const Chunk& c) { run(c.begin, c.end); }, options);
  if (error) return fail(std::move(*error));

  const std::uint64_t k = successes.load();
  ChanceReport report;
  report.samples = samples;
  report.estimate = static_cast<double>(k) / static_cast<double>(samples);
  report.lower_bound = wilson_bounds(k, samples, confidence).lower;
  report.holds = report.lower_bound >= probability + tightening;
  return report;
}

}  // namespace kv
