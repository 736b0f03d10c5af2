#pragma once
// The class objects of the module, one getter each, in module order. Each
// getter creates its class on first use and returns a borrowed reference.
#include "frame.hpp"

namespace kvpy {

#define KV_FOR_EACH_CLASS(X)                                                                          \
  X(TimeMode) X(Config) X(Robustness) X(Interval) X(Interpolation) X(Trace) X(PreparedTrace)         \
  X(RingBuffer) X(Expr) X(Formula) X(Monitor) X(OnlineMonitor) X(MultiMonitor) X(FormulaBank)          \
  X(ConfidenceInterval) X(IntervalMethod) X(NoiseModel) X(NoiseInteraction) X(LiftingRegistry)         \
  X(SmcConfig) X(SmcResult) X(RobustnessDistribution) X(SprtConfig) X(SprtResult) X(SprtVerdict)      \
  X(BayesConfig) X(BayesResult) X(BayesVerdict) X(SimExpr) X(SimModel) X(StochasticSystem)             \
  X(RareEventConfig) X(RareEventResult) X(SoftKind) X(SmoothConfig) X(Backend) X(Bounds)                \
  X(SystemModel) X(SynthesisResult) X(SafetyFilter) X(ChanceConstraint) X(ChanceReport) X(Witness)     \
  X(CmaConfig) X(Controller) X(SpecBuilder) X(GpuSplittingEstimate)

#define KV_DECLARE_GETTER(N) PyObject* type_##N();
KV_FOR_EACH_CLASS(KV_DECLARE_GETTER)
#undef KV_DECLARE_GETTER

// Defines `type_N()` for a class whose traits struct is `N##Cls`.
#define KV_CLASS_GETTER(N) \
  PyObject* type_##N() { return ::kvpy::Class<N##Cls>::type_object(); }
#define KV_ENUM_GETTER(N) \
  PyObject* type_##N() { return ::kvpy::Enum<N##Enum>::type_object(); }

// A submodule with a bare name and `defs` added in order (NULL-terminated).
PyObject* make_submodule(const char* name, PyMethodDef* defs);

// A new list of `Interval` objects, one per (start, end) pair, in order.
PyObject* interval_list(const std::vector<std::pair<double, double>>& spans);

// Submodules, each built with its functions.
PyObject* build_stats_module();
PyObject* build_synthesis_module();
PyObject* build_gpu_module();

}  // namespace kvpy
