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
  double lower_a, lower_b, upper_a, upper_b;
};

ConfidenceInterval beta_interval(std::uint64_t successes, std::uint64_t trials, double level,
                                 BetaQuantiles (*params)(double k, double n)) {
  if (!(level < 1.0) || trials == 0 || !(level > 0.0)) return whole(level);
  const double n = static_cast<double>(trials);
  const double k = static_cast<double>(std::min(successes, trials));
  const double alpha = 1.0 - level;
  const BetaQuantiles q = params(k, n);
  if (successes == 0 || successes >= trials) {
    const double lower = successes == 0 ? 0.0 : bisect_beta(q.lower_a, q.lower_b, alpha / 2.0);
    const double upper = successes >= trials ? 1.0 : bisect_beta(q.upper_a, q.upper_b, 1.0 - alpha / 2.0);
    return {lower, upper, level};
  }
  const double a[2] = {q.lower_a, q.upper_a}, b[2] = {q.lower_b, q.upper_b};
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
  return beta_interval(successes, trials, level, [](double k, double n) {
    return BetaQuantiles{k, n - k + 1.0, k + 1.0, n - k};
  });
}

ConfidenceInterval jeffreys_bounds(std::uint64_t successes, std::uint64_t trials, double level) {
  return beta_interval(successes, trials, level, [](double k, double n) {
    return BetaQuantiles{k + 0.5, n - k + 0.5, k + 0.5, n - k + 0.5};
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
