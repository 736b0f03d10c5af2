/*
 * Answers whether an array of doubles holds any NaN, or any value equal to zero, picking at run
 * time between an AVX2 loop and a plain loop. The AVX2 form is built only by GCC on x86-64, and is
 * taken only when has_avx2 reports the instructions. Both forms give the same answer. The wide
 * form can stop after a block that holds a hit, while the plain form always reads all n values.
 */
#include "util/scan.hpp"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#include <immintrin.h>
#define KV_WIDE_SCANS 1
#endif

namespace kv {

namespace {

// A flag held in a double keeps the loop free of branches, so the compiler
// vectorises it.
template <class Hit>
bool any_plain(const double* v, std::size_t n, Hit hit) {
  double flag = 0;
  for (std::size_t k = 0; k < n; ++k) flag = hit(v[k]) ? 1.0 : flag;
  return flag != 0;
}

#ifdef KV_WIDE_SCANS
// Sixteen values a round, their compare masks or-ed together; a block of
// rounds ends early once one hit is seen.
template <int Predicate>
[[gnu::target("avx2")]] bool any_wide(const double* v, std::size_t n) {
  const __m256d with = _mm256_setzero_pd();
  std::size_t k = 0;
  while (k + 16 <= n) {
    __m256d hit = _mm256_setzero_pd();
    // Blocks are 1024 values, and the last block is cut to a multiple of 16: for n = 2500 the
    // blocks end at 1024, 2048 and 2496, and the scalar tail reads 2496..2499.
    const std::size_t stop = n - k >= 1024 ? k + 1024 : n - (n - k) % 16;
    for (; k < stop; k += 16) {
      const __m256d a = _mm256_loadu_pd(v + k), b = _mm256_loadu_pd(v + k + 4);
      const __m256d c = _mm256_loadu_pd(v + k + 8), d = _mm256_loadu_pd(v + k + 12);
      // NaN is the only value unordered with itself, so the NaN case compares each lane with its
      // own value. The zero case compares with a zero vector, which -0.0 also equals.
      const __m256d ab = _mm256_or_pd(_mm256_cmp_pd(a, Predicate == _CMP_UNORD_Q ? a : with, Predicate),
                                      _mm256_cmp_pd(b, Predicate == _CMP_UNORD_Q ? b : with, Predicate));
      const __m256d cd = _mm256_or_pd(_mm256_cmp_pd(c, Predicate == _CMP_UNORD_Q ? c : with, Predicate),
                                      _mm256_cmp_pd(d, Predicate == _CMP_UNORD_Q ? d : with, Predicate));
      hit = _mm256_or_pd(hit, _mm256_or_pd(ab, cd));
    }
    // A lane that compares true is all ones, so its sign bit shows up in the movemask.
    if (_mm256_movemask_pd(hit) != 0) return true;
  }
  for (; k < n; ++k)
    if (Predicate == _CMP_UNORD_Q ? v[k] != v[k] : v[k] == 0.0) return true;
  return false;
}

#endif

}  // namespace

bool has_avx2() {
#if defined(__x86_64__) && defined(__GNUC__)
  // The static local is set on the first call, so later calls skip the processor query.
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

bool any_nan(const double* v, std::size_t n) {
#ifdef KV_WIDE_SCANS
  if (has_avx2()) return any_wide<_CMP_UNORD_Q>(v, n);
#endif
  return any_plain(v, n, [](double x) { return x != x; });
}

bool any_zero(const double* v, std::size_t n) {
#ifdef KV_WIDE_SCANS
  if (has_avx2()) return any_wide<_CMP_EQ_OQ>(v, n);
#endif
  return any_plain(v, n, [](double x) { return x == 0.0; });
}

}  // namespace kv
