// The module entry and its body: everything a user can reach is added here, in
// a fixed order, each name also recorded in `__all__`.
#include <atomic>

#include "classes.hpp"

namespace kvpy {
namespace {

// The module is created from this definition with an empty docstring, no per-module state and no
// method table, so every public name comes from populate_module.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "_kavrel", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Set only after a complete and successful fill, and it keeps its own reference. A call that finds
// it set at entry raises ImportError, while a call that was waiting on g_filling returns it with a
// new reference.
PyObject* g_module = nullptr;
// True while one thread is creating and filling the module. It is taken with exchange, so only one
// caller at a time goes on to build.
std::atomic<bool> g_filling{false};

// A null from the getter is passed on as -1 before module_add is reached.
int add_class(PyObject* module, const char* name, PyObject* (*getter)()) {
  PyObject* t = getter();
  if (!t) return -1;
  return module_add(module, name, t);
}

int module_add_submodule(PyObject* module, PyObject* sub) {
  const char* name = PyModule_GetName(sub);
  if (!name) return -1;
  return module_add(module, name, sub);
}

// The local reference to the built submodule is dropped whether or not module_add succeeded, and
// module_add's result is returned.
int add_submodule(PyObject* module, PyObject* (*build)()) {
  PyObject* sub = build();
  if (!sub) return -1;
  int rc = module_add_submodule(module, sub);
  Py_DECREF(sub);
  return rc;
}

// KV_ADD(X) adds the object from type_X under the name "X" and returns -1 from the enclosing
// function on failure, so the first failing class stops the fill.
#define KV_ADD(N) \
  if (add_class(module, #N, &type_##N) != 0) return -1;

int populate_module(PyObject* module) {
  // __version__ goes in first. If the string cannot be built, the pending Python error is printed
  // and a fault recorded before returning -1.
  PyObject* version = PyUnicode_FromString("0.3.1");
  if (!version) {
    PyErr_Print();
    set_fault("Python API call failed");
    return -1;
  }
  int rc = module_add(module, "__version__", version);
  Py_DECREF(version);
  if (rc != 0) return -1;

  struct {
    const char* name;
    PyObject* (*getter)();
  } exceptions[] = {
      {"KavrelError", &kavrel_error},
      {"ParseError", &parse_error},
      {"SemanticError", &semantic_error},
      {"EvaluationError", &evaluation_error},
  };
  for (const auto& e : exceptions) {
    // Each exception getter runs under boundary with nullptr as its fallback, and a null class or
    // a failed add stops the fill with -1.
    PyObject* cls = boundary([&]() -> PyObject* { return e.getter(); }, nullptr);
    if (!cls || module_add(module, e.name, cls) != 0) return -1;
  }

  // Names are added in this sequence: stats after the rare-event classes, synthesis after
  // Controller, and gpu last.
  KV_ADD(TimeMode)
  KV_ADD(Config) KV_ADD(Robustness) KV_ADD(Interval) KV_ADD(Interpolation) KV_ADD(Trace)
  KV_ADD(PreparedTrace) KV_ADD(RingBuffer) KV_ADD(Expr) KV_ADD(Formula) KV_ADD(Monitor)
  KV_ADD(OnlineMonitor) KV_ADD(MultiMonitor) KV_ADD(FormulaBank) KV_ADD(ConfidenceInterval)
  KV_ADD(IntervalMethod) KV_ADD(NoiseModel) KV_ADD(NoiseInteraction) KV_ADD(LiftingRegistry)
  KV_ADD(SmcConfig) KV_ADD(SmcResult) KV_ADD(RobustnessDistribution) KV_ADD(SprtConfig)
  KV_ADD(SprtResult) KV_ADD(SprtVerdict) KV_ADD(BayesConfig) KV_ADD(BayesResult) KV_ADD(BayesVerdict)
  KV_ADD(SimExpr) KV_ADD(SimModel) KV_ADD(StochasticSystem) KV_ADD(RareEventConfig)
  KV_ADD(RareEventResult)

  if (add_submodule(module, &build_stats_module) != 0) return -1;

  KV_ADD(SoftKind) KV_ADD(SmoothConfig) KV_ADD(Backend) KV_ADD(Bounds) KV_ADD(SystemModel)
  KV_ADD(SynthesisResult) KV_ADD(SafetyFilter) KV_ADD(ChanceConstraint) KV_ADD(ChanceReport)
  KV_ADD(Witness) KV_ADD(CmaConfig) KV_ADD(Controller)

  if (add_submodule(module, &build_synthesis_module) != 0) return -1;

  KV_ADD(SpecBuilder) KV_ADD(GpuSplittingEstimate)

  if (add_submodule(module, &build_gpu_module) != 0) return -1;
  return 0;
}

#undef KV_ADD

}  // namespace

// Creates a submodule with a bare name (not entered in sys.modules) and adds
// its functions, each also listed in the submodule's `__all__`.
PyObject* make_submodule(const char* name, PyMethodDef* defs) {
  // Made with PyModule_New, so the submodule carries the given name but no module definition.
  PyObject* sub = PyModule_New(name);
  if (!sub) return nullptr;
  if (PyObject_SetAttrString(sub, "__doc__", Py_None) != 0) {
    Py_DECREF(sub);
    return nullptr;
  }
  PyObject* modname = PyUnicode_FromString(name);
  if (!modname) {
    Py_DECREF(sub);
    return nullptr;
  }
  // defs is read up to the first entry with a null ml_name, and a null defs gives a submodule with
  // no functions.
  for (PyMethodDef* d = defs; d && d->ml_name; ++d) {
    // Each function is bound with the submodule as its self and gets the submodule's name as its
    // __module__.
    PyObject* fn = PyCFunction_NewEx(d, sub, modname);
    if (!fn) {
      Py_DECREF(modname);
      Py_DECREF(sub);
      return nullptr;
    }
    int rc = module_add(sub, d->ml_name, fn);
    Py_DECREF(fn);
    if (rc != 0) {
      Py_DECREF(modname);
      Py_DECREF(sub);
      return nullptr;
    }
  }
  Py_DECREF(modname);
  return sub;
}

}  // namespace kvpy

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__kavrel() {
  using namespace kvpy;
  // A module already built in this process makes every later init call fail.
  if (g_module) {
    PyErr_SetString(PyExc_ImportError,
                    "the _kavrel extension module may only be initialized once per interpreter process");
    return nullptr;
  }
  // Another thread filling the cell: wait for it without holding the lock.
  while (g_filling.exchange(true)) {
    // The GIL is released while spinning so the filling thread can finish. Once the flag drops, a
    // set g_module means that thread succeeded and its module is returned; otherwise the loop
    // retries the exchange to build the module here.
    Py_BEGIN_ALLOW_THREADS
    while (g_filling.load()) {
    }
    Py_END_ALLOW_THREADS
    if (g_module) {
      g_filling = false;
      Py_INCREF(g_module);
      return g_module;
    }
  }
  PyObject* module = PyModule_Create2(&g_module_def, 3);
  if (!module) {
    // The flag is cleared on every failure path so a waiting thread can try to build in turn.
    g_filling = false;
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    return nullptr;
  }
  // g_in_module_init is true only while populate_module runs and is cleared before rc is checked,
  // so it is reset on both outcomes.
  g_in_module_init = true;
  int rc = boundary([&]() -> int { return populate_module(module); }, -1);
  g_in_module_init = false;
  if (rc != 0) {
    // The partly filled module is dropped and g_module stays null.
    Py_DECREF(module);
    g_filling = false;
    return nullptr;
  }
  // The extra reference is the one g_module keeps; the reference from creation goes back to the
  // caller.
  Py_INCREF(module);
  g_module = module;
  g_filling = false;
  return module;
}
