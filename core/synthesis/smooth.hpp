#pragma once
// Smooth robustness: the discrete-time robustness with every minimum replaced
// by a soft minimum and every maximum by a soft maximum, so that optimisers can
// climb it. The temperature T must be finite and positive; these functions do
// not test it (callers taking settings from users do).
#include <cstddef>
#include <span>
#include <vector>

#include "error.hpp"
#include "formula/model.hpp"
#include "signal/trace.hpp"
#include "synthesis/config.hpp"

namespace kv {

// Soft minimum and maximum of two values and of a list. With LogSumExp the
// minimum never exceeds the true minimum (the maximum never falls below the
// true maximum); an empty list gives +inf for the minimum and -inf for the
// maximum.
double soft_min_pair(double a, double b, double temperature, SoftKind kind);
double soft_max_pair(double a, double b, double temperature, SoftKind kind);
double soft_min_slice(std::span<const double> values, double temperature, SoftKind kind);
double soft_max_slice(std::span<const double> values, double temperature, SoftKind kind);

// Each of these yields the first `count` values of the operator's signal
// (count <= times.size()). `child`, `phi` and `psi` must hold at least as many
// values as the outputs read (see smooth_demand); the full signals always do.
std::vector<double> smooth_window_signal(std::span<const double> child, std::span<const double> times, double lo,
                                         double hi, double temperature, SoftKind kind, bool maximum,
                                         std::size_t count);
std::vector<double> smooth_until_signal(std::span<const double> phi, std::span<const double> psi,
                                        std::span<const double> times, double lower, double upper,
                                        double temperature, SoftKind kind, std::size_t count);
std::vector<double> smooth_since_signal(std::span<const double> phi, std::span<const double> psi,
                                        std::span<const double> times, double lower, double upper,
                                        double temperature, SoftKind kind, std::size_t count);

// The smooth robustness of `formula` at every sample of the trace.
Result<std::vector<double>> smooth_robustness_signal(const Formula& formula, std::span<const double> times,
                                                     const Trace::SignalMap& signals, double temperature,
                                                     SoftKind kind);

// The first `count` values of smooth_robustness_signal, computing each node only
// over the samples its parent reads. With `all_terms` every predicate is still
// evaluated over the whole trace, so that the errors are exactly those of the
// whole signal; without it, terms are evaluated only where needed (for
// recomputing subtrees already known to evaluate cleanly).
Result<std::vector<double>> smooth_robustness_prefix(const Formula& formula, std::span<const double> times,
                                                     const Trace::SignalMap& signals, double temperature,
                                                     SoftKind kind, std::size_t count, bool all_terms);

// The number of leading samples of the child signal(s) that the first `count`
// values of a window over [lo, hi] read (relative offsets, may be infinite).
std::size_t window_demand(std::span<const double> times, double hi, std::size_t count);

// The smooth robustness at the first sample. Fails with CoreError::EmptyTrace
// on a trace without samples, and with the evaluation's errors.
Result<double> smooth_robustness_at_zero(const Formula& formula, const Trace& trace, double temperature,
                                         SoftKind kind);

}  // namespace kv
