// Statistical checks and rare-event estimates of a formula.
#include "classes.hpp"
#include "formula.hpp"
#include "gpu.hpp"
#include "signal.hpp"
#include "sim.hpp"
#include "stats.hpp"
#include "stats/binomial.hpp"
#include "stats/rare_events.hpp"
#include "stats/smc.hpp"

namespace kvpy {

namespace {

// self, then `trace` and `lifting` at positions 0 and 1, borrowed in that order.
struct SampledCheck {
  // Members initialise in declaration order, so the formula is borrowed first; if the trace or
  // lifting check raises, the members already built are destroyed and release their borrows.
  FormulaArg formula;
  Shared<TraceCls> trace;
  Shared<LiftingRegistryCls> lifting;
  SampledCheck(PyObject* self, const Args& a)
      : formula(self), trace(checked<TraceCls>(a, 0)), lifting(checked<LiftingRegistryCls>(a, 1)) {}

  template <class C>
  static PyObject* checked(const Args& a, std::size_t i) {
    // The cast runs before any borrow is taken, so a wrong type is reported under the parameter's
    // own name from the signature.
    Class<C>::cast(a.raw(i), a.name(i));
    return a.raw(i);
  }
};

PyObject* check(PyObject* self, Args& a) {
  SampledCheck c(self, a);
  const kv::SmcConfig settings = smc_config_arg_or_default(a, 2);
  return smc_result_object(unwrap(kv::monte_carlo_check(*c.formula, *c.trace, *c.lifting, settings)));
}

PyObject* check_conservative(PyObject* self, Args& a) {
  SampledCheck c(self, a);
  const kv::SmcConfig settings = smc_config_arg_or_default(a, 2);
  kv::SmcResult r = unwrap(kv::monte_carlo_check(*c.formula, *c.trace, *c.lifting, settings));
  // The sampling is the same as in check; only the interval is replaced, by Clopper-Pearson bounds
  // from the satisfaction count, the sample count and the configured confidence. The point
  // estimate and other fields stay as sampled.
  r.interval = kv::clopper_pearson_bounds(r.satisfactions, r.samples, settings.confidence);
  return smc_result_object(r);
}

PyObject* check_distribution(PyObject* self, Args& a) {
  SampledCheck c(self, a);
  const kv::SmcConfig settings = smc_config_arg_or_default(a, 2);
  auto [result, distribution] = unwrap(kv::check_distribution(*c.formula, *c.trace, *c.lifting, settings));
  // Both results are owned by Refs before packing; PyTuple_Pack takes its own references, so the
  // Refs release theirs on return however the pack ends.
  Ref r = own(smc_result_object(result));
  Ref d = own(robustness_distribution_object(distribution));
  return own(PyTuple_Pack(2, r.get(), d.get())).release();
}

PyObject* check_sequential(PyObject* self, Args& a) {
  SampledCheck c(self, a);
  const kv::SprtConfig settings = sprt_config_arg(a, 2);
  // The SPRT settings are validated before any sampling runs, so a bad config fails before the
  // formula is evaluated.
  unwrap(kv::validate_sprt(settings));
  return sprt_result_object(unwrap(kv::run_sprt(*c.formula, *c.trace, *c.lifting, settings)));
}

PyObject* check_bayesian(PyObject* self, Args& a) {
  SampledCheck c(self, a);
  const kv::BayesConfig settings = bayes_config_arg(a, 2);
  return bayes_result_object(unwrap(kv::run_bayesian_test(*c.formula, *c.trace, *c.lifting, settings)));
}

PyObject* check_rare_event(PyObject* self, Args& a) {
  FormulaArg formula(self);
  // The type check comes before the Shared borrow, so the error names the argument.
  Class<StochasticSystemCls>::cast(a.raw(0), a.name(0));
  Shared<StochasticSystemCls> system(a.raw(0));
  const kv::RareEventConfig settings = rare_event_config_arg_or_default(a, 1);
  return rare_event_result_object(unwrap(
      kv::adaptive_multilevel_splitting(*formula, *system, settings.particles, settings.margin, settings.seed)));
}

// ---- GPU multilevel splitting ----

PyObject* check_rare_event_gpu(PyObject* self, Args& a) {
  FormulaArg formula(self);
  // This matches check_rare_event, but it takes a SimModel and passes the whole config to the GPU
  // estimator instead of three of its fields.
  Class<SimModelCls>::cast(a.raw(0), a.name(0));
  Shared<SimModelCls> model(a.raw(0));
  const kv::RareEventConfig settings = rare_event_config_arg_or_default(a, 1);
  return gpu_splitting_estimate_object(unwrap(kv::check_rare_event_gpu(*formula, *model, settings)));
}

}  // namespace

void define_formula_stats(TypeBuilder& b) {
  // check_sequential and check_bayesian take config without a default, to match their readers
  // sprt_config_arg and bayes_config_arg, which have no _or_default fallback.
  b.method<&check>("check",
                   "check($self, trace, lifting, config=None)\n--\n\n"
                   "Estimate the satisfaction probability by sampling the lifted trace ensemble.");
  b.method<&check_conservative>("check_conservative",
                                "check_conservative($self, trace, lifting, config=None)\n--\n\n"
                                "The same estimate with the Clopper-Pearson interval.");
  b.method<&check_distribution>("check_distribution",
                                "check_distribution($self, trace, lifting, config=None)\n--\n\n"
                                "The estimate together with the robustness distribution across the ensemble.");
  b.method<&check_sequential>("check_sequential",
                              "check_sequential($self, trace, lifting, config)\n--\n\n"
                              "Decide a probabilistic formula by Wald's sequential probability ratio test.");
  b.method<&check_bayesian>("check_bayesian",
                            "check_bayesian($self, trace, lifting, config)\n--\n\n"
                            "Decide a probabilistic formula by a Bayesian sequential test.");
  b.method<&check_rare_event>("check_rare_event",
                              "check_rare_event($self, system, config=None)\n--\n\n"
                              "Estimate a rare violation probability by adaptive multilevel splitting.");
  // ---- GPU multilevel splitting ----
  b.method<&check_rare_event_gpu>("check_rare_event_gpu",
                                  "check_rare_event_gpu($self, model, config=None)\n--\n\n"
                                  "Estimate a rare violation probability on the GPU by multilevel splitting.");
}

}  // namespace kvpy
