#pragma once
// A least-restrictive safety filter: the input nearest a nominal one inside an
// actuator box and above linear barriers a . u >= b, by a projection QP, a
// repair pass and an explicit acceptance test.
#include <cstdint>
#include <span>
#include <vector>

#include "error.hpp"
#include "synthesis/model.hpp"

namespace kv::cbf {

struct Barrier {
  std::vector<double> a;
  double b = 0.0;
};

struct SafetyFilter {
  Bounds bounds;
  std::uint64_t iteration_budget = 500;

  Result<std::vector<double>> filter(std::span<const double> nominal, std::span<const Barrier> barriers) const;
};

}  // namespace kv::cbf
