#pragma once
// The standard normal quantile, shared by truncated-normal sampling and the
// statistical checks.

namespace kv {

// Inverse of the standard normal distribution function. p <= 0 gives -inf,
// p >= 1 gives +inf (NaN stays NaN). Acklam's rational approximation in three
// regions, refined by one Halley step on the complementary error function.
double normal_quantile(double p);

}  // namespace kv
