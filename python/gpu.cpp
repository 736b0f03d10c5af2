// GPU results and the `gpu` submodule.
#include "classes.hpp"
#include "util/display.hpp"

namespace kvpy {

struct GpuSplittingEstimateValue {
  double violation_probability = 0.0;
  std::uint64_t particles = 0;
  std::uint64_t levels = 0;
};

struct GpuSplittingEstimateCls {
  using Value = GpuSplittingEstimateValue;
  static constexpr const char* name = "GpuSplittingEstimate";
  static constexpr const char* doc = "A fixed-effort multilevel-splitting estimate produced on the GPU.";
  static constexpr ClassKind kind = ClassKind::Result;
  KV_CLASS_INFO(GpuSplittingEstimateCls)
  static std::string repr(const Value& v) {
    return "GpuSplittingEstimate(violation_probability=" + kv::fmt_float(v.violation_probability) +
           ", particles=" + kv::fmt_uint(v.particles) + ", levels=" + kv::fmt_uint(v.levels) + ")";
  }
  static void define(TypeBuilder& b) {
    FieldTable<GpuSplittingEstimateCls>(b)
        .field<&Value::violation_probability>("violation_probability", false)
        .field<&Value::particles>("particles", false)
        .field<&Value::levels>("levels", false);
    set_repr<GpuSplittingEstimateCls, &repr>(b);
  }
};
KV_CLASS_GETTER(GpuSplittingEstimate)

// Functions arrive with the GPU subsystem.
PyObject* build_gpu_module() {
  static PyMethodDef defs[] = {{nullptr, nullptr, 0, nullptr}};
  return make_submodule("gpu", defs);
}

}  // namespace kvpy
