/*
 * Each entry point rejects an empty trace first and then hands the trace's times, length and
 * signals to the discrete evaluator. violation_spans is a single scan that groups consecutive
 * negative samples into time spans.
 */
#include "semantics/robustness.hpp"

#include <algorithm>
#include <optional>

#include "semantics/discrete.hpp"

namespace kv {

Result<double> robustness_at_zero(const Formula& formula, const Trace& trace) {
  if (trace.is_empty()) return fail(CoreError::empty_trace());
  const std::vector<double>& times = trace.times();
  // horizon_index gives the last sample index the formula reads from sample 0; one more is the
  // number of samples evaluated.
  const std::size_t horizon = horizon_index(formula, 0, times, times.size());
  return robustness_at_zero_of(formula, times, horizon + 1, trace.signals());
}

Result<std::vector<double>> robustness_signal(const Formula& formula, const Trace& trace) {
  if (trace.is_empty()) return fail(CoreError::empty_trace());
  return discrete_robustness_signal(formula, trace.times(), trace.len(), trace.signals());
}

Status robustness_signal_into(const Formula& formula, const Trace& trace, std::span<double> out) {
  if (trace.is_empty()) return fail(CoreError::empty_trace());
  return discrete_robustness_signal_into(formula, trace.times(), trace.len(), trace.signals(), out,
                                         trace.grid_facts());
}

std::vector<std::pair<double, double>> violation_spans(std::span<const double> times, std::span<const double> values) {
  const std::size_t m = std::min(times.size(), values.size());
  std::vector<std::pair<double, double>> spans;
  std::optional<std::size_t> open;  // first sample of the current run
  for (std::size_t k = 0; k < m; ++k) {
    if (values[k] < 0) {
      if (!open) open = k;
    } else if (open) {
      spans.emplace_back(times[*open], times[k - 1]);
      open.reset();
    }
  }
  // A run still open at the last scanned sample ends there; the example above gives (4, 4). open
  // being set means m is at least 1.
  if (open) spans.emplace_back(times[*open], times[m - 1]);
  return spans;
}

}  // namespace kv
