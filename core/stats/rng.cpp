#include "stats/rng.hpp"

#include <bit>
#include <cmath>
#include <numbers>

// The lane helpers below are internal and always inlined, so the note about
// passing wide vectors by value does not concern any interface.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace kv {

namespace {

constexpr std::uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};  // "expand 32-byte k"

// Lane-parallel words: one lane per block, so the blocks of one refill
// advance together.
constexpr int kLanes = 8;
typedef std::uint32_t Lanes __attribute__((vector_size(4 * kLanes)));

template <class W>
inline W rotl(W v, int n) {
  return (v << n) | (v >> (32 - n));
}

template <class W>
inline void quarter(W& a, W& b, W& c, W& d) {
  a += b; d ^= a; d = rotl(d, 16);
  c += d; b ^= c; b = rotl(b, 12);
  a += b; d ^= a; d = rotl(d, 8);
  c += d; b ^= c; b = rotl(b, 7);
}

template <class W>
inline void double_round(W (&x)[16]) {
  quarter(x[0], x[4], x[8], x[12]);
  quarter(x[1], x[5], x[9], x[13]);
  quarter(x[2], x[6], x[10], x[14]);
  quarter(x[3], x[7], x[11], x[15]);
  quarter(x[0], x[5], x[10], x[15]);
  quarter(x[1], x[6], x[11], x[12]);
  quarter(x[2], x[7], x[8], x[13]);
  quarter(x[3], x[4], x[9], x[14]);
}

// ---- Ziggurat tables for the standard normal -------------------------------
// 256 layers of equal area V under f(x) = exp(-x^2/2). Layer 0 is the base
// strip [0, R] x [0, f(R)] together with the tail beyond R, drawn as a
// rectangle of width V / f(R). Layer i >= 1 spans heights f(x[i])..f(x[i+1])
// with width x[i]; x[256] = 0. R is the published right edge for 256 layers;
// V follows from it so the base strip and the tail add up exactly.
struct Ziggurat {
  static constexpr double R = 3.6541528853610088;
  double x[257];
  double f[257];

  Ziggurat() {
    auto pdf = [](double v) { return std::exp(-0.5 * v * v); };
    const double v_area = R * pdf(R) + std::sqrt(std::numbers::pi / 2.0) * std::erfc(R / std::sqrt(2.0));
    x[0] = v_area / pdf(R);
    x[1] = R;
    for (int i = 2; i < 256; ++i) x[i] = std::sqrt(-2.0 * std::log(v_area / x[i - 1] + pdf(x[i - 1])));
    x[256] = 0.0;
    f[0] = 0.0;
    for (int i = 1; i <= 256; ++i) f[i] = pdf(x[i]);
  }
};

const Ziggurat& ziggurat() {
  static const Ziggurat table;
  return table;
}
// Built while the program starts, so the first draw pays nothing.
[[maybe_unused]] const Ziggurat& ziggurat_at_start = ziggurat();

// Applies the sign bit of an attempt to a non-negative magnitude without a
// branch: the sign is a coin flip, which no predictor can learn.
inline double with_sign(double x, std::uint64_t bits) {
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) ^ ((bits & 0x100) << 55));
}

inline std::uint64_t mul_high(std::uint64_t a, std::uint64_t b, std::uint64_t& low) {
#if defined(__SIZEOF_INT128__)
  unsigned __int128 m = static_cast<unsigned __int128>(a) * b;
  low = static_cast<std::uint64_t>(m);
  return static_cast<std::uint64_t>(m >> 64);
#else
  std::uint64_t a_lo = a & 0xffffffffu, a_hi = a >> 32, b_lo = b & 0xffffffffu, b_hi = b >> 32;
  std::uint64_t ll = a_lo * b_lo, lh = a_lo * b_hi, hl = a_hi * b_lo, hh = a_hi * b_hi;
  std::uint64_t mid = (ll >> 32) + (lh & 0xffffffffu) + (hl & 0xffffffffu);
  low = (mid << 32) | (ll & 0xffffffffu);
  return hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
#endif
}

// out[j] = uniform() of the words w[2j] (low half) and w[2j+1]: the top 53
// bits of the 64-bit word, (hi * 2^21 + (lo >> 11)) * 2^-53, computed as the
// sum hi * 2^-32 + (lo >> 11) * 2^-53. Both terms are exact and so is their
// sum (it needs 53 bits), so the double is the same; this form converts
// 32-bit integers only, which vectorises on every processor.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#endif
void words_to_uniform(const std::uint32_t* __restrict w, double* __restrict out, std::size_t n) {
  for (std::size_t j = 0; j < n; ++j) {
    // hi as a signed word offset by 2^31: exact, and a conversion every
    // vector unit has.
    const double hi = static_cast<double>(static_cast<std::int32_t>(w[2 * j + 1] ^ 0x80000000u)) + 0x1p31;
    const double lo = static_cast<double>(static_cast<std::int32_t>(w[2 * j] >> 11));
    out[j] = hi * 0x1p-32 + lo * 0x1p-53;
  }
}

}  // namespace

void chacha_block(const std::array<std::uint32_t, 8>& key, std::uint64_t counter, int double_rounds,
                  std::uint32_t out[16]) {
  std::uint32_t init[16] = {kSigma[0], kSigma[1], kSigma[2], kSigma[3], key[0], key[1], key[2], key[3],
                            key[4],    key[5],    key[6],    key[7],    static_cast<std::uint32_t>(counter),
                            static_cast<std::uint32_t>(counter >> 32), 0, 0};
  std::uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = init[i];
  for (int r = 0; r < double_rounds; ++r) double_round(x);
  for (int i = 0; i < 16; ++i) out[i] = x[i] + init[i];
}

NoiseRng::NoiseRng(std::uint64_t seed) {
  // PCG32 (XSH-RR): advance the state, then output from the new state.
  std::uint64_t state = seed;
  for (auto& word : key_) {
    state = state * 6364136223846793005ULL + 11634580027462260723ULL;
    auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
    auto rot = static_cast<int>(state >> 59);
    word = std::rotr(xorshifted, rot);
  }
}

NoiseRng::NoiseRng(const Key& key) {
  for (std::size_t i = 0; i < 8; ++i) {
    key_[i] = static_cast<std::uint32_t>(key[4 * i]) | (static_cast<std::uint32_t>(key[4 * i + 1]) << 8) |
              (static_cast<std::uint32_t>(key[4 * i + 2]) << 16) | (static_cast<std::uint32_t>(key[4 * i + 3]) << 24);
  }
}

// The wide forms run where the processor has them (the newest also rotates in
// one instruction); the choice is made once, when the program is loaded. All
// forms give the same words.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#endif
void NoiseRng::refill() {
  static_assert(kBlocks == kLanes, "one lane per block");
  Lanes init[16];
  for (int i = 0; i < 4; ++i) init[i] = Lanes{} + kSigma[i];
  for (int i = 0; i < 8; ++i) init[4 + i] = Lanes{} + key_[i];
  for (int l = 0; l < kLanes; ++l) {
    const std::uint64_t c = counter_ + static_cast<std::uint64_t>(l);
    init[12][l] = static_cast<std::uint32_t>(c);
    init[13][l] = static_cast<std::uint32_t>(c >> 32);
  }
  init[14] = Lanes{};
  init[15] = Lanes{};

  Lanes x[16];
  for (int i = 0; i < 16; ++i) x[i] = init[i];
  for (int r = 0; r < 4; ++r) double_round(x);  // ChaCha8
  for (int i = 0; i < 16; ++i) x[i] += init[i];

  for (int l = 0; l < kLanes; ++l)
    for (int w = 0; w < 16; ++w) buffer_[16 * l + w] = x[w][l];
  counter_ += kBlocks;
  index_ = 0;
}

void NoiseRng::seek(Position p) {
  // The buffer holds the blocks just before `counter_` (the first refill is
  // due before any word is read), so it is made again for other blocks.
  if (p.counter != counter_) {
    counter_ = p.counter - kBlocks;
    refill();
  }
  counter_ = p.counter;
  index_ = p.index;
}

double NoiseRng::normal_slow(std::uint64_t bits) {
  // NaN means "rejected, start a new attempt".
  const Ziggurat& z = ziggurat();
  const std::size_t i = bits & 0xff;
  double x;
  if (i == 0) {
    // Tail beyond R (Marsaglia): exponential proposals accepted against the
    // Gaussian decay. 1 - u lies in (0, 1], so the logarithms stay finite.
    double a, b;
    do {
      a = -std::log(1.0 - uniform()) / Ziggurat::R;
      b = -std::log(1.0 - uniform());
    } while (b + b < a * a);
    x = Ziggurat::R + a;
  } else {
    x = static_cast<double>(bits >> 11) * 0x1p-53 * z.x[i];
    double y = z.f[i] + uniform() * (z.f[i + 1] - z.f[i]);
    if (!(y < std::exp(-0.5 * x * x))) return std::nan("");
  }
  return with_sign(x, bits);
}

double NoiseRng::standard_normal() {
  const Ziggurat& z = ziggurat();
  for (;;) {
    const std::uint64_t bits = next_u64();
    const std::size_t i = bits & 0xff;
    const double x = static_cast<double>(bits >> 11) * 0x1p-53 * z.x[i];
    if (x < z.x[i + 1]) return with_sign(x, bits);
    const double s = normal_slow(bits);
    if (!std::isnan(s)) return s;
  }
}

void NoiseRng::fill_uniform(std::span<double> out) {
  std::size_t k = 0;
  const std::size_t n = out.size();
  while (k < n) {
    if (index_ + 2 > kBufferWords) {
      // An odd leftover word pairs with the first word of the next block.
      if (index_ < kBufferWords) {
        out[k++] = uniform();
        continue;
      }
      refill();
    }
    std::size_t avail = (kBufferWords - index_) / 2;
    std::size_t take = std::min(avail, n - k);
    words_to_uniform(buffer_ + index_, out.data() + k, take);
    index_ += 2 * take;
    k += take;
  }
}

void NoiseRng::fill_standard_normal(std::span<double> out) {
  const Ziggurat& z = ziggurat();
  for (double& v : out) {
    for (;;) {
      const std::uint64_t bits = next_u64();
      const std::size_t i = bits & 0xff;
      const double x = static_cast<double>(bits >> 11) * 0x1p-53 * z.x[i];
      if (x < z.x[i + 1]) {
        v = with_sign(x, bits);
        break;
      }
      const double s = normal_slow(bits);
      if (!std::isnan(s)) {
        v = s;
        break;
      }
    }
  }
}

std::uint64_t NoiseRng::below(std::uint64_t n) {
  if (n == 0) return 0;
  if (n <= 0xffffffffu) {
    const auto n32 = static_cast<std::uint32_t>(n);
    std::uint64_t m = static_cast<std::uint64_t>(next_u32()) * n32;
    auto low = static_cast<std::uint32_t>(m);
    if (low < n32) {
      const std::uint32_t threshold = static_cast<std::uint32_t>(-n32) % n32;
      while (low < threshold) {
        m = static_cast<std::uint64_t>(next_u32()) * n32;
        low = static_cast<std::uint32_t>(m);
      }
    }
    return m >> 32;
  }
  std::uint64_t low;
  std::uint64_t high = mul_high(next_u64(), n, low);
  if (low < n) {
    const std::uint64_t threshold = (0 - n) % n;
    while (low < threshold) high = mul_high(next_u64(), n, low);
  }
  return high;
}

double NoiseRng::standard_exponential() {
  // 1 - u lies in (0, 1], so the logarithm stays finite.
  return -std::log(static_cast<double>(next_u64() >> 11) * -0x1p-53 + 1.0);
}

double NoiseRng::poisson_pd(double rate) {
  // Ahrens and Dieter (1982), procedure PD: a normal sample rounded down is
  // accepted at once where the Poisson mass lies above the normal one, else by
  // a squeeze, else by the quotient of the two densities; the rare rest comes
  // from a Laplace hat. Every acceptance test is written in differences from
  // the rate and in ratios of the rate, so no step subtracts two numbers of
  // the rate's size: the draws stay exact up to the largest rates, where a
  // test on ln p(k) = -rate + k ln rate - ln k! would lose all its digits.
  static constexpr double kFactorial[10] = {1, 1, 2, 6, 24, 120, 720, 5040, 40320, 362880};
  static constexpr double kA[8] = {-0.5,       0.3333333,  -0.2500068, 0.2000118,
                                   -0.1661269, 0.1421878,  -0.1384794, 0.1250060};
  constexpr double kInvSqrt2Pi = 0.3989422804014327;
  const double s = std::sqrt(rate);
  const double d = 6.0 * rate * rate;
  const double big_l = std::floor(rate - 1.1484);

  // Step N: a normal sample; immediate acceptance, then the squeeze.
  const double g = rate + s * standard_normal();
  double k = 0.0, u = 0.0;
  if (g >= 0.0) {
    k = std::floor(g);
    if (k >= big_l) return k;
    const double diff = rate - k;
    u = uniform();
    if (d * u >= diff * diff * diff) return k;
  }

  // Step P: the constants of the quotient and hat tests.
  const double omega = kInvSqrt2Pi / s;
  const double b1 = 1.0 / (24.0 * rate);
  const double b2 = 0.3 * b1 * b1;
  const double c3 = b1 * b2 / 7.0;
  const double c2 = b2 - 15.0 * c3;
  const double c1 = b1 - 6.0 * b2 + 45.0 * c3;
  const double c0 = 1.0 - b1 + 3.0 * b2 - 15.0 * c3;
  const double c = 0.1069 / rate;

  // Procedure F: ln of the Poisson mass at k over its normal approximation
  // (px, py) and the normal density with its correction (fx, fy).
  struct Densities {
    double px, py, fx, fy;
  };
  auto densities = [&](double k) {
    Densities f;
    const double diff = rate - k;
    if (k < 10.0) {
      f.px = -rate;
      f.py = std::pow(rate, k) / kFactorial[static_cast<int>(k)];
    } else {
      double del = 1.0 / (12.0 * k);
      del = del - 4.8 * del * del * del;
      const double v = diff / k;
      if (std::fabs(v) <= 0.25) {
        double poly = kA[7];
        for (int i = 6; i >= 0; --i) poly = poly * v + kA[i];
        f.px = k * v * v * poly - del;
      } else {
        f.px = k * std::log(1.0 + v) - diff - del;
      }
      f.py = kInvSqrt2Pi / std::sqrt(k);
    }
    const double x = (0.5 - diff) / s;
    const double xx = x * x;
    f.fx = -0.5 * xx;
    f.fy = omega * (((c3 * xx + c2) * xx + c1) * xx + c0);
    return f;
  };

  // Step Q: the quotient test on the normal sample.
  if (g >= 0.0) {
    const Densities f = densities(k);
    if (f.fy - u * f.fy <= f.py * std::exp(f.px - f.fx)) return k;
  }

  // Step E: samples from the Laplace hat until one passes the hat test.
  for (;;) {
    const double e = standard_exponential();
    const double w = 2.0 * uniform() - 1.0;
    const double t = 1.8 + (w < 0.0 ? -e : e);
    if (t <= -0.6744) continue;  // no mass of any rate >= 10 lies there
    k = std::floor(rate + s * t);
    const Densities f = densities(k);
    if (c * std::fabs(w) <= f.py * std::exp(f.px + e) - f.fy * std::exp(f.fx + e)) return k;
  }
}

}  // namespace kv
