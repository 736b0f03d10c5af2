#pragma once
// Statistical settings and result classes. Other bindings (the formula's
// checks, the monitors) read a settings argument with `smc_config_arg(a, i)`
// and its siblings, which copy the core value (the default when the argument
// is absent or None, where that is allowed), and build results with the
// `*_object` functions.
#include <cstdint>

#include "frame.hpp"
#include "stats/config.hpp"
#include "stats/results.hpp"

namespace kvpy {

struct SmcConfigCls {
  using Value = kv::SmcConfig;
  static constexpr const char* name = "SmcConfig";
  static constexpr const char* doc =
      "SmcConfig(samples=10000, confidence=0.95, seed=42, method=...)\n--\n\n"
      "Settings for statistical model checking by sampling.";
  static constexpr ClassKind kind = ClassKind::Settings;
  KV_CLASS_INFO(SmcConfigCls)
  static void define(TypeBuilder& b);
};

struct SprtConfigCls {
  using Value = kv::SprtConfig;
  static constexpr const char* name = "SprtConfig";
  static constexpr const char* doc =
      "SprtConfig(p0, p1, alpha=0.05, beta=0.05, max_samples=100000, seed=42)\n--\n\nSPRT settings.";
  static constexpr ClassKind kind = ClassKind::Settings;
  KV_CLASS_INFO(SprtConfigCls)
  static void define(TypeBuilder& b);
};

struct BayesConfigCls {
  using Value = kv::BayesConfig;
  static constexpr const char* name = "BayesConfig";
  static constexpr const char* doc =
      "BayesConfig(threshold, bayes_factor=100.0, max_samples=100000, seed=42)\n--\n\n"
      "Bayesian sequential test settings.";
  static constexpr ClassKind kind = ClassKind::Settings;
  KV_CLASS_INFO(BayesConfigCls)
  static void define(TypeBuilder& b);
};

struct RareEventConfigCls {
  using Value = kv::RareEventConfig;
  static constexpr const char* name = "RareEventConfig";
  static constexpr const char* doc =
      "RareEventConfig(particles=4096, margin=0.0, seed=42)\n--\n\n"
      "Adaptive multilevel splitting settings for rare-event estimation.";
  static constexpr ClassKind kind = ClassKind::Settings;
  KV_CLASS_INFO(RareEventConfigCls)
  static void define(TypeBuilder& b);
};

// Settings arguments, copied when the call starts. The `_or_default` forms take
// the class defaults for an absent or None argument; the others require an object.
kv::SmcConfig smc_config_arg_or_default(const Args& a, std::size_t i);
kv::RareEventConfig rare_event_config_arg_or_default(const Args& a, std::size_t i);
kv::SprtConfig sprt_config_arg(const Args& a, std::size_t i);
kv::BayesConfig bayes_config_arg(const Args& a, std::size_t i);

// New result objects. An SmcResult's interval object is made first and kept,
// so `result.interval` is the same object on every read.
PyObject* confidence_interval_object(const kv::ConfidenceInterval& v);
PyObject* smc_result_object(const kv::SmcResult& v);
PyObject* robustness_distribution_object(const kv::RobustnessDistribution& v);
PyObject* sprt_result_object(const kv::SprtResult& v);
PyObject* bayes_result_object(const kv::BayesResult& v);
PyObject* rare_event_result_object(const kv::RareEventResult& v);

}  // namespace kvpy
