/*
 * Exercises the noise library under gtest, in the order a caller meets it. First it checks the
 * keyed generator: fixed outputs for a seed, its block function, and that bulk fills equal single
 * draws. Then it checks the normal quantile and NoiseModel itself: constructor errors, debug text,
 * closed-form moments, sampling, fits and residuals. Most sampling checks run two generators from
 * one seed and rebuild each draw from the twin, so any change in how many outputs a kind reads
 * shows up at once. The helpers ok and err unwrap a Result so case tables can be written inline.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "stats/noise.hpp"
#include "stats/normal.hpp"
#include "stats/rng.hpp"

using kv::NoiseModel;
using kv::NoiseRng;

namespace {

// Non-finite inputs that probe each constructor's finiteness check, and the text it prints for
// them ("inf", "-inf", "NaN").
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Unwraps a Result that should hold a model. A failure is recorded as non-fatal with the error's
// display text. The model is moved out so table entries can own it.
NoiseModel ok(kv::Result<NoiseModel> r) {
  if (!r) ADD_FAILURE() << r.error().display();
  return std::move(*r);
}

// Turns a Result into text for string comparison. A result that built a model becomes
// "<accepted>", so an unexpected success shows as a text mismatch; otherwise the error's display
// text is returned.
std::string err(const kv::Result<NoiseModel>& r) { return r ? std::string("<accepted>") : r.error().display(); }

// ---- Generator --------------------------------------------------------------

TEST(NoiseRng, KnownAnswersForSeed42) {
  // Two generators from the same seed, one read as 32-bit words and one as uniforms, so each
  // sequence starts at the first output. Any change to seeding, the block function or the
  // word-to-double conversion changes these values.
  NoiseRng words(42);
  const std::uint32_t expected_words[] = {962419617u, 2928721845u, 628724104u, 4081401798u};
  for (std::uint32_t w : expected_words) EXPECT_EQ(words.next_u32(), w);

  NoiseRng uniforms(42);
  // EXPECT_EQ on doubles is exact equality, so the conversion to uniforms must match bit for bit,
  // not merely to within a tolerance.
  const double expected_uniforms[] = {0.6818961923066714, 0.950275407672484, 0.4275164028565197,
                                      0.6273605211973403};
  for (double u : expected_uniforms) EXPECT_EQ(uniforms.uniform(), u);
}

TEST(NoiseRng, BlockFunctionMatchesChaCha20Vectors) {
  // The 20-round function over the zero key, blocks 0 and 1 (published test vectors).
  struct Case {
    std::uint64_t counter;
    std::uint32_t words[16];
  };
  // Each case pairs a block counter with the sixteen 32-bit words that block must produce.
  const Case cases[] = {
      {0, {2917185654u, 2419978656u, 3848953152u, 683509331u, 3088700093u, 451775904u, 3438229160u, 3339548555u,
           2086224346u, 2370328401u, 1071654007u, 927652024u, 4105716586u, 480319509u, 1773569987u, 2254827186u}},
      {1, {3202811807u, 2050511189u, 2090318488u, 218639731u, 2687045579u, 1768285000u, 1045677586u, 3984256562u,
           1981921065u, 1129244316u, 2956161493u, 3577337972u, 673180977u, 1174080081u, 520806828u, 1867348299u}},
  };
  for (const Case& c : cases) {
    std::uint32_t out[16];
    // Each call fills all sixteen words of out for one counter value, so the loop compares whole
    // blocks. The streamed message names the block and word that differ.
    kv::chacha_block({}, c.counter, 10, out);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], c.words[i]) << "block " << c.counter << " word " << i;
  }
}

TEST(NoiseRng, StreamIsConsecutiveBlocksAcrossRefills) {
  NoiseRng::Key key;
  // Distinct byte values (3, 10, 17, ... for i = 0, 1, 2), so a byte-order mistake in loading the
  // key changes the output.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 3);
  std::array<std::uint32_t, 8> words;
  // Packs the key into eight little-endian words: byte 4i is the low byte and byte 4i+3 the high
  // byte, e.g. word 0 = 3 | 10<<8 | 17<<16 | 24<<24. The top byte is cast to uint32 before the
  // 24-bit shift so it is not shifted as a promoted signed int. The stream of NoiseRng(key) must
  // equal blocks built from these words.
  for (std::size_t i = 0; i < 8; ++i)
    words[i] = key[4 * i] | (key[4 * i + 1] << 8) | (key[4 * i + 2] << 16) | (static_cast<std::uint32_t>(key[4 * i + 3]) << 24);
  std::vector<std::uint32_t> expected;
  // Forty consecutive blocks from counter 0 give 640 reference words, so the comparison crosses
  // many block boundaries.
  for (std::uint64_t b = 0; b < 40; ++b) {
    std::uint32_t out[16];
    kv::chacha_block(words, b, 4, out);
    expected.insert(expected.end(), out, out + 16);
  }
  // One odd word first, so every later 64-bit output straddles a block
  // boundary somewhere.
  NoiseRng rng(key);
  // Index of the next reference word the generator must produce.
  std::size_t at = 0;
  EXPECT_EQ(rng.next_u32(), expected[at++]);
  // Stops when fewer than two reference words remain. Starting at index 1, the pairs at 1, 3, ...,
  // 637 are compared (319 of them), and the last word is left unread.
  while (at + 2 <= expected.size()) {
    const std::uint64_t v = rng.next_u64();
    // The low half of each 64-bit output must be the earlier word and the high half the later one.
    // ASSERT stops at the first mismatch and reports its index.
    ASSERT_EQ(static_cast<std::uint32_t>(v), expected[at]) << at;
    ASSERT_EQ(static_cast<std::uint32_t>(v >> 32), expected[at + 1]) << at;
    at += 2;
  }
}

TEST(NoiseRng, BulkFillsEqualSingleDraws) {
  // Offset 1 moves both generators on by one word first, so the bulk fills also start at a
  // misaligned position.
  for (std::size_t offset : {0, 1}) {
    NoiseRng bulk(7), single(7);
    for (std::size_t i = 0; i < offset; ++i) {
      bulk.next_u32();
      single.next_u32();
    }
    // Odd lengths, so each fill ends with an unpaired element.
    std::vector<double> u(1001), z(1001);
    bulk.fill_uniform(u);
    bulk.fill_standard_normal(z);
    // The single generator reproduces the fills in the same order, uniforms then normals, one
    // value at a time.
    for (double v : u) ASSERT_EQ(v, single.uniform());
    for (double v : z) ASSERT_EQ(v, single.standard_normal());
    // After the fills both generators must sit at the same stream position. This catches a bulk
    // fill that reads extra outputs and discards them.
    EXPECT_EQ(bulk.next_u64(), single.next_u64());
  }
}

// The bulk uniform form converts the two words of each draw separately; over
// many draws every bit pattern class of both words turns up.
TEST(NoiseRng, BulkUniformEqualsSingleDrawsOverManyDraws) {
  NoiseRng bulk(19), single(19);
  // 2^20 draws. Comparing bit patterns rather than doubles also separates -0.0 from 0.0, which ==
  // would treat as equal.
  std::vector<double> u(1 << 20);
  bulk.fill_uniform(u);
  for (double v : u) ASSERT_EQ(std::bit_cast<std::uint64_t>(v), std::bit_cast<std::uint64_t>(single.uniform()));
}

TEST(NoiseRng, IntegerRangeIsLemireMultiplyShift) {
  // Without a rejection the result is the high half of word * n.
  NoiseRng rng(3), twin(3);
  // n = 1 must always give 0, since word * 1 >> 32 is 0.
  for (std::uint64_t n : {1ull, 2ull, 3ull, 10ull, 1000ull}) {
    // For ranges below 2^32 the twin reads one 32-bit word. For example, with n = 10 and a word of
    // 2^31, (2^31 * 10) >> 32 = 5.
    const std::uint64_t expected = (static_cast<std::uint64_t>(twin.next_u32()) * n) >> 32;
    EXPECT_EQ(rng.below(n), expected) << n;
  }
  // Ranges of 2^32 and more read 64-bit outputs.
  const std::uint64_t big = 1ull << 40;
  const std::uint64_t x = twin.next_u64();
  // For n = 2^40, the high 64 bits of the 128-bit product x * 2^40 are x >> (64 - 40) = x >> 24.
  EXPECT_EQ(rng.below(big), x >> 24);
  // No exact value is expected here, so rejections may occur; only the range [0, 7) is checked
  // over 1000 draws.
  for (int i = 0; i < 1000; ++i) ASSERT_LT(rng.below(7), 7u);
}

TEST(NormalQuantile, AgreesWithReferenceValues) {
  // Reference values: scipy.stats.norm.ppf at the same doubles, across the
  // lower tail, the central region (both ends) and the upper tail.
  struct Case {
    double p, x;
  };
  // 0.02425 and 0.97575 must give equal magnitudes with opposite signs, so the lower- and
  // upper-region code must agree. 1 - 2^-51, 1 - 2^-52 and the smallest normal double reach the
  // extreme ends of the representable range.
  const Case cases[] = {{0.5, 0.0},
                        {0.975, 1.959963984540054},
                        {0.01, -2.3263478740408408},
                        {1e-10, -6.361340902404056},
                        {1e-300, -37.0470962993612},
                        {0.02425, -1.972961051311885},
                        {0.97575, 1.972961051311885},
                        {0.9758, 1.9738394633131995},
                        {0.3, -0.5244005127080409},
                        {0.999, 3.090232306167813},
                        {0.9999, 3.719016485455709},
                        {1 - 1e-10, 6.361340889697422},
                        {1 - 0x1p-51, 8.041399959096541},
                        {1 - 0x1p-52, 8.125890664701908},
                        {0x1p-1022, -37.5193793471445}};
  for (const Case& c : cases) {
    // The default tolerance is 1e-14, relative for |x| >= 1 and absolute below that, e.g. 1.96e-14
    // for x = 1.96.
    double tol = 1e-14 * std::max(1.0, std::fabs(c.x));
    // Only cases strictly above 0.97575 are loosened (0.9758 and beyond); 0.97575 itself keeps the
    // tight bound.
    if (c.p > 0.97575) {
      // Next to 1 the refinement sees p only to the spacing of doubles there,
      // so it can do no better than that spacing over the density, and the
      // rational approximation alone (relative error below 1.15e-9) bounds it.
      const double density = std::exp(-0.5 * c.x * c.x) / 2.5066282746310002;
      // Takes the looser of the default and the smaller of two bounds: the approximation's 1.2e-9
      // * |x| and p's spacing near 1 over the density. For p = 1 - 1e-10, x is about 6.36 and the
      // density about 6.5e-10. That makes 2^-52 / density about 3.4e-7, so 1.2e-9 * 6.36 (about
      // 7.6e-9) is used.
      tol = std::max(tol, std::min(1.2e-9 * std::fabs(c.x), 0x1p-52 / density));
    }
    EXPECT_NEAR(kv::normal_quantile(c.p), c.x, tol) << c.p;
  }
  // Inputs at or beyond the ends of [0, 1] map to infinities, never NaN: 0 and below give -inf, 1
  // and above give +inf.
  EXPECT_EQ(kv::normal_quantile(0.0), -kInf);
  EXPECT_EQ(kv::normal_quantile(-1.0), -kInf);
  EXPECT_EQ(kv::normal_quantile(1.0), kInf);
  EXPECT_EQ(kv::normal_quantile(2.0), kInf);
}

// ---- Constructors -----------------------------------------------------------

TEST(NoiseModelConstructors, MessagesInCheckOrder) {
  // A valid component shared by the mixture cases; the lambdas capture it by reference.
  const NoiseModel g = ok(NoiseModel::gaussian(0, 1));
  struct Case {
    std::function<kv::Result<NoiseModel>()> make;
    const char* text;
  };
  // Several cases pass more than one bad argument, so the expected text pins which check runs
  // first, and the order differs by kind. Gamma and Beta check both parameters for finiteness
  // before either sign (gamma(-1, NaN) reports scale). Weibull and StudentT finish one parameter
  // before the next (weibull(-1, NaN) reports shape). Binomial checks trials first, and Mixture
  // checks for components before comparing lengths. TruncatedNormal rejects a standard deviation
  // of 0, which Gaussian accepts.
  const Case cases[] = {
      {[] { return NoiseModel::dirac(kInf); }, "invalid Dirac noise model: value must be finite, got inf"},
      {[] { return NoiseModel::gaussian(kNaN, -1); }, "invalid Gaussian noise model: mean must be finite, got NaN"},
      {[] { return NoiseModel::gaussian(0, kInf); }, "invalid Gaussian noise model: standard deviation must be finite, got inf"},
      {[] { return NoiseModel::gaussian(0, -1); }, "invalid Gaussian noise model: standard deviation must be non-negative, got -1"},
      {[] { return NoiseModel::uniform(-kInf, kNaN); }, "invalid Uniform noise model: lower bound must be finite, got -inf"},
      {[] { return NoiseModel::uniform(0, kNaN); }, "invalid Uniform noise model: upper bound must be finite, got NaN"},
      {[] { return NoiseModel::uniform(2, 1.5); }, "invalid Uniform noise model: lower bound 2 exceeds upper bound 1.5"},
      {[] { return NoiseModel::log_normal(kNaN, 1); }, "invalid LogNormal noise model: log-mean must be finite, got NaN"},
      {[] { return NoiseModel::log_normal(0, kInf); }, "invalid LogNormal noise model: log-standard-deviation must be finite, got inf"},
      {[] { return NoiseModel::log_normal(0, -0.5); }, "invalid LogNormal noise model: log-standard-deviation must be non-negative, got -0.5"},
      {[] { return NoiseModel::exponential(kNaN); }, "invalid Exponential noise model: rate must be finite, got NaN"},
      {[] { return NoiseModel::exponential(0); }, "invalid Exponential noise model: rate must be positive, got 0"},
      {[] { return NoiseModel::gamma(kInf, 1); }, "invalid Gamma noise model: shape must be finite, got inf"},
      {[] { return NoiseModel::gamma(-1, kNaN); }, "invalid Gamma noise model: scale must be finite, got NaN"},
      {[] { return NoiseModel::gamma(-1, 0); }, "invalid Gamma noise model: shape must be positive, got -1"},
      {[] { return NoiseModel::gamma(1, 0); }, "invalid Gamma noise model: scale must be positive, got 0"},
      {[] { return NoiseModel::beta(kNaN, 1); }, "invalid Beta noise model: alpha must be finite, got NaN"},
      {[] { return NoiseModel::beta(-1, kInf); }, "invalid Beta noise model: beta must be finite, got inf"},
      {[] { return NoiseModel::beta(-1, -2); }, "invalid Beta noise model: alpha must be positive, got -1"},
      {[] { return NoiseModel::beta(1, -2); }, "invalid Beta noise model: beta must be positive, got -2"},
      {[] { return NoiseModel::weibull(kNaN, kNaN); }, "invalid Weibull noise model: shape must be finite, got NaN"},
      {[] { return NoiseModel::weibull(-1, kNaN); }, "invalid Weibull noise model: shape must be positive, got -1"},
      {[] { return NoiseModel::weibull(1, kInf); }, "invalid Weibull noise model: scale must be finite, got inf"},
      {[] { return NoiseModel::weibull(1, -0.0); }, "invalid Weibull noise model: scale must be positive, got -0"},
      {[] { return NoiseModel::rayleigh(kNaN); }, "invalid Rayleigh noise model: scale must be finite, got NaN"},
      {[] { return NoiseModel::rayleigh(0); }, "invalid Rayleigh noise model: scale must be positive, got 0"},
      {[] { return NoiseModel::gumbel(kInf, -1); }, "invalid Gumbel noise model: location must be finite, got inf"},
      {[] { return NoiseModel::gumbel(0, -kInf); }, "invalid Gumbel noise model: scale must be finite, got -inf"},
      {[] { return NoiseModel::gumbel(0, -1); }, "invalid Gumbel noise model: scale must be positive, got -1"},
      {[] { return NoiseModel::cauchy(kNaN, 0); }, "invalid Cauchy noise model: location must be finite, got NaN"},
      {[] { return NoiseModel::cauchy(0, kNaN); }, "invalid Cauchy noise model: scale must be finite, got NaN"},
      {[] { return NoiseModel::cauchy(0, 0); }, "invalid Cauchy noise model: scale must be positive, got 0"},
      {[] { return NoiseModel::student_t(kInf, 0, 1); }, "invalid StudentT noise model: degrees of freedom must be finite, got inf"},
      {[] { return NoiseModel::student_t(0, kNaN, 1); }, "invalid StudentT noise model: degrees of freedom must be positive, got 0"},
      {[] { return NoiseModel::student_t(3, kNaN, -1); }, "invalid StudentT noise model: location must be finite, got NaN"},
      {[] { return NoiseModel::student_t(3, 0, kInf); }, "invalid StudentT noise model: scale must be finite, got inf"},
      {[] { return NoiseModel::student_t(3, 0, -1); }, "invalid StudentT noise model: scale must be positive, got -1"},
      {[] { return NoiseModel::truncated_normal(kNaN, 0, 0, 0); }, "invalid TruncatedNormal noise model: mean must be finite, got NaN"},
      {[] { return NoiseModel::truncated_normal(0, kInf, 0, 0); }, "invalid TruncatedNormal noise model: standard deviation must be finite, got inf"},
      {[] { return NoiseModel::truncated_normal(0, 0, -1, 1); }, "invalid TruncatedNormal noise model: standard deviation must be positive, got 0"},
      {[] { return NoiseModel::truncated_normal(0, 1, -kInf, 1); }, "invalid TruncatedNormal noise model: lower bound must be finite, got -inf"},
      {[] { return NoiseModel::truncated_normal(0, 1, 2, kNaN); }, "invalid TruncatedNormal noise model: upper bound must be finite, got NaN"},
      {[] { return NoiseModel::truncated_normal(0, 1, 1, 1); }, "invalid TruncatedNormal noise model: lower bound 1 must be strictly below upper bound 1"},
      {[] { return NoiseModel::poisson(kInf); }, "invalid Poisson noise model: rate must be finite, got inf"},
      {[] { return NoiseModel::poisson(-2.5); }, "invalid Poisson noise model: rate must be positive, got -2.5"},
      {[] { return NoiseModel::binomial(0, kNaN); }, "invalid Binomial noise model: number of trials must be positive"},
      {[] { return NoiseModel::binomial(3, kNaN); }, "invalid Binomial noise model: success probability must be finite, got NaN"},
      {[] { return NoiseModel::binomial(3, 1.5); }, "invalid Binomial noise model: success probability must be in [0, 1], got 1.5"},
      {[] { return NoiseModel::binomial(3, -0.1); }, "invalid Binomial noise model: success probability must be in [0, 1], got -0.1"},
      {[] { return NoiseModel::bootstrap({}); }, "invalid Bootstrap noise model: residuals must be non-empty"},
      {[] { return NoiseModel::bootstrap({1, kNaN, kInf}); }, "invalid Bootstrap noise model: every residual must be finite, found NaN"},
      {[] { return NoiseModel::mixture({1}, {}); }, "invalid Mixture noise model: a mixture needs at least one component"},
      {[&] { return NoiseModel::mixture({1, 1, 1}, {g, g}); }, "invalid Mixture noise model: weights length (3) must equal components length (2)"},
      {[&] { return NoiseModel::mixture({kNaN, -1}, {g, g}); }, "invalid Mixture noise model: weight at index 0 must be finite and non-negative, got NaN"},
      {[&] { return NoiseModel::mixture({1, -0.5}, {g, g}); }, "invalid Mixture noise model: weight at index 1 must be finite and non-negative, got -0.5"},
      {[&] { return NoiseModel::mixture({0, 0}, {g, g}); }, "invalid Mixture noise model: weights must sum to a positive value"},
      // Finite weights whose total overflows would leave the first component unreachable.
      {[&] { return NoiseModel::mixture({1e308, 1e308}, {g, g}); }, "invalid Mixture noise model: sum of the weights must be finite, got inf"},
  };
  // Every failure must carry the InvalidNoiseModel kind as well as the exact text. ASSERT_FALSE
  // stops the loop before error() is read on a success.
  for (const Case& c : cases) {
    auto r = c.make();
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), kv::CoreError::Kind::InvalidNoiseModel);
    EXPECT_EQ(r.error().display(), c.text);
  }
}

TEST(NoiseModelConstructors, BoundaryValuesAccepted) {
  const NoiseModel g = ok(NoiseModel::gaussian(0, 1));
  // Gaussian and LogNormal accept zero spread, and -0.0 passes the non-negative check.
  EXPECT_TRUE(NoiseModel::gaussian(0, 0));
  EXPECT_TRUE(NoiseModel::gaussian(0, -0.0));
  EXPECT_TRUE(NoiseModel::log_normal(0, 0));
  // Uniform allows equal bounds, whereas TruncatedNormal requires lower strictly below upper.
  EXPECT_TRUE(NoiseModel::uniform(1, 1));
  // The endpoints 0 and 1 lie inside the closed interval accepted for p.
  EXPECT_TRUE(NoiseModel::binomial(5, 0));
  EXPECT_TRUE(NoiseModel::binomial(5, 1));
  // -0.0 is accepted as a weight because -0.0 < 0 is false.
  EXPECT_TRUE(NoiseModel::mixture({-0.0, 1}, {g, g}));
  const NoiseModel m = ok(NoiseModel::mixture({0, 2}, {g, g}));
  // Weights are kept as given, not normalised, and total holds their sum: 0 + 2 = 2.
  const auto& mix = std::get<kv::noise::Mixture>(m.kind);
  EXPECT_EQ(mix.total, 2.0);
  EXPECT_EQ(mix.weights[0], 0.0);
  // Mixtures nest; the inner one keeps its own total.
  const NoiseModel outer = ok(NoiseModel::mixture({1, 1}, {m, g}));
  // The outer mixture's first component is m itself, still reporting total 2.0 even though the
  // outer weights sum to 2 as well.
  EXPECT_EQ(std::get<kv::noise::Mixture>(std::get<kv::noise::Mixture>(outer.kind).components[0].kind).total, 2.0);
  // Copies are deep.
  NoiseModel copy = outer.clone();
  std::get<kv::noise::Mixture>(copy.kind).weights[0] = 5;
  EXPECT_EQ(std::get<kv::noise::Mixture>(outer.kind).weights[0], 1.0);
}

// ---- Debug text ---------------------------------------------------------------

TEST(NoiseModelDebug, TextOfEveryKind) {
  const NoiseModel g = ok(NoiseModel::gaussian(0, 1));
  struct Case {
    NoiseModel model;
    const char* text;
  };
  // Number formatting: integral values print with a trailing .0 and -0.0 keeps its sign. 1e15 and
  // 0.0001 print in full, while 1e16, 1e-5 and 9e-5 use exponent form with no padded exponent.
  // Binomial's n prints as an integer, and nested models print their full text inside the
  // components list.
  const Case cases[] = {
      {ok(NoiseModel::dirac(-0.0)), "NoiseModel { kind: Dirac { value: -0.0 } }"},
      {g, "NoiseModel { kind: Gaussian { mean: 0.0, std_dev: 1.0 } }"},
      {ok(NoiseModel::uniform(-0.5, 0.5)), "NoiseModel { kind: Uniform { low: -0.5, high: 0.5 } }"},
      {ok(NoiseModel::log_normal(1e15, 1e16)), "NoiseModel { kind: LogNormal { mu: 1000000000000000.0, sigma: 1e16 } }"},
      {ok(NoiseModel::exponential(1e-5)), "NoiseModel { kind: Exponential { lambda: 1e-5 } }"},
      {ok(NoiseModel::gamma(2, 0.0001)), "NoiseModel { kind: Gamma { shape: 2.0, scale: 0.0001 } }"},
      {ok(NoiseModel::beta(0.00009, 3)), "NoiseModel { kind: Beta { alpha: 9e-5, beta: 3.0 } }"},
      {ok(NoiseModel::weibull(1.5, 2)), "NoiseModel { kind: Weibull { shape: 1.5, scale: 2.0 } }"},
      {ok(NoiseModel::rayleigh(5e-324)), "NoiseModel { kind: Rayleigh { scale: 5e-324 } }"},
      {ok(NoiseModel::gumbel(-1, 2)), "NoiseModel { kind: Gumbel { location: -1.0, scale: 2.0 } }"},
      {ok(NoiseModel::cauchy(0, 1.7976931348623157e308)), "NoiseModel { kind: Cauchy { location: 0.0, scale: 1.7976931348623157e308 } }"},
      {ok(NoiseModel::student_t(3, 0, 1)), "NoiseModel { kind: StudentT { df: 3.0, location: 0.0, scale: 1.0 } }"},
      {ok(NoiseModel::truncated_normal(0, 1, -2, 3)), "NoiseModel { kind: TruncatedNormal { mean: 0.0, std_dev: 1.0, lower: -2.0, upper: 3.0 } }"},
      {ok(NoiseModel::poisson(2)), "NoiseModel { kind: Poisson { lambda: 2.0 } }"},
      {ok(NoiseModel::binomial(10, 0.5)), "NoiseModel { kind: Binomial { n: 10, p: 0.5 } }"},
      {ok(NoiseModel::bootstrap({0.1, -0.2})), "NoiseModel { kind: Bootstrap { residuals: [0.1, -0.2] } }"},
      {ok(NoiseModel::mixture({2, 1}, {g, ok(NoiseModel::uniform(-0.5, 0.5))})),
       "NoiseModel { kind: Mixture { weights: [2.0, 1.0], total: 3.0, components: [NoiseModel { kind: Gaussian { mean: 0.0, "
       "std_dev: 1.0 } }, NoiseModel { kind: Uniform { low: -0.5, high: 0.5 } }] } }"},
      {ok(NoiseModel::mixture({1}, {ok(NoiseModel::mixture({1}, {g}))})),
       "NoiseModel { kind: Mixture { weights: [1.0], total: 1.0, components: [NoiseModel { kind: Mixture { weights: "
       "[1.0], total: 1.0, components: [NoiseModel { kind: Gaussian { mean: 0.0, std_dev: 1.0 } }] } }] } }"},
      // Not buildable through the constructor, but every value has a text.
      {NoiseModel{kv::noise::Mixture{{kNaN}, kInf, {g}}},
       "NoiseModel { kind: Mixture { weights: [NaN], total: inf, components: [NoiseModel { kind: Gaussian { mean: 0.0, "
       "std_dev: 1.0 } }] } }"},
  };
  // kind.name() gives the bare variant name without its fields.
  for (const Case& c : cases) EXPECT_EQ(c.model.debug_string(), c.text);
  EXPECT_EQ(ok(NoiseModel::beta(1, 1)).kind.name(), "Beta");
}

// ---- Moments ------------------------------------------------------------------

TEST(NoiseModelMoments, ClosedForms) {
  const double pi = std::numbers::pi;
  // The Euler–Mascheroni constant: the Gumbel mean lies this many scales above the location.
  const double euler = 0.5772156649015329;
  // An empty optional marks a moment that does not exist.
  const auto none = std::optional<double>();
  struct Case {
    NoiseModel model;
    std::optional<double> mean, variance;
  };
  // StudentT has a mean only for df > 1 and a variance only for df > 2: df 3, scale 2 gives 4 * 3
  // / (3 - 2) = 12, and df 2 has a mean but no variance. Diracs 0 and 4 with weights 1 and 3 give
  // mean 0.75 * 4 = 3 and variance 0.75 * 16 - 9 = 3. A Cauchy component removes both moments.
  const Case cases[] = {
      {ok(NoiseModel::dirac(2.5)), 2.5, 0.0},
      {ok(NoiseModel::gaussian(1, 2)), 1.0, 4.0},
      {ok(NoiseModel::uniform(-1, 3)), 1.0, 16.0 / 12.0},
      {ok(NoiseModel::log_normal(0, 1)), std::exp(0.5), std::exp(1.0) * (std::exp(1.0) - 1.0)},
      {ok(NoiseModel::exponential(2)), 0.5, 0.25},
      {ok(NoiseModel::gamma(3, 2)), 6.0, 12.0},
      {ok(NoiseModel::beta(2, 3)), 0.4, 0.04},
      {ok(NoiseModel::weibull(1, 2)), 2.0, 4.0},
      {ok(NoiseModel::weibull(2, 1)), std::sqrt(pi) / 2.0, 1.0 - pi / 4.0},
      {ok(NoiseModel::rayleigh(2)), 2.0 * std::sqrt(pi / 2.0), (4.0 - pi) / 2.0 * 4.0},
      {ok(NoiseModel::gumbel(1, 2)), 1.0 + 2.0 * euler, pi * pi / 6.0 * 4.0},
      {ok(NoiseModel::cauchy(0, 1)), none, none},
      {ok(NoiseModel::student_t(3, 1, 2)), 1.0, 12.0},
      {ok(NoiseModel::student_t(2, 1, 2)), 1.0, none},
      {ok(NoiseModel::student_t(1, 1, 2)), none, none},
      {ok(NoiseModel::truncated_normal(0, 1, -1, 1)), 0.0, 0.291125094772793},
      {ok(NoiseModel::truncated_normal(1, 2, 0, 5)), 1.0 + 2.0 * 0.4457437782725149, 4.0 * 0.37659383613683584},
      {ok(NoiseModel::truncated_normal(0, 1, 0, 50)), std::sqrt(2.0 / pi), 1.0 - 2.0 / pi},
      {ok(NoiseModel::poisson(3.5)), 3.5, 3.5},
      {ok(NoiseModel::binomial(10, 0.25)), 2.5, 1.875},
      {ok(NoiseModel::bootstrap({1, 3})), 2.0, 1.0},
      {ok(NoiseModel::mixture({1, 3}, {ok(NoiseModel::dirac(0)), ok(NoiseModel::dirac(4))})), 3.0, 3.0},
      {ok(NoiseModel::mixture({1, 1}, {ok(NoiseModel::gaussian(0, 1)), ok(NoiseModel::cauchy(0, 1))})), none, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model.debug_string());
    const auto m = c.model.mean();
    const auto v = c.model.variance();
    // Presence must match first, so a moment that should be missing is never compared as a number.
    ASSERT_EQ(m.has_value(), c.mean.has_value());
    ASSERT_EQ(v.has_value(), c.variance.has_value());
    if (m) {
      // Tolerance is 1e-13, relative above magnitude 1 and absolute below it.
      EXPECT_NEAR(*m, *c.mean, 1e-13 * std::max(1.0, std::fabs(*c.mean)));
    }
    if (v) {
      EXPECT_NEAR(*v, *c.variance, 1e-13 * std::max(1.0, std::fabs(*c.variance)));
    }
  }
}

// ---- Sampling -----------------------------------------------------------------

// Every kind, 20000 draws from a fixed seed: sample mean and variance against
// the closed forms. Tolerances are several standard errors for each shape.
TEST(NoiseModelMixture, DeepNestingIsWalkedWithoutRecursionAndLimited) {
  // A chain of mixtures, each over the previous one and a Dirac, moved in so
  // that building it costs no copies.
  const NoiseModel leaf = ok(NoiseModel::gaussian(0, 2));
  // The chain starts as a copy of the leaf Gaussian and grows one mixture level per loop pass.
  NoiseModel chain = leaf;
  auto wrap = [](NoiseModel inner) {
    std::vector<NoiseModel> parts;  // not an initializer list, which would copy
    parts.push_back(std::move(inner));
    parts.push_back(ok(NoiseModel::dirac(0)));
    return NoiseModel::mixture({1, 1}, std::move(parts));
  };
  // Builds exactly kMaxMixtureDepth levels, the deepest accepted; each pass moves the previous
  // chain in.
  for (std::size_t i = 0; i < kv::kMaxMixtureDepth; ++i) chain = ok(wrap(std::move(chain)));
  // Closed forms: the Gaussian keeps weight 2^-depth, which underflows to 0.
  EXPECT_EQ(*chain.mean(), 0.0);
  EXPECT_EQ(*chain.variance(), 0.0);
  const std::string text = chain.debug_string();
  // Only the ends are checked: the outermost mixture prints first and the last Dirac closes the
  // text.
  EXPECT_TRUE(text.starts_with("NoiseModel { kind: Mixture { weights: [1.0, 1.0], total: 2.0, components: [NoiseModel {"));
  EXPECT_TRUE(text.ends_with("NoiseModel { kind: Dirac { value: 0.0 } }] } }"));
  // Copying, printing and sampling each traverse the full depth; a deep recursive walk could
  // exhaust the stack, which is what this exercises.
  NoiseModel copy = chain;
  EXPECT_EQ(copy.debug_string(), text);
  NoiseRng rng(3);
  EXPECT_EQ(copy.sample(rng), 0.0);  // the Gaussian is all but never reached

  // One level past the limit must fail with the depth message instead of building.
  auto deeper = wrap(std::move(chain));
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error().display(), "invalid Mixture noise model: mixtures are nested deeper than 10000 levels");
}

TEST(NoiseModelMixture, MomentsOfNestedMixturesFollowTheSums) {
  // Against the formulas written out: mean = sum w m, variance = sum w (m^2 + v) - mean^2.
  const NoiseModel inner = ok(NoiseModel::mixture({1, 3}, {ok(NoiseModel::gaussian(1, 2)), ok(NoiseModel::uniform(-1, 5))}));
  // Weights 1 and 3 normalise to 0.25 and 0.75. Uniform(-1, 5) has mean 2 and variance 36 / 12 =
  // 3, so its second moment is 4 + 3 = 7; the Gaussian's is 1 + 4 = 5.
  const double im = 0.25 * 1 + 0.75 * 2, isq = 0.25 * (1 + 4) + 0.75 * (4 + 3);
  // Exponential(0.5) has mean 2 and variance 4, so its second moment is 8; equal weights of 2 give
  // one half each.
  const NoiseModel outer = ok(NoiseModel::mixture({2, 2}, {inner, ok(NoiseModel::exponential(0.5))}));
  EXPECT_DOUBLE_EQ(*outer.mean(), 0.5 * im + 0.5 * 2);
  EXPECT_DOUBLE_EQ(*outer.variance(), 0.5 * isq + 0.5 * (4 + 4) - std::pow(0.5 * im + 0.5 * 2, 2));
  // A component without a variance takes the mixture's; one without a mean takes both.
  const NoiseModel t2 = ok(NoiseModel::mixture({1, 1}, {inner, ok(NoiseModel::student_t(2, 1, 1))}));
  EXPECT_DOUBLE_EQ(*t2.mean(), 0.5 * im + 0.5);
  EXPECT_FALSE(t2.variance());
  // The Cauchy sits inside its own one-component mixture, so its missing mean must pass up through
  // two levels.
  const NoiseModel c = ok(NoiseModel::mixture({1, 1}, {outer, ok(NoiseModel::mixture({1}, {ok(NoiseModel::cauchy(0, 1))}))}));
  EXPECT_FALSE(c.mean());
  EXPECT_FALSE(c.variance());
}

TEST(NoiseModelSampling, SampleMomentsOfEveryKind) {
  struct Case {
    NoiseModel model;
    double variance_tolerance;  // relative
  };
  const NoiseModel g = ok(NoiseModel::gaussian(-2, 0.5));
  const Case cases[] = {
      {ok(NoiseModel::dirac(1.25)), 0.0},
      {ok(NoiseModel::gaussian(3, 2)), 0.06},
      {ok(NoiseModel::uniform(-1, 5)), 0.04},
      {ok(NoiseModel::log_normal(0.5, 0.4)), 0.12},
      {ok(NoiseModel::exponential(2)), 0.12},
      {ok(NoiseModel::gamma(2.5, 1.5)), 0.1},
      {ok(NoiseModel::gamma(0.4, 3)), 0.2},
      {ok(NoiseModel::beta(2, 5)), 0.06},
      {ok(NoiseModel::beta(0.5, 0.5)), 0.04},
      {ok(NoiseModel::weibull(1.7, 2)), 0.08},
      {ok(NoiseModel::rayleigh(1.5)), 0.08},
      {ok(NoiseModel::gumbel(1, 2)), 0.12},
      {ok(NoiseModel::cauchy(2, 0.5)), 0.0},  // checked by quantiles below
      {ok(NoiseModel::student_t(10, 1, 2)), 0.15},
      {ok(NoiseModel::truncated_normal(0, 1, -0.5, 2)), 0.06},
      {ok(NoiseModel::poisson(3.5)), 0.08},
      {ok(NoiseModel::poisson(40)), 0.06},
      {ok(NoiseModel::binomial(20, 0.3)), 0.06},
      {ok(NoiseModel::binomial(100000, 0.4)), 0.06},
      {ok(NoiseModel::bootstrap({1, 2, 3, 10})), 0.08},
      {ok(NoiseModel::mixture({1, 3}, {g, ok(NoiseModel::uniform(0, 4))})), 0.06},
  };
  constexpr int kDraws = 20000;
  // Each case gets its own seed. rng and twin share it so the draws can be checked for
  // repeatability.
  std::uint64_t seed = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model.debug_string());
    NoiseRng rng(seed), twin(seed);
    ++seed;
    std::vector<double> x(kDraws);
    for (double& v : x) v = c.model.sample(rng);
    for (double v : x) ASSERT_EQ(v, c.model.sample(twin)) << "same seed, same draws";

    // Cauchy has no moments, so sorted draws are used instead: the median must be near the
    // location 2 and the interquartile range near 2 * 0.5 = 1.
    if (std::holds_alternative<kv::noise::Cauchy>(c.model.kind)) {
      std::sort(x.begin(), x.end());
      EXPECT_NEAR(x[kDraws / 2], 2.0, 0.03);
      EXPECT_NEAR(x[3 * kDraws / 4] - x[kDraws / 4], 1.0, 0.06);  // IQR = 2 * scale
      continue;
    }
    double sum = 0;
    for (double v : x) sum += v;
    const double m = sum / kDraws;
    double ss = 0;
    for (double v : x) ss += (v - m) * (v - m);
    // Sample variance with the n - 1 divisor.
    const double var = ss / (kDraws - 1);
    const double mean = *c.model.mean();
    const double variance = *c.model.variance();
    // The mean must lie within five standard errors, sqrt(variance / 20000). The 1e-12 lets the
    // Dirac, with zero variance, pass on an exact match.
    EXPECT_NEAR(m, mean, 5.0 * std::sqrt(variance / kDraws) + 1e-12);
    EXPECT_NEAR(var, variance, c.variance_tolerance * variance + 1e-12);
  }
}

// The standard normal on [a, c], far in the upper tail, by exponential proposals.
double far_tail(double a, double c, NoiseRng& r) {
  // Exponential proposal rate (a + sqrt(a^2 + 4)) / 2; for a = 40 it is about 40.025.
  const double lambda = 0.5 * (a + std::sqrt(a * a + 4.0));
  for (;;) {
    const double u1 = r.uniform(), u2 = r.uniform();
    // Proposal a + Exp(lambda) by inversion. Using 1 - u1 keeps the logarithm's argument in (0,
    // 1], so u1 = 0 gives z = a.
    const double z = a - std::log(1.0 - u1) / lambda;
    // Rejects values beyond c, otherwise accepts with probability exp(-(z - lambda)^2 / 2). Both
    // uniforms are read on every try, whatever the outcome.
    if (z <= c && u2 < std::exp(-0.5 * (z - lambda) * (z - lambda))) return z;
  }
}

TEST(NoiseModelSampling, DrawsFollowTheDocumentedRules) {
  // Each kind's value from the generator outputs it is documented to read,
  // recomputed from a twin generator.
  struct Case {
    NoiseModel model;
    std::function<double(NoiseRng&)> expected;
  };
  const double pi = 3.141592653589793;
  // Zero-spread kinds still read their output (Gaussian with std_dev 0 reads a normal, Uniform(2,
  // 2) a uniform), so spread never changes how many outputs are consumed. Truncated normals with
  // other mean and scale standardise the bounds: (20 - 3) / 2 = 8.5 and (30 - 3) / 2 = 13.5. The
  // lower-tail case mirrors the upper one by negation.
  const Case cases[] = {
      {ok(NoiseModel::dirac(4)), [](NoiseRng&) { return 4.0; }},
      {ok(NoiseModel::gaussian(1, 0)), [](NoiseRng& r) { return r.standard_normal() * 0.0 + 1.0; }},
      {ok(NoiseModel::gaussian(1, 3)), [](NoiseRng& r) { return r.standard_normal() * 3.0 + 1.0; }},
      {ok(NoiseModel::uniform(2, 2)), [](NoiseRng& r) { return 2.0 + 0.0 * r.uniform(); }},
      {ok(NoiseModel::uniform(-1, 2)), [](NoiseRng& r) { return -1.0 + 3.0 * r.uniform(); }},
      {ok(NoiseModel::log_normal(0.5, 2)), [](NoiseRng& r) { return std::exp(r.standard_normal() * 2.0 + 0.5); }},
      {ok(NoiseModel::exponential(4)), [](NoiseRng& r) { return -std::log(1.0 - r.uniform()) / 4.0; }},
      {ok(NoiseModel::weibull(2, 3)), [](NoiseRng& r) { return std::pow(-std::log(1.0 - r.uniform()), 0.5) * 3.0; }},
      {ok(NoiseModel::rayleigh(2)), [](NoiseRng& r) { return std::sqrt(std::log(1.0 - r.uniform()) * -2.0) * 2.0; }},
      {ok(NoiseModel::gumbel(1, 2)), [](NoiseRng& r) { return 1.0 - std::log(-std::log(r.uniform())) * 2.0; }},
      {ok(NoiseModel::cauchy(1, 2)), [&](NoiseRng& r) { return std::tan((r.uniform() - 0.5) * pi) * 2.0 + 1.0; }},
      {ok(NoiseModel::gamma(0.5, 2)), [](NoiseRng& r) { return kv::sample_gamma(r, 0.5, 2.0); }},
      {ok(NoiseModel::beta(2, 3)),
       [](NoiseRng& r) {
         // Beta reads the alpha gamma draw before the beta one, each with scale 1.
         const double x = kv::sample_gamma(r, 2.0, 1.0);
         const double y = kv::sample_gamma(r, 3.0, 1.0);
         return x / (y + x);
       }},
      {ok(NoiseModel::student_t(4, 1, 2)),
       [](NoiseRng& r) {
         const double z = r.standard_normal();
         // A chi-square with df 4, drawn as Gamma(shape 2, scale 2) and divided by df. The normal
         // is read before the gamma.
         const double d = std::sqrt(kv::sample_gamma(r, 2.0, 2.0) / 4.0);
         return (z * 2.0) / d + 1.0;
       }},
      // Inverse CDF while the tail beyond the nearer bound holds 1e-9 or more
      // (5.5 standard deviations: 1.9e-8).
      {ok(NoiseModel::truncated_normal(0, 1, 5.5, 7)),
       [](NoiseRng& r) {
         // Standard normal CDF at each bound, (erf(x / sqrt 2) + 1) / 2.
         const double fa = (std::erf(5.5 * 0.7071067811865476) + 1.0) * 0.5;
         const double fb = (std::erf(7.0 * 0.7071067811865476) + 1.0) * 0.5;
         // Maps the uniform into [fa, fb], inverts it, and clamps the result to the bounds in case
         // rounding lands just outside.
         return std::clamp(kv::normal_quantile((fb - fa) * r.uniform() + fa), 5.5, 7.0);
       }},
      // Beyond, an exponential of rate lambda shifted to the nearer bound,
      // mirrored in the lower tail; two uniforms per try.
      {ok(NoiseModel::truncated_normal(0, 1, 40, 50)), [](NoiseRng& r) { return far_tail(40, 50, r); }},
      {ok(NoiseModel::truncated_normal(0, 1, -50, -40)), [](NoiseRng& r) { return -far_tail(40, 50, r); }},
      {ok(NoiseModel::truncated_normal(3, 2, 20, 30)), [](NoiseRng& r) { return 3 + 2 * far_tail(8.5, 13.5, r); }},
      {ok(NoiseModel::poisson(2e19)), [](NoiseRng&) { return 2e19; }},
      {ok(NoiseModel::poisson(11.9)),
       [](NoiseRng& r) {
         // Multiplies uniforms until the product is at most exp(-rate), counting the extra
         // factors. Rate 12 already uses poisson_pd, and a rate as large as 2e19 returns the rate
         // itself without reading the generator.
         double u = r.uniform(), k = 0;
         while (u > std::exp(-11.9)) {
           u *= r.uniform();
           k += 1;
         }
         return k;
       }},
      {ok(NoiseModel::poisson(12)), [](NoiseRng& r) { return r.poisson_pd(12); }},
      {ok(NoiseModel::binomial(5, 0)), [](NoiseRng& r) { for (int i = 0; i < 5; ++i) r.uniform(); return 0.0; }},
      {ok(NoiseModel::binomial(5, 1)), [](NoiseRng& r) { for (int i = 0; i < 5; ++i) r.uniform(); return 5.0; }},
      {ok(NoiseModel::binomial(kv::kBinomialPerTrialLimit, 0.3)),
       [](NoiseRng& r) {
         // Up to kBinomialPerTrialLimit trials, each trial reads one uniform and counts u < p.
         // With p = 0 or 1 the n uniforms are still read, so the stream position never depends on
         // p.
         double c = 0;
         for (std::uint64_t i = 0; i < kv::kBinomialPerTrialLimit; ++i) c += r.uniform() < 0.3;
         return c;
       }},
      {ok(NoiseModel::bootstrap({5, 6, 7})), [](NoiseRng& r) { return 5.0 + static_cast<double>(r.below(3)); }},
      // Weights [0, 1]: the first component only when u is exactly 0.
      {ok(NoiseModel::mixture({0, 1}, {ok(NoiseModel::dirac(1)), ok(NoiseModel::uniform(2, 3))})),
       [](NoiseRng& r) {
         // The selector uniform is read and discarded, since this seed's draws never select the
         // zero-weight Dirac. Uniform(2, 3) then reads one more.
         r.uniform();
         return 2.0 + r.uniform();
       }},
      {ok(NoiseModel::mixture({1, 1}, {ok(NoiseModel::mixture({1}, {ok(NoiseModel::exponential(1))})),
                                       ok(NoiseModel::dirac(-1))})),
       [](NoiseRng& r) {
         // Selection takes the first component when u * total - its weight <= 0, here u <= 0.5.
         // The one-component inner mixture still reads its own selector uniform before the
         // exponential reads its own, and the Dirac reads nothing.
         if (r.uniform() * 2.0 - 1.0 <= 0.0) {
           r.uniform();
           return -std::log(1.0 - r.uniform());
         }
         return -1.0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model.debug_string());
    NoiseRng rng(99), twin(99);
    // 200 draws per kind must match exactly.
    for (int i = 0; i < 200; ++i) ASSERT_EQ(c.model.sample(rng), c.expected(twin)) << i;
    // The next output must also agree, so each draw read exactly the listed outputs and no more.
    EXPECT_EQ(rng.next_u64(), twin.next_u64()) << "generator left at the same place";
  }
}

TEST(NoiseModelSampling, BetaKeepsThePlainQuotientWhereNothingUnderflows) {
  // Shapes whose gammas stay normal doubles: X / (Y + X) of the two documented
  // gamma draws, and the generator left where they leave it.
  const double shapes[][2] = {{0.5, 0.5}, {0.3, 4.0}, {2.0, 0.7}, {5.0, 9.0}};
  // Shapes on both sides of 1 for each parameter.
  for (const auto& ab : shapes) {
    const NoiseModel m = ok(NoiseModel::beta(ab[0], ab[1]));
    SCOPED_TRACE(m.debug_string());
    NoiseRng rng(17), twin(17);
    for (int i = 0; i < 2000; ++i) {
      const double x = kv::sample_gamma(twin, ab[0], 1.0);
      const double y = kv::sample_gamma(twin, ab[1], 1.0);
      // Exact equality, so the plain quotient must be used unchanged for these shapes.
      ASSERT_EQ(m.sample(rng), x / (y + x)) << i;
    }
    EXPECT_EQ(rng.next_u64(), twin.next_u64());
  }
}

TEST(NoiseModelSampling, BetaWithTinyShapesReadsTheSameOutputs) {
  // The logarithmic route reads the same generator outputs as the gamma
  // draws it replaces, and each value lies in [0, 1].
  const double shapes[][2] = {{1e-3, 1e-3}, {1e-300, 2e-300}, {4.9406564584124654e-324, 0.5}, {2.0, 1e-6}};
  for (const auto& ab : shapes) {
    const NoiseModel m = ok(NoiseModel::beta(ab[0], ab[1]));
    SCOPED_TRACE(m.debug_string());
    NoiseRng rng(23), twin(23);
    for (int i = 0; i < 2000; ++i) {
      const double v = m.sample(rng);
      // Only the range is checked, since this route need not equal the plain quotient.
      ASSERT_TRUE(v >= 0.0 && v <= 1.0) << v;
      // The twin draws and discards the two gammas, only to track how many outputs they consume.
      kv::sample_gamma(twin, ab[0], 1.0);
      kv::sample_gamma(twin, ab[1], 1.0);
    }
    EXPECT_EQ(rng.next_u64(), twin.next_u64());
  }
}

TEST(NoiseModelSampling, LargeBinomialIsFastAndExact) {
  // One uniform per trial would make these draws run for days.
  struct Case {
    std::uint64_t n;
    double p;
  };
  // The cases span n up to the largest uint64, p near 0 and near 1, n p as small as 2 (and 20 for
  // n = 5000), and n just above the per-trial limit.
  const Case cases[] = {
      {1000000000000000ull, 0.5},
      {1000000000000000ull, 0.999},
      {1000000000000000ull, 2e-15},           // n p = 2: inversion
      {kv::kBinomialPerTrialLimit + 1, 0.5},  // just above the per-trial limit
      {5000, 0.004},
      {std::numeric_limits<std::uint64_t>::max(), 0.25},
  };
  // One wall-clock budget of 5 seconds covers all six cases, 120000 draws in total.
  const auto start = std::chrono::steady_clock::now();
  for (const Case& c : cases) {
    const NoiseModel m = ok(NoiseModel::binomial(c.n, c.p));
    SCOPED_TRACE(m.debug_string());
    NoiseRng rng(5);
    constexpr int kDraws = 20000;
    double sum = 0, lo = kInf, hi = -kInf;
    std::vector<double> x(kDraws);
    for (double& v : x) {
      v = m.sample(rng);
      sum += v;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    EXPECT_GE(lo, 0.0);
    // Each draw must be a count in [0, n]; n = 2^64 - 1 converts to the double 2^64.
    EXPECT_LE(hi, static_cast<double>(c.n));
    const double mean = *m.mean();
    const double variance = *m.variance();
    const double sm = sum / kDraws;
    double ss = 0;
    for (double v : x) ss += (v - sm) * (v - sm);
    // The mean must lie within five standard errors, and the variance within 6 percent.
    EXPECT_NEAR(sm, mean, 5.0 * std::sqrt(variance / kDraws));
    EXPECT_NEAR(ss / (kDraws - 1), variance, 0.06 * variance);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  NoiseRng rng(1);
  // With p = 0 or 1 the draw is exactly 0 or n, even for n = 2^50.
  EXPECT_EQ(ok(NoiseModel::binomial(1ull << 50, 0)).sample(rng), 0.0);
  EXPECT_EQ(ok(NoiseModel::binomial(1ull << 50, 1)).sample(rng), 0x1p50);
}

// ---- Fits and residuals -------------------------------------------------------

TEST(NoiseFits, Failures) {
  struct Case {
    std::function<kv::Result<NoiseModel>()> fit;
    const char* text;
  };
  // Fits check their own preconditions first (sample count, finiteness by index), then hand off to
  // the constructors, which report under their own headings. Two samples of 1e308 overflow the
  // mean to inf, so that error comes from the Gaussian constructor. The reservoir fit checks for
  // samples before max_samples and leaves finiteness to Bootstrap. A mixture fit needs at least as
  // many samples as components.
  const Case cases[] = {
      {[] { return NoiseModel::fit_gaussian(std::vector<double>{1}); }, "could not fit a Gaussian MLE model: need at least 2 samples, got 1"},
      {[] { return NoiseModel::fit_gaussian(std::vector<double>{1, kNaN, kInf}); }, "could not fit a Gaussian MLE model: sample 1 is not finite: NaN"},
      {[] { return NoiseModel::fit_gaussian(std::vector<double>{1e308, 1e308}); }, "invalid Gaussian noise model: mean must be finite, got inf"},
      {[] { return NoiseModel::fit_bootstrap(std::vector<double>{}); }, "invalid Bootstrap noise model: residuals must be non-empty"},
      {[] { return NoiseModel::fit_bootstrap(std::vector<double>{0, -kInf}); }, "invalid Bootstrap noise model: every residual must be finite, found -inf"},
      {[] { return NoiseModel::fit_bootstrap_reservoir(std::vector<double>{}, 0); }, "could not fit a bootstrap reservoir model: need at least one sample"},
      {[] { return NoiseModel::fit_bootstrap_reservoir(std::vector<double>{1}, 0); }, "could not fit a bootstrap reservoir model: max_samples must be positive"},
      {[] { return NoiseModel::fit_bootstrap_reservoir(std::vector<double>{1, kNaN}, 2); }, "invalid Bootstrap noise model: every residual must be finite, found NaN"},
      {[] { return NoiseModel::fit_gaussian_mixture(std::vector<double>{1, 2}, 0, 10); }, "could not fit a Gaussian mixture model: need at least one component"},
      {[] { return NoiseModel::fit_gaussian_mixture(std::vector<double>{1, 2, 3}, 5, 10); }, "could not fit a Gaussian mixture model: need at least 5 samples for 5 components, got 3"},
      {[] { return NoiseModel::fit_gaussian_mixture(std::vector<double>{1, 2, kNaN}, 2, 10); }, "could not fit a Gaussian mixture model: sample 2 is not finite: NaN"},
  };
  // A fit that unexpectedly succeeds compares as "<accepted>" and fails the check.
  for (const Case& c : cases) EXPECT_EQ(err(c.fit()), c.text);
}

TEST(NoiseFits, GaussianAndBootstrap) {
  // {1, 2, 3}: mean 2, and std_dev 1.0 comes from the sum of squares 2 divided by n - 1 = 2;
  // dividing by n would give sqrt(2 / 3).
  EXPECT_EQ(ok(NoiseModel::fit_gaussian(std::vector<double>{1, 2, 3})).debug_string(),
            "NoiseModel { kind: Gaussian { mean: 2.0, std_dev: 1.0 } }");
  // Identical samples give std_dev 0, which the Gaussian constructor accepts.
  EXPECT_EQ(ok(NoiseModel::fit_gaussian(std::vector<double>{5, 5})).debug_string(),
            "NoiseModel { kind: Gaussian { mean: 5.0, std_dev: 0.0 } }");
  // Residuals are kept in the input order.
  EXPECT_EQ(ok(NoiseModel::fit_bootstrap(std::vector<double>{3, 1})).debug_string(),
            "NoiseModel { kind: Bootstrap { residuals: [3.0, 1.0] } }");
  // A cap equal to the sample count keeps every sample, in the original order.
  EXPECT_EQ(ok(NoiseModel::fit_bootstrap_reservoir(std::vector<double>{3, 1, 2}, 3)).debug_string(),
            "NoiseModel { kind: Bootstrap { residuals: [3.0, 1.0, 2.0] } }");
}

TEST(NoiseFits, ReservoirKeepsAFixedSubset) {
  std::vector<double> samples(500);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<double>(i);
  // Caps 1, 10 and 499, all below the 500 samples, so some values are always dropped.
  for (std::uint64_t cap : {1u, 10u, 499u}) {
    const NoiseModel a = ok(NoiseModel::fit_bootstrap_reservoir(samples, cap));
    const NoiseModel b = ok(NoiseModel::fit_bootstrap_reservoir(samples, cap));
    const auto& r = std::get<kv::noise::Bootstrap>(a.kind).residuals;
    ASSERT_EQ(r.size(), cap);
    // Two fits of the same input agree although no seed is passed, so the selection is
    // deterministic.
    EXPECT_EQ(r, std::get<kv::noise::Bootstrap>(b.kind).residuals) << "no seed, same result";
    std::vector<double> sorted = r;
    std::sort(sorted.begin(), sorted.end());
    // The samples are distinct (0 to 499), so a duplicate after sorting would mean one sample was
    // kept twice.
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "each sample kept at most once";
  }
}

TEST(NoiseFits, GaussianMixture) {
  // With zero iterations the start is returned: sorted values split into chunks, each chunk's
  // share of the samples as weight (2 of 4 = 0.5), and its mean. The chunks {0, 0} and {10, 10}
  // have no spread and get std_dev 0.001.
  EXPECT_EQ(ok(NoiseModel::fit_gaussian_mixture(std::vector<double>{10, 0, 10, 0}, 2, 0)).debug_string(),
            "NoiseModel { kind: Mixture { weights: [0.5, 0.5], total: 1.0, components: [NoiseModel { kind: Gaussian { "
            "mean: 0.0, std_dev: 0.001 } }, NoiseModel { kind: Gaussian { mean: 10.0, std_dev: 0.001 } }] } }");
  // Seven samples in three chunks of 2, 2 and 3 sorted values.
  const NoiseModel start = ok(NoiseModel::fit_gaussian_mixture(std::vector<double>{7, 1, 6, 2, 5, 3, 4}, 3, 0));
  const auto& mix = std::get<kv::noise::Mixture>(start.kind);
  ASSERT_EQ(mix.components.size(), 3u);
  EXPECT_EQ(*mix.components[0].mean(), 1.5);
  EXPECT_EQ(*mix.components[1].mean(), 3.5);
  EXPECT_EQ(*mix.components[2].mean(), 6.0);
  // The last chunk's variance divides by the chunk size: (1 + 0 + 1) / 3 = 2/3, unlike
  // fit_gaussian's n - 1.
  EXPECT_EQ(*mix.components[2].variance(), 2.0 / 3.0);

  // One component is still a mixture.
  EXPECT_TRUE(std::holds_alternative<kv::noise::Mixture>(
      ok(NoiseModel::fit_gaussian_mixture(std::vector<double>{1, 2, 4}, 1, 50)).kind));

  // Expectation-maximisation recovers two well separated clusters.
  const NoiseModel truth = ok(NoiseModel::mixture(
      {0.3, 0.7}, {ok(NoiseModel::gaussian(-5, 1)), ok(NoiseModel::gaussian(5, 0.5))}));
  NoiseRng rng(11);
  std::vector<double> x(4000);
  for (double& v : x) v = truth.sample(rng);
  // 4000 draws from a known two-Gaussian mixture and up to 500 iterations. The checks read
  // component 0 as the lower cluster.
  const NoiseModel fit = ok(NoiseModel::fit_gaussian_mixture(x, 2, 500));
  const auto& f = std::get<kv::noise::Mixture>(fit.kind);
  ASSERT_EQ(f.components.size(), 2u);
  const auto& lo = std::get<kv::noise::Gaussian>(f.components[0].kind);
  const auto& hi = std::get<kv::noise::Gaussian>(f.components[1].kind);
  EXPECT_NEAR(lo.mean, -5, 0.1);
  EXPECT_NEAR(lo.std_dev, 1, 0.1);
  EXPECT_NEAR(hi.mean, 5, 0.05);
  EXPECT_NEAR(hi.std_dev, 0.5, 0.05);
  EXPECT_NEAR(f.weights[0], 0.3, 0.03);
  // The fitted weights are fractions, so their total is near 1.
  EXPECT_NEAR(f.total, 1.0, 1e-9);
}

TEST(NoiseFits, Residuals) {
  using kv::NoiseInteraction;
  const std::vector<double> truth{0, 2}, sensor{1, 3};
  // Additive residuals are sensor minus truth: 1 - 0 and 3 - 2.
  EXPECT_EQ(*NoiseModel::residuals(truth, sensor, NoiseInteraction::Additive), (std::vector<double>{1, 1}));
  // Multiplicative residuals are sensor over truth, skipping the zero truth: only 3 / 2 = 1.5
  // remains.
  EXPECT_EQ(*NoiseModel::residuals(truth, sensor, NoiseInteraction::Multiplicative), (std::vector<double>{1.5}));
  struct Case {
    std::vector<double> truth, sensor;
    NoiseInteraction interaction;
    const char* text;
  };
  // In the third case 1e-10 counts as zero, so both pairs are skipped and none remain.
  const Case cases[] = {
      {{1, 2, 3}, {1}, NoiseInteraction::Additive, "could not fit a residual computation model: ground truth has 3 points but the sensor has 1"},
      {{}, {}, NoiseInteraction::Additive, "could not fit a residual computation model: need at least one calibration pair"},
      {{0, 1e-10}, {1, 2}, NoiseInteraction::Multiplicative,
       "could not fit a residual computation model: every ground-truth value is zero, so no multiplicative residual is defined"},
  };
  for (const Case& c : cases) {
    auto r = NoiseModel::residuals(c.truth, c.sensor, c.interaction);
    ASSERT_FALSE(r);
    // Residual failures carry the Fit kind, not InvalidNoiseModel.
    EXPECT_EQ(r.error().kind(), kv::CoreError::Kind::Fit);
    EXPECT_EQ(r.error().display(), c.text);
  }
}

}  // namespace
