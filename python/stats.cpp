// Statistical results and the `stats` submodule.
#include <cmath>

#include "classes.hpp"
#include "enums.hpp"
#include "stats/config.hpp"
#include "util/display.hpp"

namespace kvpy {

struct ConfidenceIntervalValue {
  double lower = 0.0;
  double upper = 0.0;
  double level = 0.0;
};

struct ConfidenceIntervalCls {
  using Value = ConfidenceIntervalValue;
  static constexpr const char* name = "ConfidenceInterval";
  static constexpr const char* doc = "A binomial proportion confidence interval at a stated level.";
  static constexpr ClassKind kind = ClassKind::Result;
  KV_CLASS_INFO(ConfidenceIntervalCls)
  static std::string repr(const Value& v) {
    return "ConfidenceInterval(lower=" + kv::fmt_float(v.lower) + ", upper=" + kv::fmt_float(v.upper) +
           ", level=" + kv::fmt_float(v.level) + ")";
  }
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

struct SmcResultValue {
  double probability = 0.0;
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

struct RobustnessDistributionValue {
  std::uint64_t count = 0;
  double mean = 0.0;
  double variance = 0.0;
  double min = 0.0;
  double max = 0.0;
};

struct RobustnessDistributionCls {
  using Value = RobustnessDistributionValue;
  static constexpr const char* name = "RobustnessDistribution";
  static constexpr const char* doc = "Summary statistics of the robustness values across the sampled ensemble.";
  static constexpr ClassKind kind = ClassKind::Result;
  KV_CLASS_INFO(RobustnessDistributionCls)
  static std::string repr(const Value& v) {
    return "RobustnessDistribution(count=" + kv::fmt_uint(v.count) + ", mean=" + kv::fmt_float(v.mean) +
           ", std_dev=" + kv::fmt_float(std::sqrt(v.variance)) + ")";
  }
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

struct SprtResultValue {
  kv::SprtVerdict verdict = kv::SprtVerdict::Inconclusive;
  std::uint64_t samples = 0;
  double log_likelihood = 0.0;
};

struct SprtResultCls {
  using Value = SprtResultValue;
  static constexpr const char* name = "SprtResult";
  static constexpr const char* doc = "The result of a sequential test.";
  static constexpr ClassKind kind = ClassKind::Result;
  KV_CLASS_INFO(SprtResultCls)
  static std::string repr(const Value& v) {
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

struct BayesResultValue {
  kv::BayesVerdict verdict = kv::BayesVerdict::Inconclusive;
  std::uint64_t samples = 0;
  double posterior = 0.0;
};

struct BayesResultCls {
  using Value = BayesResultValue;
  static constexpr const char* name = "BayesResult";
  static constexpr const char* doc = "The result of a Bayesian test.";
  static constexpr ClassKind kind = ClassKind::Result;
  KV_CLASS_INFO(BayesResultCls)
  static std::string repr(const Value& v) {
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

struct RareEventResultValue {
  double probability = 0.0;
  double violation_probability = 0.0;
  bool holds = false;
  std::uint64_t simulations = 0;
};

struct RareEventResultCls {
  using Value = RareEventResultValue;
  static constexpr const char* name = "RareEventResult";
  static constexpr const char* doc = "The outcome of a rare-event estimate.";
  static constexpr ClassKind kind = ClassKind::Result;
  KV_CLASS_INFO(RareEventResultCls)
  static std::string repr(const Value& v) {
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

// Functions arrive with the statistics subsystem.
PyObject* build_stats_module() {
  static PyMethodDef defs[] = {{nullptr, nullptr, 0, nullptr}};
  return make_submodule("stats", defs);
}

}  // namespace kvpy
