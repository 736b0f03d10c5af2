/*
 * Turns a streaming verdict into a Robustness record: an exact verdict sets both bounds to its
 * lower bound, and any other verdict reports the midpoint of its bounds.
 */
#include "monitor/verdict.hpp"

#include <cmath>
#include <limits>

namespace kv {

Robustness verdict_to_robustness(const StreamVerdict& verdict) {
  Robustness r;
  r.lower = verdict.lower;
  r.upper = verdict.upper;
  if (verdict.is_exact()) {
    r.value = verdict.value();
    r.upper = r.lower;
    r.resolved = true;
  } else {
    // Halved before adding where the sum could overflow.
    constexpr double kHalfMax = std::numeric_limits<double>::max() / 2;
    const double lo = verdict.lower, hi = verdict.upper;
    // With lo = hi = max, lo + hi would be infinite, so the halved form gives max instead.
    r.value = std::fabs(lo) <= kHalfMax && std::fabs(hi) <= kHalfMax ? (lo + hi) * 0.5 : 0.5 * lo + 0.5 * hi;
  }
  r.satisfied = r.value >= 0;
  return r;
}

}  // namespace kv
