#pragma once
// Dense-time robustness: every signal of a trace is read as continuous in
// time, linear between its samples, and temporal operators look at real time
// intervals instead of sample sets. Each subformula's robustness is a
// piecewise-linear signal whose breakpoints all lie within the trace's time
// span; beyond its ends a signal is held constant, so a window that reaches
// past the last sample sees the last value rather than nothing.
//
// Only linear predicates have a piecewise-linear robustness, so others are
// refused, as are Next (no successor sample in dense time) and the
// probabilistic operator. Minima and maxima ignore a NaN operand (fmin and
// fmax). Everything here is a pure function of its arguments, and trees and
// terms are walked with explicit work lists, so any depth the builders accept
// is safe on small thread stacks.
//
// Every pass whose cost grows with the trace polls for Ctrl-C
// (util/interrupt). The operators below then return early, as those of
// semantics/pwl do; the entry points fail with CoreError::interrupted().
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "error.hpp"
#include "formula/model.hpp"
#include "semantics/pwl.hpp"
#include "signal/trace.hpp"

namespace kv {

// A literal, or a binary term or call whose operands are all constant (a
// call without arguments included). Variables are not constant.
bool is_constant(const Expr& term);
// Constants, variables, sums and differences of linear terms, a linear term
// multiplied by a constant on either side, and a linear term divided by a
// constant. %, ^ and calls over variables are not linear.
bool is_linear(const Expr& term);

// The robustness of == (negative) or != over the samples: the magnitude of
// the interpolated difference, negated for ==, with a breakpoint added
// wherever the difference changes sign between two samples so that the zero
// in between is not interpolated away. Reads the first min(times, differences)
// samples; at least one is needed.
PwlSignal pwl_abs_with_crossings(std::span<const double> times, std::span<const double> differences, bool negative);

// The two operands of Until or Since on one grid: the union of their
// breakpoint times, ascending and without duplicates, and each operand's value
// there. Between grid times both operands are linear.
struct PwlGrid {
  std::vector<double> times;
  std::vector<double> left;
  std::vector<double> right;
};

enum class TimeDirection : std::uint8_t { Future, Past };

PwlGrid pwl_merge_operands(const PwlSignal& left, const PwlSignal& right);

// The times at which Until (Future) or Since (Past) is evaluated: the grid
// times and every grid time shifted back (Future) or forward (Past) by each
// finite bound, where a window edge meets a grid time; only those within the
// grid's span, sorted without duplicates.
std::vector<double> pwl_shifted_candidates(std::span<const double> grid, double lower, double upper,
                                           TimeDirection direction);

// Until or Since at one time tau over the window [start, end]: the largest,
// over s in the window, of min(right(s), left over the closed span between
// tau and s); when the window's edge nearer to tau lies within the time slack
// of tau, the right operand alone counts at that edge. Minus infinity for a
// window that is empty beyond the slack. Costs O(G) for the grid's G times;
// pwl_until and pwl_since share that work across all their candidates.
double pwl_until_since_at(const PwlGrid& grid, double tau, double start, double end, TimeDirection direction);

// left Until[lower, upper] right and left Since[lower, upper] right, exact at
// every candidate time, with breakpoints added between candidates where the
// value bends (where the left operand's running minimum meets the right
// operand's peak, or a window edge passes a crossing of the operands), so
// that operators reading it between candidates see the true value. `upper`
// is plus infinity when unbounded. Windows are cut at the grid's last (Until)
// or first (Since) time, never extended; a window starting beyond it is minus
// infinity. O(G log G) for G grid times, whatever the window.
PwlSignal pwl_until(const PwlSignal& left, const PwlSignal& right, double lower, double upper);
PwlSignal pwl_since(const PwlSignal& left, const PwlSignal& right, double lower, double upper);

// The robustness of `formula` as a piecewise-linear signal over samples 0 to
// count-1. Children are evaluated before their parent, left before right; the
// first error is returned. A non-linear predicate or Next fails with
// CoreError::Unsupported, the probabilistic operator with
// CoreError::ProbabilisticRobustness, terms as in discrete time. With count 0
// there is no signal to build: CoreError::EmptyTrace. Precondition: `times`
// holds at least `count` increasing values.
Result<PwlSignal> dense_pwl_signal(const Formula& formula, std::span<const double> times, std::size_t count,
                                   const Trace::SignalMap& signals);

// The dense robustness at the trace's first sample, over the whole trace.
// Fails with CoreError::EmptyTrace on a trace without samples.
Result<double> robustness_dense_at_zero(const Formula& formula, const Trace& trace);

// The dense robustness read at every sample time of the trace. Fails with
// CoreError::EmptyTrace on a trace without samples.
Result<std::vector<double>> dense_robustness_signal(const Formula& formula, const Trace& trace);

}  // namespace kv
