#pragma once
// The exact derivative of the log-sum-exp smooth robustness at the first
// sample with respect to every sample of every signal, by one reverse pass over
// the formula. No tape is kept: a step that needs its children's signals
// recomputes them, and only over the samples whose adjoint is not zero.
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "formula/model.hpp"
#include "signal/trace.hpp"

namespace kv {

// Derivatives per signal name, one entry per sample; the caller creates one
// all-zero entry per signal of the trace and the pass only adds into them.
using GradientMap = Trace::SignalMap;

// The partial derivatives of the log-sum-exp soft minimum (or maximum) of
// `values` with respect to each operand; all zero when the shifted maximum is
// not finite.
std::vector<double> softmax_weights(std::span<const double> values, double temperature, bool maximum);

// Adds d(value)/d(signal sample) into `gradient` for the adjoint `adjoint` (one
// entry per sample: the derivative of the final value with respect to this
// node's robustness at that sample). Until and Since are refused with
// CoreError::Unsupported, a probabilistic node with its robustness error.
Status backward(const Formula& node, std::span<const double> times, const Trace::SignalMap& signals,
                double temperature, std::span<const double> adjoint, GradientMap& gradient);

// The derivative of the term's value at sample `index` with respect to the
// value of signal `name` at that sample.
Result<double> derivative_at(const Expr& term, std::string_view name, std::size_t index,
                             const Trace::SignalMap& signals);

}  // namespace kv
