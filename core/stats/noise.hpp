#pragma once
// Sensor-noise distributions: the NoiseModel value with its seventeen kinds,
// their validating constructors, sampling, closed-form moments, the fits that
// build models from calibration data, and the debug text.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"
#include "stats/rng.hpp"

namespace kv {

struct NoiseModel;

// How a noise draw d combines with a value v: v + d or v * d.
enum class NoiseInteraction : std::uint8_t { Additive = 0, Multiplicative = 1 };

namespace noise {

// Each kind carries its display name and visits its fields in declaration
// order (name, value); the debug text and the JSON form are written from that.
struct Dirac {
  static constexpr std::string_view name = "Dirac";
  double value;
  template <class F> void each_field(F&& f) const { f("value", value); }
};
struct Gaussian {
  static constexpr std::string_view name = "Gaussian";
  double mean;
  double std_dev;
  template <class F> void each_field(F&& f) const { f("mean", mean); f("std_dev", std_dev); }
};
struct Uniform {
  static constexpr std::string_view name = "Uniform";
  double low;
  double high;
  template <class F> void each_field(F&& f) const { f("low", low); f("high", high); }
};
struct LogNormal {
  static constexpr std::string_view name = "LogNormal";
  double mu;
  double sigma;
  template <class F> void each_field(F&& f) const { f("mu", mu); f("sigma", sigma); }
};
struct Exponential {
  static constexpr std::string_view name = "Exponential";
  double lambda;
  template <class F> void each_field(F&& f) const { f("lambda", lambda); }
};
struct Gamma {
  static constexpr std::string_view name = "Gamma";
  double shape;
  double scale;
  template <class F> void each_field(F&& f) const { f("shape", shape); f("scale", scale); }
};
struct Beta {
  static constexpr std::string_view name = "Beta";
  double alpha;
  double beta;
  template <class F> void each_field(F&& f) const { f("alpha", alpha); f("beta", beta); }
};
struct Weibull {
  static constexpr std::string_view name = "Weibull";
  double shape;
  double scale;
  template <class F> void each_field(F&& f) const { f("shape", shape); f("scale", scale); }
};
struct Rayleigh {
  static constexpr std::string_view name = "Rayleigh";
  double scale;
  template <class F> void each_field(F&& f) const { f("scale", scale); }
};
struct Gumbel {
  static constexpr std::string_view name = "Gumbel";
  double location;
  double scale;
  template <class F> void each_field(F&& f) const { f("location", location); f("scale", scale); }
};
struct Cauchy {
  static constexpr std::string_view name = "Cauchy";
  double location;
  double scale;
  template <class F> void each_field(F&& f) const { f("location", location); f("scale", scale); }
};
struct StudentT {
  static constexpr std::string_view name = "StudentT";
  double df;
  double location;
  double scale;
  template <class F> void each_field(F&& f) const { f("df", df); f("location", location); f("scale", scale); }
};
struct TruncatedNormal {
  static constexpr std::string_view name = "TruncatedNormal";
  double mean;
  double std_dev;
  double lower;
  double upper;
  template <class F> void each_field(F&& f) const {
    f("mean", mean); f("std_dev", std_dev); f("lower", lower); f("upper", upper);
  }
};
struct Poisson {
  static constexpr std::string_view name = "Poisson";
  double lambda;
  template <class F> void each_field(F&& f) const { f("lambda", lambda); }
};
struct Binomial {
  static constexpr std::string_view name = "Binomial";
  std::uint64_t n;
  double p;
  template <class F> void each_field(F&& f) const { f("n", n); f("p", p); }
};
struct Bootstrap {
  static constexpr std::string_view name = "Bootstrap";
  std::vector<double> residuals;
  template <class F> void each_field(F&& f) const { f("residuals", residuals); }
};
struct Mixture {
  static constexpr std::string_view name = "Mixture";
  std::vector<double> weights;
  double total;  // sum of `weights` in index order from +0.0; weights are never normalised
  std::vector<NoiseModel> components;
  // Mixtures on the longest path down from this one, itself included; kept so
  // that the nesting limit is checked without a walk.
  std::size_t depth = 1;
  template <class F> void each_field(F&& f) const { f("weights", weights); f("total", total); f("components", components); }
};

// The variant index is the declaration order, which serialised forms follow.
using KindVariant = std::variant<Dirac, Gaussian, Uniform, LogNormal, Exponential, Gamma, Beta, Weibull, Rayleigh,
                                 Gumbel, Cauchy, StudentT, TruncatedNormal, Poisson, Binomial, Bootstrap, Mixture>;

struct Kind : KindVariant {
  using KindVariant::KindVariant;
  // The variant name, also the kind that error messages show.
  std::string_view name() const;
  // "Gaussian { mean: 0.0, std_dev: 1.0 }"
  void debug_text(std::string& out) const;
};

}  // namespace noise

// Binomial draws use one uniform per trial up to this many trials; larger
// counts go to an exact sampler whose cost does not grow with the count.
inline constexpr std::uint64_t kBinomialPerTrialLimit = 1024;

// Mixtures nest at most this many levels (mixtures on one root-to-leaf path),
// the same limit as formula trees.
inline constexpr std::size_t kMaxMixtureDepth = 10000;

// One noise distribution. Only the constructors below create models from
// outside data, so an existing model always satisfies its kind's invariants.
// Immutable once built; copies are deep. Copy, destruction, the moments and
// the debug text walk nested mixtures with a work list instead of the call
// stack, so nesting costs no stack.
struct NoiseModel {
  using Kind = noise::Kind;
  Kind kind;

  NoiseModel(Kind k) : kind(std::move(k)) {}
  NoiseModel(const NoiseModel& other);
  NoiseModel(NoiseModel&&) noexcept = default;
  NoiseModel& operator=(const NoiseModel& other);
  NoiseModel& operator=(NoiseModel&&) noexcept = default;
  ~NoiseModel();

  // Validating constructors: the first failed check is the error
  // (CoreError::InvalidNoiseModel with the variant name).
  static Result<NoiseModel> dirac(double value);
  static Result<NoiseModel> gaussian(double mean, double std_dev);
  static Result<NoiseModel> uniform(double low, double high);
  static Result<NoiseModel> log_normal(double mu, double sigma);
  static Result<NoiseModel> exponential(double lambda);
  static Result<NoiseModel> gamma(double shape, double scale);
  static Result<NoiseModel> beta(double alpha, double beta);
  static Result<NoiseModel> weibull(double shape, double scale);
  static Result<NoiseModel> rayleigh(double scale);
  static Result<NoiseModel> gumbel(double location, double scale);
  static Result<NoiseModel> cauchy(double location, double scale);
  static Result<NoiseModel> student_t(double df, double location, double scale);
  static Result<NoiseModel> truncated_normal(double mean, double std_dev, double lower, double upper);
  static Result<NoiseModel> poisson(double lambda);
  static Result<NoiseModel> binomial(std::uint64_t n, double p);
  static Result<NoiseModel> bootstrap(std::vector<double> residuals);
  // Also refuses nesting deeper than kMaxMixtureDepth.
  static Result<NoiseModel> mixture(std::vector<double> weights, std::vector<NoiseModel> components);

  NoiseModel clone() const { return *this; }

  // One draw; reads exactly the generator outputs that the kind's rule needs.
  // Never fails, never allocates; nested mixtures are walked without recursion.
  double sample(NoiseRng& rng) const;

  // Closed-form moments; none where the moment is infinite or undefined.
  std::optional<double> mean() const;
  std::optional<double> variance() const;

  // Fits (CoreError::Fit, or the constructor's error for the built model).
  static Result<NoiseModel> fit_gaussian(std::span<const double> samples);
  static Result<NoiseModel> fit_bootstrap(std::span<const double> samples);
  static Result<NoiseModel> fit_bootstrap_reservoir(std::span<const double> samples, std::uint64_t max_samples);
  static Result<NoiseModel> fit_gaussian_mixture(std::span<const double> samples, std::uint64_t components,
                                                 std::uint64_t max_iters);
  static Result<std::vector<double>> residuals(std::span<const double> truth, std::span<const double> sensor,
                                               NoiseInteraction interaction);

  // "NoiseModel { kind: Gaussian { mean: 0.0, std_dev: 1.0 } }", appended to `out`.
  void fmt_debug(std::string& out) const;
  void debug_text(std::string& out) const { fmt_debug(out); }
  std::string debug_string() const;
};

// "[" + debug texts of the models separated by ", " + "]".
void debug_text_noise_model_list(std::string& out, std::span<const NoiseModel> models);

// Marsaglia and Tsang's gamma method with the boost for shape < 1.
// shape and scale finite and > 0.
double sample_gamma(NoiseRng& rng, double shape, double scale);

}  // namespace kv
