/*
 * Turns repeated noisy draws of a trace into verdicts on a P formula. Each draw goes through a
 * Drawer, which lifts the base trace with a generator seeded from the draw index and takes the
 * body's robustness at time zero. run_draws spreads those draws over the worker pool, keeps
 * per-worker counts and errors in WorkerSlot, and reduces them afterwards in slot order. The
 * fixed-sample entry points validate first, then count or collect values and build the result from
 * the satisfaction count. The SPRT and Bayesian tests instead draw one at a time on the calling
 * thread and stop as soon as a bound is crossed.
 */
#include "stats/smc.hpp"

#include <atomic>
#include <cmath>
#include <limits>
#include <optional>

#include "gpu/count.hpp"
#include "gpu/runtime.hpp"
#include "semantics/robustness.hpp"
#include "stats/binomial.hpp"
#include "stats/rng.hpp"
#include "util/display.hpp"
#include "util/memory.hpp"
#include "util/interrupt.hpp"
#include "util/interrupt_poll.hpp"

namespace kv {

namespace {

// Marks a slot, and the shared first-failure index, as holding no failure; being the largest
// index, every real failing draw compares below it.
constexpr std::uint64_t kNoFailure = std::numeric_limits<std::uint64_t>::max();

// One working copy of the base trace; each draw rewrites its lifted signals in
// place and leaves the others at the base values.
class Drawer {
 public:
  // Copies the base trace once per Drawer; the formula, trace and registry are held by reference,
  // so they must outlive it.
  Drawer(const Formula& body, const Trace& base, const LiftingRegistry& registry)
      : body_(body), base_(base), registry_(registry), work_(base) {}

  // The generator is rebuilt from the seed on every call, so a draw depends on its seed alone and
  // not on the draws this Drawer ran before; a lifting failure returns before any evaluation.
  Result<double> robustness(std::uint64_t seed) {
    NoiseRng rng(seed);
    if (auto st = registry_.lift_into(base_, rng, work_); !st) return fail(std::move(st.error()));
    return robustness_at_zero(body_, work_);
  }

 private:
  const Formula& body_;
  const Trace& base_;
  const LiftingRegistry& registry_;
  Trace work_;
};

// NaN compares false, so a NaN robustness counts as not satisfied, while exactly 0 counts as
// satisfied.
bool satisfies(double robustness) { return robustness >= 0.0; }

// Per-worker state of a sampling loop, on its own cache lines.
struct alignas(64) WorkerSlot {
  // Built by the first chunk a worker runs, so a worker that gets no chunk never copies the trace.
  std::optional<Drawer> drawer;
  std::uint64_t satisfied = 0;
  // Lowest index among this worker's failing draws; error holds that draw's error.
  std::uint64_t failed_at = kNoFailure;
  std::optional<CoreError> error;
};

// Runs draws 0 .. samples-1 on the pool and hands each robustness to
// `on_value(slot, index, value)`. A failing draw lowers the shared failure
// index and ends the hand-out of chunks; draws above it are skipped, so the
// error kept is always that of the lowest-indexed failing draw whatever the
// schedule (the chunks below it were handed out before it, and run to the end).
template <class OnValue>
Status run_draws(const Formula& body, const Trace& trace, const LiftingRegistry& registry, const SmcConfig& settings,
                 LoopOptions options, std::vector<WorkerSlot>& slots, OnValue on_value) {
  // Clearing first drops any drawers and counts from an earlier call; there is one slot per pool
  // worker, indexed by the chunk's worker number.
  slots.clear();
  slots.resize(pool_size());
  std::atomic<std::uint64_t> first_failure{kNoFailure};
  std::atomic<bool> failed{false};
  // parallel_for watches this flag, so once any draw fails no further chunks are handed out.
  options.stop = &failed;
  const std::uint64_t seed = settings.seed;
  parallel_for(
      settings.samples,
      [&](const Chunk& c) {
        WorkerSlot& s = slots[c.worker];
        if (!s.drawer) s.drawer.emplace(body, trace, registry);
        for (std::uint64_t i = c.begin; i < c.end; ++i) {
          // Every draw polls: one over a long trace can take a tenth of a
          // second, and a poll costs a few nanoseconds.
          if (i > first_failure.load(std::memory_order_relaxed) || interrupted()) return;
          auto r = s.drawer->robustness(seed + i);  // wraps modulo 2^64
          if (!r) {
            // Keeps the lowest failing index this worker records, whatever order its chunks came
            // in.
            if (i < s.failed_at) {
              s.failed_at = i;
              s.error = std::move(r.error());
            }
            // Lowers the shared index to i unless another worker already stored a lower one;
            // compare_exchange_weak reloads seen when it fails, so the loop ends once seen is at
            // or below i or the store succeeds. Relaxed order is enough because the index only
            // steers skipping, and the reported error is chosen from the slots after parallel_for
            // returns.
            std::uint64_t seen = first_failure.load(std::memory_order_relaxed);
            while (i < seen && !first_failure.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
            }
            failed.store(true, std::memory_order_relaxed);
            return;
          }
          on_value(s, i, *r);
        }
      },
      options);
  // An interrupt wins over any draw error, since the draws skipped after Ctrl-C leave the results
  // incomplete.
  if (interrupted()) return fail(CoreError::interrupted());
  // Picks the slot whose error has the lowest failed_at; with errors at draws 17 and 5 in two
  // slots, draw 5's error is returned.
  WorkerSlot* lowest = nullptr;
  for (WorkerSlot& s : slots)
    if (s.error && (!lowest || s.failed_at < lowest->failed_at)) lowest = &s;
  if (lowest) return fail(std::move(*lowest->error));
  return {};
}

std::string confidence_message(double confidence) {
  return "confidence " + fmt_float(confidence) +
         " must lie between 0 and 1, exclusive; for a 95% interval use 0.95";
}

// Open interval; NaN fails both comparisons and is rejected.
bool inside_unit(double v) { return v > 0.0 && v < 1.0; }

const Formula::Probabilistic* probabilistic(const Formula& formula) {
  return formula.get_if<Formula::Probabilistic>();
}

}  // namespace

// The formula shape is checked before the settings and the settings before the trace, so the same
// bad input always reports the same error.
Result<const Formula::Probabilistic*> validate_smc(const Formula& formula, const Trace& trace,
                                                   const SmcConfig& settings) {
  const Formula::Probabilistic* p = probabilistic(formula);
  if (!p) return fail(CoreError::needs_probabilistic());
  constexpr const char* kWhat = "statistical model checking";
  // Rejecting zero here also keeps the division by settings.samples in smc_result_from_count from
  // being 0/0.
  if (settings.samples == 0)
    return fail(CoreError::invalid_config(
        "samples must be at least 1; a verdict from zero draws has no evidence behind it", kWhat));
  if (!inside_unit(settings.confidence))
    return fail(CoreError::invalid_config(confidence_message(settings.confidence), kWhat));
  if (trace.is_empty()) return fail(CoreError::empty_trace());
  return p;
}

bool probability_holds(ProbabilityComparison op, double probability, double threshold) {
  switch (op) {
    case ProbabilityComparison::GreaterEqual: return probability >= threshold;
    case ProbabilityComparison::Greater: return probability > threshold;
    case ProbabilityComparison::LessEqual: return probability <= threshold;
    case ProbabilityComparison::Less: return probability < threshold;
  }
  // Reached only when op holds a value outside the four enumerators, since every case returns.
  throw InternalFault("probability comparison of unknown kind");
}

SmcResult smc_result_from_count(const Formula::Probabilistic& p, std::uint64_t satisfactions,
                                const SmcConfig& settings) {
  SmcResult r;
  // Expects samples >= 1; for example, 37 satisfying draws of 50 give 0.74, which p.op then
  // compares with p.threshold.
  r.probability = static_cast<double>(satisfactions) / static_cast<double>(settings.samples);
  r.interval = binomial_interval(satisfactions, settings.samples, settings.confidence, settings.method);
  r.satisfactions = satisfactions;
  r.samples = settings.samples;
  r.holds = probability_holds(p.op, r.probability, p.threshold);
  return r;
}

Result<std::uint64_t> count_satisfying_parallel(const Formula& body, const Trace& trace,
                                                const LiftingRegistry& registry, const SmcConfig& settings,
                                                LoopOptions options) {
  std::vector<WorkerSlot> slots;
  // Each worker adds only to its own slot, so the count needs no atomics.
  auto st = run_draws(body, trace, registry, settings, options, slots, [](WorkerSlot& s, std::uint64_t, double r) {
    s.satisfied += satisfies(r) ? 1 : 0;
  });
  if (!st) return fail(std::move(st.error()));
  // The per-slot sums are added after the pool finishes; the total is the same for any split of
  // draws, since each outcome depends on its index alone.
  std::uint64_t k = 0;
  for (const WorkerSlot& s : slots) k += s.satisfied;
  return k;
}

Result<std::vector<double>> sample_robustness_parallel(const Formula& body, const Trace& trace,
                                                       const LiftingRegistry& registry, const SmcConfig& settings,
                                                       LoopOptions options) {
  // The size is checked before samples is narrowed to size_t, and refusal is an exception rather
  // than a Result.
  if (const auto bound = memory_shortfall(settings.samples, sizeof(double)))
    throw MemoryRefusal(too_large_text("sample count " + fmt_uint(settings.samples), *bound,
                                       "the robustness distribution keeps one value per sample"));
  // Zeroing the values of a billion draws takes seconds: it goes a stretch at
  // a time, polling for Ctrl-C between stretches.
  std::vector<double> values;
  allocating("the robustness distribution's " + fmt_uint(settings.samples) + " values", [&] {
    reserve_values(values, static_cast<std::size_t>(settings.samples));
  });
  // A false return means Ctrl-C arrived mid-fill; it is reported as an interruption rather than as
  // a partial vector.
  if (!resize_polled(values, static_cast<std::size_t>(settings.samples))) return fail(CoreError::interrupted());
  std::vector<WorkerSlot> slots;
  auto st = run_draws(body, trace, registry, settings, options, slots,
                      [&values](WorkerSlot&, std::uint64_t i, double r) { values[i] = r; });
  if (!st) return fail(std::move(st.error()));
  return values;
}

Result<SmcResult> monte_carlo_check(const Formula& formula, const Trace& trace, const LiftingRegistry& registry,
                                    const SmcConfig& settings) {
  auto p = validate_smc(formula, trace, settings);
  if (!p) return fail(std::move(p.error()));
  const Formula& body = *(*p)->body;
  // Large runs go to a usable GPU; whatever it cannot do, the CPU loop does,
  // and a failed attempt leaves no sign in the result.
  if (settings.samples >= kGpuMinSamples && gpu_available() && !sorted_variables(body).empty()) {
    // Any falsy GPU result falls through to the CPU count with the same seeds; its error is
    // dropped.
    if (auto g = gpu_count_satisfying(body, trace, registry, settings.samples, settings.seed))
      return smc_result_from_count(**p, *g, settings);
  }
  auto k = count_satisfying_parallel(body, trace, registry, settings);
  if (!k) return fail(std::move(k.error()));
  return smc_result_from_count(**p, *k, settings);
}

RobustnessDistribution robustness_distribution(const std::vector<double>& values) {
  RobustnessDistribution d;
  // With no values m is 0, so mean and variance come out NaN, while min and max stay at +inf and
  // -inf.
  d.count = values.size();
  const double m = static_cast<double>(values.size());
  double sum = 0.0;
  for (double v : values) sum += v;
  d.mean = sum / m;
  double squares = 0.0;
  // The mean comes first, then squared deviations from it are divided by the count; for example,
  // {1, 3} gives mean 2 and variance (1 + 1) / 2 = 1.
  for (double v : values) squares += (v - d.mean) * (v - d.mean);
  d.variance = squares / m;
  d.min = std::numeric_limits<double>::infinity();
  d.max = -std::numeric_limits<double>::infinity();
  // A NaN fails both comparisons and never becomes min or max, though it makes mean and variance
  // NaN.
  for (double v : values) {
    if (v < d.min) d.min = v;
    if (v > d.max) d.max = v;
  }
  return d;
}

Result<std::pair<SmcResult, RobustnessDistribution>> check_distribution(const Formula& formula, const Trace& trace,
                                                                        const LiftingRegistry& registry,
                                                                        const SmcConfig& settings) {
  auto p = validate_smc(formula, trace, settings);
  if (!p) return fail(std::move(p.error()));
  auto values = sample_robustness_parallel(*(*p)->body, trace, registry, settings);
  if (!values) return fail(std::move(values.error()));
  std::uint64_t k = 0;
  // Counted from the stored values with the same rule as the counting loop, so for the same seeds
  // k matches count_satisfying_parallel.
  for (double v : *values) k += satisfies(v) ? 1 : 0;
  return std::pair{smc_result_from_count(**p, k, settings), robustness_distribution(*values)};
}

Status validate_sprt(const SprtConfig& s) {
  constexpr const char* kWhat = "SPRT";
  auto out_of_range = [&](const char* name, double v) {
    return fail(CoreError::invalid_config(std::string(name) + " must be in (0, 1), got " + fmt_float(v), kWhat));
  };
  // Checks stop at the first failure, in this order: p0, p1, their order, alpha, beta, then
  // max_samples.
  if (!inside_unit(s.p0)) return out_of_range("p0", s.p0);
  if (!inside_unit(s.p1)) return out_of_range("p1", s.p1);
  if (!(s.p0 < s.p1))
    return fail(CoreError::invalid_config("p0 (" + fmt_float(s.p0) + ") must be below p1 (" + fmt_float(s.p1) + ")",
                                          kWhat));
  if (!inside_unit(s.alpha)) return out_of_range("alpha", s.alpha);
  if (!inside_unit(s.beta)) return out_of_range("beta", s.beta);
  if (s.max_samples == 0) return fail(CoreError::invalid_config("max_samples must be positive", kWhat));
  return {};
}

namespace {

// The P node of a sequential test's formula, checked before the trace.
Result<const Formula::Probabilistic*> sequential_subject(const Formula& formula, const Trace& trace) {
  // Checks no settings; each caller checks its own.
  const Formula::Probabilistic* p = probabilistic(formula);
  if (!p) return fail(CoreError::needs_probabilistic());
  if (trace.is_empty()) return fail(CoreError::empty_trace());
  return p;
}

}  // namespace

Result<SprtResult> run_sprt(const Formula& formula, const Trace& trace, const LiftingRegistry& registry,
                            const SprtConfig& s) {
  auto p = sequential_subject(formula, trace);
  if (!p) return fail(std::move(p.error()));
  // One Drawer serves every draw of the run, all on the calling thread.
  Drawer drawer(*(*p)->body, trace, registry);
  // Wald's stopping bounds on the log likelihood ratio; alpha = beta = 0.05 gives upper = ln 19 ≈
  // 2.944 and lower ≈ -2.944.
  const double lower = std::log(s.beta / (1.0 - s.alpha));
  const double upper = std::log((1.0 - s.beta) / s.alpha);
  // With p0 = 0.5 and p1 = 0.7, a satisfying draw adds about 0.336 and any other draw about
  // -0.511, so nine straight satisfactions reach 3.03 and accept H1 at n = 9.
  const double on_success = std::log(s.p1) - std::log(s.p0);
  const double on_failure = std::log(1.0 - s.p1) - std::log(1.0 - s.p0);
  double sum = 0.0;
  // Draw n is seeded with seed + (n - 1), the seed the fixed-sample loops use for draw n - 1.
  for (std::uint64_t n = 1; n <= s.max_samples; ++n) {
    if (interrupted()) return fail(CoreError::interrupted());
    auto r = drawer.robustness(s.seed + (n - 1));
    if (!r) return fail(std::move(r.error()));
    sum += satisfies(*r) ? on_success : on_failure;
    // The upper bound is tested first; the third field is 0 on a decision and holds the final log
    // ratio only when no bound was reached.
    if (sum >= upper) return SprtResult{SprtVerdict::AcceptH1, n, 0.0};
    if (sum <= lower) return SprtResult{SprtVerdict::AcceptH0, n, 0.0};
  }
  return SprtResult{SprtVerdict::Inconclusive, s.max_samples, sum};
}

Result<BayesResult> run_bayesian_test(const Formula& formula, const Trace& trace, const LiftingRegistry& registry,
                                      const BayesConfig& s) {
  constexpr const char* kWhat = "Bayesian SMC";
  // Unlike run_sprt, the settings are checked here, before the formula and trace.
  if (!inside_unit(s.threshold))
    return fail(CoreError::invalid_config("threshold must be in (0, 1), got " + fmt_float(s.threshold), kWhat));
  if (!(std::isfinite(s.bayes_factor) && s.bayes_factor > 1.0))
    return fail(CoreError::invalid_config("bayes_factor must exceed 1, got " + fmt_float(s.bayes_factor), kWhat));
  if (s.max_samples == 0) return fail(CoreError::invalid_config("max_samples must be positive", kWhat));
  auto p = sequential_subject(formula, trace);
  if (!p) return fail(std::move(p.error()));
  Drawer drawer(*(*p)->body, trace, registry);
  const double t = s.threshold;
  std::uint64_t k = 0;
  for (std::uint64_t n = 1; n <= s.max_samples; ++n) {
    if (interrupted()) return fail(CoreError::interrupted());
    auto r = drawer.robustness(s.seed + (n - 1));
    if (!r) return fail(std::move(r.error()));
    if (satisfies(*r)) ++k;
    // Posterior probability that the satisfaction probability is at most t.
    const double a = regularized_incomplete_beta(static_cast<double>(k) + 1.0, static_cast<double>(n - k) + 1.0, t);
    // The posterior odds of p > t, (1 - a) / a, must reach bayes_factor times the prior odds (1 -
    // t) / t, written as products so a or 1 - a being 0 needs no division. With t = 0.5,
    // bayes_factor 3 and a satisfying first draw, a = 0.25 and 0.5 · 0.75 equals 3 · 0.25 · 0.5,
    // so the test gives Holds at n = 1.
    if (t * (1.0 - a) >= s.bayes_factor * a * (1.0 - t)) return BayesResult{BayesVerdict::Holds, n, 1.0 - a};
    // The mirror case: the posterior odds of p <= t reach bayes_factor times the prior odds t / (1
    // - t).
    if (a * (1.0 - t) >= s.bayes_factor * (1.0 - a) * t) return BayesResult{BayesVerdict::Fails, n, 1.0 - a};
  }
  // With no decision, the posterior is recomputed with n = max_samples, the last n the loop used.
  const double a = regularized_incomplete_beta(static_cast<double>(k) + 1.0,
                                               static_cast<double>(s.max_samples - k) + 1.0, t);
  return BayesResult{BayesVerdict::Inconclusive, s.max_samples, 1.0 - a};
}

}  // namespace kv
