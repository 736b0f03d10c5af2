#pragma once
// Minimum and maximum of robustness values: a NaN operand yields the other one,
// and of two operands that compare equal the left one is kept. The C library's
// fmin and fmax leave the sign of a zero tie open, and compilers may swap their
// operands, so the rule is spelled out here to keep every result reproducible.

namespace kv {

inline double nan_min(double a, double b) {
  const double m = b < a ? b : a;
  return a != a ? b : m;
}

inline double nan_max(double a, double b) {
  const double m = b > a ? b : a;
  return a != a ? b : m;
}

}  // namespace kv
