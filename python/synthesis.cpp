// Synthesis classes and the `synthesis` submodule.
#include "classes.hpp"
#include "enums.hpp"
#include "synthesis/config.hpp"
#include "util/display.hpp"

namespace kvpy {

struct SynthesisResultValue {
  Ref input;  // a NumPy array
  double robustness = 0.0;
  bool holds = false;
  kv::Backend backend = kv::Backend::Auto;
};

struct SynthesisResultCls {
  using Value = SynthesisResultValue;
  static constexpr const char* name = "SynthesisResult";
  static constexpr const char* doc = "The synthesized input and its robustness.";
  static constexpr ClassKind kind = ClassKind::Result;
  KV_CLASS_INFO(SynthesisResultCls)
  static std::string repr(const Value& v) {
    return "SynthesisResult(robustness=" + kv::fmt_float(v.robustness) + ", holds=" + bool_word(v.holds) + ")";
  }
  static void define(TypeBuilder& b) {
    FieldTable<SynthesisResultCls>(b)
        .field<&Value::input>("input", false)
        .field<&Value::robustness>("robustness", false)
        .field<&Value::holds>("holds", false)
        .enum_field<&Value::backend, BackendEnum>("backend", false);
    set_repr<SynthesisResultCls, &repr>(b);
  }
};
KV_CLASS_GETTER(SynthesisResult)

struct WitnessValue {
  Ref input;  // a NumPy array
  double robustness = 0.0;
  Ref trace;  // a Trace
};

struct WitnessCls {
  using Value = WitnessValue;
  static constexpr const char* name = "Witness";
  static constexpr const char* doc = "A witnessing trajectory.";
  static constexpr ClassKind kind = ClassKind::Result;
  KV_CLASS_INFO(WitnessCls)
  static void define(TypeBuilder& b) {
    FieldTable<WitnessCls>(b)
        .field<&Value::input>("input", false)
        .field<&Value::robustness>("robustness", false)
        .field<&Value::trace>("trace", false);
  }
};
KV_CLASS_GETTER(Witness)

struct ChanceReportValue {
  double estimate = 0.0;
  double lower_bound = 0.0;
  std::uint64_t samples = 0;
  bool holds = false;
};

struct ChanceReportCls {
  using Value = ChanceReportValue;
  static constexpr const char* name = "ChanceReport";
  static constexpr const char* doc = "A chance-constraint report.";
  static constexpr ClassKind kind = ClassKind::Result;
  KV_CLASS_INFO(ChanceReportCls)
  static std::string repr(const Value& v) {
    return "ChanceReport(estimate=" + kv::fmt_float(v.estimate) + ", lower_bound=" + kv::fmt_float(v.lower_bound) +
           ", holds=" + bool_word(v.holds) + ")";
  }
  static void define(TypeBuilder& b) {
    FieldTable<ChanceReportCls>(b)
        .field<&Value::estimate>("estimate", false)
        .field<&Value::lower_bound>("lower_bound", false)
        .field<&Value::samples>("samples", false)
        .field<&Value::holds>("holds", false);
    set_repr<ChanceReportCls, &repr>(b);
  }
};
KV_CLASS_GETTER(ChanceReport)


KV_WORKING_CLASS(Bounds, "Bounds(lower, upper)\n--\n\nPer-coordinate input bounds for synthesis.")
KV_WORKING_CLASS(SystemModel, "A dynamical system the synthesizer drives.")
KV_WORKING_CLASS(SafetyFilter, "SafetyFilter(bounds)\n--\n\nA least-restrictive safety shield.")
KV_WORKING_CLASS(ChanceConstraint,
                 "ChanceConstraint(spec, probability, confidence=0.0, tightening=0.0)\n--\n\n"
                 "A probabilistic satisfaction requirement validated against a stochastic system.")
KV_WORKING_CLASS(Controller,
                 "Controller(model, spec, input_width, budget_ns, bounds=None, smooth=None)\n--\n\n"
                 "A receding-horizon controller that emits a control input within a deadline.",
                 static constexpr const char* bound_path = "_kavrel::synthesis::Controller";)

// Functions arrive with the synthesis subsystem.
PyObject* build_synthesis_module() {
  static PyMethodDef defs[] = {{nullptr, nullptr, 0, nullptr}};
  return make_submodule("synthesis", defs);
}

}  // namespace kvpy
