#include "stats/binomial.hpp"

#include <algorithm>
#include <cmath>

#include "stats/normal.hpp"
#include "util/display.hpp"

namespace kv {

namespace {

// Two-sided critical value of a confidence level.
double critical_value(double level) { return normal_quantile((1.0 + level) / 2.0); }

ConfidenceInterval whole(double level) { return {0.0, 1.0, level}; }

// Clamps to [0, 1]; a NaN bound takes the clamp value.
ConfidenceInterval clamped(double centre, double half, double level) {
  const double lo = centre - half;
  const double hi = centre + half;
  return {lo > 0.0 ? lo : 0.0, hi < 1.0 ? hi : 1.0, level};
}

// From this smaller shape on (with the sum past kLargeShapeSum) the uniform
// asymptotic expansion replaces the continued fraction, which near the mean
// needs about 1.3 sqrt(min(a, b)) iterations. The expansion's relative error
// is about 1.5e-5 / min(a, b), so 1.5e-10 at worst here: at levels from 0.5
// up a bound moves by under 2e-10 of the interval's width (measured).
constexpr double kAsymptoticShape = 1e5;
constexpr double kLnSqrtTwoPi = 0.9189385332046727;
constexpr double kTwoPi = 6.283185307179586;

// ln G(s) - ((s - 1/2) ln s - s + ln sqrt(2 pi)), the Stirling series, for
// s >= 10: the first omitted term is below 2e-14 there.
double stirling_tail(double s) {
  const double r = 1.0 / s;
  const double r2 = r * r;
  return r * (1.0 / 12.0 - r2 * (1.0 / 360.0 - r2 * (1.0 / 1260.0 - r2 * (1.0 / 1680.0 - r2 / 1188.0))));
}

// u - ln(1 + u) for u > -1 without the cancellation of the direct form near 0:
// with w = u / (2 + u), ln(1 + u) = 2 atanh(w), and u - 2w = u w.
double log1p_gap(double u) {
  if (!(std::fabs(u) < 0.5)) return u - std::log1p(u);
  const double w = u / (2.0 + u);
  const double w2 = w * w;  // at most 1/9, so 30 terms reach far below an ulp
  double series = 0.0, power = w2;
  for (int j = 1; j <= 30; ++j) {
    series += power / static_cast<double>(2 * j + 1);
    power *= w2;
  }
  return u * w - 2.0 * w * series;
}

// A beta shape as the unevaluated sum hi + lo. A shape made from a count past
// 2^53 is not a double; rounded, it would move the mean of the distribution by
// several units of 1 / (a + b), more than the width of a narrow interval at
// 1e17 trials. Only the distance from the mean needs the exact sum.
struct Shape {
  double hi;
  double lo;
};

// count + extra for extra in {0, 1/2, 1}; hi is the double the count gave
// before (the count rounded, then extra added and rounded).
Shape count_shape(std::uint64_t count, double extra) {
  const double base = static_cast<double>(count);
  // count - base, exact: under 2^11 in magnitude. At 2^64 the cast back to an
  // integer would overflow, so the difference is taken from the other side.
  const double rest = base >= 18446744073709551616.0
                          ? -static_cast<double>(0 - count)
                          : static_cast<double>(static_cast<std::int64_t>(count - static_cast<std::uint64_t>(base)));
  const double hi = base + extra;
  // extra - (hi - base) is the rounding of the sum (|base| >= |extra| or base
  // is 0); it and rest are multiples of 1/2 below 2^12, so lo is exact.
  return {hi, (extra - (hi - base)) + rest};
}

// x (a + b) - a, the distance from the mean in units of 1 / (a + b), to full
// relative precision: the rounding of a + b, the product and the low parts of
// the shapes are carried.
double mean_excess(Shape a, Shape b, double x) {
  const double s = a.hi + b.hi;
  const double b_part = s - a.hi;
  const double carried = (a.hi - (s - b_part)) + (b.hi - b_part) + (a.lo + b.lo);  // s + carried == a + b
  return std::fma(x, s, -a.hi) + x * carried - a.lo;
}

// ln(x^a (1 - x)^b / B(a, b)) for a + b >= kLargeShapeSum; `excess` is
// mean_excess(a, b, x). With both shapes at least 10, Stirling's formula for all
// three gammas leaves -(a g(u) + b g(v)) with u = x/p - 1, v = (1-x)/q - 1 and
// g(u) = u - ln(1 + u), whose linear terms have cancelled exactly. With one
// shape small its gamma is taken directly and only the large pair is expanded.
double large_shapes_log_front(double a, double b, double x, double excess) {
  const double s = a + b;
  if (a >= 10.0 && b >= 10.0)
    return -(a * log1p_gap(excess / a) + b * log1p_gap(-excess / b)) + 0.5 * std::log(a * b / s) - kLnSqrtTwoPi -
           (stirling_tail(a) + stirling_tail(b) - stirling_tail(s));
  if (a < b)
    return a * std::log(x * s) + b * std::log1p(-x) + (b - 0.5) * std::log1p(a / b) - a - ln_gamma_lanczos(a) -
           (stirling_tail(b) - stirling_tail(s));
  return b * std::log((1.0 - x) * s) + a * std::log(x) + (a - 0.5) * std::log1p(b / a) - b - ln_gamma_lanczos(b) -
         (stirling_tail(a) - stirling_tail(s));
}

// The continued fraction of I_x(a, b) = x^a y^b / B(a, b) * F for x at or below
// the mean, written with lambda = (a + b) y - b given directly: every term is
// then a sum of positive parts, so an x or y close to 1 costs no digits.
// y = 1 - x.
double beta_fraction_from_mean(double a, double b, double x, double y, double lambda) {
  const double c = 1.0 + lambda;
  const double c0 = b / a;
  const double c1 = 1.0 + 1.0 / a;
  const double y_plus_1 = y + 1.0;
  double p = 1.0, s = a + 1.0;
  double an = 0.0, bn = 1.0, an1 = 1.0, bn1 = c / c1;
  double r = c1 / c;
  for (int m = 1; m <= 2000; ++m) {
    const double n = static_cast<double>(m);
    double t = n / a;
    const double w = n * (b - n) * x;
    double e = a / s;
    const double alpha = (p * (p + c0) * e * e) * (w * x);
    e = (1.0 + t) / (c1 + t + t);
    const double beta = n + w / s + e * (c + n * y_plus_1);
    p = 1.0 + t;
    s += 2.0;
    t = alpha * an + beta * an1;
    an = an1;
    an1 = t;
    t = alpha * bn + beta * bn1;
    bn = bn1;
    bn1 = t;
    const double previous = r;
    r = an1 / bn1;
    if (std::fabs(r - previous) <= 1e-15 * r) break;
    an /= bn1;
    bn /= bn1;
    an1 = r;
    bn1 = 1.0;
  }
  return r;
}

// The uniform asymptotic expansion, I_x(a, b) = erfc(-eta sqrt(s/2)) / 2 +
// exp(-s eta^2 / 2) / sqrt(2 pi s) c0(eta), with s = a + b, p = a/s, q = b/s,
// eta^2 / 2 = p g(x/p - 1) + q g((1-x)/q - 1) signed as x - p, and
// c0 = 1/eta - sqrt(pq) / (x - p). Near the mean c0 is taken from its series.
double asymptotic_incomplete_beta(double a, double b, double excess) {
  const double s = a + b;
  const double p = a / s, q = b / s;
  const double u = excess / a, v = -excess / b;
  const double exponent = a * log1p_gap(u) + b * log1p_gap(v);  // s eta^2 / 2
  const double eta = std::copysign(std::sqrt(2.0 * exponent / s), excess);
  const double pq = p * q;
  double c0;
  if (std::fabs(u) < 1e-5 && std::fabs(v) < 1e-5) {
    const double r = (q - p) / std::sqrt(pq);
    const double w = (1.0 - 3.0 * pq) / pq;
    const double tau = excess / s / std::sqrt(pq);
    c0 = r / 3.0 + tau * (r * r / 6.0 - w / 4.0);
  } else {
    c0 = 1.0 / eta - std::sqrt(pq) / (excess / s);
  }
  return 0.5 * std::erfc(-eta * std::sqrt(s / 2.0)) + std::exp(-exponent) / std::sqrt(kTwoPi * s) * c0;
}

// I_x(a, b) for 0 < x < 1 and a + b >= kLargeShapeSum.
double large_shapes_incomplete_beta(Shape as, Shape bs, double x) {
  const double a = as.hi, b = bs.hi;
  const double excess = mean_excess(as, bs, x);
  if (a >= kAsymptoticShape && b >= kAsymptoticShape) return asymptotic_incomplete_beta(a, b, excess);
  const double front = std::exp(large_shapes_log_front(a, b, x, excess));
  if (!(excess > 0.0)) return front * beta_fraction_from_mean(a, b, x, 1.0 - x, -excess);
  return 1.0 - front * beta_fraction_from_mean(b, a, 1.0 - x, x, excess);
}

// The p in [0, 1] with I_p(a, b) = goal: always exactly 100 halvings, no
// early exit, so the cost and the result never depend on the input.
double bisect_beta(double a, double b, double goal) {
  double lo = 0.0, hi = 1.0;
  for (int step = 0; step < 100; ++step) {
    const double mid = (lo + hi) / 2.0;
    if (regularized_incomplete_beta(a, b, mid) < goal)
      lo = mid;
    else
      hi = mid;
  }
  return (lo + hi) / 2.0;
}

// The same bisection on the large-shapes route, with the shapes exact. At
// many trials a bound can lie within an ulp of k/n, where the middle of the
// last bracket may round to the wrong side of it, so the bound is the end of
// that bracket on its own side: `low_end` for a lower bound.
double bisect_large_shapes(Shape a, Shape b, double goal, bool low_end) {
  double lo = 0.0, hi = 1.0;
  for (int step = 0; step < 100; ++step) {
    const double mid = (lo + hi) / 2.0;  // positive; it rounds to 1 next to 1
    const double value = mid >= 1.0 ? 1.0 : large_shapes_incomplete_beta(a, b, mid);
    if (value < goal)
      lo = mid;
    else
      hi = mid;
  }
  return low_end ? lo : hi;
}

// The continued fractions of two incomplete betas advanced side by side:
// each lane does exactly what beta_continued_fraction does (same operations,
// same stop), but the two dependency chains overlap in the processor.
void continued_fraction_pair(const double a[2], const double b[2], const double x[2], double out[2]) {
  constexpr double kFloor = 1e-300;
  constexpr double kTolerance = 1e-14;
  auto floored = [](double v) { return std::fabs(v) < kFloor ? kFloor : v; };
  double c[2], d[2], h[2];
  bool done[2] = {false, false};
  for (int l = 0; l < 2; ++l) {
    c[l] = 1.0;
    d[l] = 1.0 / floored(1.0 - (a[l] + b[l]) * x[l] / (a[l] + 1.0));
    h[l] = d[l];
  }
  for (int m = 1; m <= 199 && !(done[0] && done[1]); ++m) {
    const double md = static_cast<double>(m);
    const double m2 = 2.0 * md;
    for (int l = 0; l < 2; ++l) {
      if (done[l]) continue;
      double aa = md * (b[l] - md) * x[l] / ((a[l] + m2 - 1.0) * (a[l] + m2));
      d[l] = 1.0 / floored(1.0 + aa * d[l]);
      c[l] = floored(1.0 + aa / c[l]);
      h[l] *= d[l] * c[l];
      aa = -(a[l] + md) * (a[l] + b[l] + md) * x[l] / ((a[l] + m2) * (a[l] + m2 + 1.0));
      d[l] = 1.0 / floored(1.0 + aa * d[l]);
      c[l] = floored(1.0 + aa / c[l]);
      const double delta = d[l] * c[l];
      h[l] *= delta;
      if (std::fabs(delta - 1.0) < kTolerance) done[l] = true;
    }
  }
  out[0] = h[0];
  out[1] = h[1];
}

// Two bisections of bisect_beta run in lockstep, each giving exactly its own
// result; lane l solves I_p(a[l], b[l]) = goal[l].
void bisect_beta_pair(const double a[2], const double b[2], const double goal[2], double out[2]) {
  double lo[2] = {0.0, 0.0}, hi[2] = {1.0, 1.0};
  // ln B(a, b) of each lane, as regularized_incomplete_beta computes it.
  double log_beta[2];
  for (int l = 0; l < 2; ++l)
    log_beta[l] = ln_gamma_lanczos(a[l] + b[l]) - ln_gamma_lanczos(a[l]) - ln_gamma_lanczos(b[l]);
  for (int step = 0; step < 100; ++step) {
    double mid[2], front[2], ca[2], cb[2], cx[2], cf[2];
    bool upper_branch[2];
    for (int l = 0; l < 2; ++l) {
      mid[l] = (lo[l] + hi[l]) / 2.0;
      front[l] = std::exp(log_beta[l] + a[l] * std::log(mid[l]) + b[l] * std::log(1.0 - mid[l]));
      upper_branch[l] = !(mid[l] < (a[l] + 1.0) / (a[l] + b[l] + 2.0));
      ca[l] = upper_branch[l] ? b[l] : a[l];
      cb[l] = upper_branch[l] ? a[l] : b[l];
      cx[l] = upper_branch[l] ? 1.0 - mid[l] : mid[l];
    }
    continued_fraction_pair(ca, cb, cx, cf);
    for (int l = 0; l < 2; ++l) {
      double value = upper_branch[l] ? 1.0 - front[l] * cf[l] / b[l] : front[l] * cf[l] / a[l];
      if (mid[l] <= 0.0) value = 0.0;  // the end rules of regularized_incomplete_beta
      if (mid[l] >= 1.0) value = 1.0;
      if (value < goal[l])
        lo[l] = mid[l];
      else
        hi[l] = mid[l];
    }
  }
  for (int l = 0; l < 2; ++l) out[l] = (lo[l] + hi[l]) / 2.0;
}

// Shared by the exact intervals: the lower bound solves I_p(lower params) =
// alpha/2, the upper one I_p(upper params) = 1 - alpha/2.
struct BetaQuantiles {
  Shape lower_a, lower_b, upper_a, upper_b;
};

// `params` takes k and the failures n - k, the latter counted exactly: in
// doubles, n - k would lose the few failures out of 2^64.
ConfidenceInterval beta_interval(std::uint64_t successes, std::uint64_t trials, double level,
                                 BetaQuantiles (*params)(std::uint64_t k, std::uint64_t failures)) {
  if (!(level < 1.0) || trials == 0 || !(level > 0.0)) return whole(level);
  const std::uint64_t k = std::min(successes, trials);
  const double alpha = 1.0 - level;
  const BetaQuantiles q = params(k, trials - k);
  const bool large = q.lower_a.hi + q.lower_b.hi >= kLargeShapeSum || q.upper_a.hi + q.upper_b.hi >= kLargeShapeSum;
  if (large) {
    const double lower = successes == 0 ? 0.0 : bisect_large_shapes(q.lower_a, q.lower_b, alpha / 2.0, true);
    const double upper =
        successes >= trials ? 1.0 : bisect_large_shapes(q.upper_a, q.upper_b, 1.0 - alpha / 2.0, false);
    return {lower, upper, level};
  }
  // Below kLargeShapeSum every shape is a double (hi) and the Lanczos form
  // serves; the paired bisection carries it for the two bounds at once.
  if (successes == 0 || successes >= trials) {
    const double lower = successes == 0 ? 0.0 : bisect_beta(q.lower_a.hi, q.lower_b.hi, alpha / 2.0);
    const double upper = successes >= trials ? 1.0 : bisect_beta(q.upper_a.hi, q.upper_b.hi, 1.0 - alpha / 2.0);
    return {lower, upper, level};
  }
  const double a[2] = {q.lower_a.hi, q.upper_a.hi}, b[2] = {q.lower_b.hi, q.upper_b.hi};
  const double goal[2] = {alpha / 2.0, 1.0 - alpha / 2.0};
  double bounds[2];
  bisect_beta_pair(a, b, goal, bounds);
  return {bounds[0], bounds[1], level};
}

std::uint64_t saturating_count(double n) {
  if (std::isnan(n) || n < 0.0) return 0;
  if (n >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(n);
}

bool finite_positive(double v) { return std::isfinite(v) && v > 0.0; }
bool open_unit(double v) { return std::isfinite(v) && v > 0.0 && v < 1.0; }

Result<double> checked_epsilon(double epsilon, const char* what) {
  if (!finite_positive(epsilon))
    return fail(CoreError::invalid_config("epsilon must be finite and positive, got " + fmt_float(epsilon), what));
  return epsilon;
}

}  // namespace

ConfidenceInterval wilson_bounds(std::uint64_t successes, std::uint64_t trials, double level) {
  if (!(level > 0.0 && level < 1.0) || trials == 0) return whole(level);
  const double n = static_cast<double>(trials);
  const double k = static_cast<double>(std::min(successes, trials));
  const double z = critical_value(level);
  const double z2 = z * z;
  const double p = k / n;
  const double d = 1.0 + z2 / n;
  const double centre = (p + z2 / (2.0 * n)) / d;
  const double half = (z / d) * std::sqrt(p * (1.0 - p) / n + z2 / (4.0 * n * n));
  return clamped(centre, half, level);
}

ConfidenceInterval agresti_coull_bounds(std::uint64_t successes, std::uint64_t trials, double level) {
  if (!(level > 0.0 && level < 1.0) || trials == 0) return whole(level);
  const double n = static_cast<double>(trials);
  const double k = static_cast<double>(std::min(successes, trials));
  const double z = critical_value(level);
  const double z2 = z * z;
  const double n_tilde = n + z2;
  const double p_tilde = (k + z2 / 2.0) / n_tilde;
  const double half = z * std::sqrt(p_tilde * (1.0 - p_tilde) / n_tilde);
  return clamped(p_tilde, half, level);
}

ConfidenceInterval clopper_pearson_bounds(std::uint64_t successes, std::uint64_t trials, double level) {
  return beta_interval(successes, trials, level, [](std::uint64_t k, std::uint64_t failures) {
    return BetaQuantiles{count_shape(k, 0.0), count_shape(failures, 1.0), count_shape(k, 1.0),
                         count_shape(failures, 0.0)};
  });
}

ConfidenceInterval jeffreys_bounds(std::uint64_t successes, std::uint64_t trials, double level) {
  return beta_interval(successes, trials, level, [](std::uint64_t k, std::uint64_t failures) {
    const Shape a = count_shape(k, 0.5), b = count_shape(failures, 0.5);
    return BetaQuantiles{a, b, a, b};
  });
}

ConfidenceInterval binomial_interval(std::uint64_t successes, std::uint64_t trials, double level,
                                     IntervalMethod method) {
  switch (method) {
    case IntervalMethod::ClopperPearson: return clopper_pearson_bounds(successes, trials, level);
    case IntervalMethod::Jeffreys: return jeffreys_bounds(successes, trials, level);
    case IntervalMethod::AgrestiCoull: return agresti_coull_bounds(successes, trials, level);
    case IntervalMethod::Wilson: break;
  }
  return wilson_bounds(successes, trials, level);
}

double ln_gamma_lanczos(double s) {
  static constexpr double kC[9] = {0.9999999999998099,     676.5203681218851,     -1259.1392167224028,
                                   771.3234287776531,      -176.6150291621406,    12.507343278686905,
                                   -0.13857109526572012,   9.984369578019572e-6, 1.5056327351493116e-7};
  const double z = s - 1.0;
  const double t = z + 7.5;
  double sum = kC[0];
  for (int i = 1; i <= 8; ++i) sum += kC[i] / (z + static_cast<double>(i));
  return (z + 0.5) * std::log(t) + 0.9189385332046727 - t + std::log(sum);
}

double beta_continued_fraction(double a, double b, double x) {
  constexpr double kFloor = 1e-300;
  constexpr double kTolerance = 1e-14;
  auto floored = [](double v) { return std::fabs(v) < kFloor ? kFloor : v; };
  double c = 1.0;
  double d = 1.0 / floored(1.0 - (a + b) * x / (a + 1.0));
  double h = d;
  for (int m = 1; m <= 199; ++m) {
    const double md = static_cast<double>(m);
    const double m2 = 2.0 * md;
    double aa = md * (b - md) * x / ((a + m2 - 1.0) * (a + m2));
    d = 1.0 / floored(1.0 + aa * d);
    c = floored(1.0 + aa / c);
    h *= d * c;
    aa = -(a + md) * (a + b + md) * x / ((a + m2) * (a + m2 + 1.0));
    d = 1.0 / floored(1.0 + aa * d);
    c = floored(1.0 + aa / c);
    const double delta = d * c;
    h *= delta;
    if (std::fabs(delta - 1.0) < kTolerance) break;
  }
  return h;
}

double regularized_incomplete_beta(double a, double b, double x) {
  if (x <= 0.0) return 0.0;
  if (x >= 1.0) return 1.0;
  if (a + b >= kLargeShapeSum && std::isfinite(a + b)) return large_shapes_incomplete_beta({a, 0.0}, {b, 0.0}, x);
  const double front = std::exp(ln_gamma_lanczos(a + b) - ln_gamma_lanczos(a) - ln_gamma_lanczos(b) +
                                a * std::log(x) + b * std::log(1.0 - x));
  if (x < (a + 1.0) / (a + b + 2.0)) return front * beta_continued_fraction(a, b, x) / a;
  return 1.0 - front * beta_continued_fraction(b, a, 1.0 - x) / b;
}

Result<std::uint64_t> wilson_samples(double epsilon, double level) {
  constexpr const char* kWhat = "Wilson sample sizing";
  if (auto e = checked_epsilon(epsilon, kWhat); !e) return fail(std::move(e.error()));
  if (!open_unit(level)) return fail(CoreError::invalid_config("level must be in (0, 1), got " + fmt_float(level), kWhat));
  const double z = normal_quantile((level + 1.0) / 2.0);
  return saturating_count(std::ceil(z * z / ((4.0 * epsilon) * epsilon)));
}

Result<std::uint64_t> chernoff_hoeffding_samples(double epsilon, double delta) {
  constexpr const char* kWhat = "Chernoff-Hoeffding";
  if (auto e = checked_epsilon(epsilon, kWhat); !e) return fail(std::move(e.error()));
  if (!open_unit(delta)) return fail(CoreError::invalid_config("delta must be in (0, 1), got " + fmt_float(delta), kWhat));
  return saturating_count(std::ceil(std::log(2.0 / delta) / ((epsilon + epsilon) * epsilon)));
}

}  // namespace kv
