#include <gtest/gtest.h>

#include <cmath>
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
