#pragma once
// Synthesis classes that other bindings take as arguments (the Formula methods
// of smooth robustness and falsification), and the argument readers they share.
#include <optional>
#include <span>
#include <vector>

#include "frame.hpp"
#include "synthesis/config.hpp"
#include "signal/trace.hpp"
#include "synthesis/model.hpp"

namespace kvpy {

struct BoundsCls {
  using Value = kv::Bounds;
  static constexpr const char* name = "Bounds";
  static constexpr const char* doc = "Bounds(lower, upper)\n--\n\nPer-coordinate input bounds for synthesis.";
  static constexpr ClassKind kind = ClassKind::Working;
  KV_CLASS_INFO(BoundsCls)
  static void define(TypeBuilder& b);
};

struct SystemModelCls {
  using Value = kv::DynamicsHandle;
  static constexpr const char* name = "SystemModel";
  static constexpr const char* doc = "A dynamical system the synthesizer drives.";
  static constexpr ClassKind kind = ClassKind::Working;
  KV_CLASS_INFO(SystemModelCls)
  static void define(TypeBuilder& b);
};

// An own copy of the box of a Bounds argument, validated again.
kv::Bounds bounds_clone(PyObject* o, const char* argname);

// The model behind a SystemModel argument (a new handle to it).
kv::DynamicsHandle model_arg(PyObject* o, const char* argname);

// The smoothing pair of a `smooth` / `config` argument: absent or None gives
// nothing (the caller uses the defaults untested); a SmoothConfig gives its
// fields as they are now; anything else is refused naming the argument.
std::optional<kv::SmoothConfig> smooth_arg(PyObject* o, const char* argname);

// The settings of a `config` argument of the falsifier: absent or None gives
// the defaults; a CmaConfig gives its fields as they are now.
kv::CmaConfig cma_arg(PyObject* o, const char* argname);

// The pair to compute with: the defaults when none was given, otherwise the
// given pair once its temperature is finite and positive (EvaluationError
// "invalid smooth robustness configuration: ..." otherwise).
kv::SmoothConfig checked_smoothing(const std::optional<kv::SmoothConfig>& given);

// A new Witness: the input becomes a NumPy array and the trace a Trace object.
PyObject* new_witness(std::vector<double>&& input, double robustness, kv::Trace&& trace);

// A new list of Python floats.
PyObject* float_list(std::span<const double> values);

}  // namespace kvpy
