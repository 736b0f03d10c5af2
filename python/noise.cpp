// Noise models: declared by factories, fitted from calibration data, asked
// for their moments.
#include "noise.hpp"

#include <cstddef>
#include <tuple>
#include <utility>

#include "classes.hpp"
#include "enums.hpp"
#include "stats/noise_json.hpp"

namespace kvpy {

// Each item must be a NoiseModel object, or the cast raises an error naming `argname`. The model
// is read under a shared borrow and cloned, so the returned vector owns its own models.
std::vector<kv::NoiseModel> noise_models_arg(PyObject* o, const char* argname) {
  return sequence_of<kv::NoiseModel>(o, argname, "NoiseModel", [&](PyObject* item) {
    Class<NoiseModelCls>::cast(item, argname);
    return Shared<NoiseModelCls>(item)->clone();
  });
}

namespace {

using Made = kv::Result<kv::NoiseModel>;

// The core factory's Result goes through unwrap, and the model is moved into a new NoiseModel
// object. Every factory below returns through here.
PyObject* wrap_model(Made&& r) { return Class<NoiseModelCls>::wrap(unwrap(std::move(r))); }

// Factories whose parameters are all floats: converted in parameter order
// (the braced list fixes the order), then handed to the core constructor.
template <class... P, std::size_t... I>
Made call_with_floats(Made (*make)(P...), Args& a, std::index_sequence<I...>) {
  std::tuple<P...> values{a.f64(I)...};
  return std::apply(make, std::move(values));
}

// Counts the factory's parameters at compile time. That count sizes the index sequence, so a
// factory's Python argument count always equals its C++ parameter count.
template <class... P>
constexpr std::size_t arity(Made (*)(P...)) {
  return sizeof...(P);
}

// One function is instantiated per factory pointer. The positional order of the Python arguments
// is the C++ parameter order, so each docstring signature in define must list them in that same
// order.
template <auto Make>
PyObject* float_factory(PyObject*, Args& a) {
  return wrap_model(call_with_floats(Make, a, std::make_index_sequence<arity(Make)>{}));
}

// Its first parameter is an unsigned count, not a float, so it cannot go through float_factory.
// `trials` is read as a 64-bit unsigned integer and `probability` as a float.
PyObject* binomial(PyObject*, Args& a) {
  std::uint64_t trials = a.u64(0);
  double probability = a.f64(1);
  return wrap_model(kv::NoiseModel::binomial(trials, probability));
}

PyObject* bootstrap(PyObject*, Args& a) { return wrap_model(kv::NoiseModel::bootstrap(a.f64_vec(0))); }

// Both sequences are converted before the core call, and each component is cloned by
// noise_models_arg. The two vectors are passed on as they are, without a length comparison here.
PyObject* mixture(PyObject*, Args& a) {
  std::vector<double> weights = a.f64_vec(0);
  std::vector<kv::NoiseModel> components = noise_models_arg(a.raw(1), a.name(1));
  return wrap_model(kv::NoiseModel::mixture(std::move(weights), std::move(components)));
}

PyObject* fit_gaussian(PyObject*, Args& a) { return wrap_model(kv::NoiseModel::fit_gaussian(a.f64_vec(0))); }

PyObject* fit_bootstrap(PyObject*, Args& a) { return wrap_model(kv::NoiseModel::fit_bootstrap(a.f64_vec(0))); }

PyObject* fit_bootstrap_reservoir(PyObject*, Args& a) {
  std::vector<double> samples = a.f64_vec(0);
  std::uint64_t max_samples = a.u64(1);
  return wrap_model(kv::NoiseModel::fit_bootstrap_reservoir(samples, max_samples));
}

PyObject* fit_gaussian_mixture(PyObject*, Args& a) {
  std::vector<double> samples = a.f64_vec(0);
  std::uint64_t components = a.u64(1);
  std::uint64_t max_iters = a.u64(2);
  return wrap_model(kv::NoiseModel::fit_gaussian_mixture(samples, components, max_iters));
}

// The enum member is turned into its integer value and cast to NoiseInteraction. The result is a
// float array of residuals, not a NoiseModel.
PyObject* residuals(PyObject*, Args& a) {
  std::vector<double> truth = a.f64_vec(0);
  std::vector<double> sensor = a.f64_vec(1);
  auto interaction = static_cast<kv::NoiseInteraction>(Enum<NoiseInteractionEnum>::value(a.raw(2), a.name(2)));
  return f64_array(unwrap(kv::NoiseModel::residuals(truth, sensor, interaction)));
}

// A moment the model does not define comes back as None rather than a float.
PyObject* optional_float(const std::optional<double>& v) { return v ? to_py(*v) : none(); }

PyObject* mean(PyObject* self) { return optional_float(Shared<NoiseModelCls>(self)->mean()); }
PyObject* variance(PyObject* self) { return optional_float(Shared<NoiseModelCls>(self)->variance()); }

std::string repr(const kv::NoiseModel& m) { return m.debug_string(); }

// The serializer appends to `out`. The 128-byte reserve is only a starting capacity and does not
// limit the length.
PyObject* to_json(PyObject* self) {
  std::string out;
  out.reserve(128);
  kv::serialize_noise_model(*Shared<NoiseModelCls>(self), out);
  return to_py_str(out);
}

// A parse failure raises an evaluation error carrying the parser's display text. On success the
// parsed model is moved into a new object.
PyObject* from_json(PyObject*, Args& a) {
  const std::string text = a.str(0);
  auto m = kv::noise_model_from_json(text);
  if (!m) raise_evaluation("invalid noise model JSON: " + m.error().display());
  return Class<NoiseModelCls>::wrap(std::move(*m));
}

// Model files are small; a larger file is refused before it is read.
constexpr std::uint64_t kMaxModelFileBytes = std::uint64_t{64} << 20;

// The read is bounded by kMaxModelFileBytes, and a read failure is raised with the reader's own
// message. A parse failure adds the path, so the caller can tell which file was bad.
PyObject* from_file(PyObject*, Args& a) {
  const std::string path = a.str(0);
  auto text = kv::read_json_file(path, kMaxModelFileBytes);
  if (!text) raise_evaluation(text.error());
  auto m = kv::noise_model_from_json(*text);
  if (!m) raise_evaluation("invalid noise model JSON in " + path + ": " + m.error().display());
  return Class<NoiseModelCls>::wrap(std::move(*m));
}

}  // namespace

// Every float factory is registered through float_factory<&M::...>, so the Python argument list
// follows each core constructor's parameters. The mixed-type and vector-taking factories use their
// own wrappers.
void NoiseModelCls::define(TypeBuilder& b) {
  using M = kv::NoiseModel;
  b.static_method<&float_factory<&M::dirac>>("dirac", "dirac(value)\n--\n\nA point mass at `value`.");
  b.static_method<&float_factory<&M::gaussian>>(
      "gaussian", "gaussian(mean, std_dev)\n--\n\nA normal distribution with the given mean and standard deviation.");
  b.static_method<&float_factory<&M::uniform>>("uniform",
                                               "uniform(low, high)\n--\n\nA uniform distribution over [low, high].");
  b.static_method<&float_factory<&M::log_normal>>(
      "log_normal", "log_normal(mu, sigma)\n--\n\nA log-normal distribution from the underlying normal's mu and sigma.");
  b.static_method<&float_factory<&M::exponential>>(
      "exponential", "exponential(rate)\n--\n\nAn exponential distribution with the given rate.");
  b.static_method<&float_factory<&M::gamma>>(
      "gamma", "gamma(shape, scale)\n--\n\nA gamma distribution with the given shape and scale.");
  b.static_method<&float_factory<&M::beta>>(
      "beta", "beta(alpha, beta)\n--\n\nA beta distribution with the given alpha and beta shape parameters.");
  b.static_method<&float_factory<&M::weibull>>(
      "weibull", "weibull(shape, scale)\n--\n\nA Weibull distribution with the given shape and scale.");
  b.static_method<&float_factory<&M::rayleigh>>("rayleigh",
                                                "rayleigh(scale)\n--\n\nA Rayleigh distribution with the given scale.");
  b.static_method<&float_factory<&M::gumbel>>(
      "gumbel", "gumbel(location, scale)\n--\n\nA Gumbel distribution with the given location and scale.");
  b.static_method<&float_factory<&M::cauchy>>("cauchy", "cauchy(location, scale)\n--\n\nA Cauchy distribution.");
  b.static_method<&float_factory<&M::student_t>>(
      "student_t",
      "student_t(df, location, scale)\n--\n\n"
      "A Student's t distribution with `df` degrees of freedom, location, and scale.");
  b.static_method<&float_factory<&M::truncated_normal>>(
      "truncated_normal",
      "truncated_normal(mean, std_dev, lower, upper)\n--\n\nA normal distribution restricted to [lower, upper].");
  b.static_method<&float_factory<&M::poisson>>("poisson",
                                               "poisson(rate)\n--\n\nA Poisson distribution with the given rate.");
  b.static_method<&binomial>(
      "binomial",
      "binomial(trials, probability)\n--\n\n"
      "A binomial distribution over `trials` with success probability `probability`.");
  b.static_method<&bootstrap>(
      "bootstrap",
      "bootstrap(residuals)\n--\n\nThe empirical distribution of a set of residuals, resampled with replacement.");
  b.static_method<&mixture>("mixture", "mixture(weights, components)\n--\n\nA weighted mixture of component models.");
  b.static_method<&fit_gaussian>("fit_gaussian",
                                 "fit_gaussian(samples)\n--\n\nMaximum-likelihood Gaussian fit of a sample.");
  b.static_method<&fit_bootstrap>("fit_bootstrap", "fit_bootstrap(samples)\n--\n\nThe empirical bootstrap of a sample.");
  b.static_method<&fit_bootstrap_reservoir>(
      "fit_bootstrap_reservoir",
      "fit_bootstrap_reservoir(samples, max_samples)\n--\n\n"
      "A reservoir-sampled bootstrap that caps the retained residuals.");
  b.static_method<&fit_gaussian_mixture>(
      "fit_gaussian_mixture",
      "fit_gaussian_mixture(samples, components, max_iters)\n--\n\n"
      "A Gaussian mixture fit by expectation-maximization.");
  b.static_method<&residuals>(
      "residuals",
      "residuals(truth, sensor, interaction)\n--\n\n"
      "The residuals between ground truth and sensor readings under `interaction`.");
  // Both return None when the distribution has no such moment.
  b.method0<&mean>("mean", "mean($self)\n--\n\nThe mean of the distribution.");
  b.method0<&variance>("variance", "variance($self)\n--\n\nThe variance of the distribution.");
  b.method0<&to_json>("to_json", "to_json($self)\n--\n\n");
  b.static_method<&from_json>("from_json", "from_json(text)\n--\n\n");
  b.static_method<&from_file>("from_file", "from_file(path)\n--\n\nLoad a model from a JSON file.");
  set_repr<NoiseModelCls, &repr>(b);
}

KV_CLASS_GETTER(NoiseModel)

}  // namespace kvpy
