#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "stats/binomial.hpp"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(IncompleteBeta, EndsAndNaN) {
  for (double a : {0.5, 1.0, 7.5}) {
    EXPECT_EQ(kv::regularized_incomplete_beta(a, 2.0, 0.0), 0.0);
    EXPECT_EQ(kv::regularized_incomplete_beta(a, 2.0, -1.0), 0.0);
    EXPECT_EQ(kv::regularized_incomplete_beta(a, 2.0, 1.0), 1.0);
    EXPECT_EQ(kv::regularized_incomplete_beta(a, 2.0, 3.0), 1.0);
  }
  EXPECT_TRUE(std::isnan(kv::regularized_incomplete_beta(2.0, 3.0, kNaN)));
}

// Closed forms: I_x(1, 1) = x, I_x(1, b) = 1 - (1 - x)^b, I_x(a, 1) = x^a,
// I_x(1/2, 1/2) = (2 / pi) asin(sqrt(x)).
TEST(IncompleteBeta, ClosedForms) {
  for (double x : {1e-6, 0.01, 0.2, 0.5, 0.73, 0.999}) {
    EXPECT_NEAR(kv::regularized_incomplete_beta(1.0, 1.0, x), x, 1e-14 * x + 1e-16);
    for (double p : {0.5, 2.0, 9.0, 40.0}) {
      EXPECT_NEAR(kv::regularized_incomplete_beta(1.0, p, x), 1.0 - std::pow(1.0 - x, p), 1e-13);
      EXPECT_NEAR(kv::regularized_incomplete_beta(p, 1.0, x), std::pow(x, p), 1e-13);
    }
    EXPECT_NEAR(kv::regularized_incomplete_beta(0.5, 0.5, x), 2.0 / M_PI * std::asin(std::sqrt(x)), 1e-13);
  }
  EXPECT_NEAR(kv::regularized_incomplete_beta(0.5, 0.5, 0.5), 0.5, 1e-15);
}

// Symmetry I_x(a, b) = 1 - I_{1-x}(b, a), across the switch between the two
// evaluation branches.
TEST(IncompleteBeta, Symmetry) {
  for (double a : {0.5, 3.0, 120.5})
    for (double b : {0.5, 4.0, 80.0})
      for (double x : {0.05, 0.4, 0.6, 0.95})
        EXPECT_NEAR(kv::regularized_incomplete_beta(a, b, x), 1.0 - kv::regularized_incomplete_beta(b, a, 1.0 - x),
                    1e-12);
}

// Past 2^40 for a + b the incomplete beta is no longer built on the Lanczos
// difference; the closed forms still hold there to near full precision:
// I_x(1, b) = 1 - (1 - x)^b, I_x(a, 1) = x^a, I_{1/2}(a, a) = 1/2.
TEST(IncompleteBeta, LargeShapesClosedForms) {
  for (double big : {1099511627776.0, 1e15, 1e19}) {
    for (double c : {0.01, 0.5, 1.0, 3.0, 10.0, 30.0}) {
      const double x = c / big;
      EXPECT_NEAR(kv::regularized_incomplete_beta(1.0, big, x), -std::expm1(big * std::log1p(-x)), 2e-15)
          << big << " " << c;
      const double y = 1.0 - x;
      EXPECT_NEAR(kv::regularized_incomplete_beta(big, 1.0, y), std::exp(big * std::log(y)),
                  1e-13 * std::exp(big * std::log(y)))
          << big << " " << c;
    }
    EXPECT_NEAR(kv::regularized_incomplete_beta(big / 2.0, big / 2.0, 0.5), 0.5, 1e-15) << big;
    for (double a : {3.0, 1e6}) {
      EXPECT_EQ(kv::regularized_incomplete_beta(a, big, 0.0), 0.0);
      EXPECT_EQ(kv::regularized_incomplete_beta(a, big, 1.0), 1.0);
      EXPECT_TRUE(std::isnan(kv::regularized_incomplete_beta(a, big, kNaN)));
    }
  }
}

// I_x(a, b) = 1 - I_{1-x}(b, a) for large shapes, on both sides of the mean and
// across the switch from the continued fraction to the asymptotic expansion.
TEST(IncompleteBeta, LargeShapesSymmetry) {
  const double s = 35184372088832.0;  // 2^45
  for (double a : {0.5, 3.0, 99999.0, 100001.0, 1e7, s / 2.0}) {
    const double b = s - a;
    const double sd = std::sqrt(a * b / (s * s * s));
    for (double z : {-3.0, -0.5, 0.0, 0.7, 4.0}) {
      // On the grid of 2^-53, so that 1 - x is exact.
      const double x = std::round((a / s + z * sd) * 9007199254740992.0) / 9007199254740992.0;
      if (!(x > 0.0 && x < 1.0)) continue;
      EXPECT_NEAR(kv::regularized_incomplete_beta(a, b, x) + kv::regularized_incomplete_beta(b, a, 1.0 - x), 1.0, 1e-14)
          << a << " " << z;
    }
  }
}

TEST(LnGamma, AgainstLibm) {
  for (double s : {0.5, 1.0, 1.5, 2.0, 10.0, 170.5, 1e5})
    EXPECT_NEAR(kv::ln_gamma_lanczos(s), std::lgamma(s), 1e-13 * std::max(1.0, std::fabs(std::lgamma(s))));
}

TEST(Intervals, LevelEchoedAndUnknownMethodIsWilson) {
  const auto w = kv::wilson_bounds(3, 9, 0.8);
  const auto u = kv::binomial_interval(3, 9, 0.8, static_cast<kv::IntervalMethod>(7));
  EXPECT_EQ(w.lower, u.lower);
  EXPECT_EQ(w.upper, u.upper);
  EXPECT_EQ(u.level, 0.8);
}

}  // namespace

namespace {

// The exact intervals run their two bisections side by side; each bound must be
// bit for bit the plain 100-step bisection on regularized_incomplete_beta. From
// a + b = kLargeShapeSum on, a bound is the end of the last bracket on its own
// side (the lower end for a lower bound) rather than its middle.
double plain_bisection(double a, double b, double goal, bool lower) {
  double lo = 0.0, hi = 1.0;
  for (int step = 0; step < 100; ++step) {
    const double mid = (lo + hi) / 2.0;
    if (kv::regularized_incomplete_beta(a, b, mid) < goal)
      lo = mid;
    else
      hi = mid;
  }
  if (a + b < kv::kLargeShapeSum) return (lo + hi) / 2.0;
  return lower ? lo : hi;
}

TEST(Intervals, ExactBoundsAreThePlainBisection) {
  const std::uint64_t cases[][2] = {{1, 2}, {1, 10}, {5, 10}, {9, 10}, {37, 200}, {1, 99498}, {49749, 99498},
                                    // a + b = kLargeShapeSum, the first sum on the other form
                                    {1, 99499}, {49749, 99499}, {1, 1000000}, {999999, 1000000},
                                    {123456, 1000000}, {3, 400000000000}, {5, 1099511627774},
                                    {549755813887, 1099511627774}};
  for (auto [k, n] : cases) {
    for (double level : {0.5, 0.9, 0.95, 0.999999}) {
      const double alpha = 1.0 - level;
      const double kd = static_cast<double>(k), nd = static_cast<double>(n);
      const auto cp = kv::clopper_pearson_bounds(k, n, level);
      EXPECT_EQ(std::bit_cast<std::uint64_t>(cp.lower),
                std::bit_cast<std::uint64_t>(plain_bisection(kd, nd - kd + 1.0, alpha / 2.0, true)))
          << k << "/" << n;
      EXPECT_EQ(std::bit_cast<std::uint64_t>(cp.upper),
                std::bit_cast<std::uint64_t>(plain_bisection(kd + 1.0, nd - kd, 1.0 - alpha / 2.0, false)))
          << k << "/" << n;
      const auto j = kv::jeffreys_bounds(k, n, level);
      EXPECT_EQ(std::bit_cast<std::uint64_t>(j.lower),
                std::bit_cast<std::uint64_t>(plain_bisection(kd + 0.5, nd - kd + 0.5, alpha / 2.0, true)))
          << k << "/" << n;
      EXPECT_EQ(std::bit_cast<std::uint64_t>(j.upper),
                std::bit_cast<std::uint64_t>(plain_bisection(kd + 0.5, nd - kd + 0.5, 1.0 - alpha / 2.0, false)))
          << k << "/" << n;
    }
  }
}

// The Lanczos form, as regularized_incomplete_beta takes it below
// kLargeShapeSum.
double lanczos_form(double a, double b, double x) {
  const double front = std::exp(kv::ln_gamma_lanczos(a + b) - kv::ln_gamma_lanczos(a) - kv::ln_gamma_lanczos(b) +
                                a * std::log(x) + b * std::log(1.0 - x));
  if (x < (a + 1.0) / (a + b + 2.0)) return front * kv::beta_continued_fraction(a, b, x) / a;
  return 1.0 - front * kv::beta_continued_fraction(b, a, 1.0 - x) / b;
}

// Where the incomplete beta leaves the Lanczos form, both forms still agree to
// a few 1e-9 of the smaller tail (the Lanczos form's own error there reaches
// about 1.3e-9 with a shape of 0.5): the value does not step at the switch.
TEST(IncompleteBeta, FormsAgreeWhereTheyMeet) {
  const double s = kv::kLargeShapeSum;
  for (double a : {0.5, 1.0, 7.0, 1000.0, 24875.0, 49750.0, 80000.5}) {
    const double b = s - a;
    const double mean = a / s, sd = std::sqrt(a * b / (s * s * (s + 1.0)));
    for (double z : {-3.0, -1.0, -0.25, 0.0, 0.5, 2.0, 4.0}) {
      const double x = mean + z * sd;
      if (!(x > 0.0 && x < 1.0)) continue;
      const double lanczos = lanczos_form(a, b, x);
      const double tail = std::min(lanczos, 1.0 - lanczos);
      EXPECT_NEAR(kv::regularized_incomplete_beta(a, b, x), lanczos, 3e-9 * tail) << a << " " << z;
    }
  }
}

}  // namespace
