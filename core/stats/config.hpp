/*
 * Plain aggregates with in-class defaults; all four settings structs default their seed to 42, so
 * runs repeat unless another seed is set.
 */
#pragma once
// Settings of the statistical checks, stored unchecked and validated when used.
#include <cstdint>

namespace kv {

// Fixed one-byte codes; binomial_interval falls back to Wilson for any code outside these four.
enum class IntervalMethod : std::uint8_t { Wilson = 0, ClopperPearson = 1, Jeffreys = 2, AgrestiCoull = 3 };
enum class SprtVerdict : std::uint8_t { AcceptH0 = 0, AcceptH1 = 1, Inconclusive = 2 };
enum class BayesVerdict : std::uint8_t { Holds = 0, Fails = 1, Inconclusive = 2 };

// A config with only its defaults uses 10000 samples at 0.95 confidence with the Wilson interval.
struct SmcConfig {
  std::uint64_t samples = 10000;
  double confidence = 0.95;
  std::uint64_t seed = 42;
  IntervalMethod method = IntervalMethod::Wilson;
};

struct SprtConfig {
  double p0 = 0.0;
  double p1 = 0.0;
  double alpha = 0.05;
  double beta = 0.05;
  std::uint64_t max_samples = 100000;
  std::uint64_t seed = 42;
};

struct BayesConfig {
  double threshold = 0.0;
  double bayes_factor = 100.0;
  std::uint64_t max_samples = 100000;
  std::uint64_t seed = 42;
};

struct RareEventConfig {
  std::uint64_t particles = 4096;
  double margin = 0.0;
  std::uint64_t seed = 42;
};

}  // namespace kv
