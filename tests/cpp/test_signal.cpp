/*
 * Checks trace resampling under three interpolation rules, the natural cubic spline coefficients,
 * prepared traces, a fixed-capacity ring buffer of timed samples with running statistics, and the
 * Trace builders. Helpers in the anonymous namespaces build traces, compare doubles bit for bit,
 * and give independent reference results: a linear-scan resampler and a dense Gaussian-elimination
 * spline solve. The library's output is checked against these on random data from seeded
 * mt19937_64 generators, so every run draws the same cases. The ring buffer tests drive push and
 * pop sequences and compare the running statistics with two-pass values kept in a mirror vector.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "signal/buffer.hpp"
#include "signal/interpolation.hpp"
#include "signal/trace.hpp"

using kv::CoreError;
using kv::Interpolation;
using kv::RingBuffer;
using kv::RingSample;
using kv::Trace;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

// Builds a trace the caller expects to be valid. Each signal insert is checked with EXPECT_TRUE,
// so a rejected signal fails the test without stopping it, and the trace comes back with only the
// signals that were accepted.
Trace make_trace(std::vector<double> t, std::vector<std::pair<std::string, std::vector<double>>> sigs) {
  auto tr = Trace::make(std::move(t)).value();
  for (auto& [n, v] : sigs) EXPECT_TRUE(tr.insert_signal(n, std::move(v)));
  return tr;
}

// Compares the raw 64-bit patterns instead of using ==, so -0.0 and +0.0 count as different and
// identical NaNs count as equal. This is what the "bit for bit" checks below rely on.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  return true;
}

// The resampling rule written out plainly: a linear scan under the library's
// IEEE total order (std::strong_order) instead of the walk and bisection.
std::vector<double> reference_resample(const std::vector<double>& t, const std::vector<double>& y,
                                       const std::vector<double>& coef, Interpolation interp,
                                       const std::vector<double>& query) {
  std::vector<double> out;
  const std::size_t n = t.size();
  for (double q : query) {
    // Ordinary comparison here: queries at or before the first time, including an exact hit on it,
    // take y[0] without arithmetic. Later samples are held the same way.
    if (q <= t[0]) {
      out.push_back(y[0]);
      continue;
    }
    if (q >= t[n - 1]) {
      out.push_back(y[n - 1]);
      continue;
    }
    // Finds the first k with t[k] >= q under the total order, where -0.0 sorts below +0.0. Because
    // t[0] < q < t[n-1] here, k stays in 1..n-1 and k - 1 is a valid index.
    std::size_t k = 0;
    while (std::strong_order(t[k], q) < 0) ++k;
    // Only a bitwise-equal time counts as a hit, so a query of -0.0 does not hit a stored +0.0 and
    // is interpolated from the interval that ends there.
    if (std::strong_order(t[k], q) == 0) {
      out.push_back(y[k]);
      continue;
    }
    const std::size_t i = k - 1;
    const double h = t[k] - t[i], dt = q - t[i];
    // Spline coefficients are stored as (b, c, d) per interval and evaluated in Horner form. With
    // two samples (n == 2) the cubic branch is skipped and the linear formula is used, so both
    // rules agree bit for bit. The linear form keeps this exact operation order; for t = {0, 4,
    // 6}, y = {1, 7, -3}, q = 1 it gives (6 * 1) / 4 + 1 = 2.5.
    if (interp == Interpolation::ZeroOrderHold)
      out.push_back(y[i]);
    else if (interp == Interpolation::CubicSpline && n > 2)
      out.push_back(y[i] + ((coef[3 * i + 2] * dt + coef[3 * i + 1]) * dt + coef[3 * i]) * dt);
    else
      out.push_back(((y[k] - y[i]) * dt) / h + y[i]);
  }
  return out;
}

// Second-derivative unknowns of the natural spline from a dense Gaussian
// elimination with partial pivoting of the full n x n system.
std::vector<double> dense_spline_c(const std::vector<double>& t, const std::vector<double>& y) {
  const std::size_t n = t.size();
  // Augmented n x (n + 1) matrix. Rows 0 and n - 1 force c = 0 at the ends (natural spline). Each
  // interior row is h0*c[k-1] + 2(h0+h1)*c[k] + h1*c[k+1] = 3*(right slope - left slope). For t =
  // {0, 1, 2}, y = {0, 1, 0} the middle row is c0 + 4c1 + c2 = -6, which gives c1 = -1.5.
  std::vector<std::vector<double>> a(n, std::vector<double>(n + 1, 0.0));
  a[0][0] = 1.0;
  a[n - 1][n - 1] = 1.0;
  for (std::size_t k = 1; k + 1 < n; ++k) {
    double h0 = t[k] - t[k - 1], h1 = t[k + 1] - t[k];
    a[k][k - 1] = h0;
    a[k][k] = 2 * (h0 + h1);
    a[k][k + 1] = h1;
    a[k][n] = 3 * ((y[k + 1] - y[k]) / h1 - (y[k] - y[k - 1]) / h0);
  }
  // Gauss-Jordan elimination: each column is cleared from every other row, not just the rows below
  // it, so the matrix ends diagonal. Each unknown is then the right-hand side divided by its
  // diagonal entry. The interior rows are diagonally dominant, so a pivot never vanishes.
  for (std::size_t col = 0; col < n; ++col) {
    std::size_t piv = col;
    for (std::size_t r = col + 1; r < n; ++r)
      if (std::fabs(a[r][col]) > std::fabs(a[piv][col])) piv = r;
    std::swap(a[col], a[piv]);
    for (std::size_t r = 0; r < n; ++r) {
      if (r == col) continue;
      double f = a[r][col] / a[col][col];
      for (std::size_t c = col; c <= n; ++c) a[r][c] -= f * a[col][c];
    }
  }
  std::vector<double> c(n);
  for (std::size_t k = 0; k < n; ++k) c[k] = a[k][n] / a[k][k];
  return c;
}

// Times start between -2.95 and -1 and rise by at least 0.05 each step, so they are finite and
// strictly increasing, as resampling requires.
std::vector<double> random_times(std::mt19937_64& rng, std::size_t n) {
  std::uniform_real_distribution<double> gap(0.05, 2.0);
  std::vector<double> t(n);
  double x = -3.0;
  for (auto& v : t) v = (x += gap(rng));
  return t;
}

std::vector<double> random_values(std::mt19937_64& rng, std::size_t n) {
  std::uniform_real_distribution<double> val(-10.0, 10.0);
  std::vector<double> y(n);
  for (auto& v : y) v = val(rng);
  return y;
}

}  // namespace

// ---------------------------------------------------------------- interpolation

TEST(Interpolation, EnumValuesAndNames) {
  // The numeric values are fixed, and interpolation_from_value accepts only 0 to 2; 3 and -1 give
  // no value.
  EXPECT_EQ(static_cast<int>(Interpolation::Linear), 0);
  EXPECT_EQ(static_cast<int>(Interpolation::ZeroOrderHold), 1);
  EXPECT_EQ(static_cast<int>(Interpolation::CubicSpline), 2);
  EXPECT_EQ(kv::interpolation_name(Interpolation::Linear), "Linear");
  EXPECT_EQ(kv::interpolation_name(Interpolation::ZeroOrderHold), "ZeroOrderHold");
  EXPECT_EQ(kv::interpolation_name(Interpolation::CubicSpline), "CubicSpline");
  EXPECT_EQ(kv::interpolation_from_value(2), Interpolation::CubicSpline);
  EXPECT_EQ(kv::interpolation_from_value(3), std::nullopt);
  EXPECT_EQ(kv::interpolation_from_value(-1), std::nullopt);
}

TEST(Interpolation, HandComputedCases) {
  struct Case {
    std::vector<double> t, y;
    Interpolation interp;
    std::vector<double> q, want;
  };
  const auto L = Interpolation::Linear, Z = Interpolation::ZeroOrderHold, C = Interpolation::CubicSpline;
  // Queries outside the sample range take the end value (q = -1 gives 0, q = 3 gives 20). In the
  // spline case the first piece is x + 1.5x² - 0.5x³, so q = 0.5 gives 0.5 * 1.5 + 0 - 0.0625 =
  // 0.6875.
  const Case cases[] = {
      // Ends held, an exact hit, and a midpoint.
      {{0, 1, 2}, {0, 10, 20}, L, {-1, 0.5, 1, 3}, {0, 5, 10, 20}},
      {{0, 1, 2}, {0, 10, 20}, Z, {0.5, 1, 1.5}, {0, 10, 10}},
      // Uneven spacing: 1 + (7 - 1) * 1 / 4 and the value before the gap.
      {{0, 4, 6}, {1, 7, -3}, L, {1, 5, 5.5}, {2.5, 2, -0.5}},
      {{0, 4, 6}, {1, 7, -3}, Z, {3.999, 4, 5.999, 6, 100}, {1, 7, 7, -3, -3}},
      // One point: that value everywhere, under every rule.
      {{3}, {4}, L, {-1, 3, 10}, {4, 4, 4}},
      {{3}, {4}, Z, {-1, 3, 10}, {4, 4, 4}},
      {{3}, {4}, C, {-1, 3, 10}, {4, 4, 4}},
      // Natural spline through (0,0), (1,1), (2,0).
      {{0, 1, 2}, {0, 1, 0}, C, {0.5, 1, 1.5, 2}, {0.6875, 1, 0.6875, 0}},
      // Linear data: the natural spline is the line itself.
      {{0, 1, 3, 4}, {0, 2, 6, 8}, C, {0.5, 2, 3.25}, {1, 4, 6.5}},
  };
  for (const auto& c : cases) {
    auto tr = make_trace(c.t, {{"x", c.y}});
    auto out = kv::resample(tr, c.q, c.interp);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(*out->signal("x"), c.want) << kv::interpolation_name(c.interp);
    // Resampling replaces the time axis with the query times exactly.
    EXPECT_EQ(out->times(), c.q);
  }
}

TEST(Interpolation, SplineCoefficientsOfSmallCases) {
  std::vector<double> t{0, 1, 2}, y{0, 1, 0};
  // Three coefficients (b, c, d) per interval, 3 * (n - 1) in all. Two points give the slope (7 -
  // 2) / (3 - 1) = 2.5 with c = d = 0, and one point gives no coefficients.
  EXPECT_EQ(kv::cubic_spline_coefficients(t, y), (std::vector<double>{1.5, 0, -0.5, 0, -1.5, 0.5}));
  // Two points: one straight line.
  std::vector<double> t2{1, 3}, y2{2, 7};
  EXPECT_EQ(kv::cubic_spline_coefficients(t2, y2), (std::vector<double>{2.5, 0, 0}));
  std::vector<double> t1{1}, y1{2};
  EXPECT_TRUE(kv::cubic_spline_coefficients(t1, y1).empty());
}

TEST(Interpolation, TwoPointSplineIsTheLine) {
  // Two samples take the linear path, so the two rules agree bit for bit
  // also where the line rounds.
  auto exact = make_trace({1, 5}, {{"x", {2, -6}}});
  // 0 and 9 lie outside [1, 5] and take the end values. For 4.75 the linear form gives (-8 * 3.75)
  // / 4 + 2 = -5.5.
  std::vector<double> q{0, 1.5, 2, 4.75, 9};
  auto lin = kv::resample(exact, q, Interpolation::Linear).value();
  auto cub = kv::resample(exact, q, Interpolation::CubicSpline).value();
  EXPECT_TRUE(same_bits(*lin.signal("x"), *cub.signal("x")));
  EXPECT_EQ(*cub.signal("x"), (std::vector<double>{2, 1, 0, -5.5, -6}));
  // Inexact decimal samples, where any different evaluation order would show up in the low bits.
  auto tr = make_trace({0.1, 0.7}, {{"x", {0.3, -1.9}}});
  std::vector<double> q2{0.2, 0.33, 0.5, 0.69};
  lin = kv::resample(tr, q2, Interpolation::Linear).value();
  cub = kv::resample(tr, q2, Interpolation::CubicSpline).value();
  EXPECT_TRUE(same_bits(*lin.signal("x"), *cub.signal("x")));
}

TEST(Interpolation, NaturalSplineAgreesWithDenseSolveAndIsSmooth) {
  std::mt19937_64 rng(7);
  for (std::size_t n = 3; n <= 14; ++n) {
    auto t = random_times(rng, n);
    auto y = random_values(rng, n);
    auto coef = kv::cubic_spline_coefficients(t, y);
    ASSERT_EQ(coef.size(), 3 * (n - 1));
    auto c = dense_spline_c(t, y);
    // The c entry of each interval (index 3k + 1) must match the dense solve. The last unknown has
    // no interval of its own; it is covered by the end-curvature check below.
    for (std::size_t k = 0; k + 1 < n; ++k) EXPECT_NEAR(coef[3 * k + 1], c[k], 1e-10) << n << " " << k;
    // Value, slope and curvature of each piece at its right end match the
    // next piece at its left end; the knots are interpolated; the ends are natural.
    auto piece = [&](std::size_t k, double dt, int deriv) {
      double b = coef[3 * k], cc = coef[3 * k + 1], d = coef[3 * k + 2];
      if (deriv == 0) return y[k] + b * dt + cc * dt * dt + d * dt * dt * dt;
      if (deriv == 1) return b + 2 * cc * dt + 3 * d * dt * dt;
      return 2 * cc + 6 * d * dt;
    };
    for (std::size_t k = 0; k + 1 < n; ++k) {
      double h = t[k + 1] - t[k];
      EXPECT_NEAR(piece(k, h, 0), y[k + 1], 1e-9);
      if (k + 2 < n) {
        EXPECT_NEAR(piece(k, h, 1), piece(k + 1, 0, 1), 1e-8);
        EXPECT_NEAR(piece(k, h, 2), piece(k + 1, 0, 2), 1e-8);
      }
    }
    // The left-end curvature is 2 * c0, which must be exactly zero. The right end is computed
    // through c and d of the last piece, so it is only near zero.
    EXPECT_EQ(piece(0, 0, 2), 0.0);
    EXPECT_NEAR(piece(n - 2, t[n - 1] - t[n - 2], 2), 0.0, 1e-8);
  }
}

TEST(Interpolation, WalkAndBisectionMatchThePlainRule) {
  std::mt19937_64 rng(11);
  // Sizes 1 and 2 reach the early end-value and two-point paths; larger sizes reach the walk and
  // the bisection.
  for (std::size_t n : {1u, 2u, 3u, 5u, 40u, 333u}) {
    auto t = random_times(rng, n);
    auto y = random_values(rng, n);
    auto coef = kv::cubic_spline_coefficients(t, y);
    // Queries: exact sample times, their neighbours, points outside and a
    // dense and a sparse sweep; sorted, then shuffled.
    std::vector<double> q;
    // Each sample time and its neighbours one ULP away on either side, so exact hits and points
    // just inside each interval are both covered.
    for (double x : t) {
      q.push_back(x);
      q.push_back(std::nextafter(x, kInf));
      q.push_back(std::nextafter(x, -kInf));
    }
    // Drawn one unit past each end, so the end-holding paths are covered too.
    std::uniform_real_distribution<double> u(t.front() - 1, t.back() + 1);
    for (int i = 0; i < 500; ++i) q.push_back(u(rng));
    std::sort(q.begin(), q.end());
    q.erase(std::unique(q.begin(), q.end()), q.end());
    std::vector<double> sparse;
    // Every 37th query, so consecutive queries skip over many intervals.
    for (std::size_t i = 0; i < q.size(); i += 37) sparse.push_back(q[i]);
    auto shuffled = q;
    // resample_values must also give the reference result for queries in random order.
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    for (auto interp : {Interpolation::Linear, Interpolation::ZeroOrderHold, Interpolation::CubicSpline}) {
      for (const auto* qs : {&q, &sparse, &shuffled}) {
        auto got = kv::resample_values(t, y, coef, interp, *qs);
        EXPECT_TRUE(same_bits(got, reference_resample(t, y, coef, interp, *qs)))
            << n << " " << kv::interpolation_name(interp);
      }
    }
  }
}

TEST(Interpolation, NegativeZeroIsNotAHitOnPositiveZero) {
  // With -0.0 not a hit on the stored +0.0, zero-order hold takes the value of the interval that
  // starts at -1.
  auto tr = make_trace({-1, 0.0, 1}, {{"x", {1, 2, 3}}});
  auto zoh = kv::resample(tr, {-0.0}, Interpolation::ZeroOrderHold).value();
  EXPECT_EQ((*zoh.signal("x"))[0], 1.0);
  zoh = kv::resample(tr, {0.0}, Interpolation::ZeroOrderHold).value();
  EXPECT_EQ((*zoh.signal("x"))[0], 2.0);
  // Symmetric: a stored -0.0 is not hit by +0.0; the linear rule then gives
  // 0 * slope + y[i] = +0.0 rather than the stored -0.0.
  auto neg = make_trace({-1, -0.0, 1}, {{"x", {1, -0.0, 3}}});
  auto lin = kv::resample(neg, {-0.0, 0.0}, Interpolation::Linear);
  // -0.0 == +0.0 under ordinary comparison, so the pair is not strictly increasing and is
  // rejected.
  ASSERT_FALSE(lin);  // -0.0 and +0.0 are not strictly increasing query times
  // Worked case: -0.0 hits the stored -0.0 and returns it with its sign. For +0.0, dt = 0.0 -
  // (-0.0) = +0.0 and ((3 + 0.0) * 0) / 1 + (-0.0) = +0.0.
  auto a = kv::resample(neg, {-0.0}, Interpolation::Linear).value();
  auto b = kv::resample(neg, {0.0}, Interpolation::Linear).value();
  EXPECT_TRUE(std::signbit((*a.signal("x"))[0]));
  EXPECT_FALSE(std::signbit((*b.signal("x"))[0]));
}

TEST(Interpolation, Failures) {
  // The queries {2, 1} and NaN are both invalid, but the expectations require the empty-trace
  // error to win.
  auto empty = make_trace({}, {{"x", {}}});
  // The empty trace is reported before the (also bad) query times.
  for (auto interp : {Interpolation::Linear, Interpolation::CubicSpline}) {
    EXPECT_EQ(kv::resample(empty, {2, 1}, interp).error().display(),
              "cannot evaluate robustness over an empty trace; add at least one timed sample first");
    EXPECT_EQ(kv::PreparedTrace::prepare(empty, interp).resample({kNaN}).error().kind(),
              CoreError::Kind::EmptyTrace);
  }
  auto tr = make_trace({0, 1, 2}, {{"x", {0, 1, 2}}});
  struct Bad {
    std::vector<double> q;
    std::string msg;
  };
  // Query errors name the offending time and, for ordering faults, the time it follows.
  const Bad bad[] = {
      {{1, 1}, "trace times must strictly increase, but time 1 does not follow 1"},
      {{2, 1}, "trace times must strictly increase, but time 1 does not follow 2"},
      {{kNaN}, "a trace time was not finite: NaN"},
      {{0, -kInf}, "a trace time was not finite: -inf"},
  };
  for (const auto& b : bad) {
    EXPECT_EQ(kv::resample(tr, b.q, Interpolation::Linear).error().display(), b.msg);
    EXPECT_EQ(kv::PreparedTrace::prepare(tr, Interpolation::CubicSpline).resample(b.q).error().display(), b.msg);
  }
  // Overflowing differences give a non-finite value and no trace.
  auto big = make_trace({0, 1}, {{"x", {1e308, -1e308}}});
  EXPECT_EQ(kv::resample(big, {0.5}, Interpolation::Linear).error().display(),
            "a trace value was not finite: -inf");
  EXPECT_TRUE(kv::resample(big, {0, 1}, Interpolation::Linear));  // exact hits never compute
}

TEST(Interpolation, EmptyQueryKeepsEveryName) {
  // Signals are inserted as b then a, but variables() lists them as a, b.
  auto tr = make_trace({0, 1}, {{"b", {1, 2}}, {"a", {3, 4}}});
  for (auto interp : {Interpolation::Linear, Interpolation::ZeroOrderHold, Interpolation::CubicSpline}) {
    auto out = kv::resample(tr, {}, interp).value();
    EXPECT_TRUE(out.is_empty());
    EXPECT_EQ(out.variables(), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(out.signal("a")->empty());
  }
}

TEST(Interpolation, PreparedMatchesDirectBitForBit) {
  std::mt19937_64 rng(3);
  // Each size runs all three rules on two signals, comparing the prepared path with the direct
  // path.
  for (std::size_t n : {1u, 2u, 3u, 17u, 200u}) {
    auto t = random_times(rng, n);
    auto tr = make_trace(t, {{"v", random_values(rng, n)}, {"u", random_values(rng, n)}});
    std::uniform_real_distribution<double> u(t.front() - 0.5, t.back() + 0.5);
    std::vector<double> q(300);
    for (auto& x : q) x = u(rng);
    // Adding the sample times themselves covers exact hits.
    q.insert(q.end(), t.begin(), t.end());
    std::sort(q.begin(), q.end());
    q.erase(std::unique(q.begin(), q.end()), q.end());
    for (auto interp : {Interpolation::Linear, Interpolation::ZeroOrderHold, Interpolation::CubicSpline}) {
      auto prepared = kv::PreparedTrace::prepare(tr, interp);
      EXPECT_EQ(prepared.signals().size(), 2u);
      // Prepared signals are ordered by name: "u" comes first although "v" was inserted first.
      EXPECT_EQ(prepared.signals()[0].name, "u");
      // Coefficients are kept only for the spline with at least two samples. Two samples still
      // resample along the linear path.
      EXPECT_EQ(prepared.signals()[0].coefficients.has_value(), interp == Interpolation::CubicSpline && n >= 2);
      auto direct = kv::resample(tr, q, interp).value();
      auto again = prepared.resample(q).value();
      EXPECT_EQ(again.variables(), direct.variables());
      for (const auto& name : direct.variables())
        EXPECT_TRUE(same_bits(*again.signal(name), *direct.signal(name))) << n << " " << name;
    }
  }
}

TEST(Interpolation, PreparedOwnsItsCopy) {
  auto tr = make_trace({0, 1, 2}, {{"x", {0, 1, 0}}});
  auto prepared = kv::PreparedTrace::prepare(tr, Interpolation::CubicSpline);
  // Later inserts into the source, including a second "x", must not reach the prepared copy. The
  // result is still the spline of {0, 1, 0}: 0.6875 at 0.5.
  ASSERT_TRUE(tr.insert_signal("y", {5, 5, 5}));
  ASSERT_TRUE(tr.insert_signal("x", {9, 9, 9}));
  auto out = prepared.resample({0.5}).value();
  EXPECT_EQ(out.variables(), (std::vector<std::string>{"x"}));
  EXPECT_EQ((*out.signal("x"))[0], 0.6875);
}

// ---------------------------------------------------------------- ring buffer

namespace {

// Only for capacities the caller knows are valid.
RingBuffer ring(std::uint64_t capacity) { return RingBuffer::make(capacity).value(); }

// Returns the sample a push evicted, or nullopt while the buffer was not full. A rejected push is
// reported as a test failure and also yields nullopt.
std::optional<RingSample> push_ok(RingBuffer& b, double t, double v) {
  auto r = b.push(t, v);
  EXPECT_TRUE(r) << r.error().display();
  return r ? *r : std::nullopt;
}

}  // namespace

TEST(RingBuffer, Construction) {
  // Zero capacity is a reported error. Capacities that cannot be allocated, including anything
  // above kMaxCapacity, throw std::bad_alloc instead.
  EXPECT_EQ(RingBuffer::make(0).error().display(),
            "invalid ring buffer configuration: capacity must be at least 1");
  EXPECT_EQ(ring(4).repr(), "RingBuffer(len=0, capacity=4)");
  EXPECT_THROW((void)RingBuffer::make(std::uint64_t{1} << 63), std::bad_alloc);
  EXPECT_THROW((void)RingBuffer::make(std::numeric_limits<std::uint64_t>::max()), std::bad_alloc);
  EXPECT_THROW((void)RingBuffer::make(RingBuffer::kMaxCapacity + 1), std::bad_alloc);
  // A large window costs address space, not memory, until it fills.
  auto big = RingBuffer::make(std::uint64_t{1} << 26);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->get(0), std::nullopt);
}

TEST(RingBuffer, EvictionAndStatistics) {
  auto b = ring(3);
  EXPECT_EQ(push_ok(b, 0, 1), std::nullopt);
  EXPECT_EQ(push_ok(b, 1, 2), std::nullopt);
  EXPECT_EQ(push_ok(b, 2, 3), std::nullopt);
  // The fourth push into capacity 3 evicts and returns the oldest sample. The statistics then
  // cover {2, 3, 4}: mean 3, and sample variance (1 + 0 + 1) / (3 - 1) = 1.
  EXPECT_EQ(push_ok(b, 3, 4), (RingSample{0.0, 1.0}));
  EXPECT_EQ(b.len(), 3u);
  EXPECT_TRUE(b.is_full());
  EXPECT_EQ(b.front(), (RingSample{1.0, 2.0}));
  EXPECT_EQ(b.mean(), 3.0);
  EXPECT_EQ(b.variance(), 1.0);
  EXPECT_EQ(b.std_dev(), 1.0);
  EXPECT_EQ(b.min(), 2.0);
  EXPECT_EQ(b.max(), 4.0);
  EXPECT_EQ(b.time_range(), (std::pair{1.0, 3.0}));
  EXPECT_EQ(b.repr(), "RingBuffer(len=3, capacity=3)");

  auto one = ring(1);
  EXPECT_EQ(push_ok(one, 0, 5), std::nullopt);
  EXPECT_EQ(push_ok(one, 1, 7), (RingSample{0.0, 5.0}));
  EXPECT_EQ(one.mean(), 7.0);
  // One sample leaves no n - 1 degrees of freedom, so variance and standard deviation have no
  // value.
  EXPECT_EQ(one.variance(), std::nullopt);
  EXPECT_EQ(one.std_dev(), std::nullopt);
}

TEST(RingBuffer, PushChecks) {
  auto b = ring(8);
  // A repeated time, and one 0.5e-9 earlier, are both accepted: small steps back inside a slack of
  // about 1e-9 pass.
  push_ok(b, 5, 0);
  push_ok(b, 5, 1);
  push_ok(b, 5 - 0.5e-9, 2);
  struct Bad {
    double t, v;
    std::string msg;
  };
  // When both time and value are bad, the time is reported. A time 0.01 back is far outside the
  // slack.
  const Bad bad[] = {
      {4.99, 0, "trace times must strictly increase, but time 4.99 does not follow 5"},
      {kNaN, 0, "a trace time was not finite: NaN"},
      {6, kInf, "a trace value was not finite: inf"},
      {kNaN, kInf, "a trace time was not finite: NaN"},
      {-kInf, 0, "a trace time was not finite: -inf"},
  };
  for (const auto& c : bad) {
    auto r = b.push(c.t, c.v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.msg);
  }
  // Failed pushes changed nothing.
  EXPECT_EQ(b.len(), 3u);
  // (0 + 1 + 2) / 3: the rejected pushes left the statistics untouched.
  EXPECT_EQ(b.mean(), 1.0);
  EXPECT_EQ(b.back(), (RingSample{5 - 0.5e-9, 2.0}));
}

TEST(RingBuffer, EmptyAnswersNothing) {
  auto b = ring(2);
  EXPECT_EQ(b.mean(), std::nullopt);
  EXPECT_EQ(b.variance(), std::nullopt);
  EXPECT_EQ(b.std_dev(), std::nullopt);
  EXPECT_EQ(b.min(), std::nullopt);
  EXPECT_EQ(b.max(), std::nullopt);
  EXPECT_EQ(b.front(), std::nullopt);
  EXPECT_EQ(b.back(), std::nullopt);
  EXPECT_EQ(b.pop_front(), std::nullopt);
  EXPECT_EQ(b.pop_back(), std::nullopt);
  EXPECT_EQ(b.time_range(), std::nullopt);
  EXPECT_EQ(b.at_time(0), std::nullopt);
  EXPECT_EQ(b.closest_to_time(0), std::nullopt);
  EXPECT_TRUE(b.between(-1, 1).empty());
  EXPECT_EQ(b.get(0), std::nullopt);
  EXPECT_EQ(b.item(0), std::nullopt);
  EXPECT_EQ(b.item(-1), std::nullopt);
  EXPECT_EQ(b.len(), 0u);
  EXPECT_TRUE(b.is_empty());
  EXPECT_EQ(kv::kRingIndexOutOfRange, "ring buffer index out of range");
}

TEST(RingBuffer, PositionalAccessAcrossTheWrap) {
  auto b = ring(4);
  // Seven pushes into capacity 4 evict times 0 to 2, so the storage has wrapped.
  for (int i = 0; i < 7; ++i) push_ok(b, i, 10 * i);  // holds times 3..6, head wrapped
  struct Case {
    std::int64_t index;
    std::optional<double> time;
  };
  // Non-negative indices count from the oldest sample and negative ones from the newest (-1 is
  // time 6, -4 is time 3). Anything outside -4..3, including both int64 extremes, has no value.
  const Case cases[] = {{0, 3}, {3, 6}, {-1, 6}, {-4, 3}, {-2, 5}, {4, std::nullopt}, {-5, std::nullopt},
                        {std::numeric_limits<std::int64_t>::min(), std::nullopt},
                        {std::numeric_limits<std::int64_t>::max(), std::nullopt}};
  for (const auto& c : cases) {
    auto s = b.item(c.index);
    ASSERT_EQ(s.has_value(), c.time.has_value()) << c.index;
    if (s) {
      EXPECT_EQ(*s, (RingSample{*c.time, 10 * *c.time}));
    }
  }
  EXPECT_EQ(b.get(3), (RingSample{6, 60}));
  EXPECT_EQ(b.get(4), std::nullopt);
  // Popping one sample from each end leaves times 4 and 5.
  EXPECT_EQ(b.pop_back(), (RingSample{6, 60}));
  EXPECT_EQ(b.pop_front(), (RingSample{3, 30}));
  EXPECT_EQ(b.time_range(), (std::pair{4.0, 5.0}));
}

TEST(RingBuffer, TimeLookups) {
  auto b = ring(8);
  push_ok(b, 1.0, 10);
  push_ok(b, 2.0, 20);
  // at_time matches within the slack: 0.5e-9 either side hits, 2e-9 misses, and 1.5 has no sample.
  EXPECT_EQ(b.at_time(1 + 0.5e-9), 10.0);
  EXPECT_EQ(b.at_time(1 - 0.5e-9), 10.0);
  EXPECT_EQ(b.at_time(2), 20.0);
  EXPECT_EQ(b.at_time(1.5), std::nullopt);
  EXPECT_EQ(b.at_time(1 + 2e-9), std::nullopt);
  struct Closest {
    double t, want;
  };
  // 1.5 is equally far from 1 and 2, and the earlier sample wins. Queries outside the held range
  // go to the nearest end.
  for (auto c : {Closest{1.5, 1.0}, Closest{1.6, 2.0}, Closest{-7, 1.0}, Closest{9, 2.0}, Closest{1.4, 1.0}})
    EXPECT_EQ(b.closest_to_time(c.t)->time, c.want) << c.t;
  struct Between {
    double s, e;
    std::vector<double> times;
  };
  // Bounds are inclusive and widened by the slack. Reversed bounds select nothing.
  const Between bw[] = {
      {1, 2, {1, 2}},
      {2, 1, {}},
      {1 + 0.5e-9, 2 - 0.5e-9, {1, 2}},
      {1 + 2e-9, 2 - 2e-9, {}},
      {0, 1, {1}},
      {2, 2, {2}},
      {-5, 5, {1, 2}},
  };
  for (const auto& c : bw) {
    std::vector<double> got;
    for (auto s : b.between(c.s, c.e)) got.push_back(s.time);
    EXPECT_EQ(got, c.times) << c.s << " " << c.e;
  }
  // Several samples within the slack: the oldest wins.
  push_ok(b, 2 + 0.5e-9, 25);
  // Both 2 and 2 + 0.5e-9 lie within the slack of the query; the oldest, value 20, is returned.
  EXPECT_EQ(b.at_time(2 + 0.5e-9), 20.0);
  EXPECT_EQ(b.between(2, 2).size(), 2u);
}

TEST(RingBuffer, ClearAndDrainRestart) {
  auto b = ring(3);
  push_ok(b, 10, 1);
  push_ok(b, 11, 2);
  b.clear();
  EXPECT_TRUE(b.is_empty());
  // After clear, a time far below the earlier 10 and 11 is accepted, so the time limit is reset
  // too.
  EXPECT_EQ(push_ok(b, -100, 4), std::nullopt);
  EXPECT_EQ(b.mean(), 4.0);
  push_ok(b, -99, 0.1);
  push_ok(b, -98, 0.7);
  while (b.pop_front()) {
  }
  EXPECT_EQ(b.mean(), std::nullopt);
  push_ok(b, -1000, 0.3);
  // Draining by pops brings the running sums back to exactly zero, so the next single sample gives
  // its own value exactly.
  EXPECT_EQ(b.mean(), 0.3);  // the drained statistics were exactly zero
  EXPECT_EQ(b.variance(), std::nullopt);
}

TEST(RingBuffer, WelfordTracksTwoPass) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> val(-1e3, 1e3);
  // Operation 0 pops the front, 1 pops the back, and 2 to 9 push, so the buffer mostly fills and
  // evicts.
  std::uniform_int_distribution<int> op(0, 9);
  for (std::uint64_t cap : {1u, 2u, 5u, 64u}) {
    auto b = ring(cap);
    std::vector<double> held;  // oldest first
    double t = 0;
    for (int step = 0; step < 3000; ++step) {
      int o = op(rng);
      if (o == 0) {
        b.pop_front();
        if (!held.empty()) held.erase(held.begin());
      } else if (o == 1) {
        b.pop_back();
        if (!held.empty()) held.pop_back();
      } else {
        double v = val(rng) + 5e3;  // an offset keeps the mean away from zero
        push_ok(b, t += 1, v);
        held.push_back(v);
        // Mirrors eviction: a push beyond capacity drops the oldest entry.
        if (held.size() > cap) held.erase(held.begin());
      }
      ASSERT_EQ(b.len(), held.size());
      if (held.empty()) {
        EXPECT_EQ(b.mean(), std::nullopt);
        continue;
      }
      double sum = 0;
      for (double v : held) sum += v;
      const double mean = sum / static_cast<double>(held.size());
      double m2 = 0;
      for (double v : held) m2 += (v - mean) * (v - mean);
      // The incremental mean may drift by rounding, so it is checked within a tolerance scaled to
      // the values, which lie between 4000 and 6000.
      EXPECT_NEAR(*b.mean(), mean, 1e-9 * 5e3);
      EXPECT_EQ(*b.min(), *std::min_element(held.begin(), held.end()));
      EXPECT_EQ(*b.max(), *std::max_element(held.begin(), held.end()));
      if (held.size() >= 2) {
        const double var = m2 / static_cast<double>(held.size() - 1);
        EXPECT_NEAR(*b.variance(), var, 1e-6 * (1 + var));
      }
      if (step % 100 == 0) {
        // Exact two-pass values, computed the same way, oldest to newest.
        b.recompute_statistics();
        EXPECT_EQ(*b.mean(), mean);
        if (held.size() >= 2) {
          EXPECT_EQ(*b.variance(), m2 / static_cast<double>(held.size() - 1));
        }
      }
    }
  }
}

TEST(RingBuffer, SmallStepsBackCannotDrift) {
  // Each push only 0.9e-9 below the one before it: relative to the newest
  // sample alone every step would pass, walking the window back without
  // bound. Against the largest time held, only the first step passes.
  auto b = ring(1000);
  // Step 0.9e-9 back passes against 5; 1.8e-9 back does not, because the test is against the
  // largest held time, not the newest one.
  push_ok(b, 5, 0);
  push_ok(b, 5 - 0.9e-9, 1);
  auto r = b.push(5 - 1.8e-9, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "trace times must strictly increase, but time 4.9999999982 does not follow 5");

  double t = 5 - 0.9e-9;
  // Every push in this walk is at least 1.8e-9 below 5, so every one fails and only the first two
  // samples remain.
  for (int i = 0; i < 2000; ++i) (void)b.push(t -= 0.9e-9, i);
  ASSERT_EQ(b.len(), 2u);
  // Many steps up, each followed by a small step back.
  for (int i = 1; i <= 400; ++i) {
    push_ok(b, 5 + i * 1e-3, i);
    (void)b.push(5 + i * 1e-3 - 0.9e-9, -i);
    (void)b.push(5 + i * 1e-3 - 1.8e-9, -i);
  }
  // No held time falls more than the slack below any earlier one, so every
  // lookup by time still finds its sample.
  for (std::uint64_t j = 0; j < b.len(); ++j)
    for (std::uint64_t i = 0; i < j; ++i) ASSERT_GE(b.get(j)->time, b.get(i)->time - 1e-9) << i << " " << j;
  // The exact time is the older of the close pair, so at_time returns i. The ±1e-4 window holds
  // both samples, with i first.
  for (int i = 1; i <= 400; ++i) {
    EXPECT_EQ(b.at_time(5 + i * 1e-3), i);
    auto in = b.between(5 + i * 1e-3 - 1e-4, 5 + i * 1e-3 + 1e-4);
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(in[0].value, i);
  }
}

TEST(RingBuffer, CeilingFollowsTheHeldSamples) {
  // pop_back restores the ceiling of the sample that becomes newest.
  auto b = ring(4);
  // After 6 is popped, the limit falls back to 5, so 5.5 is accepted.
  push_ok(b, 5, 0);
  push_ok(b, 6, 0);
  b.pop_back();
  EXPECT_TRUE(b.push(5.5, 0));
  b.pop_back();
  push_ok(b, 5 - 0.9e-9, 0);
  b.pop_back();
  // 5 is still held, so 5 - 0.9e-9 passes again and 5 - 1.8e-9 is refused.
  EXPECT_TRUE(b.push(5 - 0.9e-9, 0));
  EXPECT_FALSE(b.push(5 - 1.8e-9, 0));
  // An evicted sample no longer counts: only the samples held block a push.
  auto one = ring(1);
  push_ok(one, 5, 0);
  push_ok(one, 5 - 0.9e-9, 0);
  // Capacity 1 evicted the 5, so the limit is now 5 - 0.9e-9, and 5 - 1.8e-9 lies within the slack
  // of it.
  EXPECT_TRUE(one.push(5 - 1.8e-9, 0));
  // Once empty, anything goes.
  one.pop_front();
  EXPECT_TRUE(one.push(-50, 0));
}

// The builders that copy a borrowed span check it while copying; they must
// accept and refuse exactly what the builders that take a vector do, with the
// same first fault, wherever in its block that fault falls.
TEST(Trace, CopyingBuildersMatchTheTakingOnes) {
  std::mt19937_64 rng(11);
  const double faults[] = {kNaN, kInf, -kInf, 0.0, -1.0};
  for (int round = 0; round < 400; ++round) {
    // One round in four uses up to 7 samples and the rest up to 2999, so faults land both in short
    // inputs and deep inside long ones.
    const std::size_t n = round % 4 == 0 ? rng() % 8 : rng() % 3000;
    std::vector<double> t(n);
    double now = -50.0;
    for (double& x : t) x = now += std::uniform_real_distribution<double>(0.001, 2.0)(rng);
    std::vector<double> v(n);
    for (double& x : v) x = std::normal_distribution<double>()(rng);
    for (int k = 0, m = static_cast<int>(rng() % 3); k < m && n > 0; ++k) {
      const std::size_t at = rng() % n;
      // NaN, inf and -inf replace the time. 0.0 repeats the previous time and -1.0 steps back from
      // it. At index 0 those two leave the time unchanged, because a finite fault keeps t[at].
      // Value faults use only the three non-finite entries.
      const double f = faults[rng() % 5];
      // 0 repeats the previous time, -1 steps back from it.
      t[at] = f == 0.0 && at > 0 ? t[at - 1] : f == -1.0 && at > 0 ? t[at - 1] - 1.0 : std::isfinite(f) ? t[at] : f;
      if (rng() % 2) v[rng() % n] = faults[rng() % 3];
    }
    auto taken = Trace::make(t);
    auto copied = Trace::make_copy(t);
    ASSERT_EQ(taken.has_value(), copied.has_value()) << round;
    if (!taken) {
      EXPECT_EQ(taken.error().display(), copied.error().display());
      continue;
    }
    EXPECT_TRUE(same_bits(taken->times(), copied->times()));
    // Half the samples, so both builders also see a mismatched length (equal only when n is 0).
    // The second insert under "x" must end the same way in both.
    std::vector<double> shorter(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n / 2));
    for (std::vector<double>* values : {&v, &shorter}) {
      auto st_taken = taken->insert_signal("x", *values);
      auto st_copied = copied->insert_signal_copy("x", *values);
      ASSERT_EQ(st_taken.has_value(), st_copied.has_value()) << round;
      if (!st_taken) {
        EXPECT_EQ(st_taken.error().display(), st_copied.error().display());
      }
    }
    ASSERT_EQ(taken->variables(), copied->variables());
    if (const auto* x = taken->signal("x")) {
      EXPECT_TRUE(same_bits(*x, *copied->signal("x")));
    }
  }
}

TEST(Trace, SharingTimesKeepsTheSourceWhole) {
  auto src = make_trace({0, 1, 2.5}, {{"x", {1, 2, 3}}});
  // Shares only the time axis and its grid facts, with no signals.
  Trace shared = Trace::sharing_times(src);
  EXPECT_TRUE(shared.variables().empty());
  EXPECT_EQ(shared.times(), src.times());
  EXPECT_EQ(shared.grid_facts(), src.grid_facts());
  ASSERT_TRUE(shared.insert_signal("y", {4, 5, 6}));
  // A signal added to the sharing trace does not appear in the source.
  EXPECT_EQ(src.variables(), std::vector<std::string>{"x"});
  // Moving the sharing trace keeps its times and leaves the source's three samples in place.
  Trace moved = std::move(shared);
  EXPECT_EQ(moved.times(), src.times());
  EXPECT_EQ(src.len(), 3u);
}
