/*
 * Dense symmetric eigendecomposition by cyclic Jacobi rotations, plus a Cholesky factorisation
 * with forward and back substitution. The row-list entry points jacobi_eigen and cholesky_solve
 * first check that every row has n entries and copy the matrix into one row-major buffer. They
 * then run the flat kernels, which other callers use directly to avoid row lists or to reuse one
 * factor. Both kernels charge InterruptPoll with work units in proportion to the multiply-adds
 * they are about to do. cholesky_factor can also stop early at a WorkDeadline.
 */
#include "synthesis/numerics.hpp"

#include <cmath>
#include <string>

#include "util/display.hpp"
#include "util/interrupt_poll.hpp"

namespace kv::numerics {

namespace {

constexpr double kEigenTolerance = 1e-28;
// When the sweeps run out, the diagonal is returned as it stands, without an error, even if the
// tolerance was not met.
constexpr int kMaxSweeps = 100;
// The smallest positive normal double: anything at or below it is already zero
// for the purpose of a rotation.
constexpr double kTiny = 2.2250738585072014e-308;

std::string square_message(std::size_t n, std::size_t row, std::size_t len) {
  return "matrix must be square: it has " + fmt_uint(n) + " rows but row " + fmt_uint(row) + " has " +
         fmt_uint(len) + " entries";
}

// The first row whose length is not n, or n when all are.
std::size_t first_bad_row(const Rows& m) {
  // An empty matrix gives 0 == n and so counts as square.
  const std::size_t n = m.size();
  for (std::size_t i = 0; i < n; ++i)
    if (m[i].size() != n) return i;
  return n;
}

std::vector<double> flatten(const Rows& m) {
  const std::size_t n = m.size();
  std::size_t cells = 0;
  // An n * n that does not fit a size is reported as bad_alloc, like an allocation that cannot be
  // met.
  if (!checked_product(n, n, cells)) throw std::bad_alloc();
  std::vector<double> flat(cells);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) flat[i * n + j] = m[i][j];
  return flat;
}

// 1 for +0 and positive values, -1 for -0 and negative ones, NaN for NaN.
double sgn(double v) { return std::isnan(v) ? v : std::copysign(1.0, v); }

// Only the strict upper triangle p < q is summed, the same entries the sweep rotates away.
double off_diagonal_squares(const std::vector<double>& a, std::size_t n) {
  double s = 0.0;
  for (std::size_t p = 0; p < n; ++p)
    for (std::size_t q = p + 1; q < n; ++q) s += a[p * n + q] * a[p * n + q];
  return s;
}

CoreError linear_solve_error(std::string message) { return CoreError::invalid_config(std::move(message), "linear solve"); }

}  // namespace

bool checked_product(std::size_t n, std::size_t m, std::size_t& out) {
  // __builtin_mul_overflow returns true on overflow, so the result is true exactly when out holds
  // the full product.
  return !__builtin_mul_overflow(n, m, &out);
}

Result<FlatEigen> jacobi_eigen_flat(std::span<const double> input, std::size_t n) {
  // Works on a copy; the input must hold n * n entries, since both a and vt are indexed as n x n.
  std::vector<double> a(input.begin(), input.end());
  // The rotations are accumulated into V's transpose, whose row k is the
  // eigenvector k, so that every update runs along contiguous memory.
  std::vector<double> vt(a.size(), 0.0);
  for (std::size_t i = 0; i < n; ++i) vt[i * n + i] = 1.0;

  // A rotation costs O(n) and a sweep O(n^3): polled by the rotation, so that
  // even one row of a large matrix does not run unchecked.
  InterruptPoll poll;
  // The convergence test comes before each sweep, so a matrix that is already diagonal, or one
  // with n <= 1, takes no rotation at all.
  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    if (poll(n * n)) return fail(CoreError::interrupted());
    if (off_diagonal_squares(a, n) <= kEigenTolerance) break;
    for (std::size_t p = 0; p + 1 < n; ++p) {
      for (std::size_t q = p + 1; q < n; ++q) {
        // Each rotation below walks three rows or columns of n entries.
        if (poll(3 * n)) return fail(CoreError::interrupted());
        const double apq = a[p * n + q];
        // An entry at or below the smallest normal is skipped rather than divided by when theta is
        // formed.
        if (std::fabs(apq) <= kTiny) continue;
        // t is the root of t^2 + 2 theta t - 1 = 0 with the smaller magnitude, so |t| <= 1 and the
        // turn is at most 45 degrees. For [[2,1],[1,2]], theta = 0, sgn gives t = 1 and c = s =
        // 1/sqrt(2), and the updates below yield diag(1, 3) with eigenvectors (1,-1)/sqrt(2) and
        // (1,1)/sqrt(2).
        const double theta = (a[q * n + q] - a[p * n + p]) / (apq + apq);
        // fma forms theta^2 + 1 with one rounding; if theta^2 overflows, t becomes 0, c = 1 and s
        // = 0, and the rotation leaves finite entries as they are.
        const double t = sgn(theta) / (std::sqrt(std::fma(theta, theta, 1.0)) + std::fabs(theta));
        const double c = 1.0 / std::sqrt(std::fma(t, t, 1.0));
        const double s = t * c;
        // First columns p and q of every row (A J), then rows p and q (J' A): together the
        // similarity J' A J that zeroes a[p][q].
        for (std::size_t r = 0; r < n; ++r) {
          double* row = a.data() + r * n;
          const double x = row[p], y = row[q];
          row[p] = c * x - s * y;
          row[q] = s * x + c * y;
        }
        double* rp = a.data() + p * n;
        double* rq = a.data() + q * n;
        for (std::size_t j = 0; j < n; ++j) {
          const double x = rp[j], y = rq[j];
          rp[j] = c * x - s * y;
          rq[j] = s * x + c * y;
        }
        // Columns p and q of V are rows p and q of its transpose.
        double* vp = vt.data() + p * n;
        double* vq = vt.data() + q * n;
        for (std::size_t r = 0; r < n; ++r) {
          const double x = vp[r], y = vq[r];
          vp[r] = c * x - s * y;
          vq[r] = s * x + c * y;
        }
      }
    }
  }

  // Diagonal entry k pairs with row k of vt.
  FlatEigen out;
  out.eigenvalues.resize(n);
  for (std::size_t k = 0; k < n; ++k) out.eigenvalues[k] = a[k * n + k];
  out.eigenvectors = std::move(vt);
  return out;
}

Result<EigenDecomposition> jacobi_eigen(const Rows& matrix) {
  const std::size_t n = matrix.size();
  // Squareness is checked before flatten, so its n x n copy reads only rows that exist.
  if (std::size_t bad = first_bad_row(matrix); bad < n)
    return fail(CoreError::invalid_config(square_message(n, bad, matrix[bad].size()), "eigendecomposition"));
  auto eigen = jacobi_eigen_flat(flatten(matrix), n);
  if (!eigen) return fail(std::move(eigen.error()));
  FlatEigen& flat = *eigen;
  EigenDecomposition out;
  out.eigenvalues = std::move(flat.eigenvalues);
  out.eigenvectors.resize(n);
  // Row k of the flat transpose becomes eigenvector k.
  for (std::size_t k = 0; k < n; ++k)
    out.eigenvectors[k].assign(flat.eigenvectors.begin() + static_cast<std::ptrdiff_t>(k * n),
                               flat.eigenvectors.begin() + static_cast<std::ptrdiff_t>((k + 1) * n));
  return out;
}

Result<std::vector<double>> cholesky_factor(std::span<const double> a, std::size_t n, WorkDeadline* deadline) {
  std::vector<double> l(a.size(), 0.0);
  InterruptPoll poll;
  for (std::size_t k = 0; k < n; ++k) {
    // Column k costs about (n - k)(k + 1) multiply-adds: n - k rows from the diagonal down, each a
    // dot product of k terms plus one.
    const std::uint64_t column_work = static_cast<std::uint64_t>(n - k) * (k + 1);
    if (poll(column_work)) return fail(CoreError::interrupted());
    // On a passed deadline the partial factor is returned as a success, with columns k and beyond
    // still zero; only the deadline tells the caller.
    if (deadline && deadline->passed(column_work)) return l;
    const double* lk = l.data() + k * n;
    double d = a[k * n + k];
    // The pivot is A[k][k] minus the squares already in row k of L.
    for (std::size_t j = 0; j < k; ++j) d -= lk[j] * lk[j];
    // A NaN pivot passes on purpose: it flows into the result instead.
    if (d <= 0.0) return fail(linear_solve_error("matrix is not positive-definite"));
    const double lkk = std::sqrt(d);
    l[k * n + k] = lkk;
    // Fills column k below the diagonal from a[i][k] with i > k only, the lower triangle. Example:
    // A = [[4,2],[2,3]] gives L = [[2,0],[1,sqrt(2)]].
    for (std::size_t i = k + 1; i < n; ++i) {
      double* li = l.data() + i * n;
      double sum = a[i * n + k];
      for (std::size_t j = 0; j < k; ++j) sum -= li[j] * lk[j];
      li[k] = sum / lkk;
    }
  }
  return l;
}

// Solves L y = b forward, then L' x = y backward, reading L' through l[i][k]. Continuing the
// example, b = (2,1) gives y = (1,0) and x = (0.5,0). x and y must each hold n entries.
void cholesky_substitute(std::span<const double> l, std::size_t n, std::span<const double> b,
                         std::span<double> x, std::span<double> y) {
  for (std::size_t k = 0; k < n; ++k) {
    const double* lk = l.data() + k * n;
    double sum = b[k];
    for (std::size_t j = 0; j < k; ++j) sum -= lk[j] * y[j];
    y[k] = sum / lk[k];
  }
  // Counts k from n - 1 down to 0 without wrapping; n = 0 runs no step.
  for (std::size_t k = n; k-- > 0;) {
    double sum = y[k];
    for (std::size_t i = k + 1; i < n; ++i) sum -= l[i * n + k] * x[i];
    x[k] = sum / l[k * n + k];
  }
}

Result<std::vector<double>> cholesky_solve(const Rows& matrix, std::span<const double> rhs) {
  const std::size_t n = matrix.size();
  if (std::size_t bad = first_bad_row(matrix); bad < n)
    return fail(linear_solve_error(square_message(n, bad, matrix[bad].size())));
  if (rhs.size() != n)
    return fail(linear_solve_error("the " + fmt_uint(n) + "x" + fmt_uint(n) +
                                   " matrix does not match the right-hand side of length " + fmt_uint(rhs.size())));
  // No deadline is passed here, so a factor that comes back is always complete.
  auto factor = cholesky_factor(flatten(matrix), n);
  if (!factor) return fail(std::move(factor.error()));
  std::vector<double> x(n), y(n);
  cholesky_substitute(*factor, n, rhs, x, y);
  return x;
}

}  // namespace kv::numerics
