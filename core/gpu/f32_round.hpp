#pragma once
// Doubles rounded to the f32 at or beyond them on one side, for bounds the
// device must not undercut (errors, window edges).
#include <cmath>
#include <limits>

namespace kv {

// The least f32 at or above x.
inline float f32_at_least(double x) {
  float f = static_cast<float>(x);
  if (static_cast<double>(f) < x) f = std::nextafter(f, std::numeric_limits<float>::infinity());
  return f;
}

// The greatest f32 at or below x.
inline float f32_at_most(double x) {
  float f = static_cast<float>(x);
  if (static_cast<double>(f) > x) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
  return f;
}

}  // namespace kv
