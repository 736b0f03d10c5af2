#pragma once
// The seeded generator behind every noise draw and simulation: ChaCha with
// 8 rounds, read as a stream of 32-bit words. Its word stream, its seeding
// from a 64-bit integer and its 64-bit and uniform outputs follow the common
// construction exactly, so a seed gives the same draws here as anywhere else
// that uses that construction.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kv {

// One ChaCha block: the 16 output words for `counter` under `key`, with a
// zero stream id. `double_rounds` is 4 for ChaCha8, 10 for ChaCha20.
void chacha_block(const std::array<std::uint32_t, 8>& key, std::uint64_t counter, int double_rounds,
                  std::uint32_t out[16]);

class NoiseRng {
 public:
  using Key = std::array<std::uint8_t, 32>;

  // Keyed by PCG32 steps from `seed` (the usual seeding from a 64-bit integer).
  explicit NoiseRng(std::uint64_t seed);
  // Keyed directly; for callers that must not depend on any seed.
  explicit NoiseRng(const Key& key);

  std::uint32_t next_u32() {
    if (index_ >= kBufferWords) refill();
    return buffer_[index_++];
  }

  // Two words of the stream, the first one giving the low half.
  std::uint64_t next_u64() {
    if (index_ + 2 <= kBufferWords) {
      std::uint64_t lo = buffer_[index_];
      std::uint64_t hi = buffer_[index_ + 1];
      index_ += 2;
      return lo | (hi << 32);
    }
    std::uint64_t lo = next_u32();
    std::uint64_t hi = next_u32();
    return lo | (hi << 32);
  }

  // Uniform on [0, 1): the top 53 bits of one 64-bit output, scaled exactly.
  double uniform() { return static_cast<double>(next_u64() >> 11) * 0x1p-53; }

  // Standard normal by a 256-layer ziggurat: one 64-bit output per attempt,
  // more only in the rare wedge and tail steps.
  double standard_normal();

  // Unbiased uniform integer in [0, n) by Lemire's multiply-and-reject method;
  // reads 32-bit outputs when n < 2^32 and 64-bit outputs otherwise. n >= 1.
  std::uint64_t below(std::uint64_t n);

  // Standard exponential: -ln(1 - u) of one uniform.
  double standard_exponential();

  // Poisson variate by the PD method of Ahrens and Dieter (normal, exponential
  // and uniform samples). Valid for rate >= 10 up to the largest finite rates;
  // the noise sampler calls it from 12 on.
  double poisson_pd(double rate);

  // Bulk forms, equal to calling uniform() / standard_normal() once per element.
  void fill_uniform(std::span<double> out);
  void fill_standard_normal(std::span<double> out);

  // Where in its stream the generator stands. Going back to a position taken
  // earlier gives the same words again, so draws can be taken back.
  struct Position {
    std::uint64_t counter;
    std::uint32_t index;
  };
  Position position() const { return {counter_, static_cast<std::uint32_t>(index_)}; }
  void seek(Position p);

 private:
  static constexpr std::size_t kBlocks = 8;
  static constexpr std::size_t kBufferWords = 16 * kBlocks;

  void refill();
  double normal_slow(std::uint64_t bits);

  std::array<std::uint32_t, 8> key_{};
  std::uint64_t counter_ = 0;  // block number of the next refill
  std::size_t index_ = kBufferWords;
  alignas(64) std::uint32_t buffer_[kBufferWords];
};

}  // namespace kv
