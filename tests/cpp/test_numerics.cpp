// Jacobi, Cholesky and the dual QP solver: exact orders and edge cases.
#include <cmath>
#include <limits>

#include "synthesis/numerics.hpp"
#include "synthesis/qp.hpp"
#include "test_util.hpp"
#include "util/interrupt.hpp"

namespace {

using kv::numerics::Rows;
// A quiet NaN fed to the routines; these tests expect a NaN result with success, not an error.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(Jacobi, OneRotationOfTwoByTwo) {
  auto r = kv::numerics::jacobi_eigen({{2.0, 1.0}, {1.0, 2.0}});
  ASSERT_TRUE(r);
  // theta = +0, t = 1, c = s = 1/sqrt(2): the rotation is computed, not assumed.
  const double c = 1.0 / std::sqrt(std::fma(1.0, 1.0, 1.0));
  // A times (c, -c) is (2c - c, c - 2c) = (c, -c), so row 0 is the direction of eigenvalue 1, and
  // its entries must match c bit for bit.
  EXPECT_TRUE(kvtest::same_bits(r->eigenvectors[0][0], c));
  EXPECT_TRUE(kvtest::same_bits(r->eigenvectors[0][1], -c));
  // Eigenvalues are checked within 1e-15 rather than bit for bit, unlike the vector entries above.
  EXPECT_NEAR(r->eigenvalues[0], 1.0, 1e-15);
  EXPECT_NEAR(r->eigenvalues[1], 3.0, 1e-15);
}

TEST(Jacobi, FlatAndRowsAgree) {
  Rows m{{4.0, 1.0, -2.0}, {1.0, 3.0, 0.5}, {-2.0, 0.5, 1.0}};
  auto rows = kv::numerics::jacobi_eigen(m);
  ASSERT_TRUE(rows);
  std::vector<double> flat{4.0, 1.0, -2.0, 1.0, 3.0, 0.5, -2.0, 0.5, 1.0};
  // The flat form takes the same matrix row-major with its size n = 3, and must give bit-identical
  // results.
  auto f = kv::numerics::jacobi_eigen_flat(flat, 3);
  ASSERT_TRUE(f);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_TRUE(kvtest::same_bits(f->eigenvalues[k], rows->eigenvalues[k]));
    // The flat eigenvector k occupies entries k*3 .. k*3+2, matching row k of the Rows result.
    for (std::size_t j = 0; j < 3; ++j) EXPECT_TRUE(kvtest::same_bits(f->eigenvectors[k * 3 + j], rows->eigenvectors[k][j]));
  }
}

TEST(Jacobi, OnlyTheUpperTriangleSteers) {
  // A lower triangle that disagrees does not change the rotation angles'
  // source, only the rotated entries; a zero upper triangle means no sweep.
  auto r = kv::numerics::jacobi_eigen({{1.0, 0.0}, {5.0, 2.0}});
  ASSERT_TRUE(r);
  // With the upper entry 0, the diagonal is returned in its original order and the vectors stay
  // the identity.
  EXPECT_EQ(r->eigenvalues, (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(r->eigenvectors, (Rows{{1.0, 0.0}, {0.0, 1.0}}));
}

TEST(Jacobi, NanEndsAfterTheSweepCap) {
  // The NaN diagonal never lets the off-diagonal vanish, yet the call still succeeds once the
  // sweeps stop.
  auto r = kv::numerics::jacobi_eigen({{nan, 1.0}, {1.0, 0.0}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::isnan(r->eigenvalues[0]));
}

TEST(Cholesky, NanPivotFlowsThrough) {
  auto r = kv::numerics::cholesky_solve({{nan}}, std::vector<double>{1.0});
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::isnan((*r)[0]));
}

TEST(Cholesky, ShapeBeforeRhs) {
  // Row 1 has 3 entries and the right-hand side has 1 entry; the shape error is the one reported.
  auto r = kv::numerics::cholesky_solve({{1.0, 0.0}, {0.0, 1.0, 0.0}}, std::vector<double>{1.0});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "invalid linear solve configuration: matrix must be square: it has 2 rows but row 1 has 3 entries");
}

TEST(Qp, InverseColumnsMatchSeparateSolves) {
  Rows p{{4.0, 1.0, 0.5}, {1.0, 3.0, -0.2}, {0.5, -0.2, 2.0}};
  std::vector<double> q{1.0, -2.0, 0.25};
  // Empty G and h leave no constraints, so the answer is the unconstrained minimiser -P^-1 q.
  auto u = kv::qp::solve(p, q, {}, {}, 50);
  ASSERT_TRUE(u);
  // -P^-1 q with P^-1 built column by column from unit-vector solves.
  std::vector<Rows::value_type> cols;
  for (std::size_t i = 0; i < 3; ++i) {
    std::vector<double> e(3, 0.0);
    e[i] = 1.0;
    cols.push_back(*kv::numerics::cholesky_solve(p, e));
  }
  for (std::size_t i = 0; i < 3; ++i) {
    double acc = 0.0;
    for (std::size_t j = 0; j < 3; ++j) acc += cols[i][j] * q[j];
    // Bit-exact equality requires solve to form each entry as this same sum over j = 0..2 of the
    // inverse columns times q.
    EXPECT_TRUE(kvtest::same_bits((*u)[i], -acc));
  }
}

TEST(Qp, DualOfOneBoundedVariable) {
  // P = 1, q = -2, u <= 1: g(l) = -(l - 2)^2 / 2 - l, optimum at l = 1.
  std::vector<double> q{-2.0}, h{1.0};
  kv::qp::Dual d;
  d.n = 1;
  d.m = 1;
  d.inverse = {1.0};
  d.g = {1.0};
  d.q = q;
  d.h = h;
  // At l = 0: g = -(0 - 2)^2 / 2 = -2, and g' = -(l - 2) - 1 = 1.
  auto [v0, g0] = kv::qp::dual_value_and_gradient(d, std::vector<double>{0.0});
  EXPECT_EQ(v0, -2.0);
  EXPECT_EQ(g0, std::vector<double>{1.0});
  // At l = 1: g = -1/2 - 1 = -1.5, and g' = 1 - 1 = 0, the optimum.
  auto [v1, g1] = kv::qp::dual_value_and_gradient(d, std::vector<double>{1.0});
  EXPECT_EQ(v1, -1.5);
  EXPECT_EQ(g1, std::vector<double>{0.0});
  // With l = 1 the primal is u = P^-1(-q - G l) = 2 - 1 = 1, on the bound.
  auto u = kv::qp::solve({{1.0}}, q, {{1.0}}, h, 200);
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, std::vector<double>{1.0});
}

TEST(Qp, NotPositiveDefiniteKeepsTheSolveContext) {
  auto u = kv::qp::solve({{0.0}}, std::vector<double>{0.0}, {}, {}, 10);
  ASSERT_FALSE(u);
  // P = 0 fails the positive-definite check, and the message keeps the linear-solve prefix.
  EXPECT_EQ(u.error().display(), "invalid linear solve configuration: matrix is not positive-definite");
}

// Ctrl-C pressed before the call: each routine gives up at its first poll
// with the interruption error instead of a result.
bool stop() noexcept { return true; }

template <class R>
bool ends_interrupted(const R& r) {
  // Only an error whose kind is Interrupted counts; a success or any other error gives false.
  return !r && r.error().kind() == kv::CoreError::Kind::Interrupted;
}

TEST(Interrupt, EachDenseRoutineEndsWithTheInterruption) {
  const std::size_t n = 120;
  Rows spd(n, std::vector<double>(n, 0.0)), sym(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      // Diagonal 240 exceeds the 119 off-diagonal entries of at most 1 each, so spd is positive
      // definite.
      spd[i][j] = i == j ? 2.0 * static_cast<double>(n) : 1.0 / static_cast<double>(1 + i + j);
      // i*j equals j*i, so sym is symmetric.
      sym[i][j] = std::sin(static_cast<double>(i * j + 1));
    }
  const std::vector<double> rhs(n, 1.0);
  // Each call succeeds before the scope, so any failure afterwards comes from the interrupt check
  // alone.
  ASSERT_TRUE(kv::numerics::cholesky_solve(spd, rhs));
  ASSERT_TRUE(kv::numerics::jacobi_eigen(sym));
  ASSERT_TRUE(kv::qp::solve(spd, rhs, {}, {}, 0));
  kv::InterruptScope scope(&stop);
  EXPECT_TRUE(ends_interrupted(kv::numerics::cholesky_solve(spd, rhs)));
  EXPECT_TRUE(ends_interrupted(kv::numerics::jacobi_eigen(sym)));
  EXPECT_TRUE(ends_interrupted(kv::qp::solve(spd, rhs, {}, {}, 0)));
}

}  // namespace
