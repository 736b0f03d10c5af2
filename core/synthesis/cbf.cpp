/*
 * Finds the input nearest a nominal one that stays in the actuator box and meets every barrier.
 * filter checks widths and finiteness, then solves a projection QP under the box rows plus one row
 * per barrier. The QP result is clamped, nudged by repair and returned only if accepted passes it.
 * If it fails, the attempt is rerun once with forty times the iteration budget before
 * infeasibility is reported.
 */
#include "synthesis/cbf.hpp"

#include <cmath>
#include <limits>

#include "synthesis/qp.hpp"
#include "util/display.hpp"

namespace kv::cbf {

namespace {

CoreError filter_error(std::string message) { return CoreError::invalid_config(std::move(message), "safety filter"); }

double dot(std::span<const double> a, std::span<const double> u) {
  double s = 0.0;
  for (std::size_t j = 0; j < a.size(); ++j) s += a[j] * u[j];
  return s;
}

// Closes each barrier's gap along its movable coordinates, then clamps; at most
// `passes` passes, ending after the first pass that changes nothing.
void repair(std::vector<double>& u, std::span<const Barrier> barriers, const Bounds& box, std::uint64_t passes) {
  const std::size_t n = u.size();
  std::vector<bool> movable(n);
  for (std::uint64_t pass = 0; pass < passes; ++pass) {
    bool changed = false;
    for (const Barrier& bar : barriers) {
      const double s = dot(bar.a, u);
      const double gap = bar.b - s;
      double weight = 0.0;
      for (std::size_t j = 0; j < n; ++j) {
        const double a = bar.a[j];
        // A coordinate may move only in the direction that raises a . u without leaving the box:
        // up where a > 0 and u is below its upper bound, and down where a < 0 and u is above its
        // lower bound. A zero coefficient never moves.
        movable[j] = (a > 0.0 && u[j] < box.upper[j]) || (a < 0.0 && u[j] > box.lower[j]);
        if (movable[j]) weight += a * a;
      }
      if (gap > 0.0 && weight > 0.0) {
        // Moving each movable u_j by a_j * step raises a . u by weight * step, which is the gap
        // plus a slack of (|s| + |b| + 1) * 2^-49, so rounding does not leave the barrier just
        // short. Example: a = (1, 1), u = (0, 0), b = 1 gives gap 1, weight 2, step just over 0.5
        // and u about (0.5, 0.5).
        const double step = (gap + (std::fabs(s) + (std::fabs(bar.b) + 1.0)) * 0x1p-49) / weight;
        for (std::size_t j = 0; j < n; ++j)
          if (movable[j]) u[j] = bar.a[j] * step + u[j];
        changed = true;
      }
    }
    // Clamping can undo progress on an earlier barrier, which is why another pass follows whenever
    // anything moved.
    box.clamp_in_place(u);
    if (!changed) break;
  }
}

bool accepted(const std::vector<double>& u, std::span<const Barrier> barriers) {
  for (double v : u)
    if (!std::isfinite(v)) return false;
  for (const Barrier& bar : barriers) {
    const double s = dot(bar.a, u);
    // The tolerance is 2^-47 relative, four times the repair overshoot, so a barrier that repair
    // closed passes despite rounding. The negated test also rejects a NaN difference.
    if (!(bar.b - s <= (std::fabs(s) + (std::fabs(bar.b) + 1.0)) * 0x1p-47)) return false;
  }
  return true;
}

}  // namespace

Result<std::vector<double>> SafetyFilter::filter(std::span<const double> nominal,
                                                 std::span<const Barrier> barriers) const {
  const std::size_t n = bounds.lower.size();
  if (nominal.size() != n)
    return fail(filter_error("the nominal input has width " + fmt_uint(nominal.size()) +
                             " but the filter's bounds have width " + fmt_uint(n) +
                             "; pass a nominal input of width " + fmt_uint(n) +
                             ", or build the filter with bounds of width " + fmt_uint(nominal.size())));
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(nominal[i]))
      return fail(filter_error("the nominal input is " + fmt_float(nominal[i]) + " at index " + fmt_uint(i) +
                               "; every coordinate must be finite"));

  // With P the identity and q = -nominal, the QP minimises half the squared distance to the
  // nominal input, up to a constant.
  qp::Rows p(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) p[i][i] = 1.0;
  std::vector<double> q(n);
  for (std::size_t i = 0; i < n; ++i) q[i] = -nominal[i];
  auto [g, h] = bounds.to_inequalities();
  for (std::size_t k = 0; k < barriers.size(); ++k) {
    const Barrier& bar = barriers[k];
    if (bar.a.size() != n)
      return fail(filter_error("barrier " + fmt_uint(k) + " has " + fmt_uint(bar.a.size()) +
                               " coefficients but the input has width " + fmt_uint(n)));
    for (std::size_t j = 0; j < n; ++j)
      if (!std::isfinite(bar.a[j]))
        return fail(filter_error("barrier " + fmt_uint(k) + " is " + fmt_float(bar.a[j]) + " at coefficient " +
                                 fmt_uint(j) + "; every coefficient and bound must be finite"));
    if (!std::isfinite(bar.b))
      return fail(filter_error("barrier " + fmt_uint(k) + " has a bound of " + fmt_float(bar.b) +
                               "; every coefficient and bound must be finite"));
    std::vector<double> row(n);
    // The barrier a . u >= b is stored as -a . u <= -b, in the same form as the box rows.
    for (std::size_t j = 0; j < n; ++j) row[j] = -bar.a[j];
    g.push_back(std::move(row));
    h.push_back(-bar.b);
  }

  std::uint64_t wide = 0;
  // The retry budget is forty times the first and saturates instead of wrapping; a budget of 0
  // stays 0 on both attempts.
  if (__builtin_mul_overflow(iteration_budget, std::uint64_t{40}, &wide)) wide = UINT64_MAX;
  for (std::uint64_t budget : {iteration_budget, wide}) {
    auto solved = qp::solve(p, q, g, h, budget);
    if (!solved) return fail(std::move(solved.error()));
    std::vector<double> u = std::move(*solved);
    bounds.clamp_in_place(u);
    if (budget > 0 && !barriers.empty())
      repair(u, barriers, bounds, budget);
    else
      bounds.clamp_in_place(u);
    if (accepted(u, barriers)) return u;
  }
  return fail(filter_error("the barriers and the actuator box have no common feasible input"));
}

}  // namespace kv::cbf
