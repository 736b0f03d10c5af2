// Statistical settings and results, and the `stats` submodule.
#include "stats.hpp"

#include <cmath>

#include "classes.hpp"
#include "enums.hpp"
#include "stats/binomial.hpp"
#include "stats/normal.hpp"
#include "util/display.hpp"

namespace kvpy {

// ---------------------------------------------------------------- settings

namespace {

// The interval method is not shown.
std::string smc_config_repr(const kv::SmcConfig& v) {
  return "SmcConfig(samples=" + kv::fmt_uint(v.samples) + ", confidence=" + kv::fmt_float(v.confidence) +
         ", seed=" + kv::fmt_uint(v.seed) + ")";
}

}  // namespace

void SmcConfigCls::define(TypeBuilder& b) {
  // The fields are listed in the same order as the arguments in the class doc. The constructor is
  // built from this table by `settings_constructor`. Every settings field here passes `true`,
  // while the result classes below pass `false`.
  FieldTable<SmcConfigCls>(b)
      .field<&Value::samples>("samples", true)
      .field<&Value::confidence>("confidence", true)
      .field<&Value::seed>("seed", true)
      .enum_field<&Value::method, IntervalMethodEnum>("method", true)
      .settings_constructor();
  set_repr<SmcConfigCls, &smc_config_repr>(b);
}
KV_CLASS_GETTER(SmcConfig)

void SprtConfigCls::define(TypeBuilder& b) {
  FieldTable<SprtConfigCls>(b)
      .field<&Value::p0>("p0", true)
      .field<&Value::p1>("p1", true)
      .field<&Value::alpha>("alpha", true)
      .field<&Value::beta>("beta", true)
      .field<&Value::max_samples>("max_samples", true)
      .field<&Value::seed>("seed", true)
      .settings_constructor();
}
KV_CLASS_GETTER(SprtConfig)

void BayesConfigCls::define(TypeBuilder& b) {
  FieldTable<BayesConfigCls>(b)
      .field<&Value::threshold>("threshold", true)
      .field<&Value::bayes_factor>("bayes_factor", true)
      .field<&Value::max_samples>("max_samples", true)
      .field<&Value::seed>("seed", true)
      .settings_constructor();
}
KV_CLASS_GETTER(BayesConfig)

void RareEventConfigCls::define(TypeBuilder& b) {
  FieldTable<RareEventConfigCls>(b)
      .field<&Value::particles>("particles", true)
      .field<&Value::margin>("margin", true)
      .field<&Value::seed>("seed", true)
      .settings_constructor();
}
KV_CLASS_GETTER(RareEventConfig)

namespace {

template <class C>
typename C::Value settings_arg(const Args& a, std::size_t i) {
  // The type check raises with the argument's name before any borrow is taken. The value is then
  // copied out under a shared borrow, so later changes to the Python object do not reach the
  // running call.
  Class<C>::cast(a.raw(i), a.name(i));
  return *Shared<C>(a.raw(i));
}

}  // namespace

kv::SmcConfig smc_config_arg_or_default(const Args& a, std::size_t i) {
  // An absent argument yields a value-initialised kv::SmcConfig rather than reading anything from
  // Python.
  return a.absent(i) ? kv::SmcConfig{} : settings_arg<SmcConfigCls>(a, i);
}
kv::RareEventConfig rare_event_config_arg_or_default(const Args& a, std::size_t i) {
  return a.absent(i) ? kv::RareEventConfig{} : settings_arg<RareEventConfigCls>(a, i);
}
// These two have no default form: a missing or wrongly typed argument fails in the cast inside
// `settings_arg`.
kv::SprtConfig sprt_config_arg(const Args& a, std::size_t i) { return settings_arg<SprtConfigCls>(a, i); }
kv::BayesConfig bayes_config_arg(const Args& a, std::size_t i) { return settings_arg<BayesConfigCls>(a, i); }

// ---------------------------------------------------------------- results

struct ConfidenceIntervalCls {
  using Value = kv::ConfidenceInterval;
  static constexpr const char* name = "ConfidenceInterval";
  static constexpr const char* doc = "A binomial proportion confidence interval at a stated level.";
  static constexpr ClassKind kind = ClassKind::Result;
  KV_CLASS_INFO(ConfidenceIntervalCls)
  static std::string repr(const Value& v) {
    return "ConfidenceInterval(lower=" + kv::fmt_float(v.lower) + ", upper=" + kv::fmt_float(v.upper) +
           ", level=" + kv::fmt_float(v.level) + ")";
  }
  // Computed on each read rather than stored. For example, lower 0.2 and upper 0.5 give a width of
  // 0.3.
  static PyObject* width(const Value& v) { return to_py(v.upper - v.lower); }
  static void define(TypeBuilder& b) {
    FieldTable<ConfidenceIntervalCls>(b)
        .field<&Value::lower>("lower", false)
        .field<&Value::upper>("upper", false)
        .field<&Value::level>("level", false);
    property<ConfidenceIntervalCls, &width>(b, "width");
    set_repr<ConfidenceIntervalCls, &repr>(b);
  }
};
KV_CLASS_GETTER(ConfidenceInterval)

// The Python face of kv::SmcResult: the interval is held as its Python object.
struct SmcResultValue {
  // Copied from kv::SmcResult, which also supplies the two counts and the verdict below.
  double probability = 0.0;
  // Holds a reference to a ConfidenceInterval object made once in `smc_result_object`. Every read
  // of `interval` returns that same object.
  Ref interval;  // a ConfidenceInterval
  std::uint64_t satisfactions = 0;
  std::uint64_t samples = 0;
  bool holds = false;
};

struct SmcResultCls {
  using Value = SmcResultValue;
  static constexpr const char* name = "SmcResult";
  static constexpr const char* doc = "The outcome of a statistical check.";
  static constexpr ClassKind kind = ClassKind::Result;
  KV_CLASS_INFO(SmcResultCls)
  static std::string repr(const Value& v) {
    // Shows only the probability and the verdict. The interval and both counts are left out.
    return "SmcResult(probability=" + kv::fmt_float(v.probability) + ", holds=" + bool_word(v.holds) + ")";
  }
  static void define(TypeBuilder& b) {
    FieldTable<SmcResultCls>(b)
        .field<&Value::probability>("probability", false)
        .field<&Value::interval>("interval", false)
        .field<&Value::satisfactions>("satisfactions", false)
        .field<&Value::samples>("samples", false)
        .field<&Value::holds>("holds", false);
    set_repr<SmcResultCls, &repr>(b);
  }
};
KV_CLASS_GETTER(SmcResult)

struct RobustnessDistributionCls {
  using Value = kv::RobustnessDistribution;
  static constexpr const char* name = "RobustnessDistribution";
  static constexpr const char* doc = "Summary statistics of the robustness values across the sampled ensemble.";
  static constexpr ClassKind kind = ClassKind::Result;
  KV_CLASS_INFO(RobustnessDistributionCls)
  static std::string repr(const Value& v) {
    return "RobustnessDistribution(count=" + kv::fmt_uint(v.count) + ", mean=" + kv::fmt_float(v.mean) +
           ", std_dev=" + kv::fmt_float(std::sqrt(v.variance)) + ")";
  }
  // Derived from the stored variance rather than held as a field. For example, a variance of 4.0
  // reads as 2.0. The repr uses the same derivation.
  static PyObject* std_dev(const Value& v) { return to_py(std::sqrt(v.variance)); }
  static void define(TypeBuilder& b) {
    FieldTable<RobustnessDistributionCls>(b)
        .field<&Value::count>("count", false)
        .field<&Value::mean>("mean", false)
        .field<&Value::variance>("variance", false)
        .field<&Value::min>("min", false)
        .field<&Value::max>("max", false);
    property<RobustnessDistributionCls, &std_dev>(b, "std_dev");
    set_repr<RobustnessDistributionCls, &repr>(b);
  }
};
KV_CLASS_GETTER(RobustnessDistribution)

struct SprtResultCls {
  using Value = kv::SprtResult;
  static constexpr const char* name = "SprtResult";
  static constexpr const char* doc = "The result of a sequential test.";
  static constexpr ClassKind kind = ClassKind::Result;
  KV_CLASS_INFO(SprtResultCls)
  static std::string repr(const Value& v) {
    // The verdict's integer value indexes `SprtVerdictEnum::variants`, so the order of the core
    // enum and of that name table must stay aligned.
    return std::string("SprtResult(verdict=SprtVerdict.") + SprtVerdictEnum::variants[static_cast<int>(v.verdict)] +
           ", samples=" + kv::fmt_uint(v.samples) + ")";
  }
  static void define(TypeBuilder& b) {
    FieldTable<SprtResultCls>(b)
        .enum_field<&Value::verdict, SprtVerdictEnum>("verdict", false)
        .field<&Value::samples>("samples", false)
        .field<&Value::log_likelihood>("log_likelihood", false);
    set_repr<SprtResultCls, &repr>(b);
  }
};
KV_CLASS_GETTER(SprtResult)

struct BayesResultCls {
  using Value = kv::BayesResult;
  static constexpr const char* name = "BayesResult";
  static constexpr const char* doc = "The result of a Bayesian test.";
  static constexpr ClassKind kind = ClassKind::Result;
  KV_CLASS_INFO(BayesResultCls)
  static std::string repr(const Value& v) {
    // Uses the same index rule as SprtResult, here against `BayesVerdictEnum::variants`.
    return std::string("BayesResult(verdict=BayesVerdict.") +
           BayesVerdictEnum::variants[static_cast<int>(v.verdict)] + ", samples=" + kv::fmt_uint(v.samples) + ")";
  }
  static void define(TypeBuilder& b) {
    FieldTable<BayesResultCls>(b)
        .enum_field<&Value::verdict, BayesVerdictEnum>("verdict", false)
        .field<&Value::samples>("samples", false)
        .field<&Value::posterior>("posterior", false);
    set_repr<BayesResultCls, &repr>(b);
  }
};
KV_CLASS_GETTER(BayesResult)

struct RareEventResultCls {
  using Value = kv::RareEventResult;
  static constexpr const char* name = "RareEventResult";
  static constexpr const char* doc = "The outcome of a rare-event estimate.";
  static constexpr ClassKind kind = ClassKind::Result;
  KV_CLASS_INFO(RareEventResultCls)
  static std::string repr(const Value& v) {
    // Shows only the probability and the verdict. `violation_probability` and `simulations` appear
    // only as fields.
    return "RareEventResult(probability=" + kv::fmt_float(v.probability) + ", holds=" + bool_word(v.holds) + ")";
  }
  static void define(TypeBuilder& b) {
    FieldTable<RareEventResultCls>(b)
        .field<&Value::probability>("probability", false)
        .field<&Value::violation_probability>("violation_probability", false)
        .field<&Value::holds>("holds", false)
        .field<&Value::simulations>("simulations", false);
    set_repr<RareEventResultCls, &repr>(b);
  }
};
KV_CLASS_GETTER(RareEventResult)

PyObject* confidence_interval_object(const kv::ConfidenceInterval& v) {
  return Class<ConfidenceIntervalCls>::wrap(v);
}

PyObject* smc_result_object(const kv::SmcResult& v) {
  // The interval object is created and owned first. If wrapping it fails, the result object is
  // never built.
  Ref interval = own(confidence_interval_object(v.interval));
  return Class<SmcResultCls>::wrap(
      SmcResultValue{v.probability, std::move(interval), v.satisfactions, v.samples, v.holds});
}

PyObject* robustness_distribution_object(const kv::RobustnessDistribution& v) {
  return Class<RobustnessDistributionCls>::wrap(v);
}
PyObject* sprt_result_object(const kv::SprtResult& v) { return Class<SprtResultCls>::wrap(v); }
PyObject* bayes_result_object(const kv::BayesResult& v) { return Class<BayesResultCls>::wrap(v); }
PyObject* rare_event_result_object(const kv::RareEventResult& v) { return Class<RareEventResultCls>::wrap(v); }

// ---------------------------------------------------------------- stats functions

namespace {

using IntervalFn = kv::ConfidenceInterval (*)(std::uint64_t, std::uint64_t, double);

// successes, trials and level, converted in signature order.
template <IntervalFn F>
PyObject* interval_fn(PyObject*, Args& a) {
  const std::uint64_t successes = a.u64(0);
  const std::uint64_t trials = a.u64(1);
  const double level = a.f64(2);
  // The three arguments are passed straight to the chosen bound function. That function also
  // decides what happens with zero trials or successes above trials.
  return confidence_interval_object(F(successes, trials, level));
}

PyObject* interval(PyObject*, Args& a) {
  const std::uint64_t successes = a.u64(0);
  const std::uint64_t trials = a.u64(1);
  const double level = a.f64(2);
  // Wilson is used when the fourth argument is absent. Otherwise the IntervalMethod enum object is
  // converted to its integer and cast to the core enum.
  auto method = kv::IntervalMethod::Wilson;
  if (!a.absent(3)) method = static_cast<kv::IntervalMethod>(Enum<IntervalMethodEnum>::value(a.raw(3), a.name(3)));
  return confidence_interval_object(kv::binomial_interval(successes, trials, level, method));
}

// Two-sided: `level` is mapped to the upper tail point. For example, 0.95 becomes the quantile at
// 0.975, which is about 1.96.
PyObject* z_score(PyObject*, Args& a) { return to_py(kv::normal_quantile((a.f64(0) + 1.0) / 2.0)); }

PyObject* wilson_samples(PyObject*, Args& a) {
  const double epsilon = a.f64(0);
  const double level = a.f64(1);
  // Invalid values of `epsilon` or `level` are reported by the core routine through `unwrap`.
  return to_py_u64(unwrap(kv::wilson_samples(epsilon, level)));
}

PyObject* chernoff_hoeffding_samples(PyObject*, Args& a) {
  const double epsilon = a.f64(0);
  const double delta = a.f64(1);
  return to_py_u64(unwrap(kv::chernoff_hoeffding_samples(epsilon, delta)));
}

}  // namespace

PyObject* build_stats_module() {
  // The table is static because CPython keeps pointers into PyMethodDef entries for the module's
  // whole lifetime. The all-null entry ends the table.
  static PyMethodDef defs[] = {
      function_def<&interval_fn<&kv::wilson_bounds>>(
          "wilson_interval",
          "wilson_interval(successes, trials, level)\n--\n\n"
          "The Wilson score interval for `successes` out of `trials` at `level`."),
      function_def<&interval_fn<&kv::clopper_pearson_bounds>>(
          "clopper_pearson", "clopper_pearson(successes, trials, level)\n--\n\nThe Clopper-Pearson exact interval."),
      function_def<&interval_fn<&kv::jeffreys_bounds>>("jeffreys_interval",
                                                       "jeffreys_interval(successes, trials, level)\n--\n\n"),
      function_def<&interval_fn<&kv::agresti_coull_bounds>>("agresti_coull",
                                                            "agresti_coull(successes, trials, level)\n--\n\n"),
      function_def<&interval>("interval",
                              "interval(successes, trials, level, method=...)\n--\n\n"
                              "A confidence interval by the chosen estimator."),
      function_def<&z_score>("z_score", "z_score(level)\n--\n\nThe standard normal quantile at `level`."),
      function_def<&chernoff_hoeffding_samples>(
          "chernoff_hoeffding_samples",
          "chernoff_hoeffding_samples(epsilon, delta)\n--\n\n"
          "The Chernoff-Hoeffding sample count for error `epsilon` at confidence `1 - delta`."),
      function_def<&wilson_samples>(
          "wilson_samples",
          "wilson_samples(epsilon, level)\n--\n\nThe Wilson sample count for a half-width `epsilon` at the given level."),
      {nullptr, nullptr, 0, nullptr},
  };
  return make_submodule("stats", defs);
}

}  // namespace kvpy
