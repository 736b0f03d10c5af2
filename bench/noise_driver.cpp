// Draws from the core noise sampler and times the generator's bulk fills.
// The Python class offers no sampling of its own, so the statistical tests
// and the benchmark reach the sampler through this program (built by
// bench/noise.py against the core library).
//
//   noise_driver draw SEED COUNT MODEL...   COUNT draws from one generator,
//                                           raw native doubles on stdout
//   noise_driver time COUNT REPEATS         best seconds per COUNT values:
//                                           normal fill, uniform fill, and
//                                           Gaussian(0, 1) / Uniform(0, 1)
//                                           models sampled one at a time
//
// MODEL is written in prefix form, parameters in the factory order:
//   Gaussian 0 1 | Binomial 20 0.3 | Bootstrap 3 -1 0 2 |
//   Mixture 2 2.0 Gaussian 0 1 1.0 Uniform -0.5 0.5
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "stats/noise.hpp"

namespace {

using kv::NoiseModel;

// Prints the message with the program's prefix to stderr and exits with status 2; every parse and
// usage failure ends here.
[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "noise_driver: %s\n", msg.c_str());
  std::exit(2);
}

// A cursor over the model's argv words. Each read consumes one word, and reading past the last one
// ends the program.
class Tokens {
 public:
  Tokens(char** begin, char** end) : it_(begin), end_(end) {}
  bool done() const { return it_ == end_; }
  std::string_view word() {
    if (done()) die("model text ends early");
    return *it_++;
  }
  // The whole word must convert: for "1.5x", `strtod` stops at 'x', so the word is refused.
  double f64() {
    std::string w(word());
    char* stop = nullptr;
    double v = std::strtod(w.c_str(), &stop);
    if (*stop) die("not a number: " + w);
    return v;
  }
  // Reads a base-10 count and refuses any trailing characters, as `f64` does.
  std::uint64_t u64() {
    std::string w(word());
    char* stop = nullptr;
    unsigned long long v = std::strtoull(w.c_str(), &stop, 10);
    if (*stop) die("not a count: " + w);
    return v;
  }

 private:
  char** it_;
  char** end_;
};

// Unwraps a factory's result or dies with the error's display text.
NoiseModel made(kv::Result<NoiseModel>&& r) {
  if (!r) die(r.error().display());
  return std::move(*r);
}

// A recursive descent over prefix text: the kind word comes first, then its parameters in the
// factory's argument order. Bootstrap and Mixture read a count first. For "Mixture 2 2.0 Gaussian
// 0 1 1.0 Uniform -0.5 0.5", two slots are made. Weight 2.0 is followed by a recursively parsed
// Gaussian, then weight 1.0 by a Uniform.
NoiseModel parse_model(Tokens& t) {
  std::string_view kind = t.word();
  if (kind == "Dirac") return made(NoiseModel::dirac(t.f64()));
  if (kind == "Exponential") return made(NoiseModel::exponential(t.f64()));
  if (kind == "Rayleigh") return made(NoiseModel::rayleigh(t.f64()));
  if (kind == "Poisson") return made(NoiseModel::poisson(t.f64()));
  if (kind == "Binomial") {
    // Each parameter is read in its own statement because the order in which call arguments are
    // evaluated is unspecified. Reading both inside the call could swap n and p.
    std::uint64_t n = t.u64();
    return made(NoiseModel::binomial(n, t.f64()));
  }
  if (kind == "Bootstrap") {
    // The count sizes the vector, then each slot takes the next word. "Bootstrap 3 -1 0 2" gives
    // {-1, 0, 2}.
    std::vector<double> r(t.u64());
    for (double& v : r) v = t.f64();
    return made(NoiseModel::bootstrap(std::move(r)));
  }
  if (kind == "Mixture") {
    std::vector<double> w(t.u64());
    std::vector<NoiseModel> c;
    for (double& v : w) {
      v = t.f64();
      c.push_back(parse_model(t));
    }
    return made(NoiseModel::mixture(std::move(w), std::move(c)));
  }
  if (kind == "StudentT") {
    // Earlier parameters are read into locals first, for the same evaluation-order reason as
    // Binomial.
    double df = t.f64(), loc = t.f64();
    return made(NoiseModel::student_t(df, loc, t.f64()));
  }
  if (kind == "TruncatedNormal") {
    double m = t.f64(), s = t.f64(), lo = t.f64();
    return made(NoiseModel::truncated_normal(m, s, lo, t.f64()));
  }
  using Two = kv::Result<NoiseModel> (*)(double, double);
  // The kinds that take exactly two doubles, each paired with its factory through one shared
  // pointer type.
  static const std::pair<std::string_view, Two> two[] = {
      {"Gaussian", &NoiseModel::gaussian}, {"Uniform", &NoiseModel::uniform}, {"LogNormal", &NoiseModel::log_normal},
      {"Gamma", &NoiseModel::gamma},       {"Beta", &NoiseModel::beta},       {"Weibull", &NoiseModel::weibull},
      {"Gumbel", &NoiseModel::gumbel},     {"Cauchy", &NoiseModel::cauchy}};
  for (const auto& [name, make] : two)
    if (kind == name) {
      // `a` is read before the call so the first parameter stays first.
      double a = t.f64();
      return made(make(a, t.f64()));
    }
  die("unknown kind: " + std::string(kind));
}

// Fewer than five arguments means no model word follows SEED and COUNT. One generator, seeded
// once, gives all COUNT draws in order. They are written as raw native doubles with no separators,
// so a reader needs this machine's byte order.
int draw(int argc, char** argv) {
  if (argc < 5) die("draw SEED COUNT MODEL...");
  std::uint64_t seed = std::strtoull(argv[2], nullptr, 10);
  std::size_t count = std::strtoull(argv[3], nullptr, 10);
  Tokens t(argv + 4, argv + argc);
  NoiseModel model = parse_model(t);
  // Leftover words are refused, so text with a wrong count fails instead of being partly ignored.
  if (!t.done()) die("text after the model");
  kv::NoiseRng rng(seed);
  std::vector<double> out(count);
  for (double& v : out) v = model.sample(rng);
  std::fwrite(out.data(), sizeof(double), out.size(), stdout);
  return 0;
}

// Keeps the smallest of the steady-clock durations. With zero or fewer repeats, the initial 1e300
// is returned.
template <class F>
double best_seconds(int repeats, F&& f) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    if (d.count() < best) best = d.count();
  }
  return best;
}

int time_fills(int argc, char** argv) {
  if (argc != 4) die("time COUNT REPEATS");
  std::size_t count = std::strtoull(argv[2], nullptr, 10);
  int repeats = std::atoi(argv[3]);
  std::vector<double> buf(count);
  // One generator, seeded with 42, serves all four measurements in order, so each one continues
  // the stream the previous one left.
  kv::NoiseRng rng(42);
  NoiseModel gauss = made(NoiseModel::gaussian(0.0, 1.0));
  NoiseModel unif = made(NoiseModel::uniform(0.0, 1.0));
  double sink = 0.0;
  // Adding the middle value to `sink` on each repetition makes every fill's output used.
  double normal = best_seconds(repeats, [&] { rng.fill_standard_normal(buf); sink += buf[count / 2]; });
  double uniform = best_seconds(repeats, [&] { rng.fill_uniform(buf); sink += buf[count / 2]; });
  double normal_model = best_seconds(repeats, [&] {
    for (double& v : buf) v = gauss.sample(rng);
    sink += buf[count / 2];
  });
  double uniform_model = best_seconds(repeats, [&] {
    for (double& v : buf) v = unif.sample(rng);
    sink += buf[count / 2];
  });
  std::printf("%.9g %.9g %.9g %.9g\n", normal, uniform, normal_model, uniform_model);
  // The checksum goes to stderr so stdout holds only the four timings.
  std::fprintf(stderr, "checksum %g\n", sink);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A missing mode is read as empty and reaches the usage message.
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "draw") return draw(argc, argv);
  if (mode == "time") return time_fills(argc, argv);
  die("usage: noise_driver draw SEED COUNT MODEL... | time COUNT REPEATS");
}
