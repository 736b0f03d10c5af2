// Enum classes and settings classes.
#include "classes.hpp"
#include "enums.hpp"
#include "monitor/config.hpp"
#include "stats/config.hpp"
#include "synthesis/config.hpp"
#include "util/display.hpp"

namespace kvpy {

KV_ENUM_GETTER(TimeMode)
KV_ENUM_GETTER(Interpolation)
KV_ENUM_GETTER(IntervalMethod)
KV_ENUM_GETTER(SprtVerdict)
KV_ENUM_GETTER(BayesVerdict)
KV_ENUM_GETTER(NoiseInteraction)
KV_ENUM_GETTER(SoftKind)
KV_ENUM_GETTER(Backend)

namespace {

template <class C>
std::string variant_name(std::int64_t v) {
  return C::variants[v];
}

}  // namespace

struct ConfigCls {
  using Value = kv::MonitorConfig;
  static constexpr const char* name = "Config";
  static constexpr const char* doc = "Config(time=...)\n--\n\nMonitor settings.";
  static constexpr ClassKind kind = ClassKind::Settings;
  KV_CLASS_INFO(ConfigCls)
  static PyObject* repr(PyObject* self) {
    return boundary([&]() -> PyObject* {
      Shared<ConfigCls> s(self);
      return to_py_str(std::string("Config(time=TimeMode.") +
                       TimeModeEnum::variants[static_cast<int>(s->time)] + ")");
    }, nullptr);
  }
  static void define(TypeBuilder& b) {
    FieldTable<ConfigCls>(b).enum_field<&Value::time, TimeModeEnum>("time", false).settings_constructor();
    b.slot(Py_tp_repr, reinterpret_cast<void*>(&repr));
  }
};
KV_CLASS_GETTER(Config)

struct SmcConfigCls {
  using Value = kv::SmcConfig;
  static constexpr const char* name = "SmcConfig";
  static constexpr const char* doc =
      "SmcConfig(samples=10000, confidence=0.95, seed=42, method=...)\n--\n\n"
      "Settings for statistical model checking by sampling.";
  static constexpr ClassKind kind = ClassKind::Settings;
  KV_CLASS_INFO(SmcConfigCls)
  static PyObject* repr(PyObject* self) {
    return boundary([&]() -> PyObject* {
      Shared<SmcConfigCls> s(self);
      return to_py_str("SmcConfig(samples=" + kv::fmt_uint(s->samples) + ", confidence=" +
                       kv::fmt_float(s->confidence) + ", seed=" + kv::fmt_uint(s->seed) + ")");
    }, nullptr);
  }
  static void define(TypeBuilder& b) {
    FieldTable<SmcConfigCls>(b)
        .field<&Value::samples>("samples", true)
        .field<&Value::confidence>("confidence", true)
        .field<&Value::seed>("seed", true)
        .enum_field<&Value::method, IntervalMethodEnum>("method", true)
        .settings_constructor();
    b.slot(Py_tp_repr, reinterpret_cast<void*>(&repr));
  }
};
KV_CLASS_GETTER(SmcConfig)

struct SprtConfigCls {
  using Value = kv::SprtConfig;
  static constexpr const char* name = "SprtConfig";
  static constexpr const char* doc =
      "SprtConfig(p0, p1, alpha=0.05, beta=0.05, max_samples=100000, seed=42)\n--\n\nSPRT settings.";
  static constexpr ClassKind kind = ClassKind::Settings;
  KV_CLASS_INFO(SprtConfigCls)
  static void define(TypeBuilder& b) {
    FieldTable<SprtConfigCls>(b)
        .field<&Value::p0>("p0", true)
        .field<&Value::p1>("p1", true)
        .field<&Value::alpha>("alpha", true)
        .field<&Value::beta>("beta", true)
        .field<&Value::max_samples>("max_samples", true)
        .field<&Value::seed>("seed", true)
        .settings_constructor();
  }
};
KV_CLASS_GETTER(SprtConfig)

struct BayesConfigCls {
  using Value = kv::BayesConfig;
  static constexpr const char* name = "BayesConfig";
  static constexpr const char* doc =
      "BayesConfig(threshold, bayes_factor=100.0, max_samples=100000, seed=42)\n--\n\n"
      "Bayesian sequential test settings.";
  static constexpr ClassKind kind = ClassKind::Settings;
  KV_CLASS_INFO(BayesConfigCls)
  static void define(TypeBuilder& b) {
    FieldTable<BayesConfigCls>(b)
        .field<&Value::threshold>("threshold", true)
        .field<&Value::bayes_factor>("bayes_factor", true)
        .field<&Value::max_samples>("max_samples", true)
        .field<&Value::seed>("seed", true)
        .settings_constructor();
  }
};
KV_CLASS_GETTER(BayesConfig)

struct RareEventConfigCls {
  using Value = kv::RareEventConfig;
  static constexpr const char* name = "RareEventConfig";
  static constexpr const char* doc =
      "RareEventConfig(particles=4096, margin=0.0, seed=42)\n--\n\n"
      "Adaptive multilevel splitting settings for rare-event estimation.";
  static constexpr ClassKind kind = ClassKind::Settings;
  KV_CLASS_INFO(RareEventConfigCls)
  static void define(TypeBuilder& b) {
    FieldTable<RareEventConfigCls>(b)
        .field<&Value::particles>("particles", true)
        .field<&Value::margin>("margin", true)
        .field<&Value::seed>("seed", true)
        .settings_constructor();
  }
};
KV_CLASS_GETTER(RareEventConfig)

struct SmoothConfigCls {
  using Value = kv::SmoothConfig;
  static constexpr const char* name = "SmoothConfig";
  static constexpr const char* doc = "SmoothConfig(temperature=10.0, kind=...)\n--\n\nSmooth-robustness settings.";
  static constexpr ClassKind kind = ClassKind::Settings;
  KV_CLASS_INFO(SmoothConfigCls)
  static PyObject* repr(PyObject* self) {
    return boundary([&]() -> PyObject* {
      Shared<SmoothConfigCls> s(self);
      return to_py_str("SmoothConfig(temperature=" + kv::fmt_float(s->temperature) + ", kind=SoftKind." +
                       SoftKindEnum::variants[static_cast<int>(s->kind)] + ")");
    }, nullptr);
  }
  static void define(TypeBuilder& b) {
    FieldTable<SmoothConfigCls>(b)
        .field<&Value::temperature>("temperature", true)
        .enum_field<&Value::kind, SoftKindEnum>("kind", true)
        .settings_constructor();
    b.slot(Py_tp_repr, reinterpret_cast<void*>(&repr));
  }
};
KV_CLASS_GETTER(SmoothConfig)

struct CmaConfigCls {
  using Value = kv::CmaConfig;
  static constexpr const char* name = "CmaConfig";
  static constexpr const char* doc =
      "CmaConfig(population=0, max_generations=300, initial_step=0.3, tol_step=1e-11, seed=42)\n--\n\n"
      "CMA-ES settings used by the falsifier and the black-box backend.";
  static constexpr ClassKind kind = ClassKind::Settings;
  KV_CLASS_INFO(CmaConfigCls)
  static void define(TypeBuilder& b) {
    FieldTable<CmaConfigCls>(b)
        .field<&Value::population>("population", true)
        .field<&Value::max_generations>("max_generations", true)
        .field<&Value::initial_step>("initial_step", true)
        .field<&Value::tol_step>("tol_step", true)
        .field<&Value::seed>("seed", true)
        .settings_constructor();
  }
};
KV_CLASS_GETTER(CmaConfig)

}  // namespace kvpy
