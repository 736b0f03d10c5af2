#pragma once
// The verdict every streaming update reports.
#include "semantics/stream.hpp"

namespace kv {

struct Robustness {
  double value = 0.0;
  double lower = 0.0;
  double upper = 0.0;
  bool resolved = false;
  bool satisfied = false;
};

// An exact verdict is resolved; bounds report their midpoint, taken without
// overflow. satisfied = value >= 0, so a NaN midpoint is not satisfied.
Robustness verdict_to_robustness(const StreamVerdict& verdict);

}  // namespace kv
