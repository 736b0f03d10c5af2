/*
 * Tests a piecewise-linear signal type: building it from points, from columns or from pre-sorted
 * arrays, reading it by bisection and by a forward cursor, sampling it at shifted times, taking
 * the pointwise min or max of two signals, and taking sliding-window extrema. Fixed tables pin
 * exact results bit for bit, including how infinities, NaN and signed zeros flow through.
 * Randomized rounds with fixed seeds compare the library against scan oracles built here from
 * value_at and plain loops. Helpers flatten a signal back into points and compare breakpoints by
 * bit pattern, so 0.0 and -0.0 differ.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"
#include "semantics/pwl.hpp"

using kv::ExtremumMode;
using kv::PwlSignal;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");
constexpr auto kMin = ExtremumMode::Minimum;
constexpr auto kMax = ExtremumMode::Maximum;

using Points = std::vector<std::pair<double, double>>;

// Takes the points by value and moves them into from_points, which sorts them and drops repeated
// times, as the from_points table shows.
PwlSignal sig(Points p) { return PwlSignal::from_points(std::move(p)); }

// Compares the object representations, so 0.0 and -0.0 are different, and a NaN matches only a NaN
// with the same bit pattern.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

Points points_of(const PwlSignal& s) {
  Points out;
  // Reads the two columns in parallel, index by index, for size() entries.
  for (std::size_t i = 0; i < s.size(); ++i) out.emplace_back(s.times()[i], s.values()[i]);
  return out;
}

std::string show(const Points& p) {
  std::string out;
  for (auto [t, v] : p) out += "(" + std::to_string(t) + ", " + std::to_string(v) + ") ";
  return out;
}

// Breakpoints compared bit for bit, NaN included.
void expect_points(const PwlSignal& s, const Points& want) {
  const Points got = points_of(s);
  // ASSERT stops the helper on a length mismatch, so the loop below never indexes past the shorter
  // vector.
  ASSERT_EQ(got.size(), want.size()) << show(got);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(same_bits(got[i].first, want[i].first)) << i << ": " << show(got);
    EXPECT_TRUE(same_bits(got[i].second, want[i].second)) << i << ": " << show(got);
  }
}

// ---------------------------------------------------------------- reading

struct ValueCase {
  const char* name;
  Points points;
  double x;
  double want;
};

TEST(PwlValueAt, Table) {
  // Each row gives the breakpoints, the query time and the expected read; for example
  // "interpolated" reads between (1, 3) and (2, -4) at 1.5, giving 3 + 0.5 * (-7) / 1 = -0.5.
  const ValueCase cases[] = {
      {"one breakpoint far left", {{2, 7}}, -1e300, 7},
      {"one breakpoint far right", {{2, 7}}, 1e300, 7},
      {"one breakpoint NaN time", {{2, 7}}, kNaN, 7},
      {"held before", {{0, 1}, {1, 3}}, -5, 1},
      {"held after", {{0, 1}, {1, 3}}, 5, 3},
      {"first breakpoint", {{0, 1}, {1, 3}}, 0, 1},
      {"last breakpoint", {{0, 1}, {1, 3}}, 1, 3},
      {"inner breakpoint", {{0, 1}, {1, 3}, {2, -4}}, 1, 3},
      {"interpolated", {{0, 1}, {1, 3}, {2, -4}}, 1.5, -0.5},
      {"finite to +inf is a step", {{0, 1}, {1, kInf}, {2, 0}}, 0.999, 1},
      {"+inf to finite stays +inf", {{0, 1}, {1, kInf}, {2, 0}}, 1.5, kInf},
      {"-inf to finite stays -inf", {{0, -kInf}, {1, 4}}, 0.5, -kInf},
      {"finite to NaN is a step", {{0, 1}, {1, kNaN}}, 0.5, 1},
      {"NaN to finite stays NaN", {{0, kNaN}, {1, 2}}, 0.5, kNaN},
      {"NaN time reads NaN", {{0, 1}, {1, 3}, {2, 5}}, kNaN, kNaN},
      // v0 + ((x - t0) * (v1 - v0)) / (t1 - t0); v0 + (x - t0) * ((v1 - v0) / (t1 - t0)) ends in ...e8.
      {"evaluation order", {{0.1, -1.99}, {2.33, -0.22}}, 1.71, -0x1.6c995ed2c4fe6p-1},
  };
  for (const auto& c : cases) {
    const PwlSignal s = sig(c.points);
    const double got = s.value_at(c.x);
    // A NaN result is checked with isnan, because arithmetic can produce a NaN whose bits differ
    // from kNaN.
    if (std::isnan(c.want))
      EXPECT_TRUE(std::isnan(got)) << c.name;
    else
      EXPECT_TRUE(same_bits(got, c.want)) << c.name << ": " << got;
    // The member read and the free function over the raw columns must agree bit for bit; a NaN
    // result passes without a bit comparison.
    EXPECT_TRUE(same_bits(got, kv::pwl_value_at(s.times(), s.values(), c.x)) || std::isnan(got)) << c.name;
  }
}

// A cursor reads what bisection reads, whatever the order of the times: at
// breakpoints, between them, outside the span, at NaN, next to infinite and
// NaN values.
TEST(PwlCursor, ReadsAsValueAt) {
  std::mt19937_64 rng(3);
  // The pool holds both infinities and NaN, so segments next to them are read.
  const double pool[] = {-1, 0, 2, 0.5, kInf, -kInf, kNaN, 3};
  for (int round = 0; round < 300; ++round) {
    Points p;
    double t = 0;
    // Each signal has 1 to 9 breakpoints.
    const std::size_t n = 1 + rng() % 9;
    for (std::size_t i = 0; i < n; ++i) {
      p.emplace_back(t, pool[rng() % std::size(pool)]);
      // Steps of 0.25, 1.25, 2.25 or 3.25 keep the times strictly increasing.
      t += 0.25 + static_cast<double>(rng() % 4);
    }
    const PwlSignal s = sig(p);
    // The cursor is built once per signal and then fed a long sequence of queries, so its position
    // carries over from one read to the next.
    kv::PwlCursor cursor(s.times(), s.values());
    double x = -1;
    for (int k = 0; k < 60; ++k) {
      const unsigned r = rng() % 10;
      // One query in ten is NaN and one is exactly a breakpoint; the rest move from the previous x
      // by -3 to 4, restarting at 0 after a NaN, so the cursor walks both back and forward.
      x = r == 0 ? kNaN : r == 1 ? s.times()[rng() % n] : std::isnan(x) ? 0.0 : x + std::uniform_real_distribution<double>(-3, 4)(rng);
      ASSERT_TRUE(same_bits(cursor(x), kv::pwl_value_at(s.times(), s.values(), x))) << show(p) << " at " << x;
    }
  }
}

TEST(PwlFromPoints, Table) {
  struct Case {
    const char* name;
    Points in, want;
  };
  // Sorting is stable and the first point of each time wins: {1, 5} precedes {1, 7}. In the
  // signed-zero row, -0.0 sorts before 0.0, so its value 2 is the one kept.
  const Case cases[] = {
      {"sorted, first of equal times kept", {{1, 5}, {0, 3}, {1, 7}}, {{0, 3}, {1, 5}}},
      {"stable among equal times", {{2, 9}, {2, 8}, {2, 7}}, {{2, 9}}},
      {"signed zeros are one time", {{0.0, 1}, {-0.0, 2}}, {{-0.0, 2}}},
      {"already ordered", {{0, 1}, {1, 2}, {3, kNaN}}, {{0, 1}, {1, 2}, {3, kNaN}}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_points(sig(c.in), c.want);
    // The same points as two columns make the same signal, in order or not.
    std::vector<double> times, values;
    for (const auto& [t, v] : c.in) {
      times.push_back(t);
      values.push_back(v);
    }
    // from_columns must sort and deduplicate exactly as from_points does.
    expect_points(PwlSignal::from_columns(times, values), c.want);
  }
  // Only as many points as both columns hold.
  const std::vector<double> times{0, 1, 2};
  // A two-entry values column truncates the three times to two points; the next line truncates the
  // times instead.
  expect_points(PwlSignal::from_columns(times, {4, 5}), {{0, 4}, {1, 5}});
  expect_points(PwlSignal::from_columns(std::span(times).first(2), {4, 5, 6}), {{0, 4}, {1, 5}});
}

// Unlike from_points, from_sorted does not repair its input: equal times or columns of different
// length throw.
TEST(PwlFromSorted, RejectsDisorder) {
  EXPECT_THROW(PwlSignal::from_sorted({0, 0}, {1, 2}), kv::InternalFault);
  EXPECT_THROW(PwlSignal::from_sorted({0, 1}, {1}), kv::InternalFault);
  expect_points(PwlSignal::from_sorted({0, 1}, {1, 2}), {{0, 1}, {1, 2}});
}

TEST(PwlSignal, EmptyReadIsAFault) {
  const PwlSignal empty;
  const std::vector<double> at{0.0};
  EXPECT_THROW((void)empty.value_at(0), kv::InternalFault);
  EXPECT_THROW((void)empty.sample_shifted(at, 0), kv::InternalFault);
  EXPECT_THROW((void)kv::pwl_window(empty, 0, 1, kMin), kv::InternalFault);
  EXPECT_THROW((void)kv::pwl_combine(empty, sig({{0, 1}}), kMin), kv::InternalFault);
  // Two empty signals combine to an empty signal rather than a fault; only one empty side throws.
  EXPECT_TRUE(kv::pwl_combine(empty, empty, kMax).empty());
  // An empty signal yields the empty-window value for each query, -inf for a maximum.
  EXPECT_EQ(kv::pwl_window_extremum(empty, at, 0, 1, kMax), std::vector<double>{-kInf});
}

TEST(PwlSignal, Negated) {
  // Negation flips sign bits exactly: -0.0 becomes 0.0, and +inf becomes -inf.
  expect_points(sig({{0, 1}, {1, -0.0}, {2, kInf}}).negated(), {{0, -1}, {1, 0.0}, {2, -kInf}});
}

struct CrossCase {
  // The segment runs from t0 to t1, with differences d0 and d1 at its ends; want is the time where
  // the difference changes sign, if any.
  double t0, t1, d0, d1;
  std::optional<double> want;
};

TEST(PwlCrossing, Table) {
  // First row: 0 + 2 * 1 / (1 - (-1)) = 1; second: 2 * (-3) / (-3 - 1) = 1.5. A crossing must lie
  // strictly between t0 and t1, so results landing on either end are dropped.
  const CrossCase cases[] = {
      {0, 2, 1, -1, 1.0},
      {0, 2, -3, 1, 1.5},
      {0, 2, 0, -1, std::nullopt},            // touching zero is no sign change
      {0, 2, 1, 0, std::nullopt},
      {0, 2, 1, 2, std::nullopt},             // same sign
      {0, 2, -1, -2, std::nullopt},
      {0, 2, kNaN, 1, std::nullopt},          // NaN is not negative
      {0, 2, kNaN, -1, std::nullopt},         // a sign change, but the time is NaN
      {0, 2, kInf, -1, std::nullopt},         // inf / inf
      {0, 2, 1, -kInf, std::nullopt},         // lands on t0
      {0, 2, 1, -1e-300, std::nullopt},       // rounds onto t1
      // ((t1 - t0) * d0) / (d0 - d1) + t0; t0 + (t1 - t0) * (d0 / (d0 - d1)) ends in ...5f.
      {2.16, 4.32, 1.88, -0.9, 0x1.cf73bbee06560p+1},
  };
  for (const auto& c : cases) {
    const auto got = kv::pwl_crossing(c.t0, c.t1, c.d0, c.d1);
    // ASSERT keeps the dereference below from touching an empty optional.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.t0 << " " << c.t1 << " " << c.d0 << " " << c.d1;
    if (got) {
      EXPECT_TRUE(same_bits(*got, *c.want)) << *got;
    }
  }
}

TEST(PwlSortUnique, TotalOrderThenEquality) {
  // The input {3, 0.0, 1, -0.0, 3, -2} becomes {-2, -0.0, 1, 3}. -0.0 precedes 0.0 in the total
  // order, so it is the zero kept when equal neighbours are removed.
  std::vector<double> t{3, 0.0, 1, -0.0, 3, -2};
  kv::sort_unique_times(t);
  ASSERT_EQ(t.size(), 4u);
  EXPECT_TRUE(same_bits(t[1], -0.0));
  EXPECT_EQ(t, (std::vector<double>{-2, 0, 1, 3}));
}

TEST(PwlSampleShifted, InfiniteOffsetsHoldTheEnds) {
  const PwlSignal s = sig({{0, 1}, {1, 3}, {2, 5}});
  const std::vector<double> at{-kInf, 0.5, kInf};
  // An infinite offset holds the end value for every query, even where at + offset would be inf -
  // inf, which is NaN.
  EXPECT_EQ(s.sample_shifted(at, -kInf), (std::vector<double>{1, 1, 1}));
  EXPECT_EQ(s.sample_shifted(at, kInf), (std::vector<double>{5, 5, 5}));
  // Offset 0.5 moves the queries to -inf, 1 and inf, which read the held first value, the
  // breakpoint 1 → 3, and the held last value.
  EXPECT_EQ(s.sample_shifted(at, 0.5), (std::vector<double>{1, 3, 5}));
  // Walking onto a breakpoint must read that breakpoint, not the end of the segment before it.
  const std::vector<double> across{0.5, 1, 1.5};
  // The read at 0.5 is 0, because a finite-to-inf segment is a step; at 1 it is the breakpoint's
  // inf; at 1.5 it stays inf.
  EXPECT_EQ(sig({{0, 0}, {1, kInf}, {2, 5}}).sample_shifted(across, 0), (std::vector<double>{0, kInf, kInf}));
}

// ------------------------------------------------------ random signals

// Times on a 1/8 grid (so shifted windows often hit breakpoints exactly) or
// anywhere; values on a 1/4 grid (ties, exact zero differences) or anywhere.
PwlSignal random_signal(std::mt19937_64& rng, std::size_t max_points) {
  // Grid times span [0, 10] in steps of 0.125 and grid values span [-4, 4] in steps of 0.25.
  // Repeated times are possible, and sig keeps only the first point at each time.
  std::uniform_int_distribution<std::size_t> count(1, max_points);
  std::uniform_int_distribution<int> grid_time(0, 80), grid_value(-16, 16);
  std::uniform_real_distribution<double> real_time(0, 10), real_value(-4, 4);
  // One coin per signal picks grid or real times; the values are picked per point.
  const bool grid = rng() % 2 == 0;
  Points p;
  const std::size_t n = count(rng);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = grid ? grid_time(rng) * 0.125 : real_time(rng);
    const double v = rng() % 2 ? grid_value(rng) * 0.25 : real_value(rng);
    p.emplace_back(t, v);
  }
  return sig(std::move(p));
}

// With a NaN argument, std::min and std::max return their first argument, but the random signals
// here hold no NaN.
double fold(ExtremumMode m, double x, double y) { return m == kMin ? std::min(x, y) : std::max(x, y); }

// Query points: a fine grid over [lo, hi] plus every breakpoint of the given signals.
std::vector<double> probes(double lo, double hi, std::initializer_list<const PwlSignal*> signals) {
  std::vector<double> x;
  // Makes 401 evenly spaced probes, both ends included.
  for (int i = 0; i <= 400; ++i) x.push_back(lo + (hi - lo) * i / 400.0);
  // Adds the breakpoints so every kink is probed exactly; duplicates are harmless.
  for (const PwlSignal* s : signals) x.insert(x.end(), s->times().begin(), s->times().end());
  std::sort(x.begin(), x.end());
  return x;
}

// Slopes stay below 8 / 0.125 on the grids and times below 11, so a crossing
// time off by a few ulps moves a value by far less than this; but random real
// times may lie close together, and the slope there is unbounded, so those
// comparisons are scaled by the steepest segment.
double tolerance(const PwlSignal& s) {
  // Starting at 1 keeps the tolerance at least 1e-11.
  double steepest = 1;
  for (std::size_t k = 0; k + 1 < s.size(); ++k)
    steepest = std::max(steepest, std::abs(s.values()[k + 1] - s.values()[k]) / (s.times()[k + 1] - s.times()[k]));
  return 1e-11 * steepest;
}

bool strictly_increasing(const std::vector<double>& t) {
  for (std::size_t i = 1; i < t.size(); ++i)
    if (!(t[i - 1] < t[i])) return false;
  return true;
}

TEST(PwlSampleShifted, MatchesValueAtBitForBit) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> time(-2, 12);
  for (int round = 0; round < 300; ++round) {
    const PwlSignal s = random_signal(rng, 8);
    std::vector<double> at(20);
    // Half the queries fall exactly on breakpoints.
    for (double& x : at) x = rng() % 2 ? time(rng) : s.times()[rng() % s.size()];
    // One round in three leaves the queries unsorted, so sample_shifted must not rely on their
    // order.
    if (round % 3) std::sort(at.begin(), at.end());  // and some in no order
    // Every fifth round uses offset 0; the others use an offset in [-7, 7].
    const double offset = round % 5 == 0 ? 0.0 : time(rng) - 5;
    const std::vector<double> got = s.sample_shifted(at, offset);
    for (std::size_t i = 0; i < at.size(); ++i) ASSERT_TRUE(same_bits(got[i], s.value_at(at[i] + offset)));
  }
}

// -------------------------------------------------------------- combine

TEST(PwlCombine, WorkedCases) {
  struct Case {
    const char* name;
    Points a, b;
    ExtremumMode mode;
    Points want;
  };
  const Case cases[] = {
      {"crossing added", {{0, 1}, {2, -1}}, {{0, 0}, {2, 0}}, kMin, {{0, 0}, {1, 0}, {2, -1}}},
      {"crossing added, max", {{0, 1}, {2, -1}}, {{0, 0}, {2, 0}}, kMax, {{0, 1}, {1, 0}, {2, 0}}},
      {"union of times", {{0, 1}}, {{1, 2}, {3, 0}}, kMin, {{0, 1}, {1, 1}, {2, 1}, {3, 0}}},
      {"touching is no crossing", {{0, 1}, {2, 0}}, {{0, 0}, {2, 0}}, kMin, {{0, 0}, {2, 0}}},
      {"NaN side ignored", {{0, kNaN}, {1, kNaN}}, {{0, 2}, {1, 3}}, kMin, {{0, 2}, {1, 3}}},
      {"step next to infinity", {{0, 0}, {1, kInf}}, {{0.5, -1}, {1.5, 1}}, kMax, {{0, 0}, {0.5, 0}, {1, kInf}, {1.5, kInf}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_points(kv::pwl_combine(sig(c.a), sig(c.b), c.mode), c.want);
  }
}

// The combined signal is compared against a pointwise min or max of two value_at reads. A
// tolerance is used because inserted crossing times are rounded.
TEST(PwlCombine, MatchesPointwiseOracle) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 2000; ++round) {
    const PwlSignal a = random_signal(rng, 6), b = random_signal(rng, 6);
    const ExtremumMode mode = round % 2 ? kMin : kMax;
    const PwlSignal c = kv::pwl_combine(a, b, mode);
    ASSERT_TRUE(strictly_increasing(c.times()));
    const double tol = std::max(tolerance(a), tolerance(b));
    // The probes reach past [0, 10] to check the held ends as well.
    for (double x : probes(-1, 11, {&a, &b, &c})) {
      const double want = fold(mode, a.value_at(x), b.value_at(x));
      ASSERT_NEAR(c.value_at(x), want, tol) << "round " << round << " x " << x;
    }
  }
}

// --------------------------------------------------------------- window

struct ExtremumCase {
  const char* name;
  double a, b;
  ExtremumMode mode;
  std::vector<double> at, want;
};

TEST(PwlWindowExtremum, FourOffsetKinds) {
  const PwlSignal s = sig({{0, 3}, {1, 1}, {2, 4}, {3, 2}});
  // Each result is the extremum of breakpoint values strictly inside (tau + a, tau + b), with +inf
  // for an empty min and -inf for an empty max. For example, at tau = 0 the first row sees only t
  // = 1 and gives 1.
  const ExtremumCase cases[] = {
      {"finite, edges excluded", 0, 2, kMin, {-1, 0, 0.5, 1, 2, 3}, {3, 1, 1, 4, 2, kInf}},
      {"finite, max", -1, 1, kMax, {0, 1, 1.5, 3}, {3, 1, 4, 2}},
      {"empty width", 1, 1, kMax, {0, 1}, {-kInf, -kInf}},
      {"to +inf", 0, kInf, kMin, {-1, 0, 1, 2.5, 3}, {1, 1, 2, 2, kInf}},
      {"from -inf", -kInf, 0, kMax, {0, 0.5, 1.5, 10}, {-kInf, 3, 3, 4}},
      {"from -inf, min", -kInf, 1, kMin, {-1, 0, 1.5, 3}, {kInf, 3, 1, 1}},
      {"both infinite", -kInf, kInf, kMin, {-100, 100}, {1, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(kv::pwl_window_extremum(s, c.at, c.a, c.b, c.mode), c.want) << c.name;
}

TEST(PwlWindowExtremum, NaNStaysInTheQueue) {
  // NaN neither displaces nor is displaced, so once at the front it is the answer.
  const PwlSignal s = sig({{0, 1}, {1, kNaN}, {2, 3}, {3, 0}});
  const std::vector<double> at{0.5, 1.5};
  const auto got = kv::pwl_window_extremum(s, at, -0.5, 2.5, kMax);
  EXPECT_TRUE(std::isnan(got[0]));
  EXPECT_EQ(got[1], 3);
  // The folding kinds ignore it.
  EXPECT_EQ(kv::pwl_window_extremum(s, at, -kInf, 2.5, kMax), (std::vector<double>{3, 3}));
  EXPECT_EQ(kv::pwl_window_extremum(s, at, -0.5, kInf, kMin), (std::vector<double>{0, 0}));
}

// Extremum of breakpoint values strictly inside (tau + a, tau + b), by scanning.
double interior_oracle(const PwlSignal& s, double tau, double a, double b, ExtremumMode m) {
  // Starts from the empty-window value, -inf for max and +inf for min, as the tables above show.
  double best = kv::extremum_empty(m);
  for (std::size_t k = 0; k < s.size(); ++k)
    if (tau + a < s.times()[k] && s.times()[k] < tau + b) best = fold(m, best, s.values()[k]);
  return best;
}

// The window over the closed interval, the signal held beyond its ends: the
// two edge values and every breakpoint between them.
double window_oracle(const PwlSignal& s, double tau, double a, double b, ExtremumMode m) {
  const double lo = tau + a, hi = tau + b;
  // An infinite edge reads the held end value instead of evaluating at an infinite time.
  double best = fold(m, a == -kInf ? s.values().front() : s.value_at(lo), b == kInf ? s.values().back() : s.value_at(hi));
  for (std::size_t k = 0; k < s.size(); ++k)
    if (lo <= s.times()[k] && s.times()[k] <= hi) best = fold(m, best, s.values()[k]);
  return best;
}

std::pair<double, double> random_offsets(std::mt19937_64& rng) {
  std::uniform_int_distribution<int> grid(-24, 24);
  std::uniform_real_distribution<double> real(-3, 3);
  // Half the offsets lie on the 1/8 grid in [-3, 3], so window edges can hit grid breakpoints
  // exactly.
  const auto pick = [&] { return rng() % 2 ? grid(rng) * 0.125 : real(rng); };
  double a = pick(), b = pick();
  if (a > b) std::swap(a, b);
  // One round in six each makes a = -inf, b = inf, both infinite, or zero width; the remaining two
  // in six keep both offsets finite.
  switch (rng() % 6) {
    case 0: a = -kInf; break;
    case 1: b = kInf; break;
    case 2: a = -kInf, b = kInf; break;
    case 3: b = a; break;
    default: break;
  }
  return {a, b};
}

TEST(PwlWindowExtremum, MatchesScanOracle) {
  std::mt19937_64 rng(13);
  std::uniform_real_distribution<double> time(-4, 14);
  for (int round = 0; round < 3000; ++round) {
    const PwlSignal s = random_signal(rng, 8);
    const auto [a, b] = random_offsets(rng);
    const ExtremumMode mode = round % 2 ? kMin : kMax;
    std::vector<double> at(30);
    // Half the queries put an edge, tau + a or tau + b, exactly on a breakpoint, which tests the
    // strict bounds.
    for (double& x : at) x = rng() % 2 ? time(rng) : s.times()[rng() % s.size()] - (rng() % 2 ? a : b);
    // The queries are passed in ascending order.
    std::sort(at.begin(), at.end());
    // Subtracting an infinite offset gives an infinite query; those are removed.
    at.erase(std::remove_if(at.begin(), at.end(), [](double x) { return std::isnan(x) || std::isinf(x); }), at.end());
    const auto got = kv::pwl_window_extremum(s, at, a, b, mode);
    for (std::size_t i = 0; i < at.size(); ++i)
      ASSERT_EQ(got[i], interior_oracle(s, at[i], a, b, mode)) << "round " << round << " tau " << at[i];
  }
}

TEST(PwlWindow, WorkedCases) {
  struct Case {
    const char* name;
    Points in;
    double a, b;
    ExtremumMode mode;
    Points want;
  };
  const Case cases[] = {
      {"one breakpoint", {{2, 5}}, 0, 1, kMin, {{2, 5}}},
      {"one breakpoint, unbounded", {{2, 5}}, -kInf, kInf, kMax, {{2, 5}}},
      {"edges cross", {{0, 0}, {1, 1}, {2, 0}}, 0, 1, kMax, {{0, 1}, {0.5, 1}, {1, 1}, {2, 0}}},
      {"starts after the end", {{0, 0}, {1, 1}, {2, 3}}, 5, 6, kMin, {{0, 3}, {2, 3}}},
      {"to +inf", {{0, 2}, {1, 1}, {2, 3}}, 0, kInf, kMin, {{0, 1}, {1, 1}, {2, 3}}},
      {"from -inf", {{0, 2}, {1, 1}, {2, 3}}, -kInf, 0, kMax, {{0, 2}, {1, 2}, {1.5, 2}, {2, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_points(kv::pwl_window(sig(c.in), c.a, c.b, c.mode), c.want);
  }
  // Past t = 1 the window [x, x + 1] loses the peak, so the value follows the falling side: 0.5 at
  // 1.5, and 0 at 2.
  const PwlSignal tent = kv::pwl_window(sig({{0, 0}, {1, 1}, {2, 0}}), 0, 1, kMax);
  EXPECT_EQ(tent.value_at(1.5), 0.5);
  EXPECT_EQ(tent.value_at(2), 0);
}

TEST(PwlWindow, MatchesClosedWindowOracle) {
  std::mt19937_64 rng(17);
  for (int round = 0; round < 3000; ++round) {
    const PwlSignal s = random_signal(rng, 7);
    const auto [a, b] = random_offsets(rng);
    const ExtremumMode mode = round % 2 ? kMin : kMax;
    const PwlSignal w = kv::pwl_window(s, a, b, mode);
    ASSERT_TRUE(strictly_increasing(w.times()));
    // The output never extends beyond the input's first and last times.
    ASSERT_GE(w.times().front(), s.times().front());
    ASSERT_LE(w.times().back(), s.times().back());
    const double tol = tolerance(s);
    for (double x : probes(s.times().front(), s.times().back(), {&s, &w})) {
      if (x < s.times().front() || x > s.times().back()) continue;
      ASSERT_NEAR(w.value_at(x), window_oracle(s, x, a, b, mode), tol)
          << "round " << round << " x " << x << " a " << a << " b " << b << " " << show(points_of(s));
    }
  }
}

}  // namespace
