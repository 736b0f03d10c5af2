// GPU results and the `gpu` submodule.
#include "gpu.hpp"

#include "classes.hpp"
#include "gpu/runtime.hpp"
#include "util/display.hpp"

namespace kvpy {

// Filled from kv::GpuSplittingEstimate by gpu_splitting_estimate_object, in declaration order.
struct GpuSplittingEstimateValue {
  double violation_probability = 0.0;
  std::uint64_t particles = 0;
  std::uint64_t levels = 0;
};

struct GpuSplittingEstimateCls {
  using Value = GpuSplittingEstimateValue;
  static constexpr const char* name = "GpuSplittingEstimate";
  static constexpr const char* doc = "A fixed-effort multilevel-splitting estimate produced on the GPU.";
  // As a Result kind, Shared takes no borrow count on reads of these objects.
  static constexpr ClassKind kind = ClassKind::Result;
  KV_CLASS_INFO(GpuSplittingEstimateCls)
  static std::string repr(const Value& v) {
    return "GpuSplittingEstimate(violation_probability=" + kv::fmt_float(v.violation_probability) +
           ", particles=" + kv::fmt_uint(v.particles) + ", levels=" + kv::fmt_uint(v.levels) + ")";
  }
  static void define(TypeBuilder& b) {
    // All fields are read-only, so no setters are made; with no constructor, calling the class
    // from Python is refused.
    FieldTable<GpuSplittingEstimateCls>(b)
        .field<&Value::violation_probability>("violation_probability", false)
        .field<&Value::particles>("particles", false)
        .field<&Value::levels>("levels", false);
    set_repr<GpuSplittingEstimateCls, &repr>(b);
  }
};
KV_CLASS_GETTER(GpuSplittingEstimate)

PyObject* gpu_splitting_estimate_object(const kv::GpuSplittingEstimate& e) {
  return Class<GpuSplittingEstimateCls>::wrap(GpuSplittingEstimateValue{e.violation_probability, e.particles, e.levels});
}

namespace {

// The GPU library ships inside the installed `wgpu` package; its location is
// looked up without importing the package, in the environment the module runs
// in. Any failure only means that the core's other places are tried instead.
void locate_gpu_library() {
  PyObject* util = PyImport_ImportModule("importlib.util");
  // Each step runs only if the one before succeeded; a None spec means the package is not
  // installed.
  PyObject* spec = util ? PyObject_CallMethod(util, "find_spec", "s", "wgpu") : nullptr;
  PyObject* origin = spec && spec != Py_None ? PyObject_GetAttrString(spec, "origin") : nullptr;
  if (origin && PyUnicode_Check(origin)) {
    if (const char* path = PyUnicode_AsUTF8AndSize(origin, nullptr)) {
      std::string dir(path);
      // The directory is what precedes the last '/'; an origin of
      // ".../site-packages/wgpu/__init__.py" gives ".../site-packages/wgpu", and an origin with no
      // '/' leaves it unset.
      auto slash = dir.find_last_of('/');
      if (slash != std::string::npos) {
        dir.resize(slash);
        kv::set_gpu_package_dir(dir);
      }
    }
  }
  Py_XDECREF(origin);
  Py_XDECREF(spec);
  Py_XDECREF(util);
  // Any error from the lookup is cleared, so building the submodule continues.
  PyErr_Clear();
}

PyObject* is_available(PyObject*, Args&) { return to_py_bool(kv::gpu_available()); }

}  // namespace

PyObject* build_gpu_module() {
  locate_gpu_library();
  // Static so the definitions outlive the submodule and its parameters are parsed from the
  // docstring only once.
  static PyMethodDef defs[] = {
      function_def<&is_available>(
          "is_available", "is_available()\n--\n\nWhether a compatible GPU device is available for the accelerated paths."),
      {nullptr, nullptr, 0, nullptr}};
  return make_submodule("gpu", defs);
}

}  // namespace kvpy
