#include "stats/noise.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <new>
#include <numbers>

#include "stats/normal.hpp"
#include "util/display.hpp"

namespace kv {

namespace {

using namespace noise;

constexpr double kMinNormal = 0x1p-1022;            // smallest positive normal double
constexpr double kBelowOne = 0.9999999999999998;    // 1 - 2^-52
constexpr double kInvSqrt2 = 0.7071067811865476;
constexpr double kSqrt2Pi = 2.5066282746310002;
constexpr double kPoissonSmallRate = 12.0;
constexpr double kPoissonLargestRate = 1.844e19;   // beyond it a rate cannot be counted out

bool finite(double v) { return std::isfinite(v); }

// ---- Constructor messages ---------------------------------------------------

template <class K>
std::unexpected<CoreError> refuse(std::string message) {
  return fail(CoreError::invalid_noise_model(std::move(message), std::string(K::name)));
}
template <class K>
std::unexpected<CoreError> not_finite(std::string_view label, double v) {
  return refuse<K>(std::string(label) + " must be finite, got " + fmt_float(v));
}
template <class K>
std::unexpected<CoreError> not_positive(std::string_view label, double v) {
  return refuse<K>(std::string(label) + " must be positive, got " + fmt_float(v));
}
template <class K>
std::unexpected<CoreError> not_non_negative(std::string_view label, double v) {
  return refuse<K>(std::string(label) + " must be non-negative, got " + fmt_float(v));
}

NoiseModel make(Kind kind) { return NoiseModel{std::move(kind)}; }

// ---- Fit messages -----------------------------------------------------------

constexpr std::string_view kGaussianMle = "Gaussian MLE";
constexpr std::string_view kReservoirFit = "bootstrap reservoir";
constexpr std::string_view kMixtureFit = "Gaussian mixture";
constexpr std::string_view kResidualFit = "residual computation";

std::unexpected<CoreError> fit_error(std::string_view fit, std::string message) {
  return fail(CoreError::fit(std::move(message), std::string(fit)));
}

std::unexpected<CoreError> sample_not_finite(std::string_view fit, std::size_t index, double value) {
  return fit_error(fit, "sample " + fmt_uint(index) + " is not finite: " + fmt_float(value));
}

// Any fixed value serves; it only has to stay the same from call to call so
// that the reservoir fit is reproducible without a seed.
constexpr NoiseRng::Key kReservoirKey = {0x6b, 0x61, 0x76, 0x72, 0x65, 0x6c, 0x2d, 0x72, 0x65, 0x73, 0x65,
                                         0x72, 0x76, 0x6f, 0x69, 0x72, 0x2d, 0x62, 0x6f, 0x6f, 0x74, 0x73,
                                         0x74, 0x72, 0x61, 0x70, 0x2d, 0x6b, 0x65, 0x79, 0x2d, 0x31};

// ---- Sampling helpers -------------------------------------------------------

// A truncated normal whose bounds lie so far in one tail that the mass beyond
// the nearer bound is below this: the normal CDF of both bounds is then a
// difference of doubles next to 0 or 1 that has lost its digits (from about
// eight standard deviations the bounds share one value and every draw was the
// bound), so the draw comes from the tail sampler instead.
constexpr double kTruncatedTailMass = 1e-9;

// Rejection samplers for the standard normal on [a, c] with 0 < a < c: an
// exponential of rate lambda shifted to a, or a uniform on [a, c] when the
// interval is narrower than 1 / lambda; each try reads two uniforms and
// accepts with probability above 0.2. Returns a when 256 tries fail, which
// only bounds too large for the arithmetic (infinite a) bring about.
double truncated_tail(double a, double c, NoiseRng& rng) {
  const double lambda = 0.5 * (a + std::hypot(a, 2.0));
  const bool exponential = (c - a) * lambda > 1.0;
  for (int k = 0; k < 256; ++k) {
    const double u1 = rng.uniform();
    const double u2 = rng.uniform();
    if (exponential) {
      const double z = a - std::log(1.0 - u1) / lambda;
      const double q = z - lambda;
      if (z <= c && u2 < std::exp(-0.5 * q * q)) return z;
    } else {
      const double z = a + (c - a) * u1;
      if (u2 < std::exp(-0.5 * (z - a) * (z + a))) return z;
    }
  }
  return a;
}

double sample_truncated(const TruncatedNormal& m, NoiseRng& rng) {
  const double alpha = (m.lower - m.mean) / m.std_dev * kInvSqrt2;
  const double beta = (m.upper - m.mean) / m.std_dev * kInvSqrt2;
  const bool upper_tail = alpha > 0.0 && std::erfc(alpha) * 0.5 < kTruncatedTailMass;
  const bool lower_tail = beta < 0.0 && std::erfc(-beta) * 0.5 < kTruncatedTailMass;
  if (upper_tail || lower_tail) {
    const double a = (m.lower - m.mean) / m.std_dev;
    const double c = (m.upper - m.mean) / m.std_dev;
    const double z = upper_tail ? truncated_tail(a, c, rng) : truncated_tail(-c, -a, rng);
    // The nearer bound more standard deviations from the mean than a double
    // holds: the whole mass sits at that bound (scaled back, the infinite
    // quantile would have been clamped to the far one).
    if (std::isinf(z)) return upper_tail ? m.lower : m.upper;
    const double x = upper_tail ? m.mean + m.std_dev * z : m.mean - m.std_dev * z;
    return std::clamp(x, m.lower, m.upper);
  }
  const double cdf_a = (std::erf(alpha) + 1.0) * 0.5;
  const double cdf_b = (std::erf(beta) + 1.0) * 0.5;
  double p = (cdf_b - cdf_a) * rng.uniform() + cdf_a;
  if (p < kMinNormal) p = kMinNormal;
  if (p > kBelowOne) p = kBelowOne;
  const double x = m.mean + m.std_dev * normal_quantile(p);
  if (x < m.lower) return m.lower;
  if (x > m.upper) return m.upper;
  return x;
}

// low + (high - low) u. Bounds more than the largest double apart make the
// width infinite (and u = 0 then gives NaN): such draws are taken in halves,
// each term in range, and doubled back exactly, then clamped so that no
// rounding of the halves can step past a bound.
double sample_uniform(const Uniform& k, double u) {
  const double w = k.high - k.low;
  if (w <= std::numeric_limits<double>::max()) return k.low + w * u;
  const double x = (k.low * 0.5 + (k.high * 0.5 - k.low * 0.5) * u) * 2.0;
  return std::clamp(x, k.low, k.high);
}

double sample_poisson(double rate, NoiseRng& rng) {
  if (!(finite(rate) && rate > 0.0) || rate > kPoissonLargestRate) return rate;
  if (rate < kPoissonSmallRate) {
    const double limit = std::exp(-rate);
    double u = rng.uniform();
    std::uint64_t k = 0;
    while (u > limit) {
      u = u * rng.uniform();
      ++k;
    }
    return static_cast<double>(k);
  }
  return rng.poisson_pd(rate);
}

// ln Gamma(x) minus its Stirling approximation (x - 1/2) ln x - x + ln sqrt(2 pi).
double stirling_correction(double x) {
  if (x < 16.0) {
    double f = 1.0;  // (x - 1)!, exact at these sizes
    for (double i = 2.0; i < x; i += 1.0) f *= i;
    return std::log(f) - ((x - 0.5) * std::log(x) - x + 0.9189385332046728);
  }
  const double x2 = x * x;
  return (13860.0 - (462.0 - (132.0 - (99.0 - 140.0 / x2) / x2) / x2) / x2) / x / 166320.0;
}

// Inversion for n * p below the BTPE range: the expected number of steps is
// about n * p + 1. The walk is cut off far out in the tail (rounding can leave
// the cumulative sum short of u) and then starts again with a new uniform.
double binomial_inversion(double n, double p, NoiseRng& rng) {
  const double q = 1.0 - p;
  const double s = p / q;
  const double a = (n + 1.0) * s;
  const double first = std::exp(n * std::log1p(-p));
  const double np = n * p;
  const double bound = std::min(n, np + 20.0 * std::sqrt(np + 1.0) + 20.0);
  for (;;) {
    double u = rng.uniform();
    double r = first;
    double x = 0.0;
    while (u > r && x <= bound) {
      u -= r;
      x += 1.0;
      r *= a / x - s;
    }
    if (x <= bound) return x;
  }
}

// BTPE (Kachitvichyanukul and Schmeiser, 1988) for p <= 1/2 and n * p >= 30.
// Where the published acceptance loop would multiply out many factors, the
// Stirling-form test of its last step is used instead, so a draw costs O(1).
double binomial_btpe(double n, double p, NoiseRng& rng) {
  const double q = 1.0 - p;
  const double npq = n * p * q;
  const double ffm = n * p + p;
  const double m = std::floor(ffm);
  const double p1 = std::floor(2.195 * std::sqrt(npq) - 4.6 * q) + 0.5;
  const double xm = m + 0.5;
  const double xl = xm - p1;
  const double xr = xm + p1;
  const double c = 0.134 + 20.5 / (15.3 + m);
  double a = (ffm - xl) / (ffm - xl * p);
  const double lambda_l = a * (1.0 + 0.5 * a);
  a = (xr - ffm) / (xr * q);
  const double lambda_r = a * (1.0 + 0.5 * a);
  const double p2 = p1 * (1.0 + 2.0 * c);
  const double p3 = p2 + c / lambda_l;
  const double p4 = p3 + c / lambda_r;

  for (;;) {
    const double u = rng.uniform() * p4;
    double v = rng.uniform();
    double y;
    if (u <= p1) return std::floor(xm - p1 * v + u);  // triangular centre: accepted outright
    if (u <= p2) {                                      // parallelograms
      const double x = xl + (u - p1) / c;
      v = v * c + 1.0 - std::fabs(m - x + 0.5) / p1;
      if (v > 1.0) continue;
      y = std::floor(x);
    } else if (u <= p3) {  // left exponential tail
      y = std::floor(xl + std::log(v) / lambda_l);
      if (y < 0.0) continue;
      v = v * (u - p2) * lambda_l;
    } else {  // right exponential tail
      y = std::floor(xr - std::log(v) / lambda_r);
      if (y > n) continue;
      v = v * (u - p3) * lambda_r;
    }
    if (v <= 0.0) return y;  // below every positive density value

    const double k = std::fabs(y - m);
    if (k <= 20.0) {
      // f(y) / f(m) as a short product of successive ratios.
      const double s = p / q;
      const double aa = s * (n + 1.0);
      double f = 1.0;
      if (m < y) {
        for (double i = m + 1.0; i <= y; i += 1.0) f *= aa / i - s;
      } else if (m > y) {
        for (double i = y + 1.0; i <= m; i += 1.0) f /= aa / i - s;
      }
      if (v <= f) return y;
      continue;
    }
    const double log_v = std::log(v);
    if (k < npq / 2.0 - 1.0) {
      // Squeeze on the normal approximation of ln(f(y) / f(m)).
      const double rho = (k / npq) * ((k * (k / 3.0 + 0.625) + 0.1666666666666666) / npq + 0.5);
      const double t = -k * k / (2.0 * npq);
      if (log_v < t - rho) return y;
      if (log_v > t + rho) continue;
    }
    const double x1 = y + 1.0;
    const double f1 = m + 1.0;
    const double z = n + 1.0 - m;
    const double w = n - y + 1.0;
    const double bound = xm * std::log(f1 / x1) + (n - m + 0.5) * std::log(z / w) +
                         (y - m) * std::log(w * p / (x1 * q)) + stirling_correction(f1) + stirling_correction(z) -
                         stirling_correction(x1) - stirling_correction(w);
    if (log_v <= bound) return y;
  }
}

double sample_binomial(std::uint64_t n, double p, NoiseRng& rng) {
  if (n <= kBinomialPerTrialLimit) {
    std::uint64_t successes = 0;
    for (std::uint64_t i = 0; i < n; ++i)
      if (rng.uniform() < p) ++successes;
    return static_cast<double>(successes);
  }
  const double trials = static_cast<double>(n);
  if (p <= 0.0) return 0.0;
  if (p >= 1.0) return trials;
  // Draw the count of the rarer outcome, then mirror.
  const double r = p <= 0.5 ? p : 1.0 - p;
  const double k = trials * r < 30.0 ? binomial_inversion(trials, r, rng) : binomial_btpe(trials, r, rng);
  return p <= 0.5 ? k : trials - k;
}

const NoiseModel& pick_component(const Mixture& m, NoiseRng& rng) {
  double t = rng.uniform() * m.total;
  for (std::size_t i = 0; i < m.components.size(); ++i) {
    t = t - m.weights[i];
    if (t <= 0.0) return m.components[i];
  }
  return m.components.back();  // rounding left t above 0
}

// ---- Debug text -------------------------------------------------------------

struct DebugFields {
  std::string& out;
  bool first = true;

  void label(std::string_view name) {
    if (!first) out += ", ";
    first = false;
    out += name;
    out += ": ";
  }
  void operator()(std::string_view name, double v) {
    label(name);
    append_float_debug(out, v);
  }
  void operator()(std::string_view name, std::uint64_t v) {
    label(name);
    out += fmt_uint(v);
  }
  void operator()(std::string_view name, const std::vector<double>& v) {
    label(name);
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      append_float_debug(out, v[i]);
    }
    out += ']';
  }
  void operator()(std::string_view name, const std::vector<NoiseModel>& v) {
    label(name);
    debug_text_noise_model_list(out, v);
  }
};

// IEEE total order on the values a fit sorts (finite, so only the two zeros
// need care: -0 sorts before +0).
bool total_less(double a, double b) { return a < b || (a == b && std::signbit(a) && !std::signbit(b)); }

}  // namespace

// ---- Kind -------------------------------------------------------------------

std::string_view noise::Kind::name() const {
  return std::visit([](const auto& k) { return std::decay_t<decltype(k)>::name; }, *this);
}

namespace {

// A kind other than a mixture, whole.
void leaf_debug_text(std::string& out, const Kind& kind) {
  std::visit(
      [&out](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (!std::is_same_v<K, Mixture>) {
          out += K::name;
          out += " { ";
          k.each_field(DebugFields{out});
          out += " }";
        }
      },
      kind);
}

// Writes everything of a mixture up to its first component; the caller writes
// the components and then closes with "] }".
void open_mixture_debug_text(std::string& out, const Mixture& m) {
  out += Mixture::name;
  out += " { ";
  DebugFields fields{out};
  fields("weights", m.weights);
  fields("total", m.total);
  fields.label("components");
  out += '[';
}

}  // namespace

void noise::Kind::debug_text(std::string& out) const {
  const auto* root = std::get_if<Mixture>(this);
  if (!root) return leaf_debug_text(out, *this);
  struct Frame {
    const Mixture* mix;
    std::size_t next;
  };
  std::vector<Frame> open{{root, 0}};
  open_mixture_debug_text(out, *root);
  while (!open.empty()) {
    Frame& f = open.back();
    if (f.next == f.mix->components.size()) {
      out += "] }";
      open.pop_back();
      if (!open.empty()) out += " }";  // the component's "NoiseModel { kind: "
      continue;
    }
    if (f.next > 0) out += ", ";
    const NoiseModel& c = f.mix->components[f.next++];
    out += "NoiseModel { kind: ";
    if (const auto* m = std::get_if<Mixture>(&c.kind)) {
      open_mixture_debug_text(out, *m);
      open.push_back({m, 0});
    } else {
      leaf_debug_text(out, c.kind);
      out += " }";
    }
  }
}

void NoiseModel::fmt_debug(std::string& out) const {
  out += "NoiseModel { kind: ";
  kind.debug_text(out);
  out += " }";
}

std::string NoiseModel::debug_string() const {
  std::string s;
  fmt_debug(s);
  return s;
}

// ---- Copy and destruction -----------------------------------------------------

namespace {

// The kind with a mixture's components left out.
Kind shallow_copy(const Kind& kind) {
  if (const auto* m = std::get_if<Mixture>(&kind)) return Mixture{m->weights, m->total, {}, m->depth};
  return kind;
}

std::size_t mixture_depth(const NoiseModel& model) {
  const auto* m = std::get_if<Mixture>(&model.kind);
  return m ? m->depth : 0;
}

}  // namespace

NoiseModel::NoiseModel(const NoiseModel& other) : kind(shallow_copy(other.kind)) {
  if (!std::holds_alternative<Mixture>(other.kind)) return;
  // Each pending pair is a mixture copied but for its components.
  std::vector<std::pair<const Mixture*, Mixture*>> work{{&std::get<Mixture>(other.kind), &std::get<Mixture>(kind)}};
  while (!work.empty()) {
    auto [from, to] = work.back();
    work.pop_back();
    to->components.reserve(from->components.size());
    for (const NoiseModel& c : from->components) to->components.emplace_back(shallow_copy(c.kind));
    // The components are all in place, so the pointers below stay valid.
    for (std::size_t i = 0; i < from->components.size(); ++i)
      if (const auto* m = std::get_if<Mixture>(&from->components[i].kind))
        work.push_back({m, &std::get<Mixture>(to->components[i].kind)});
  }
}

NoiseModel& NoiseModel::operator=(const NoiseModel& other) {
  if (this != &other) {
    NoiseModel copy(other);  // first, as `other` may lie inside this model
    *this = std::move(copy);
  }
  return *this;
}

NoiseModel::~NoiseModel() {
  auto* root = std::get_if<Mixture>(&kind);
  if (!root) return;
  // Hand the components over to a work list, so that every model destroyed
  // below has no components left and no destructor recurses.
  std::vector<NoiseModel> work = std::move(root->components);
  while (!work.empty()) {
    NoiseModel m = std::move(work.back());
    work.pop_back();
    if (auto* mix = std::get_if<Mixture>(&m.kind)) {
      for (NoiseModel& c : mix->components) work.push_back(std::move(c));
      mix->components.clear();
    }
  }
}

void debug_text_noise_model_list(std::string& out, std::span<const NoiseModel> models) {
  out += '[';
  for (std::size_t i = 0; i < models.size(); ++i) {
    if (i) out += ", ";
    models[i].fmt_debug(out);
  }
  out += ']';
}

// ---- Constructors -----------------------------------------------------------

Result<NoiseModel> NoiseModel::dirac(double value) {
  if (!finite(value)) return not_finite<Dirac>("value", value);
  return make(Dirac{value});
}

Result<NoiseModel> NoiseModel::gaussian(double mean, double std_dev) {
  if (!finite(mean)) return not_finite<Gaussian>("mean", mean);
  if (!finite(std_dev)) return not_finite<Gaussian>("standard deviation", std_dev);
  if (std_dev < 0.0) return not_non_negative<Gaussian>("standard deviation", std_dev);
  return make(Gaussian{mean, std_dev});
}

Result<NoiseModel> NoiseModel::uniform(double low, double high) {
  if (!finite(low)) return not_finite<Uniform>("lower bound", low);
  if (!finite(high)) return not_finite<Uniform>("upper bound", high);
  if (low > high) return refuse<Uniform>("lower bound " + fmt_float(low) + " exceeds upper bound " + fmt_float(high));
  return make(Uniform{low, high});
}

Result<NoiseModel> NoiseModel::log_normal(double mu, double sigma) {
  if (!finite(mu)) return not_finite<LogNormal>("log-mean", mu);
  if (!finite(sigma)) return not_finite<LogNormal>("log-standard-deviation", sigma);
  if (sigma < 0.0) return not_non_negative<LogNormal>("log-standard-deviation", sigma);
  return make(LogNormal{mu, sigma});
}

Result<NoiseModel> NoiseModel::exponential(double lambda) {
  if (!finite(lambda)) return not_finite<Exponential>("rate", lambda);
  if (lambda <= 0.0) return not_positive<Exponential>("rate", lambda);
  return make(Exponential{lambda});
}

Result<NoiseModel> NoiseModel::gamma(double shape, double scale) {
  if (!finite(shape)) return not_finite<Gamma>("shape", shape);
  if (!finite(scale)) return not_finite<Gamma>("scale", scale);
  if (shape <= 0.0) return not_positive<Gamma>("shape", shape);
  if (scale <= 0.0) return not_positive<Gamma>("scale", scale);
  return make(Gamma{shape, scale});
}

Result<NoiseModel> NoiseModel::beta(double alpha, double beta) {
  if (!finite(alpha)) return not_finite<Beta>("alpha", alpha);
  if (!finite(beta)) return not_finite<Beta>("beta", beta);
  if (alpha <= 0.0) return not_positive<Beta>("alpha", alpha);
  if (beta <= 0.0) return not_positive<Beta>("beta", beta);
  return make(Beta{alpha, beta});
}

Result<NoiseModel> NoiseModel::weibull(double shape, double scale) {
  if (!finite(shape)) return not_finite<Weibull>("shape", shape);
  if (shape <= 0.0) return not_positive<Weibull>("shape", shape);
  if (!finite(scale)) return not_finite<Weibull>("scale", scale);
  if (scale <= 0.0) return not_positive<Weibull>("scale", scale);
  return make(Weibull{shape, scale});
}

Result<NoiseModel> NoiseModel::rayleigh(double scale) {
  if (!finite(scale)) return not_finite<Rayleigh>("scale", scale);
  if (scale <= 0.0) return not_positive<Rayleigh>("scale", scale);
  return make(Rayleigh{scale});
}

namespace {
template <class K>
Result<NoiseModel> location_scale(double location, double scale) {
  if (!finite(location)) return not_finite<K>("location", location);
  if (!finite(scale)) return not_finite<K>("scale", scale);
  if (scale <= 0.0) return not_positive<K>("scale", scale);
  return make(K{location, scale});
}
}  // namespace

Result<NoiseModel> NoiseModel::gumbel(double location, double scale) { return location_scale<Gumbel>(location, scale); }

Result<NoiseModel> NoiseModel::cauchy(double location, double scale) { return location_scale<Cauchy>(location, scale); }

Result<NoiseModel> NoiseModel::student_t(double df, double location, double scale) {
  if (!finite(df)) return not_finite<StudentT>("degrees of freedom", df);
  if (df <= 0.0) return not_positive<StudentT>("degrees of freedom", df);
  if (!finite(location)) return not_finite<StudentT>("location", location);
  if (!finite(scale)) return not_finite<StudentT>("scale", scale);
  if (scale <= 0.0) return not_positive<StudentT>("scale", scale);
  return make(StudentT{df, location, scale});
}

Result<NoiseModel> NoiseModel::truncated_normal(double mean, double std_dev, double lower, double upper) {
  using T = TruncatedNormal;
  if (!finite(mean)) return not_finite<T>("mean", mean);
  if (!finite(std_dev)) return not_finite<T>("standard deviation", std_dev);
  if (std_dev <= 0.0) return not_positive<T>("standard deviation", std_dev);
  if (!finite(lower)) return not_finite<T>("lower bound", lower);
  if (!finite(upper)) return not_finite<T>("upper bound", upper);
  if (lower >= upper)
    return refuse<T>("lower bound " + fmt_float(lower) + " must be strictly below upper bound " + fmt_float(upper));
  return make(T{mean, std_dev, lower, upper});
}

Result<NoiseModel> NoiseModel::poisson(double lambda) {
  if (!finite(lambda)) return not_finite<Poisson>("rate", lambda);
  if (lambda <= 0.0) return not_positive<Poisson>("rate", lambda);
  return make(Poisson{lambda});
}

Result<NoiseModel> NoiseModel::binomial(std::uint64_t n, double p) {
  if (n == 0) return refuse<Binomial>("number of trials must be positive");
  if (!finite(p)) return not_finite<Binomial>("success probability", p);
  if (p < 0.0 || p > 1.0) return refuse<Binomial>("success probability must be in [0, 1], got " + fmt_float(p));
  return make(Binomial{n, p});
}

Result<NoiseModel> NoiseModel::bootstrap(std::vector<double> residuals) {
  if (residuals.empty()) return refuse<Bootstrap>("residuals must be non-empty");
  for (double r : residuals)
    if (!finite(r)) return refuse<Bootstrap>("every residual must be finite, found " + fmt_float(r));
  return make(Bootstrap{std::move(residuals)});
}

Result<NoiseModel> NoiseModel::mixture(std::vector<double> weights, std::vector<NoiseModel> components) {
  if (components.empty()) return refuse<Mixture>("a mixture needs at least one component");
  if (weights.size() != components.size())
    return refuse<Mixture>("weights length (" + fmt_uint(weights.size()) + ") must equal components length (" +
                           fmt_uint(components.size()) + ")");
  for (std::size_t i = 0; i < weights.size(); ++i)
    if (!finite(weights[i]) || weights[i] < 0.0)
      return refuse<Mixture>("weight at index " + fmt_uint(i) + " must be finite and non-negative, got " +
                             fmt_float(weights[i]));
  double total = 0.0;
  for (double w : weights) total += w;
  if (total <= 0.0) return refuse<Mixture>("weights must sum to a positive value");
  // Finite weights can still add up to infinity; the pick u * total - w would
  // then never reach 0 for the first components.
  if (!finite(total)) return not_finite<Mixture>("sum of the weights", total);
  std::size_t below = 0;
  for (const NoiseModel& c : components) below = std::max(below, mixture_depth(c));
  if (below >= kMaxMixtureDepth)
    return refuse<Mixture>("mixtures are nested deeper than " + fmt_uint(kMaxMixtureDepth) + " levels");
  return make(Mixture{std::move(weights), total, std::move(components), below + 1});
}

// ---- Sampling ---------------------------------------------------------------

namespace {

// The rejection loop of the gamma method, for shape >= 1.
double gamma_from_one(NoiseRng& rng, double shape, double scale) {
  const double d = shape + -0.3333333333333333;
  const double c = 1.0 / std::sqrt(9.0 * d);
  for (;;) {
    double z;
    double v;
    do {
      z = rng.standard_normal();
      const double t = c * z + 1.0;
      v = t * t * t;
    } while (v <= 0.0);
    const double u = rng.uniform();
    const double q = z * z;
    if ((q * -0.0331) * q + 1.0 > u) return scale * (d * v);
    if ((std::log(v) + (1.0 - v)) * d + q * 0.5 > std::log(u)) return scale * (d * v);
  }
}

// A unit-scale gamma draw kept as its two factors, value = u^(1/shape) * g,
// with u = 1 when shape >= 1 (no boost, no uniform read). It reads the same
// outputs as sample_gamma(rng, shape, 1.0), and `value` is the same double.
struct GammaFactors {
  double u = 1.0;
  double g = 0.0;
  double value = 0.0;
};

GammaFactors gamma_factors(NoiseRng& rng, double shape) {
  GammaFactors f;
  if (shape < 1.0) {
    f.u = rng.uniform();
    f.g = gamma_from_one(rng, shape + 1.0, 1.0);
    f.value = std::pow(f.u, 1.0 / shape) * f.g;
  } else {
    f.g = gamma_from_one(rng, shape, 1.0);
    f.value = f.g;
  }
  return f;
}

// X / (X + Y) for X ~ Gamma(alpha), Y ~ Gamma(beta). With small shapes the
// boost u^(1/shape) falls below the double range, and the quotient of two
// flushed gammas says nothing about their ratio (both 0 gave 0.5 every time).
// Such draws are finished from the same factors in logarithms, as the
// logistic function of ln Y - ln X; scaled by the smaller shape so that
// ln(u) / shape cannot overflow. Draws where both gammas are finite normal
// doubles keep the plain quotient.
double sample_beta(const Beta& k, NoiseRng& rng) {
  constexpr double kMax = std::numeric_limits<double>::max();
  const GammaFactors x = gamma_factors(rng, k.alpha);
  const GammaFactors y = gamma_factors(rng, k.beta);
  const double s = y.value + x.value;
  if (x.value >= kMinNormal && y.value >= kMinNormal && x.value <= kMax && y.value <= kMax) {
    if (s <= kMax) return x.value / s;
    // Shapes whose sum passes the double range: the quotient of the halves
    // is the same double as the quotient without the overflow. Logarithms
    // would miss by hundreds of units in the last place a value whose
    // spread is far below one, and from a smaller shape of about 2.5e305
    // m ln(g) overflows (inf - inf, 0.5 every time).
    const double hx = x.value * 0.5;
    const double hy = y.value * 0.5;
    return hx / (hy + hx);
  }
  const double m = std::min(k.alpha, k.beta);
  auto scaled_log = [m](const GammaFactors& f, double shape) {
    const double boost = f.u == 1.0 ? 0.0 : std::log(f.u) * (m / shape);
    return boost + m * std::log(f.g);
  };
  const double t = (scaled_log(y, k.beta) - scaled_log(x, k.alpha)) / m;
  const double e = std::exp(t);
  if (std::isinf(e)) {
    // From t past ln(DBL_MAX), 1 / (1 + e^t) is below the normal range but
    // not 0: the same logistic function written without the overflow keeps
    // those draws down to the smallest subnormal.
    const double f = std::exp(-t);
    return f / (1.0 + f);
  }
  const double r = 1.0 / (1.0 + e);
  return std::isnan(r) ? 0.5 : r;
}

}  // namespace

double sample_gamma(NoiseRng& rng, double shape, double scale) {
  if (shape < 1.0) {
    // Boost: Gamma(a) = Gamma(a + 1) * U^(1/a), with U drawn first.
    const double u = rng.uniform();
    const double g = gamma_from_one(rng, shape + 1.0, scale);
    return std::pow(u, 1.0 / shape) * g;
  }
  return gamma_from_one(rng, shape, scale);
}

double NoiseModel::sample(NoiseRng& rng) const {
  const NoiseModel* model = this;
  while (const auto* mix = std::get_if<Mixture>(&model->kind)) model = &pick_component(*mix, rng);

  return std::visit(
      [&rng](const auto& k) -> double {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Dirac>) {
          return k.value;
        } else if constexpr (std::is_same_v<K, Gaussian>) {
          return rng.standard_normal() * k.std_dev + k.mean;
        } else if constexpr (std::is_same_v<K, Uniform>) {
          return sample_uniform(k, rng.uniform());
        } else if constexpr (std::is_same_v<K, LogNormal>) {
          return std::exp(rng.standard_normal() * k.sigma + k.mu);
        } else if constexpr (std::is_same_v<K, Exponential>) {
          return -std::log(1.0 - rng.uniform()) / k.lambda;
        } else if constexpr (std::is_same_v<K, Gamma>) {
          return sample_gamma(rng, k.shape, k.scale);
        } else if constexpr (std::is_same_v<K, Beta>) {
          return sample_beta(k, rng);
        } else if constexpr (std::is_same_v<K, Weibull>) {
          return std::pow(-std::log(1.0 - rng.uniform()), 1.0 / k.shape) * k.scale;
        } else if constexpr (std::is_same_v<K, Rayleigh>) {
          return std::sqrt(std::log(1.0 - rng.uniform()) * -2.0) * k.scale;
        } else if constexpr (std::is_same_v<K, Gumbel>) {
          return k.location - std::log(-std::log(std::max(rng.uniform(), kMinNormal))) * k.scale;
        } else if constexpr (std::is_same_v<K, Cauchy>) {
          return std::tan((rng.uniform() - 0.5) * std::numbers::pi) * k.scale + k.location;
        } else if constexpr (std::is_same_v<K, StudentT>) {
          const double z = rng.standard_normal();
          const double g = sample_gamma(rng, 0.5 * k.df, 2.0);
          double d = std::sqrt(g / k.df);
          if (!(d >= kMinNormal)) d = kMinNormal;
          return (z * k.scale) / d + k.location;
        } else if constexpr (std::is_same_v<K, TruncatedNormal>) {
          return sample_truncated(k, rng);
        } else if constexpr (std::is_same_v<K, Poisson>) {
          return sample_poisson(k.lambda, rng);
        } else if constexpr (std::is_same_v<K, Binomial>) {
          return sample_binomial(k.n, k.p, rng);
        } else if constexpr (std::is_same_v<K, Bootstrap>) {
          return k.residuals[rng.below(k.residuals.size())];
        } else {
          static_assert(std::is_same_v<K, Mixture>);
          return std::numeric_limits<double>::quiet_NaN();  // resolved above
        }
      },
      model->kind);
}

// ---- Moments ----------------------------------------------------------------

namespace {

struct TruncatedTerms {
  double a, b, pdf_a, pdf_b, z;
};

TruncatedTerms truncated_terms(const TruncatedNormal& k) {
  TruncatedTerms t;
  t.a = (k.lower - k.mean) / k.std_dev;
  t.b = (k.upper - k.mean) / k.std_dev;
  t.pdf_a = std::exp((-0.5 * t.a) * t.a) / kSqrt2Pi;
  t.pdf_b = std::exp((-0.5 * t.b) * t.b) / kSqrt2Pi;
  const double cdf_a = (std::erf(t.a * kInvSqrt2) + 1.0) * 0.5;
  const double cdf_b = (std::erf(t.b * kInvSqrt2) + 1.0) * 0.5;
  t.z = cdf_b - cdf_a;
  return t;
}

struct TruncatedMoments {
  double mean, variance;
};

// The closed form from the normal CDF and density at the bounds, with its
// rounding error relative to the variance: each CDF is off by about one
// unit of 1 (not of the tail mass beyond a bound), so the mass z carries a
// relative error of about 2^-53 / z, which the two ratios carry on, and the
// three terms of the variance then cancel down to it.
struct TruncatedClosedForm {
  TruncatedMoments m;
  double error;
};

TruncatedClosedForm truncated_closed_form(const TruncatedNormal& k) {
  const TruncatedTerms t = truncated_terms(k);
  const double a_term = finite(t.a) ? t.a * t.pdf_a : 0.0;
  const double b_term = finite(t.b) ? t.b * t.pdf_b : 0.0;
  const double shift = (t.pdf_a - t.pdf_b) / t.z;
  const double spread = (a_term - b_term) / t.z;
  const double v = 1.0 + spread - shift * shift;
  TruncatedClosedForm f;
  f.m.mean = k.mean + k.std_dev * (t.pdf_a - t.pdf_b) / t.z;
  f.m.variance = k.std_dev * k.std_dev * v;
  const double terms = 1.0 + std::fabs(spread) + shift * shift;
  const double carried = (std::fabs(spread) + 2.0 * shift * shift) / t.z;
  // A variance that is not positive has lost every digit.
  f.error = v > 0.0 ? 0x1p-53 * (terms + carried) / v : std::numeric_limits<double>::infinity();
  return f;
}

// Past this estimated relative error the closed form gives way to the
// quadrature below. Measured against a high-precision reference over bounds
// from the centre to the far tails and from 1e-12 to 1e300 standard
// deviations apart, the quadrature is within 4e-15 everywhere, and the
// closed form is as close as that while its estimate stays below 1e-14
// (its actual error runs about a tenth to a half of the estimate). From
// there on it is not: 1e-14 at [1, 3], 2e-7 at [5, inf), and no digit from
// about 8 standard deviations out or for bounds closer than 1e-6.
constexpr double kTruncatedClosedFormError = 1e-14;

// Gauss-Legendre rule of order 16 on [-1, 1]: the positive nodes and their
// weights (the rule is symmetric).
constexpr double kGaussNode[8] = {0.09501250983763744, 0.2816035507792589, 0.45801677765722737,
                                  0.6178762444026438,  0.755404408355003,  0.8656312023878318,
                                  0.9445750230732326,  0.9894009349916499};
constexpr double kGaussWeight[8] = {0.1894506104550685,  0.18260341504492358, 0.16915651939500254,
                                    0.14959598881657674, 0.12462897125553388, 0.09515851168249279,
                                    0.062253523938647894, 0.027152459411754096};

// The integral of f over [lo, lo + panels h] by the rule on each panel. Sums
// in a fixed order: panel by panel, node pairs from the centre out.
template <class F>
double gauss_panels(double lo, double h, int panels, F&& f) {
  double sum = 0.0;
  for (int p = 0; p < panels; ++p) {
    const double mid = lo + (p + 0.5) * h;
    for (int i = 0; i < 8; ++i) {
      const double d = 0.5 * h * kGaussNode[i];
      const double w = 0.5 * h * kGaussWeight[i];
      sum += w * f(mid - d);
      sum += w * f(mid + d);
    }
  }
  return sum;
}

// Below this panel width the integrals underflow: the variance's, about
// h^3 / 12 for a panel, leaves the normal doubles near 6.4e-103 and the
// mean's near 1e-154. Measured against a high-precision reference, the
// panels keep their usual accuracy (within 9e-16) down to this width; below
// it errors reach 3e-15, then 1e-14 at 2.5e-103, and every digit is gone
// below 1e-107.
constexpr double kNarrowestPanel = 5.2e-103;

// The truncated standard normal taken from the point c >= 0 of highest
// density in [a, b] (the nearer bound, or 0 when the bounds lie on both
// sides), where the density relative to c's is exp(-y (c + y / 2)) for
// y = x - c: no tail mass and no difference of CDFs appears, so bounds deep
// in one tail or close together lose nothing. The integrals of 1, y and
// (y - mean)^2 against it are taken by Gauss-Legendre panels in t = y k,
// k = max(c, 1), which keeps the spread near 1 however far out c lies.
// Beyond an exponent of 50 the density is below 2e-22 of its top and is left
// out; one panel per 2 units of the exponent's range keeps the rule's error
// far below rounding.
TruncatedMoments truncated_quadrature(const TruncatedNormal& k) {
  // Reflect a lower tail onto the upper one.
  const bool below = k.upper <= k.mean;
  const double dir = below ? -1.0 : 1.0;
  const double a = below ? (k.mean - k.upper) / k.std_dev : (k.lower - k.mean) / k.std_dev;
  const double width = (k.upper - k.lower) / k.std_dev;
  const double c = std::max(a, 0.0);
  const double near = a >= 0.0 ? (below ? k.upper : k.lower) : k.mean;
  // A bound beyond the double range of standard deviations holds all the mass.
  if (std::isinf(c)) return {near, 0.0};
  const double scale = std::max(c, 1.0);
  const double ck = c / scale;
  auto exponent = [&](double t) { return t * (ck + 0.5 * (t / scale) / scale); };
  constexpr double kSpan = 50.0;
  // y (c + y / 2) = kSpan at y = 2 kSpan / (c + sqrt(c^2 + 2 kSpan)).
  const double cut = 2.0 * kSpan / (c + std::hypot(c, 10.0)) * scale;
  // One tail: t from 0 to the width; bounds on both sides of the mean: the
  // standardised bounds themselves (c = 0, k = 1).
  const double lo = a >= 0.0 ? 0.0 : std::max(a, -cut);
  const double hi = std::min(a >= 0.0 ? width * scale : (k.upper - k.mean) / k.std_dev, cut);
  const int panels = hi > lo ? 1 + static_cast<int>((exponent(lo) + exponent(hi)) * 0.5) : 1;
  const double h = (hi - lo) / panels;
  if (!(h >= kNarrowestPanel) && k.upper > k.lower) {
    // Bounds this close: the integrals below would scale with the panel's
    // width to the third power and leave the normal doubles. Taken over
    // u = (t - lo) / (hi - lo) in [0, 1] instead, nothing scales with the
    // width until the bounds' own distance does, taken in the model's units
    // with one rounding. The cut never binds here, so [lo, hi] is the whole
    // interval, and a width that underflowed leaves a flat density.
    // Taken from the middle, s = u - 1/2, so that a flat density gives the
    // midpoint itself: the node pairs' moments cancel exactly.
    const double w = hi > lo ? hi - lo : 0.0;
    const auto density = [&](double s) { return std::exp(-exponent(lo + w * (0.5 + s))); };
    const double hs = 1.0 / panels;
    const double mass = gauss_panels(-0.5, hs, panels, density);
    const double mean_s = gauss_panels(-0.5, hs, panels, [&](double s) { return s * density(s); }) / mass;
    const double var_s =
        gauss_panels(-0.5, hs, panels, [&](double s) { return (s - mean_s) * (s - mean_s) * density(s); }) / mass;
    const double span = k.upper - k.lower;
    const double middle = k.lower + 0.5 * span;
    const double mean = below ? middle - span * mean_s : middle + span * mean_s;
    return {std::clamp(mean, k.lower, k.upper), span * (span * var_s)};
  }
  if (!(hi > lo)) return {near, 0.0};
  auto integrate = [&](auto&& f) { return gauss_panels(lo, h, panels, f); };
  const double mass = integrate([&](double t) { return std::exp(-exponent(t)); });
  const double mean_t = integrate([&](double t) { return t * std::exp(-exponent(t)); }) / mass;
  const double var_t =
      integrate([&](double t) { return (t - mean_t) * (t - mean_t) * std::exp(-exponent(t)); }) / mass;
  const double unit = k.std_dev / scale;
  return {near + dir * (unit * mean_t), unit * (unit * var_t)};
}

TruncatedMoments truncated_moments(const TruncatedNormal& k) {
  const TruncatedClosedForm f = truncated_closed_form(k);
  if (f.error <= kTruncatedClosedFormError) return f.m;
  return truncated_quadrature(k);
}

// The shapes' sum, and in the variance its square and the shapes' product,
// leave the double range long before the moments do: from a sum past the
// largest double the mean was 0, and from a sum of about 1.3e154 or a
// product below the smallest normal double the variance was NaN, infinite
// or 0. Where they stay in range the plain quotients are kept.
double beta_mean(const Beta& k) {
  constexpr double kMax = std::numeric_limits<double>::max();
  const double s = k.beta + k.alpha;
  if (s <= kMax) return k.alpha / s;
  // Halves give the same quotient, scaled exactly.
  const double ha = k.alpha * 0.5;
  const double hb = k.beta * 0.5;
  return ha / (hb + ha);
}

double beta_variance(const Beta& k) {
  constexpr double kMax = std::numeric_limits<double>::max();
  const double s = k.alpha + k.beta;
  const double product = k.alpha * k.beta;
  const double scale = (s * s) * (s + 1.0);
  auto normal = [](double v) { return v >= kMinNormal && v <= kMax; };
  if (normal(product) && normal(scale)) return product / scale;
  // m (1 - m) / (s + 1) with m = alpha / s, each factor in range; 1 - m as
  // beta / s, which keeps its digits when m is near 1.
  if (s <= kMax) return (k.alpha / s) * (k.beta / s) / (s + 1.0);
  // s + 1 = s at these sizes: m (1 - m) / 2 over half the sum.
  const double ha = k.alpha * 0.5;
  const double hb = k.beta * 0.5;
  const double hs = ha + hb;
  return (ha / hs) * (hb / hs) * 0.5 / hs;
}

double bootstrap_mean(const std::vector<double>& r) {
  double sum = -0.0;
  for (double v : r) sum += v;
  return sum / static_cast<double>(r.size());
}

struct Moments {
  std::optional<double> mean, variance;
};

// A mixture's mean, sum of w_i / total * mean_i in component order, and its
// variance, sum of w_i / total * (mean_i^2 + variance_i) less the squared
// mean; either is absent when a component's is. Nested mixtures are taken
// from a work list, each finished before its parent goes on.
Moments mixture_moments(const Mixture& root) {
  struct Frame {
    const Mixture* mix;
    std::size_t next = 0;
    double mean_sum = 0.0, square_sum = 0.0;
    bool has_mean = true, has_variance = true;

    void add(const Moments& c) {
      const double w = mix->weights[next++] / mix->total;
      if (!c.mean) {
        has_mean = has_variance = false;
        return;
      }
      mean_sum += w * *c.mean;
      if (!c.variance)
        has_variance = false;
      else if (has_variance)
        square_sum += w * (*c.mean * *c.mean + *c.variance);
    }
    Moments result() const {
      if (!has_mean) return {};
      if (!has_variance) return {mean_sum, std::nullopt};
      return {mean_sum, square_sum - mean_sum * mean_sum};
    }
  };
  std::vector<Frame> open{{&root}};
  for (;;) {
    Frame& f = open.back();
    if (f.next == f.mix->components.size()) {
      const Moments done = f.result();
      open.pop_back();
      if (open.empty()) return done;
      open.back().add(done);
      continue;
    }
    const NoiseModel& c = f.mix->components[f.next];
    if (const auto* m = std::get_if<Mixture>(&c.kind))
      open.push_back({m});
    else
      f.add({c.mean(), c.variance()});
  }
}

}  // namespace

std::optional<double> NoiseModel::mean() const {
  return std::visit(
      [](const auto& k) -> std::optional<double> {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Dirac>) {
          return k.value;
        } else if constexpr (std::is_same_v<K, Gaussian>) {
          return k.mean;
        } else if constexpr (std::is_same_v<K, Uniform>) {
          const double sum = k.low + k.high;
          // Bounds whose sum passes the double range: halves first.
          if (std::isinf(sum)) return k.low * 0.5 + k.high * 0.5;
          return sum * 0.5;
        } else if constexpr (std::is_same_v<K, LogNormal>) {
          return std::exp(0.5 * k.sigma * k.sigma + k.mu);
        } else if constexpr (std::is_same_v<K, Exponential>) {
          return 1.0 / k.lambda;
        } else if constexpr (std::is_same_v<K, Gamma>) {
          return k.shape * k.scale;
        } else if constexpr (std::is_same_v<K, Beta>) {
          return beta_mean(k);
        } else if constexpr (std::is_same_v<K, Weibull>) {
          return std::tgamma(1.0 / k.shape + 1.0) * k.scale;
        } else if constexpr (std::is_same_v<K, Rayleigh>) {
          return k.scale * 1.2533141373155001;
        } else if constexpr (std::is_same_v<K, Gumbel>) {
          return k.scale * 0.5772156649015329 + k.location;
        } else if constexpr (std::is_same_v<K, Cauchy>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<K, StudentT>) {
          if (k.df > 1.0) return k.location;
          return std::nullopt;
        } else if constexpr (std::is_same_v<K, TruncatedNormal>) {
          return truncated_moments(k).mean;
        } else if constexpr (std::is_same_v<K, Poisson>) {
          return k.lambda;
        } else if constexpr (std::is_same_v<K, Binomial>) {
          return static_cast<double>(k.n) * k.p;
        } else if constexpr (std::is_same_v<K, Bootstrap>) {
          if (k.residuals.empty()) return std::nullopt;
          return bootstrap_mean(k.residuals);
        } else {
          return mixture_moments(k).mean;
        }
      },
      kind);
}

std::optional<double> NoiseModel::variance() const {
  return std::visit(
      [](const auto& k) -> std::optional<double> {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Dirac>) {
          return 0.0;
        } else if constexpr (std::is_same_v<K, Gaussian>) {
          return k.std_dev * k.std_dev;
        } else if constexpr (std::is_same_v<K, Uniform>) {
          const double w = k.high - k.low;
          const double square = w * w;
          // A width from about 1.3e154 squares past the double range while
          // the variance stays within it up to about 4.6e154.
          if (std::isinf(square) && !std::isinf(w)) return w * (w / 12.0);
          return square / 12.0;
        } else if constexpr (std::is_same_v<K, LogNormal>) {
          const double s2 = k.sigma * k.sigma;
          return std::exp(s2 + 2.0 * k.mu) * (std::exp(s2) - 1.0);
        } else if constexpr (std::is_same_v<K, Exponential>) {
          return 1.0 / (k.lambda * k.lambda);
        } else if constexpr (std::is_same_v<K, Gamma>) {
          return k.shape * k.scale * k.scale;
        } else if constexpr (std::is_same_v<K, Beta>) {
          return beta_variance(k);
        } else if constexpr (std::is_same_v<K, Weibull>) {
          const double g1 = std::tgamma(1.0 / k.shape + 1.0);
          return (std::tgamma(2.0 / k.shape + 1.0) - g1 * g1) * k.scale * k.scale;
        } else if constexpr (std::is_same_v<K, Rayleigh>) {
          return 0.42920367320510344 * k.scale * k.scale;
        } else if constexpr (std::is_same_v<K, Gumbel>) {
          return 1.6449340668482264 * k.scale * k.scale;
        } else if constexpr (std::is_same_v<K, Cauchy>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<K, StudentT>) {
          if (k.df > 2.0) return k.scale * k.scale * k.df / (k.df - 2.0);
          return std::nullopt;
        } else if constexpr (std::is_same_v<K, TruncatedNormal>) {
          return truncated_moments(k).variance;
        } else if constexpr (std::is_same_v<K, Poisson>) {
          return k.lambda;
        } else if constexpr (std::is_same_v<K, Binomial>) {
          return (1.0 - k.p) * (static_cast<double>(k.n) * k.p);
        } else if constexpr (std::is_same_v<K, Bootstrap>) {
          if (k.residuals.empty()) return std::nullopt;
          const double m = bootstrap_mean(k.residuals);
          double ss = -0.0;
          for (double r : k.residuals) ss += (r - m) * (r - m);
          return ss / static_cast<double>(k.residuals.size());
        } else {
          return mixture_moments(k).variance;
        }
      },
      kind);
}

// ---- Fits -------------------------------------------------------------------

Result<NoiseModel> NoiseModel::fit_gaussian(std::span<const double> samples) {
  const std::size_t n = samples.size();
  if (n < 2) return fit_error(kGaussianMle, "need at least 2 samples, got " + fmt_uint(n));
  for (std::size_t i = 0; i < n; ++i)
    if (!finite(samples[i])) return sample_not_finite(kGaussianMle, i, samples[i]);
  double sum = -0.0;
  for (double x : samples) sum += x;
  const double m = sum / static_cast<double>(n);
  double ss = -0.0;
  for (double x : samples) ss += (x - m) * (x - m);
  return gaussian(m, std::sqrt(ss / static_cast<double>(n - 1)));
}

Result<NoiseModel> NoiseModel::fit_bootstrap(std::span<const double> samples) {
  return bootstrap(std::vector<double>(samples.begin(), samples.end()));
}

Result<NoiseModel> NoiseModel::fit_bootstrap_reservoir(std::span<const double> samples, std::uint64_t max_samples) {
  const std::size_t n = samples.size();
  if (n == 0) return fit_error(kReservoirFit, "need at least one sample");
  if (max_samples == 0) return fit_error(kReservoirFit, "max_samples must be positive");
  if (max_samples >= n) return bootstrap(std::vector<double>(samples.begin(), samples.end()));
  NoiseRng rng(kReservoirKey);
  std::vector<double> reservoir(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(max_samples));
  for (std::size_t i = max_samples; i < n; ++i) {
    const std::uint64_t j = rng.below(static_cast<std::uint64_t>(i) + 1);
    if (j < max_samples) reservoir[j] = samples[i];
  }
  return bootstrap(std::move(reservoir));
}

Result<NoiseModel> NoiseModel::fit_gaussian_mixture(std::span<const double> samples, std::uint64_t components,
                                                    std::uint64_t max_iters) {
  const std::size_t n = samples.size();
  if (components == 0) return fit_error(kMixtureFit, "need at least one component");
  if (n < components)
    return fit_error(kMixtureFit, "need at least " + fmt_uint(components) + " samples for " + fmt_uint(components) +
                                      " components, got " + fmt_uint(n));
  for (std::size_t i = 0; i < n; ++i)
    if (!finite(samples[i])) return sample_not_finite(kMixtureFit, i, samples[i]);

  const std::size_t k = components;  // k <= n, so it fits
  const double kd = static_cast<double>(k);
  const double nd = static_cast<double>(n);
  constexpr double kVarFloor = 1e-6;
  constexpr double kHalfLog2Pi = 0.9189385332046727;

  std::vector<double> weight(k), mean(k), var(k);
  {
    std::vector<double> sorted(samples.begin(), samples.end());
    std::sort(sorted.begin(), sorted.end(), total_less);
    const std::size_t chunk = n / k;
    for (std::size_t j = 0; j < k; ++j) {
      const std::size_t begin = j * chunk;
      const std::size_t end = j + 1 == k ? n : begin + chunk;
      const double size = static_cast<double>(end - begin);
      double sum = -0.0;
      for (std::size_t i = begin; i < end; ++i) sum += sorted[i];
      const double m = sum / size;
      double ss = -0.0;
      for (std::size_t i = begin; i < end; ++i) ss += (sorted[i] - m) * (sorted[i] - m);
      double v = ss / size;
      if (v < kVarFloor) v = kVarFloor;
      mean[j] = m;
      var[j] = v;
      weight[j] = 1.0 / kd;
    }
  }

  if (k > std::numeric_limits<std::size_t>::max() / n) throw std::bad_alloc();
  std::vector<double> resp(n * k);  // resp[i * k + j]: responsibility of component j for sample i
  std::vector<double> lp(k), sigma(k), log_sigma(k), log_weight(k);
  for (std::uint64_t iter = 0; iter < max_iters; ++iter) {
    for (std::size_t j = 0; j < k; ++j) {
      sigma[j] = std::sqrt(var[j]);
      log_sigma[j] = std::log(sigma[j]);
      log_weight[j] = std::log(weight[j]);
    }
    for (std::size_t i = 0; i < n; ++i) {
      const double x = samples[i];
      double top = -std::numeric_limits<double>::infinity();
      for (std::size_t j = 0; j < k; ++j) {
        const double z = (x - mean[j]) / sigma[j];
        lp[j] = ((z * -0.5) * z - log_sigma[j]) - kHalfLog2Pi + log_weight[j];
        if (lp[j] > top) top = lp[j];
      }
      double* r = &resp[i * k];
      if (!finite(top)) {
        for (std::size_t j = 0; j < k; ++j) r[j] = 1.0 / kd;
        continue;
      }
      double s = -0.0;
      for (std::size_t j = 0; j < k; ++j) s += std::exp(lp[j] - top);
      const double shift = top + std::log(s);
      for (std::size_t j = 0; j < k; ++j) r[j] = std::exp(lp[j] - shift);
    }

    double delta = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
      double nj = -0.0;
      for (std::size_t i = 0; i < n; ++i) nj += resp[i * k + j];
      if (nj < 1e-9) continue;
      double sx = -0.0;
      for (std::size_t i = 0; i < n; ++i) sx += samples[i] * resp[i * k + j];
      const double m = sx / nj;
      double sv = -0.0;
      for (std::size_t i = 0; i < n; ++i) sv += (samples[i] - m) * (samples[i] - m) * resp[i * k + j];
      const double v = sv / nj;
      const double dm = std::fabs(m - mean[j]);
      if (dm > delta) delta = dm;
      const double dv = std::fabs(v - var[j]);
      if (dv > delta) delta = dv;
      weight[j] = nj / nd;
      mean[j] = m;
      var[j] = v < kVarFloor ? kVarFloor : v;
    }
    if (delta < 1e-6) break;
  }

  std::vector<double> kept_weights;
  std::vector<NoiseModel> kept;
  for (std::size_t j = 0; j < k; ++j) {
    if (!(weight[j] > 1e-6)) continue;
    auto g = gaussian(mean[j], std::sqrt(var[j]));
    if (!g) return fail(std::move(g.error()));
    kept_weights.push_back(weight[j]);
    kept.push_back(std::move(*g));
  }
  return mixture(std::move(kept_weights), std::move(kept));
}

Result<std::vector<double>> NoiseModel::residuals(std::span<const double> truth, std::span<const double> sensor,
                                                  NoiseInteraction interaction) {
  if (truth.size() != sensor.size())
    return fit_error(kResidualFit, "ground truth has " + fmt_uint(truth.size()) + " points but the sensor has " +
                                       fmt_uint(sensor.size()));
  if (truth.empty()) return fit_error(kResidualFit, "need at least one calibration pair");
  std::vector<double> out;
  if (interaction == NoiseInteraction::Additive) {
    out.reserve(truth.size());
    for (std::size_t i = 0; i < truth.size(); ++i) out.push_back(sensor[i] - truth[i]);
    return out;
  }
  for (std::size_t i = 0; i < truth.size(); ++i)
    if (std::fabs(truth[i]) >= 1e-9) out.push_back(sensor[i] / truth[i]);
  if (out.empty())
    return fit_error(kResidualFit, "every ground-truth value is zero, so no multiplicative residual is defined");
  return out;
}

}  // namespace kv
