#pragma once
// Outcomes of the statistical checks: plain values built by the estimators,
// the sequential tests and splitting, and shown by the Python result classes.
#include <cstdint>

#include "stats/config.hpp"

namespace kv {

// A binomial proportion confidence interval; `level` is always the level the
// caller asked for, also when the interval falls back to [0, 1].
struct ConfidenceInterval {
  double lower = 0.0;
  double upper = 0.0;
  double level = 0.0;
};

struct SmcResult {
  double probability = 0.0;  // satisfactions / samples
  ConfidenceInterval interval;
  std::uint64_t satisfactions = 0;
  std::uint64_t samples = 0;
  bool holds = false;  // the P operator's comparison applied to `probability`
};

struct RobustnessDistribution {
  std::uint64_t count = 0;
  double mean = 0.0;
  double variance = 0.0;  // population variance
  double min = 0.0;
  double max = 0.0;
};

struct SprtResult {
  SprtVerdict verdict = SprtVerdict::Inconclusive;
  std::uint64_t samples = 0;
  double log_likelihood = 0.0;  // the final sum when inconclusive, else 0
};

struct BayesResult {
  BayesVerdict verdict = BayesVerdict::Inconclusive;
  std::uint64_t samples = 0;
  double posterior = 0.0;  // posterior probability that p exceeds the threshold
};

struct RareEventResult {
  double probability = 0.0;  // 1 - violation_probability
  double violation_probability = 0.0;
  bool holds = false;
  std::uint64_t simulations = 0;  // simulation steps the estimate cost
};

}  // namespace kv
