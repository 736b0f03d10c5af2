#pragma once
// Small dense numeric routines of the synthesis engines: the cyclic Jacobi
// eigendecomposition and the Cholesky solve. Plain loops in fixed orders, so a
// given input always yields the same bits.
#include <cstddef>
#include <span>
#include <vector>

#include "error.hpp"
#include "util/deadline.hpp"

namespace kv::numerics {

using Rows = std::vector<std::vector<double>>;

struct EigenDecomposition {
  std::vector<double> eigenvalues;  // diagonal after the sweeps, in index order (unsorted)
  Rows eigenvectors;                // row k is the unit eigenvector of eigenvalue k
};

// Eigenvalues and row-major eigenvectors over one flat buffer: what the
// optimisers use per generation without building row lists.
struct FlatEigen {
  std::vector<double> eigenvalues;
  std::vector<double> eigenvectors;  // n x n, row k is eigenvector k
};

// Cyclic Jacobi with a tolerance of 1e-28 on the off-diagonal sum of squares
// and at most 100 sweeps. Only the strict upper triangle steers the rotations.
// Ctrl-C ends it with the interruption error.
Result<EigenDecomposition> jacobi_eigen(const Rows& matrix);
// The same on a flat row-major n x n matrix (`a.size()` must be n * n).
Result<FlatEigen> jacobi_eigen_flat(std::span<const double> a, std::size_t n);

// Solves A x = b by A = L L' and two substitutions. Reads only the lower
// triangle of A; no pivoting. Ctrl-C ends the factorisation with the
// interruption error.
Result<std::vector<double>> cholesky_solve(const Rows& matrix, std::span<const double> rhs);

// The pieces of the solve, for callers that solve many right-hand sides
// with one matrix. `a` and the factor are flat row-major n x n.
// Fails with the non-positive-definite message on the first pivot <= 0, and
// with the interruption error on Ctrl-C. With a deadline, stops once it has
// passed and returns an unfinished factor: the caller tells by the deadline.
Result<std::vector<double>> cholesky_factor(std::span<const double> a, std::size_t n,
                                            WorkDeadline* deadline = nullptr);
// Forward then back substitution with a factor from cholesky_factor.
void cholesky_substitute(std::span<const double> factor, std::size_t n, std::span<const double> rhs,
                         std::span<double> x, std::span<double> scratch);

// n * m as a size, or nothing when the product does not fit.
bool checked_product(std::size_t n, std::size_t m, std::size_t& out);

}  // namespace kv::numerics
