#pragma once
// A small dense convex quadratic program, minimise 1/2 u'Pu + q'u subject to
// Gu <= h, solved on its Lagrange dual by projected gradient ascent over
// non-negative multipliers. Nothing detects an infeasible program: the result
// then need not satisfy Gu <= h, and callers that need feasibility test it.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "error.hpp"
#include "synthesis/numerics.hpp"

namespace kv::qp {

using numerics::Rows;

// The data of one solve, flattened once: P^-1 by columns, G row-major.
struct Dual {
  std::size_t n = 0, m = 0;
  std::vector<double> inverse;  // n x n, row i is column i of P^-1
  std::vector<double> g;        // m x n
  std::span<const double> q, h;
};

// The dual value at `lambda` and its gradient G u(lambda) - h.
std::pair<double, std::vector<double>> dual_value_and_gradient(const Dual& d, std::span<const double> lambda);

// `max_iters` bounds the number of trial steps of the dual ascent; 0 returns
// the unconstrained minimiser. With a deadline, the solve stops once it has
// passed and its result is then not to be used: the caller tells by the
// deadline. Ctrl-C ends every stage (factor, inverse, ascent) with the
// interruption error.
Result<std::vector<double>> solve(const Rows& p, std::span<const double> q, const Rows& g, std::span<const double> h,
                                  std::uint64_t max_iters, WorkDeadline* deadline = nullptr);

}  // namespace kv::qp
