// Synthesis classes and the `synthesis` submodule.
#include "synthesis.hpp"

#include <cmath>

#include "classes.hpp"
#include "enums.hpp"
#include "formula.hpp"
#include "signal.hpp"
#include "sim.hpp"
#include "synthesis/cbf.hpp"
#include "synthesis/chance.hpp"
#include "synthesis/config.hpp"
#include "synthesis/controller.hpp"
#include "synthesis/driver.hpp"
#include "synthesis/numerics.hpp"
#include "synthesis/qp.hpp"
#include "synthesis/smooth.hpp"
#include "util/display.hpp"

namespace kvpy {

// The Python form of a synthesis outcome. The input vector is held as an already built array
// object, so each read returns the same array.
struct SynthesisResultValue {
  Ref input;  // a NumPy array
  double robustness = 0.0;
  bool holds = false;
  // Filled from the outcome's backend, so it records the backend the run reported rather than the
  // one requested. Its default here is Auto.
  kv::Backend backend = kv::Backend::Auto;
};

struct SynthesisResultCls {
  using Value = SynthesisResultValue;
  static constexpr const char* name = "SynthesisResult";
  static constexpr const char* doc = "The synthesized input and its robustness.";
  static constexpr ClassKind kind = ClassKind::Result;
  KV_CLASS_INFO(SynthesisResultCls)
  static std::string repr(const Value& v) {
    // Shows robustness and verdict only. The input array and the backend are readable as fields.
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
  // Both this array and the trace object below are created once in `new_witness` and kept by
  // reference.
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

PyObject* new_witness(std::vector<double>&& input, double robustness, kv::Trace&& trace) {
  // The input becomes an array and the trace becomes a Trace object before the Witness is wrapped.
  // `w` owns both through Refs until it is moved into the new object.
  WitnessValue w;
  w.input = own(f64_array(std::move(input)));
  w.robustness = robustness;
  w.trace = own(Class<TraceCls>::wrap(std::move(trace)));
  return Class<WitnessCls>::wrap(std::move(w));
}

struct ChanceReportCls {
  using Value = kv::ChanceReport;
  static constexpr const char* name = "ChanceReport";
  static constexpr const char* doc = "A chance-constraint report.";
  static constexpr ClassKind kind = ClassKind::Result;
  KV_CLASS_INFO(ChanceReportCls)
  static std::string repr(const Value& v) {
    // Leaves out the sample count, which is still exposed as the `samples` field.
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


// ---- Argument readers shared by the synthesis bindings -----------------------

namespace {

// Defined with the dense numeric functions below.
kv::numerics::Rows conv_rows(PyObject* o, const char* argname);

std::vector<std::string> names_arg(PyObject* o, const char* argname) {
  // Every item must be a str. The "str" label and the argument name feed the error raised for a
  // bad item.
  return sequence_of<std::string>(o, argname, "str", [&](PyObject* item) { return conv_str(item, argname); });
}

// Settings objects read field by field, under a shared borrow.
struct SmoothConfigView {
  using Value = kv::SmoothConfig;
  // These views give `Shared` a class with a Value type and kind for the SmoothConfig and
  // CmaConfig objects. The exact type check is done by hand in `smooth_arg` and `cma_arg` first.
  static constexpr ClassKind kind = ClassKind::Settings;
};
struct CmaConfigView {
  using Value = kv::CmaConfig;
  static constexpr ClassKind kind = ClassKind::Settings;
};

}  // namespace

PyObject* float_list(std::span<const double> values) {
  // PyList_SetItem steals each item, so the list owns every element it is given.
  Ref list = own(PyList_New(static_cast<Py_ssize_t>(values.size())));
  // Gradients are mostly +0.0; one shared float object serves all of those.
  Ref zero = own(to_py(0.0));
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    // Only +0.0 reuses the shared object, because `signbit` keeps -0.0 out. For example, [0.0,
    // -0.0, 1.5] gives the shared zero, then a new -0.0 float, then a new 1.5.
    PyObject* item = v == 0.0 && !std::signbit(v) ? zero.new_ref() : to_py(v);
    if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item) < 0) throw_py();
  }
  return list.release();
}

kv::Bounds bounds_clone(PyObject* o, const char* argname) {
  Class<BoundsCls>::cast(o, argname);
  Shared<BoundsCls> b(o);
  // The copy goes back through Bounds::make, so it passes the same checks as a newly constructed
  // box.
  return unwrap(kv::Bounds::make(b->lower, b->upper));
}

kv::DynamicsHandle model_arg(PyObject* o, const char* argname) {
  Class<SystemModelCls>::cast(o, argname);
  // Copies the handle out under a shared borrow after the type check.
  return *Shared<SystemModelCls>(o);
}

std::optional<kv::SmoothConfig> smooth_arg(PyObject* o, const char* argname) {
  // A missing argument (null) and None both mean "no smoothing given". `checked_smoothing` later
  // turns that into the default config.
  if (o == nullptr || o == Py_None) return std::nullopt;
  PyObject* tp = type_SmoothConfig();
  if (!tp) throw_py();
  // Py_IS_TYPE compares the exact type, so instances of a subclass are rejected with a cast error.
  if (!Py_IS_TYPE(o, reinterpret_cast<PyTypeObject*>(tp))) raise_cast_error(o, "SmoothConfig", argname);
  return *Shared<SmoothConfigView>(o);
}

kv::CmaConfig cma_arg(PyObject* o, const char* argname) {
  // Missing or None gives a default-constructed CmaConfig. Any other object must be exactly a
  // CmaConfig.
  if (o == nullptr || o == Py_None) return kv::CmaConfig{};
  PyObject* tp = type_CmaConfig();
  if (!tp) throw_py();
  if (!Py_IS_TYPE(o, reinterpret_cast<PyTypeObject*>(tp))) raise_cast_error(o, "CmaConfig", argname);
  return *Shared<CmaConfigView>(o);
}

kv::SmoothConfig checked_smoothing(const std::optional<kv::SmoothConfig>& given) {
  if (!given) return kv::SmoothConfig{};
  // Only a given config is checked; the default one is returned unchecked. Values of 0.0, -1.0,
  // NaN or infinity are all rejected here, with "smooth robustness" as the error context.
  if (!(std::isfinite(given->temperature) && given->temperature > 0.0))
    raise_core(kv::CoreError::invalid_config(
        "temperature must be finite and positive, got " + kv::fmt_float(given->temperature), "smooth robustness"));
  return *given;
}

// ---- Bounds ---------------------------------------------------------------------

namespace {

PyObject* new_bounds(PyTypeObject*, Args& a) {
  std::vector<double> lower = a.f64_vec(0);
  std::vector<double> upper = a.f64_vec(1);
  // Bounds::make checks lower and upper together, for example their lengths. Any failure raises
  // before the object is made.
  return Class<BoundsCls>::wrap(unwrap(kv::Bounds::make(std::move(lower), std::move(upper))));
}

PyObject* bounds_lower(const kv::Bounds& b) { return float_list(b.lower); }
PyObject* bounds_upper(const kv::Bounds& b) { return float_list(b.upper); }
// The dimension is taken from the length of `lower`.
PyObject* bounds_dimension(const kv::Bounds& b) { return to_py_u64(b.lower.size()); }

PyObject* bounds_clamp(PyObject* self, Args& a) {
  // The point is a fresh vector converted from the argument, so the caller's sequence is never
  // changed.
  std::vector<double> point = a.f64_vec(0);
  // The box is copied out of `self` and checked again, so the clamp runs on a copy rather than
  // under a held borrow.
  const kv::Bounds box = bounds_clone(self, "self");
  box.clamp_in_place(point);
  return float_list(point);
}

PyObject* bounds_unbounded(PyObject*, Args& a) {
  // The dimension is read as an unsigned integer and checked by `checked_unbounded` before a box
  // is made.
  return Class<BoundsCls>::wrap(unwrap(kv::Bounds::checked_unbounded(a.u64(0))));
}

}  // namespace

void BoundsCls::define(TypeBuilder& b) {
  b.constructor<&new_bounds>();
  property<BoundsCls, &bounds_lower>(b, "lower");
  property<BoundsCls, &bounds_upper>(b, "upper");
  property<BoundsCls, &bounds_dimension>(b, "dimension");
  b.method<&bounds_clamp>("clamp", "clamp($self, point)\n--\n\nProject a point into the box, returning the clamped copy.");
  b.static_method<&bounds_unbounded>("unbounded",
                                     "unbounded(dimension)\n--\n\nOpen bounds over `dimension` coordinates.");
}
KV_CLASS_GETTER(Bounds)

// ---- SystemModel ----------------------------------------------------------------

namespace {

PyObject* model_linear(PyObject*, Args& a) {
  // Rows may differ in length at this point. `make_linear_model` judges the shapes of A, B, x0 and
  // variables together.
  auto am = conv_rows(a.raw(0), a.name(0));
  auto bm = conv_rows(a.raw(1), a.name(1));
  std::vector<double> x0 = a.f64_vec(2);
  std::vector<std::string> variables = names_arg(a.raw(3), a.name(3));
  const double dt = a.f64(4);
  const std::uint64_t horizon = a.u64(5);
  return Class<SystemModelCls>::wrap(unwrap(
      kv::make_linear_model(std::move(am), std::move(bm), std::move(x0), std::move(variables), dt, horizon)));
}

// The input length the model reports, which `synthesize_fn` also uses to build unbounded boxes.
PyObject* model_input_dimension(const kv::DynamicsHandle& m) { return to_py_u64(m->input_len()); }

}  // namespace

void SystemModelCls::define(TypeBuilder& b) {
  b.static_method<&model_linear>("linear",
                                 "linear(a, b, x0, variables, dt, horizon)\n--\n\n"
                                 "A linear time-invariant model x_{t+1} = A x_t + B u_t over `horizon` steps.");
  property<SystemModelCls, &model_input_dimension>(b, "input_dimension");
}
KV_CLASS_GETTER(SystemModel)

// ---- SafetyFilter ---------------------------------------------------------------

struct SafetyFilterCls {
  using Value = kv::cbf::SafetyFilter;
  static constexpr const char* name = "SafetyFilter";
  static constexpr const char* doc = "SafetyFilter(bounds)\n--\n\nA least-restrictive safety shield.";
  static constexpr ClassKind kind = ClassKind::Working;
  KV_CLASS_INFO(SafetyFilterCls)
  static void define(TypeBuilder& b);
};

namespace {

PyObject* new_safety_filter(PyTypeObject*, Args& a) {
  // The bounds are checked by `bounds_clone` under the argument name "bounds", then stored in the
  // filter together with the constant shown.
  return Class<SafetyFilterCls>::wrap(kv::cbf::SafetyFilter{bounds_clone(a.raw(0), "bounds"), 500});
}

// (coefficients, bound) pairs; only tuples of exactly two items are taken.
std::vector<kv::cbf::Barrier> barriers_arg(PyObject* o, const char* argname) {
  // None is rejected here with a "Sequence" cast error, before `sequence_of` sees it.
  if (o == Py_None) raise_cast_error(o, "Sequence", argname);
  return sequence_of<kv::cbf::Barrier>(o, argname, "(coefficients, bound) tuples", [&](PyObject* item) {
    // Only real tuples are taken. Lists or other two-item sequences fail with a PyTuple cast
    // error.
    if (!PyTuple_Check(item)) raise_cast_error(item, "PyTuple", argname);
    const Py_ssize_t len = PyTuple_Size(item);
    if (len != 2)
      raise(PyExc_ValueError, std::string("argument '") + argname + "': expected a tuple of length 2, got " +
                                  std::to_string(len));
    // PyTuple_GetItem returns borrowed references, which the item tuple keeps alive during
    // conversion. Item 0 gives the coefficients and item 1 the bound.
    return kv::cbf::Barrier{conv_f64_vec(PyTuple_GetItem(item, 0), argname),
                            conv_f64(PyTuple_GetItem(item, 1), argname)};
  });
}

PyObject* safety_filter_filter(PyObject* self, Args& a) {
  Shared<SafetyFilterCls> f(self);
  std::vector<double> nominal = a.f64_vec(0);
  std::vector<kv::cbf::Barrier> barriers;
  // Without a second argument the filter runs with an empty barrier list, so only the bounds
  // apply.
  if (a.given(1)) barriers = barriers_arg(a.raw(1), a.name(1));
  return f64_array(unwrap(f->filter(nominal, barriers)));
}

}  // namespace

void SafetyFilterCls::define(TypeBuilder& b) {
  b.constructor<&new_safety_filter>();
  b.method<&safety_filter_filter>("filter",
                                  "filter($self, nominal, barriers=...)\n--\n\n"
                                  "Project `nominal` into the bounds and the barriers `a . u >= b`.");
}
KV_CLASS_GETTER(SafetyFilter)

// ---------------------------------------------------------------------------
// ChanceConstraint

struct ChanceConstraintCls {
  using Value = kv::ChanceConstraint;
  static constexpr const char* name = "ChanceConstraint";
  static constexpr const char* doc =
      "ChanceConstraint(spec, probability, confidence=0.0, tightening=0.0)\n--\n\n"
      "A probabilistic satisfaction requirement validated against a stochastic system.";
  static constexpr ClassKind kind = ClassKind::Working;
  KV_CLASS_INFO(ChanceConstraintCls)
  static void define(TypeBuilder& b);
};

namespace {

PyObject* new_chance_constraint(PyTypeObject*, Args& a) {
  // The formula is copied out of its argument, so the constraint keeps its own Formula.
  kv::Formula spec = *FormulaArg(a.raw(0), "spec");
  const double probability = a.f64(1);
  // Confidence and tightening default to 0.0. `make` then checks all three numbers together with
  // the formula.
  const double confidence = a.given(2) ? a.f64(2) : 0.0;
  const double tightening = a.given(3) ? a.f64(3) : 0.0;
  return Class<ChanceConstraintCls>::wrap(
      unwrap(kv::ChanceConstraint::make(std::move(spec), probability, confidence, tightening)));
}

PyObject* chance_validate(PyObject* self, Args& a) {
  Shared<ChanceConstraintCls> c(self);
  // The system's type is checked before the shared borrow is taken.
  Class<StochasticSystemCls>::cast(a.raw(0), "system");
  Shared<StochasticSystemCls> system(a.raw(0));
  // Unless given, validation draws 1000 samples with seed 42, matching the method's doc.
  const std::uint64_t samples = a.given(1) ? a.u64(1) : 1000;
  const std::uint64_t seed = a.given(2) ? a.u64(2) : 42;
  return Class<ChanceReportCls>::wrap(unwrap(c->validate(*system, samples, seed)));
}

}  // namespace

void ChanceConstraintCls::define(TypeBuilder& b) {
  b.constructor<&new_chance_constraint>();
  b.method<&chance_validate>("validate",
                             "validate($self, system, samples=1000, seed=42)\n--\n\n"
                             "Estimate satisfaction over `samples` realizations and report the bound.");
}
KV_CLASS_GETTER(ChanceConstraint)

// ---- Controller -----------------------------------------------------------------

struct ControllerCls {
  using Value = kv::Controller;
  static constexpr const char* name = "Controller";
  static constexpr const char* doc =
      "Controller(model, spec, input_width, budget_ns, bounds=None, smooth=None)\n--\n\n"
      "A receding-horizon controller that emits a control input within a deadline.";
  static constexpr ClassKind kind = ClassKind::Working;
  static constexpr const char* bound_path = "_kavrel::synthesis::Controller";
  KV_CLASS_INFO(ControllerCls)
  static void define(TypeBuilder& b);
};

namespace {

PyObject* new_controller(PyTypeObject*, Args& a) {
  kv::DynamicsHandle model = model_arg(a.raw(0), "model");
  kv::Formula spec = *FormulaArg(a.raw(1), "spec");
  const std::uint64_t input_width = a.u64(2);
  const std::uint64_t budget_ns = a.u64(3);
  std::optional<kv::Bounds> box;
  // An absent bounds argument leaves `box` empty, and the controller receives std::nullopt.
  if (!a.absent(4)) box = bounds_clone(a.raw(4), "bounds");
  // Smoothing is validated here, so a non-positive or non-finite temperature fails before any
  // controller is built.
  const kv::SmoothConfig smoothing = checked_smoothing(smooth_arg(a.raw(5), "smooth"));
  return Class<ControllerCls>::wrap(
      kv::Controller(std::move(model), std::move(spec), input_width, budget_ns, std::move(box), smoothing));
}

PyObject* controller_control(PyObject* self, Args& a) {
  // Takes an exclusive borrow, unlike the shared borrows elsewhere in this file, because `control`
  // runs on the controller itself.
  Exclusive<ControllerCls> c(self);
  std::vector<double> state = a.f64_vec(0);
  return f64_array(unwrap(c->control(state)));
}

}  // namespace

void ControllerCls::define(TypeBuilder& b) {
  b.constructor<&new_controller>();
  b.method<&controller_control>("control",
                                "control($self, state)\n--\n\n"
                                "Emit the next control input for the measured `state`, within the deadline.");
}
KV_CLASS_GETTER(Controller)

// ---------------------------------------------------------------------------
// Dense numeric functions

namespace {

// A sequence (not a str) of sequences of numbers, as a list of rows. Rows of
// different lengths pass here; the core routine judges the shape.
kv::numerics::Rows conv_rows(PyObject* o, const char* argname) {
  // A str is a sequence of characters, so it is rejected explicitly along with non-sequences. The
  // error is then tagged with the argument name.
  if (PyUnicode_Check(o) || !PySequence_Check(o)) {
    set_error_text(PyExc_TypeError, "expected a sequence of rows of numbers, not '" + type_name(o) + "'");
    rethrow_as_argument(argname);
  }
  Py_ssize_t n = PySequence_Size(o);
  // A negative size means Python already set an error; it is re-raised as this argument's error.
  if (n < 0) rethrow_as_argument(argname);
  kv::numerics::Rows rows;
  rows.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // PySequence_GetItem returns a new reference, which the Ref takes over and drops after the row
    // is converted.
    Ref row = Ref::steal(PySequence_GetItem(o, i));
    if (!row) rethrow_as_argument(argname);
    rows.push_back(conv_f64_vec(row.get(), argname));
  }
  return rows;
}

PyObject* solve_qp_fn(PyObject*, Args& a) {
  // The matrix arguments are named literally "p" and "g" in errors. The vectors use the names held
  // in Args.
  auto p = conv_rows(a.raw(0), "p");
  auto q = a.f64_vec(1);
  auto g = conv_rows(a.raw(2), "g");
  auto h = a.f64_vec(3);
  // Without a fifth argument the solver gets 200 iterations, as the function's doc states.
  std::uint64_t max_iters = a.given(4) ? a.u64(4) : 200;
  return f64_array(unwrap(kv::qp::solve(p, q, g, h, max_iters)));
}

PyObject* solve_spd_fn(PyObject*, Args& a) {
  auto matrix = conv_rows(a.raw(0), "matrix");
  auto rhs = a.f64_vec(1);
  // Whether the matrix is square, symmetric and positive definite is judged by `cholesky_solve`
  // and raised through `unwrap`.
  return f64_array(unwrap(kv::numerics::cholesky_solve(matrix, rhs)));
}

PyObject* symmetric_eigen_fn(PyObject*, Args& a) {
  auto matrix = conv_rows(a.raw(0), "matrix");
  auto eig = unwrap(kv::numerics::jacobi_eigen(matrix));
  Ref values = own(f64_array(std::move(eig.eigenvalues)));
  // Eigenvalues go out as an array, and eigenvectors as a list of Python lists, one per
  // eigenvector.
  Ref vectors = own(PyList_New(static_cast<Py_ssize_t>(eig.eigenvectors.size())));
  for (std::size_t k = 0; k < eig.eigenvectors.size(); ++k) {
    const auto& v = eig.eigenvectors[k];
    Ref row = own(PyList_New(static_cast<Py_ssize_t>(v.size())));
    for (std::size_t j = 0; j < v.size(); ++j)
      PyList_SetItem(row.get(), static_cast<Py_ssize_t>(j), own(to_py(v[j])).release());
    PyList_SetItem(vectors.get(), static_cast<Py_ssize_t>(k), row.release());
  }
  // PyTuple_Pack takes its own references to both items, so the Refs `values` and `vectors` still
  // drop theirs afterwards.
  return own(PyTuple_Pack(2, values.get(), vectors.get())).release();
}

}  // namespace

// ---- Submodule functions ------------------------------------------------------

namespace {

PyObject* soft_min(PyObject*, Args& a) {
  std::vector<double> values = a.f64_vec(0);
  const double temperature = a.f64(1);
  // The temperature is passed straight through, with no finiteness check like the one in
  // `checked_smoothing`.
  return to_py(kv::soft_min_slice(values, temperature, kv::SoftKind::LogSumExp));
}

PyObject* soft_max(PyObject*, Args& a) {
  std::vector<double> values = a.f64_vec(0);
  const double temperature = a.f64(1);
  // This is the max counterpart of `soft_min`, using the same LogSumExp form.
  return to_py(kv::soft_max_slice(values, temperature, kv::SoftKind::LogSumExp));
}

}  // namespace

// ---------------------------------------------------------------------------
// synthesize

namespace {

PyObject* synthesize_fn(PyObject*, Args& a) {
  // Model and formula are read first, and the formula stays in its FormulaArg holder for the whole
  // run.
  kv::DynamicsHandle model = model_arg(a.raw(0), "model");
  FormulaArg spec(a.raw(1), "spec");
  std::optional<kv::Bounds> given_box;
  if (!a.absent(2)) given_box = bounds_clone(a.raw(2), "bounds");
  const std::optional<kv::SmoothConfig> smooth = smooth_arg(a.raw(3), "smooth");
  kv::Backend backend = kv::Backend::Auto;
  // Auto is used unless a Backend enum object is given. Its integer value is cast to the core
  // enum.
  if (a.given(4)) backend = static_cast<kv::Backend>(Enum<BackendEnum>::value(a.raw(4), "backend"));
  // Zero stands for "not given" for both counts. Only `max_iters` is replaced, by 200 when the
  // call is made; `population` is passed on as 0.
  const std::uint64_t max_iters = a.given(5) ? a.u64(5) : 0;
  const std::uint64_t population = a.given(6) ? a.u64(6) : 0;

  // Without given bounds, the box is unbounded over the model's input length. For example, a model
  // with 3 inputs gets a 3-dimensional open box.
  const kv::Bounds box = given_box ? std::move(*given_box) : kv::Bounds::unbounded(model->input_len());
  const kv::SmoothConfig smoothing = checked_smoothing(smooth);
  // The smoothing check has already run, so an invalid temperature fails before any synthesis work
  // starts.
  kv::SynthesisOutcome out = unwrap(
      kv::run_synthesis(*model, *spec, box, smoothing, backend, max_iters == 0 ? 200 : max_iters, population));
  Ref input = own(f64_array(std::move(out.input)));
  // The array is built before wrapping. The reported backend is stored, so `result.backend` shows
  // the backend the run reported, not Auto.
  return Class<SynthesisResultCls>::wrap(SynthesisResultValue{std::move(input), out.robustness, out.holds, out.backend});
}

}  // namespace

// ---------------------------------------------------------------------------
// The submodule

PyObject* build_synthesis_module() {
  // The table stays static because the module keeps pointers into it. The all-null entry ends it.
  static PyMethodDef defs[] = {
      function_def<&soft_min>("soft_min", "soft_min(values, temperature)\n--\n\n"
                                          "The smooth (differentiable) minimum of `values` at `temperature`."),
      function_def<&soft_max>("soft_max", "soft_max(values, temperature)\n--\n\n"
                                          "The smooth (differentiable) maximum of `values` at `temperature`."),
      function_def<&solve_qp_fn>(
          "solve_qp",
          "solve_qp(p, q, g, h, max_iters=200)\n--\n\n"
          "Solve the small quadratic program `min 1/2 uPu + qu` subject to `Gu <= h`."),
      function_def<&solve_spd_fn>("solve_spd",
                                   "solve_spd(matrix, rhs)\n--\n\nSolve `A x = b` for a symmetric positive-definite `A`."),
      function_def<&symmetric_eigen_fn>(
          "symmetric_eigen",
          "symmetric_eigen(matrix)\n--\n\nThe eigenvalues, then the eigenvectors as rows, of a symmetric matrix."),
      function_def<&synthesize_fn>(
          "synthesize",
          "synthesize(model, spec, bounds=None, smooth=None, backend=..., max_iters=0, population=0)\n--\n\n"
          "Synthesize an input sequence that satisfies `spec` on `model`."),
      {nullptr, nullptr, 0, nullptr}};
  return make_submodule("synthesis", defs);
}

}  // namespace kvpy
