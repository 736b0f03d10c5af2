#pragma once
// The entry points of discrete-time robustness over a whole trace.
#include <span>
#include <utility>
#include <vector>

#include "error.hpp"
#include "formula/model.hpp"
#include "signal/trace.hpp"

namespace kv {

// The robustness of `formula` at the trace's first sample. Only the samples up
// to the formula's horizon at sample 0 are evaluated, so a short-horizon
// formula costs the same on a long trace as on a short one; the value equals
// element 0 of robustness_signal. Fails with CoreError::EmptyTrace on a trace
// without samples, before anything else, and with the evaluation's errors.
// Reentrant: worker threads may share one formula.
Result<double> robustness_at_zero(const Formula& formula, const Trace& trace);

// The robustness at every sample of the trace. Fails with CoreError::EmptyTrace
// on a trace without samples, and with the evaluation's errors.
Result<std::vector<double>> robustness_signal(const Formula& formula, const Trace& trace);
// The same into out[0..N) for a trace of N samples (out at least that long).
Status robustness_signal_into(const Formula& formula, const Trace& trace, std::span<double> out);

// The time spans where `values` is negative (NaN is not), one per maximal run
// of consecutive negative samples, from the time of its first sample to the
// time of its last, in increasing time order. Only the first
// min(times.size(), values.size()) samples are scanned.
std::vector<std::pair<double, double>> violation_spans(std::span<const double> times, std::span<const double> values);

}  // namespace kv
