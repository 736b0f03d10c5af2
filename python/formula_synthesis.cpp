// Smooth robustness, its gradients and falsification of a formula.
#include <unordered_map>

#include "formula.hpp"
#include "signal.hpp"
#include "synthesis.hpp"
#include "semantics/robustness.hpp"
#include "synthesis/autodiff.hpp"
#include "synthesis/cmaes.hpp"
#include "synthesis/optimize.hpp"
#include "synthesis/smooth.hpp"

namespace kvpy {

namespace {

// This gives a const Trace view through the borrow, so the Shared must outlive the reference.
const kv::Trace& trace_of(const Shared<TraceCls>& t) { return *t; }

// The type is checked before the Shared borrow, so a non-Trace raises a TypeError naming "trace".
PyObject* trace_checked(PyObject* o) {
  Class<TraceCls>::cast(o, "trace");
  return o;
}

PyObject* smooth_robustness(PyObject* self, Args& a) {
  FormulaArg formula(self);
  Shared<TraceCls> trace(trace_checked(a.raw(0)));
  const kv::SmoothConfig s = checked_smoothing(smooth_arg(a.raw(1), a.name(1)));
  return to_py(unwrap(kv::smooth_robustness_at_zero(*formula, trace_of(trace), s.temperature, s.kind)));
}

PyObject* smooth_value_and_gradient(PyObject* self, Args& a) {
  FormulaArg formula(self);
  Shared<TraceCls> trace(trace_checked(a.raw(0)));
  const kv::SmoothConfig s = checked_smoothing(smooth_arg(a.raw(1), a.name(1)));
  const kv::Trace& tr = trace_of(trace);
  // The empty trace is refused here because adjoint[0] below needs at least one sample.
  if (tr.is_empty()) raise_core(kv::CoreError::empty_trace());
  if (s.kind != kv::SoftKind::LogSumExp)
    raise_core(kv::CoreError::invalid_config("the reverse-mode gradient supports only the log-sum-exp smoothing",
                                             "smooth gradient"));
  // The forward pass yields prefix robustness values; only the front one, the value at the first
  // sample, is returned.
  const auto forward = unwrap(kv::smooth_robustness_prefix(*formula, tr.times(), tr.signals(), s.temperature,
                                                           kv::SoftKind::LogSumExp, 1, true));
  kv::GradientMap gradient;
  // One zero-filled row per signal, as long as the trace, so every signal of the trace has a row
  // of tr.len() values in the result.
  for (const auto& [name, values] : tr.signals()) gradient.emplace(name, std::vector<double>(tr.len(), 0.0));
  std::vector<double> adjoint(tr.len(), 0.0);
  // Seeding only the first adjoint with 1 asks for the gradient of the robustness at the first
  // sample alone, taken with respect to every sample of every signal.
  adjoint[0] = 1.0;
  unwrap(kv::backward(*formula, tr.times(), tr.signals(), s.temperature, adjoint, gradient));
  // The entries pass through a hash table, so the key order is not defined.
  std::unordered_map<std::string, std::vector<double>> entries;
  for (auto& [name, values] : gradient) entries.emplace(name, std::move(values));
  Ref dict = own(PyDict_New());
  for (const auto& [name, values] : entries) {
    Ref key = own(to_py_str(name));
    Ref list = own(float_list(values));
    // The dict takes its own references to the key and the list, so the Refs release theirs at the
    // end of each iteration.
    if (PyDict_SetItem(dict.get(), key.get(), list.get()) < 0) throw_py();
  }
  Ref value = own(to_py(forward.front()));
  // ensure turns a failed pack into an internal fault rather than a Python error.
  return ensure(PyTuple_Pack(2, value.get(), dict.get()));
}

PyObject* smooth_gradient(PyObject* self, Args& a) {
  FormulaArg formula(self);
  const kv::DynamicsHandle model = model_arg(a.raw(0), a.name(0));
  // initial and input accept any one-dimensional numeric buffer or sequence of numbers, read
  // through f64_vec.
  const std::vector<double> initial = a.f64_vec(1);
  const std::vector<double> input = a.f64_vec(2);
  const kv::SmoothConfig s = checked_smoothing(smooth_arg(a.raw(3), a.name(3)));
  const kv::SmoothContext context{*formula, *model, initial, s};
  // Here the gradient comes from finite differences over the input, through model roll-outs,
  // unlike the reverse-mode path above.
  kv::ValueGradient r = unwrap(kv::finite_difference_gradient(context, input));
  Ref value = own(to_py(r.value));
  Ref list = own(float_list(r.gradient));
  return ensure(PyTuple_Pack(2, value.get(), list.get()));
}

// The witness of the point found: its roll-out and exact robustness.
PyObject* witness_of(const kv::Formula& formula, const kv::Dynamics& model, std::vector<double>&& point) {
  // The witness is rolled out again from the model's initial state and scored with the exact,
  // unsmoothed robustness, so its rho need not equal the objective value the search used.
  kv::Trace trace = unwrap(model.simulate(model.initial_state(), point));
  const double rho = unwrap(kv::robustness_at_zero(formula, trace));
  return new_witness(std::move(point), rho, std::move(trace));
}

PyObject* falsify(PyObject* self, Args& a) {
  FormulaArg formula(self);
  const kv::DynamicsHandle model = model_arg(a.raw(0), a.name(0));
  const kv::Bounds box = bounds_clone(a.raw(1), a.name(1));
  kv::CmaConfig settings = cma_arg(a.raw(2), a.name(2));
  const std::uint64_t restarts = a.given(3) ? a.u64(3) : 1;
  // Every CMA-ES run starts at the origin of the input space, and the box bounds the search.
  const std::vector<double> start(model->input_len(), 0.0);
  const kv::FalsifyContext context{*formula, *model, model->initial_state()};
  const kv::BatchObjective objective = [&](const kv::CandidateBatch& batch) {
    return kv::score_batch_falsify(context, batch);
  };
  kv::Optimum kept = unwrap(kv::cma_es_batched(objective, start, box, settings));
  const std::uint64_t seed = settings.seed;
  // Restarts run only while no strictly negative robustness has been found.
  for (std::uint64_t i = 1; i < restarts && !(kept.value > 0.0); ++i) {
    // Restart i reseeds with the base seed plus i, so seed 7 with restarts = 3 runs seeds 7, 8 and
    // 9 at most. A run replaces the kept optimum only with a strictly higher value, so on a tie
    // the earlier point is kept.
    settings.seed = seed + i;
    kv::Optimum next = unwrap(kv::cma_es_batched(objective, start, box, settings));
    if (next.value > kept.value) kept = std::move(next);
  }
  return witness_of(*formula, *model, std::move(kept.point));
}

PyObject* find_counterexample(PyObject* self, Args& a) {
  FormulaArg formula(self);
  const kv::DynamicsHandle model = model_arg(a.raw(0), a.name(0));
  const kv::Bounds box = bounds_clone(a.raw(1), a.name(1));
  const std::uint64_t max_iters = a.given(2) ? a.u64(2) : 200;
  const kv::SmoothConfig s = checked_smoothing(smooth_arg(a.raw(3), a.name(3)));
  // The start is the origin clamped into the box, so a box that does not contain 0 starts on its
  // boundary, e.g. [1, 2] starts at 1.
  std::vector<double> x(model->input_len(), 0.0);
  box.clamp_in_place(x);
  const kv::SmoothContext context{*formula, *model, model->initial_state(), s};
  // Descent on the smooth robustness: the ascent climbs its negation.
  const kv::GradientObjective objective = [&](std::span<const double> u) -> kv::Result<kv::ValueGradient> {
    auto r = kv::finite_difference_gradient(context, u);
    // A failed gradient evaluation is passed on unchanged, for the ascent to report.
    if (!r) return r;
    r->value = -r->value;
    for (double& g : r->gradient) g = -g;
    return r;
  };
  kv::Optimum found = unwrap(kv::projected_gradient_ascent(objective, x, box, max_iters));
  // Only the final point is kept; witness_of recomputes its trajectory and its exact robustness.
  return witness_of(*formula, *model, std::move(found.point));
}

}  // namespace

void define_formula_synthesis(TypeBuilder& b) {
  b.method<&smooth_robustness>("smooth_robustness",
                               "smooth_robustness($self, trace, config=None)\n--\n\n"
                               "The differentiable robustness used by the synthesis optimizers.");
  b.method<&smooth_value_and_gradient>("smooth_value_and_gradient",
                                       "smooth_value_and_gradient($self, trace, config=None)\n--\n\n"
                                       "The smooth robustness and its gradient with respect to every signal.");
  b.method<&smooth_gradient>("smooth_gradient",
                             "smooth_gradient($self, model, initial, input, config=None)\n--\n\n"
                             "The smooth robustness and its gradient per input coordinate.");
  b.method<&falsify>("falsify",
                     "falsify($self, model, bounds, config=None, restarts=1)\n--\n\n"
                     "Search for a violating trajectory with CMA-ES and random restarts.");
  b.method<&find_counterexample>("find_counterexample",
                                 "find_counterexample($self, model, bounds, max_iters=200, smooth=None)\n--\n\n"
                                 "Search for a violating trajectory by gradient descent on the smooth robustness.");
}

}  // namespace kvpy
