#pragma once
// WGSL code generation: terms, atemporal formulas, temporal node functions
// and declarative models, each as a run of `let` lines in post-order.
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "formula/model.hpp"
#include "stats/sim.hpp"

namespace kv {

// The lets of one generated function and the number of the next one.
struct WgslLetWriter {
  std::string text;
  std::size_t next_id = 0;
  // When set, every guard that substitutes a value (a divisor near zero, the
  // square root of a negative, the logarithm of a value at or below zero)
  // also raises the shader's per-draw `draw_fault` flag, so that draws the
  // CPU would fail or evaluate differently are noticed.
  bool track_faults = false;
  // When not empty, every term's let "vK" gets a let "eK" beside it that
  // bounds how far f32 arithmetic may have moved it from the exact value, and
  // every comparison raises the private `draw_err` to its own bound (the
  // connectives and temporal operators are minima, maxima and negations,
  // which never widen a bound). The pattern reads a variable's bound from its
  // index, like an accessor.
  std::string error_accessor;
};

// Reads the variable with the given index in WGSL.
using WgslAccessor = std::function<std::string(std::size_t)>;

// "state[{}u]"-style accessor from a template with one "{}".
WgslAccessor wgsl_accessor(std::string_view pattern);

// A literal as it stands in WGSL: shortest round-trip digits, one fraction
// digit for integral values, exponent form outside [1e-4, 1e16).
std::string wgsl_number(double value);

std::string emit_let(WgslLetWriter& writer, std::string_view value);

// A device may end a long loop early and say nothing: a software device caps
// the loop passes of one invocation, and once the cap is spent every loop
// stops after one pass. So a loop keeps its counter outside, and after it this
// line marks the draw (`draw_fault`, and the run goes to the CPU) when the
// loop has stopped while `still_running`, its own condition, still asked for
// another pass.
std::string loop_cut_check(std::string_view indent, std::string_view still_running);

Result<std::string> expr_to_wgsl(WgslLetWriter& writer, const Expr& term, std::span<const std::string> variables,
                                 const WgslAccessor& accessor);

Result<std::string> formula_to_wgsl(WgslLetWriter& writer, const Formula& formula,
                                    std::span<const std::string> variables, const WgslAccessor& accessor);

// The `evaluate_formula` function of the fixed-sample shader around the lets.
std::string evaluate_formula_function(const WgslLetWriter& writer, std::string_view root, std::size_t variable_count);

struct TemporalWgslState {
  std::string functions;
  std::string body;
  std::vector<std::string> variables;
  std::size_t time_points = 0;
  std::size_t variable_count = 0;
  std::size_t next_node = 0;
  bool track_faults = false;  // handed to the writers of leaf nodes
  std::string error_accessor;  // likewise
  // The trace's time stamps in single precision, when known: each node then
  // computes only the leading time points that the first value of the root
  // reads. Without them every node computes all T.
  std::vector<float> times;
};

// The name of the array whose element 0 holds the formula's robustness at the
// first time point (all T elements when the state has no time stamps).
Result<std::string> temporal_formula_to_wgsl(TemporalWgslState& state, const Formula& formula);

// The node functions followed by `evaluate_temporal`.
std::string evaluate_temporal_function(const TemporalWgslState& state, std::string_view root);

Result<std::string> sim_expr_to_wgsl(WgslLetWriter& writer, const SimExpr& expr);

// Window bounds that f32 cannot place: whether every window, until and since
// node of `formula`, at every sample of these time stamps (each exact in f32),
// takes in the same samples in the shader (f32 sums of the sample's time and
// the edge constants) as on the CPU (double sums, widened by the time slack).
bool windows_survive_f32(const Formula& formula, std::span<const double> times);

// Prelude, residual block, `advance`, `init_state` and `psi_margin`.
Result<std::string> splitting_model_wgsl(const SimModel& model, const Formula& predicate,
                                         std::span<const std::string> variables);

}  // namespace kv
