#pragma once
// Whole-array checks that the evaluators run between passes. They are short
// compared with the passes themselves only when vectorised, so they take the
// wide instructions where the processor has them.
#include <cstddef>

namespace kv {

// Whether the processor has AVX2, asked once: the wide forms of the hot
// loops are chosen by it.
bool has_avx2();

// Whether any of v[0..n) is NaN.
bool any_nan(const double* v, std::size_t n);

// Whether any of v[0..n) compares equal to zero.
bool any_zero(const double* v, std::size_t n);

}  // namespace kv
