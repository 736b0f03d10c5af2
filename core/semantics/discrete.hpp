#pragma once
// Discrete-time robustness: every temporal operator looks only at the trace's
// own samples. Each node of a formula yields a robustness signal with one
// value per evaluated sample (positive: satisfied by that margin, negative:
// violated). Minima and maxima of robustness values ignore a NaN operand, as
// fmin and fmax do, and keep the left operand when both compare equal (which
// fixes the sign of a zero tie); window bounds are widened by the time slack
// of the traces.
//
// Everything here is a pure function of its arguments and walks trees with
// explicit work lists, so formulas and terms of any depth the builders accept
// are safe on small thread stacks.
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "formula/model.hpp"
#include "signal/trace.hpp"

namespace kv {

// The last sample, among the first `count`, that evaluating `formula` at
// sample `index` can read; at least `index`. Future operators extend it to the
// end of their window (the whole trace when unbounded), Next by one sample, a
// probabilistic node to the last sample. Precondition: index < count.
std::size_t horizon_index(const Formula& formula, std::size_t index, std::span<const double> times,
                          std::size_t count);

// The robustness of `formula` at samples 0 to count-1, reading only those
// samples. Children are evaluated before their parent, left before right; the
// first error is returned. A signal absent from `signals`, or shorter than
// `count`, fails with CoreError::MissingVariable at the first sample that
// reads it; a probabilistic node fails with CoreError::ProbabilisticRobustness
// (even for count 0, where no term is evaluated). Precondition: `times` holds
// at least `count` increasing values.
Result<std::vector<double>> discrete_robustness_signal(const Formula& formula, std::span<const double> times,
                                                       std::size_t count, const Trace::SignalMap& signals);

// discrete_robustness_signal into out[0..count) (at least `count` long).
// Inner nodes' signals use memory kept per thread between calls, so repeated
// evaluations map no fresh memory; the root is written straight into `out`.
// `grid`, where given, holds the facts of the trace whose times are `times`.
Status discrete_robustness_signal_into(const Formula& formula, std::span<const double> times, std::size_t count,
                                       const Trace::SignalMap& signals, std::span<double> out,
                                       const GridFacts* grid = nullptr);

// Element 0 of discrete_robustness_signal over `count` samples (at least
// one), without a result vector of its own.
Result<double> robustness_at_zero_of(const Formula& formula, std::span<const double> times, std::size_t count,
                                     const Trace::SignalMap& signals);

// The robustness of one comparison at samples 0 to count-1: r - l for < and
// <=, l - r for > and >=, -|l - r| for ==, |l - r| for !=. Samples are taken
// in order and the left term before the right one; the first error ends it.
// Polls for Ctrl-C on long traces (CoreError::interrupted()).
Result<std::vector<double>> predicate_signal(const Predicate& predicate, std::size_t count,
                                             const Trace::SignalMap& signals);

// left Until[lower, upper] right over two operand signals of `count` values:
// at sample i the largest, over samples j >= i in the window [t[i] + lower,
// t[i] + upper] (widened by the slack), of the minimum of right[j] and
// left[i..j-1]; minus infinity where no sample qualifies. `upper` is plus
// infinity when unbounded.
std::vector<double> until_signal(std::span<const double> left, std::span<const double> right,
                                 std::span<const double> times, std::size_t count, double lower, double upper);

// left Since[lower, upper] right: at sample i the largest, over samples j <= i
// in [t[i] - upper, t[i] - lower] (widened by the slack), of the minimum of
// right[j] and left[j+1..i]; minus infinity where none qualifies.
std::vector<double> since_signal(std::span<const double> left, std::span<const double> right,
                                 std::span<const double> times, std::size_t count, double lower, double upper);

// The value of a term at sample `index`, looking each variable up by its
// exact name. Fails with CoreError::MissingVariable (no such signal, or no
// element `index`), CoreError::UnknownFunction or CoreError::Arity (checked
// before the call's arguments are evaluated) and CoreError::DivisionByZero (a
// divisor of / or % equal to zero). Operands are evaluated left to right.
Result<double> eval_at(const Expr& term, const Trace::SignalMap& signals, std::size_t index);

// A one-argument function call: checks that exactly one argument is given
// (CoreError::Arity otherwise, nothing evaluated), evaluates it at `index` and
// applies `function` to it.
Result<double> call_builtin(std::string_view name, std::span<const Expr> arguments, const Trace::SignalMap& signals,
                            std::size_t index, double (*function)(double));

}  // namespace kv
