#pragma once
// Binomial proportion confidence intervals, the regularised incomplete beta
// function behind the exact ones, and sample-size formulas. Pure functions:
// out-of-domain input gives a fixed value (an interval of [0, 1]), never an
// error, except in the sample-size formulas, which validate their input.
//
// The exact intervals invert the incomplete beta by a fixed 100-step
// bisection, and the incomplete beta stops its continued fraction after 199
// iterations: the bounds are meant to be reproducible to the bit on every
// platform, not accurate to the last ulp.
#include <cstdint>

#include "error.hpp"
#include "stats/config.hpp"
#include "stats/results.hpp"

namespace kv {

// Wilson (also for any unknown method code), Agresti-Coull, Clopper-Pearson or
// Jeffreys. A success count above `trials` counts as `trials`.
ConfidenceInterval binomial_interval(std::uint64_t successes, std::uint64_t trials, double level,
                                     IntervalMethod method);
ConfidenceInterval wilson_bounds(std::uint64_t successes, std::uint64_t trials, double level);
ConfidenceInterval agresti_coull_bounds(std::uint64_t successes, std::uint64_t trials, double level);
ConfidenceInterval clopper_pearson_bounds(std::uint64_t successes, std::uint64_t trials, double level);
ConfidenceInterval jeffreys_bounds(std::uint64_t successes, std::uint64_t trials, double level);

// From this sum of the shapes on, the incomplete beta (and the exact intervals
// built on it) leave the Lanczos form. Its prefactor, exp(ln G(a+b) - ln G(a) -
// ln G(b) + a ln x + b ln(1-x)), is a difference of terms of about (a+b)
// ln(a+b), whose roundings grow in proportion. Measured against exact beta
// quantiles at levels 0.5 to 0.99, an exact interval's bound stays within
// 1e-9 of the interval's width below 99500 trials and leaves it from there
// (first at level 0.5 with k or n - k near 0): 1e-8 of the width at 2e6
// trials, and half of it from 3e8 on, where the 199-step continued fraction
// also stops short near the mean. Below this sum it converges within those
// steps.
inline constexpr double kLargeShapeSum = 99500.0;

// I_x(a, b) for a, b >= 0.5: 0 for x <= 0, 1 for x >= 1, NaN for a NaN x. Not
// clamped to [0, 1]. From a + b = kLargeShapeSum on, the prefactor is taken
// from Stirling's series with the linear terms removed and the fraction in a
// form without cancellation, or, with both shapes at least 1e5, from the
// uniform asymptotic expansion.
double regularized_incomplete_beta(double a, double b, double x);
// The continued-fraction factor of I_x(a, b) by the modified Lentz method.
double beta_continued_fraction(double a, double b, double x);
// ln Gamma(s) by the Lanczos approximation (g = 7, nine terms), for s >= 0.5.
double ln_gamma_lanczos(double s);

// Draws for a Wilson half-width `epsilon` at `level`, and the Chernoff-Hoeffding
// draws for error `epsilon` at confidence 1 - delta. Both saturate at 2^64 - 1.
Result<std::uint64_t> wilson_samples(double epsilon, double level);
Result<std::uint64_t> chernoff_hoeffding_samples(double epsilon, double delta);

}  // namespace kv
