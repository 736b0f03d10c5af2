#pragma once
// The slack of time comparisons. A window bound is computed as a sum of a
// sample time and an offset, and a sample that lies on the bound in exact
// arithmetic may miss it by a rounding; so wherever a sample time is compared
// with a bound (window edges, lookups by time) the comparison is widened by a
// slack. A fixed slack is below the rounding of large time stamps (epoch
// seconds near 1.7e9 are 2.4e-7 apart), so it grows with the magnitude of the
// times compared: one rule for every such comparison, offline and streaming.
#include <bit>
#include <cstdint>
#include <limits>

namespace kv {

// The least slack, and the whole slack for times of magnitude below 2^21
// (about 2.1e6).
inline constexpr double kTimeSlack = 1e-9;

// Below this magnitude the slack is kTimeSlack: four units in the last place
// of a double under 2^21 are at most 2^-30, less than kTimeSlack.
inline constexpr double kPlainSlackBelow = 0x1p21;

// The slack for comparing times near `x`: the larger of kTimeSlack and four
// units in the last place of x. Exactly kTimeSlack for |x| < 2^21; kTimeSlack
// for an infinite or NaN x, so that an unbounded window stays unbounded. Two
// times compared near a bound share their magnitude, so callers take the
// slack of the bound (or of the larger of the two times, see below).
inline double time_slack(double x) {
  // |x| rounded down to a power of two, times 2^-50: four units in the last place.
  const double ulps = std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) & 0x7ff0000000000000u) * 0x1p-50;
  return ulps > kTimeSlack && ulps < std::numeric_limits<double>::infinity() ? ulps : kTimeSlack;
}

// The slack for comparing times a and b: that of the larger magnitude.
inline double time_slack(double a, double b) {
  const double sa = time_slack(a), sb = time_slack(b);
  return sa < sb ? sb : sa;
}

// A window's end and start bound, widened by the slack of the bound itself:
// a time t is inside when t <= slack_above(end) and t >= slack_below(start).
inline double slack_above(double bound) { return bound + time_slack(bound); }
inline double slack_below(double bound) { return bound - time_slack(bound); }

}  // namespace kv
