#pragma once
// Settings of the smooth semantics and the optimisers.
#include <cstdint>

namespace kv {

enum class SoftKind : std::uint8_t { LogSumExp = 0, ArithmeticGeometricMean = 1 };
enum class Backend : std::uint8_t { Auto = 0, Gradient = 1, CmaEs = 2, Milp = 3 };

struct SmoothConfig {
  double temperature = 10.0;
  SoftKind kind = SoftKind::LogSumExp;
};

struct CmaConfig {
  std::uint64_t population = 0;  // 0: chosen from the dimension
  std::uint64_t max_generations = 300;
  double initial_step = 0.3;
  double tol_step = 1e-11;
  std::uint64_t seed = 42;
};

}  // namespace kv
