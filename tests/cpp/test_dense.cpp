#include <gtest/gtest.h>

#include "test_util.hpp"
#include <pthread.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"
#include "formula/model.hpp"
#include "formula/parser.hpp"
#include "semantics/dense.hpp"
#include "semantics/discrete.hpp"
#include "semantics/pwl.hpp"
#include "signal/trace.hpp"
#include "util/interrupt.hpp"

using kv::BinaryOp;
using kv::Comparison;
using kv::CoreError;
using kv::Expr;
using kv::Formula;
using kv::FormulaKind;
using kv::Interval;
using kv::PwlGrid;
using kv::PwlSignal;
using kv::Result;
using kv::TimeDirection;
using kv::Trace;
using Signals = kv::Trace::SignalMap;
using Vec = std::vector<double>;
using Rng = std::mt19937_64;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kSlack = 1e-9;

using kvtest::same_bits;

std::string show(const Vec& v) {
  std::string out;
  for (double x : v) out += std::to_string(x) + (std::signbit(x) && x == 0 ? "(-0) " : " ");
  return out;
}

Formula parse(std::string_view text) { return kvtest::parse_ok(text); }
using kvtest::make_trace;

PwlSignal points(std::vector<std::pair<double, double>> p) { return PwlSignal::from_points(std::move(p)); }

// ---------------------------------------------------------------- linear terms

TEST(DenseRobustness, Linearity) {
  struct Case {
    const char* term;
    bool linear;
    bool constant;
  };
  const Case cases[] = {
      {"2 * x + y / 4 - 1", true, false},
      {"sqrt(2) * x", true, false},
      {"2 ^ 3 * x", true, false},
      {"x * 2 - -y", true, false},
      {"(x + 1) * (3 - 1)", true, false},
      {"x / (2 % 3)", true, false},
      {"x", true, false},
      {"-x", true, false},
      {"1", true, true},
      {"sqrt(2)", true, true},
      {"min(1, abs(-2)) ^ 2 % 3", true, true},
      {"x * y", false, false},
      {"x / y", false, false},
      {"2 / x", false, false},
      {"abs(x)", false, false},
      {"min(x, 1)", false, false},
      {"x % 2", false, false},
      {"x ^ 2", false, false},
      {"2 ^ x", false, false},
      {"1 + x * x", false, false},
  };
  for (const Case& c : cases) {
    const Formula f = parse(std::string(c.term) + " > 0");
    const Expr& term = f.get_if<kv::Predicate>()->lhs;
    EXPECT_EQ(kv::is_linear(term), c.linear) << c.term;
    EXPECT_EQ(kv::is_constant(term), c.constant) << c.term;
  }
  const Expr no_args = Expr::call("pi", {});
  EXPECT_TRUE(kv::is_constant(no_args));
  EXPECT_TRUE(kv::is_linear(Expr::binary(BinaryOp::Mul, no_args, Expr::variable("x"))));
}

// ---------------------------------------------------------------- building blocks

TEST(DenseRobustness, AbsWithCrossings) {
  // x == 0 over x = -1, 1: the zero between the samples survives.
  const PwlSignal eq = kv::pwl_abs_with_crossings(Vec{0, 1}, Vec{-1, 1}, true);
  EXPECT_EQ(eq.times(), (Vec{0, 0.5, 1}));
  EXPECT_EQ(eq.values(), (Vec{-1, 0, -1}));
  EXPECT_TRUE(same_bits(eq.values()[1], -0.0));
  const PwlSignal ne = kv::pwl_abs_with_crossings(Vec{0, 1}, Vec{-1, 1}, false);
  EXPECT_EQ(ne.values(), (Vec{1, 0, 1}));
  EXPECT_TRUE(same_bits(ne.values()[1], 0.0));
  // A sample exactly at zero is no crossing; NaN keeps its place, sign set.
  const PwlSignal touch = kv::pwl_abs_with_crossings(Vec{0, 1, 2, 3}, Vec{-2, 0, 4, kNaN}, true);
  EXPECT_EQ(touch.times(), (Vec{0, 1, 2, 3}));
  EXPECT_TRUE(std::isnan(touch.values()[3]) && std::signbit(touch.values()[3]));
  // Only samples present in both inputs count.
  EXPECT_EQ(kv::pwl_abs_with_crossings(Vec{0, 1, 2}, Vec{-4}, false).times(), (Vec{0}));
}

TEST(DenseRobustness, ShiftedCandidates) {
  struct Case {
    Vec grid;
    double lower, upper;
    TimeDirection dir;
    Vec want;
  };
  const Case cases[] = {
      {{0, 1, 2}, 0.5, 1, TimeDirection::Future, {0, 0.5, 1, 1.5, 2}},
      {{0, 1, 2}, 0.5, 1, TimeDirection::Past, {0, 0.5, 1, 1.5, 2}},
      {{0, 1, 2}, 0.25, kInf, TimeDirection::Future, {0, 0.75, 1, 1.75, 2}},
      {{0, 1, 2}, 0.25, kInf, TimeDirection::Past, {0, 0.25, 1, 1.25, 2}},
      {{0, 1, 2}, 5, 6, TimeDirection::Future, {0, 1, 2}},
      {{3}, 0, 1, TimeDirection::Past, {3}},
  };
  for (const Case& c : cases) EXPECT_EQ(kv::pwl_shifted_candidates(c.grid, c.lower, c.upper, c.dir), c.want);

  const PwlGrid g = kv::pwl_merge_operands(points({{0, 1}, {2, 3}}), points({{1, 5}}));
  EXPECT_EQ(g.times, (Vec{0, 1, 2}));
  EXPECT_EQ(g.left, (Vec{1, 2, 3}));
  EXPECT_EQ(g.right, (Vec{5, 5, 5}));
}

// ---------------------------------------------------------------- worked cases

struct Worked {
  const char* formula;
  Vec times;
  Vec x;
  Vec y;
  Vec want;  // the dense signal at the sample times
};

TEST(DenseRobustness, WorkedCases) {
  const Worked cases[] = {
      // The zero of x == 0 between the samples is seen by the window.
      {"x == 0", {0, 1}, {-1, 1}, {0, 0}, {-1, -1}},
      {"eventually[0, 1](x == 0)", {0, 1}, {-1, 1}, {0, 0}, {0, -1}},
      {"x != 0", {0, 1}, {-1, 1}, {0, 0}, {1, 1}},
      {"always[0, 0.5](x != 0)", {0, 1}, {-1, 1}, {0, 0}, {0, 1}},
      // One sample: every window sees the held value, never an empty window.
      {"eventually[1, 2](x > 0)", {4}, {3}, {0}, {3}},
      {"always[1, 2](x > 0)", {4}, {3}, {0}, {3}},
      {"once[1, 2](x > 0)", {4}, {3}, {0}, {3}},
      {"(x > 0 until[1, 2] y > 0)", {4}, {3}, {-2}, {-kInf}},
      {"(x > 0 until y > 0)", {4}, {3}, {-2}, {-2}},
      {"(x > 0 since y > 0)", {4}, {-3}, {2}, {2}},
      // Windows over a held signal; past windows before the first sample.
      {"always(x > 0)", {0, 1, 2, 3}, {1, -1, 2, 0}, {0, 0, 0, 0}, {-1, -1, 0, 0}},
      {"historically(x > 0)", {0, 1, 2, 3}, {1, -1, 2, 0}, {0, 0, 0, 0}, {1, -1, -1, -1}},
      {"eventually[0, 1](x > 0)", {0, 1, 2, 3}, {1, -1, 2, 0}, {0, 0, 0, 0}, {1, 2, 2, 0}},
      {"eventually[5, 10](x > 0)", {0, 1, 2, 3}, {1, -1, 2, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {"once[1, 2](x > 0)", {0, 1, 2, 3}, {1, -1, 2, 0}, {0, 0, 0, 0}, {1, 1, 1, 2}},
      {"eventually[0.5, 0.5](x < 0)", {0, 1, 2, 3}, {1, -1, 2, 0}, {0, 0, 0, 0}, {0, -0.5, -1, 0}},
      // Boolean operators.
      {"x > 0 and y > 0", {0, 1}, {1, -1}, {-1, 1}, {-1, -1}},
      {"x > 0 or y > 0", {0, 1}, {1, -1}, {-1, 1}, {1, 1}},
      {"eventually[0, 1](x > 0 and y > 0)", {0, 1}, {1, -1}, {-1, 1}, {0, -1}},
      {"x > 0 implies y > 1", {0, 1}, {1, -1}, {-1, 3}, {-1, 2}},
      {"not (2 * x - y / 4 >= 1)", {0, 1}, {1, -1}, {4, 0}, {0, 3}},
      // Until: the right operand's peak, capped by the left operand up to it.
      {"(x > 0 until[0, 1] y > 0)", {0, 1, 2}, {5, 5, 5}, {-1, 3, -1}, {3, 3, -1}},
      {"(x > 0 until[0, 1] y > 0)", {0, 1, 2}, {-5, 5, 5}, {-1, 3, -1}, {-1, 3, -1}},
      {"(x > 0 until[1, 2] y > 0)", {0, 1, 2}, {10, 10, 10}, {1, 2, 3}, {3, 3, -kInf}},
      {"(x > 0 until[1, 2] y > 0)", {0, 1, 2}, {-4, 10, 10}, {1, 2, 3}, {-4, 3, -kInf}},
      // Since with lower bound 0: the right operand at tau alone, the left one
      // does not constrain there.
      {"(x > 0 since y > 0)", {0, 1, 2}, {-4, 5, 5}, {2, -1, -1}, {2, 0.5, 0.5}},
      {"(x > 0 since[1, 2] y > 0)", {0, 1, 2}, {9, 9, 9}, {2, -1, 7}, {-kInf, 2, 2}},
      {"(x > 0 since[0, 1] y > 0)", {0, 1, 2}, {9, 9, 9}, {2, -1, 7}, {2, 2, 7}},
      // The value bends between candidates where the left operand's running
      // minimum meets the right operand's peak: read halfway, it is 0, not
      // the -0.5 that interpolating the candidates gives.
      {"eventually[0.5, 0.5](x > 0 until y > 0)", {0, 1, 2}, {-1, 1, 1}, {-10, -10, 0}, {0, 0, 0}},
      {"once[0.5, 0.5](x > 0 since y > 0)", {0, 1, 2}, {1, 1, -1}, {0, -10, -10}, {0, 0, 0}},
      // Constant predicates are linear.
      {"1 > 0", {0, 1}, {0, 0}, {0, 0}, {1, 1}},
      {"x / 4 <= y", {0, 1}, {4, 8}, {0, 0}, {-1, -2}},
  };
  for (const Worked& c : cases) {
    const Trace trace = make_trace(c.times, {{"x", c.x}, {"y", c.y}});
    const Formula f = parse(c.formula);
    auto got = kv::dense_robustness_signal(f, trace);
    ASSERT_TRUE(got.has_value()) << c.formula << ": " << got.error().display();
    ASSERT_EQ(got->size(), c.times.size()) << c.formula;
    for (std::size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ((*got)[i], c.want[i]) << c.formula << " at " << i;
    auto zero = kv::robustness_dense_at_zero(f, trace);
    ASSERT_TRUE(zero.has_value()) << c.formula;
    EXPECT_TRUE(same_bits(*zero, got->front())) << c.formula;
  }
}

TEST(DenseRobustness, UntilPeaksWhereOperandsCross) {
  // Between t = 0 and 1 the right operand rises from -1 to 3 while the left
  // falls from 5 to 2: their minimum peaks at 6/7 with value 17/7.
  const Trace trace = make_trace({0, 1, 2}, {{"x", {5, 2, 5}}, {"y", {-1, 3, -1}}});
  auto got = kv::robustness_dense_at_zero(parse("(x > 0 until[0, 1] y > 0)"), trace);
  ASSERT_TRUE(got.has_value());
  EXPECT_NEAR(*got, 17.0 / 7.0, 1e-12);
}

TEST(DenseRobustness, SignsAndSpecialValues) {
  const Trace trace = make_trace({0, 1}, {{"x", {1, 2}}});
  struct Case {
    const char* formula;
    double want;  // compared bit for bit
  };
  const Case cases[] = {
      {"x < 1", -0.0},  // the negated difference, not r - l
      {"x > 1", 0.0},
      {"x == 1", -0.0},
      {"x > 0 and sqrt(-1) > 1", 1},  // NaN is ignored by the minimum
      {"sqrt(-1) > 1", kNaN},
  };
  for (const Case& c : cases) {
    auto got = kv::robustness_dense_at_zero(parse(c.formula), trace);
    ASSERT_TRUE(got.has_value()) << c.formula << ": " << got.error().display();
    if (std::isnan(c.want))
      EXPECT_TRUE(std::isnan(*got)) << c.formula;
    else
      EXPECT_TRUE(same_bits(*got, c.want)) << c.formula << " gave " << *got;
  }
}

TEST(DenseRobustness, Errors) {
  const Trace trace = make_trace({0, 1, 2}, {{"x", {1, 2, 3}}, {"y", {0, 1, 0}}});
  const std::string non_linear =
      "unsupported: dense-time evaluation needs linear predicates; rewrite it or use discrete robustness";
  const std::string next = "unsupported: next in dense time; use discrete robustness for it";
  struct Case {
    const char* formula;
    CoreError::Kind kind;
    std::string message;  // empty: not checked
  };
  const Case cases[] = {
      {"x * y > 0", CoreError::Kind::Unsupported, non_linear},
      {"abs(x) > 0", CoreError::Kind::Unsupported, non_linear},
      {"x > y ^ 2", CoreError::Kind::Unsupported, non_linear},
      {"x * z > 0", CoreError::Kind::Unsupported, non_linear},  // checked before any sample
      {"next(x > 0)", CoreError::Kind::Unsupported, next},
      {"always[0, 1](x > 0 and not (next(y > 0)))", CoreError::Kind::Unsupported, next},
      {"next(z > 0)", CoreError::Kind::MissingVariable, ""},  // children first
      {"P>=0.9(x > 0)", CoreError::Kind::ProbabilisticRobustness, ""},
      {"eventually(x > 0 or P<0.5(y > 0))", CoreError::Kind::ProbabilisticRobustness, ""},
      {"x * y > 0 and z > 0", CoreError::Kind::Unsupported, non_linear},  // left before right
      {"z > 0 and x * y > 0", CoreError::Kind::MissingVariable, ""},
      {"next(x > 0) or x * y > 0", CoreError::Kind::Unsupported, next},
      {"x / (2 - 2) > 0", CoreError::Kind::DivisionByZero, ""},
      {"x / y > 0", CoreError::Kind::Unsupported, non_linear},
      {"foo(1) * x > 0", CoreError::Kind::UnknownFunction, ""},
      {"min(1) * x > 0", CoreError::Kind::Arity, ""},
  };
  for (const Case& c : cases) {
    const Formula f = parse(c.formula);
    auto zero = kv::robustness_dense_at_zero(f, trace);
    auto signal = kv::dense_robustness_signal(f, trace);
    ASSERT_FALSE(zero.has_value()) << c.formula;
    ASSERT_FALSE(signal.has_value()) << c.formula;
    EXPECT_EQ(zero.error().kind(), c.kind) << c.formula << ": " << zero.error().display();
    EXPECT_EQ(signal.error(), zero.error()) << c.formula;
    if (!c.message.empty()) {
      EXPECT_EQ(zero.error().display(), c.message) << c.formula;
    }
  }
  // The division error names the term, at the first sample where it fails.
  auto div = kv::robustness_dense_at_zero(parse("x / (1 - 1) > 0"), trace);
  ASSERT_FALSE(div.has_value());
  EXPECT_EQ(div.error(), CoreError::division_by_zero("x / 1 - 1"));

  const Trace empty;
  for (const char* text : {"x > 0", "next(x > 0)", "x * y > 0"}) {
    EXPECT_EQ(kv::robustness_dense_at_zero(parse(text), empty).error().kind(), CoreError::Kind::EmptyTrace);
    EXPECT_EQ(kv::dense_robustness_signal(parse(text), empty).error().kind(), CoreError::Kind::EmptyTrace);
  }
  // A signal shorter than the evaluated samples reads as missing.
  Signals short_signals{{"x", {1, 2}}};
  auto missing = kv::dense_pwl_signal(parse("x > 0"), Vec{0, 1, 2}, 3, short_signals);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::MissingVariable);
}

// ---------------------------------------------------------------- until and since, bit for bit
//
// A literal transcription of the candidate evaluation: every candidate scans
// the whole grid and reads each point by bisection. The evaluator shares
// segment work between candidates and stops early; both must agree bit for
// bit, zero signs and NaN included. Minima and maxima skip a NaN operand and
// keep the left one on ties.

double fmin_of(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : b < a ? b : a; }
double fmax_of(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : b > a ? b : a; }

double literal_at(const PwlGrid& g, double tau, double start, double end, bool future) {
  auto phi = [&](double x) { return kv::pwl_value_at(g.times, g.left, x); };
  auto psi = [&](double x) { return kv::pwl_value_at(g.times, g.right, x); };
  if (start > end + kSlack) return -kInf;
  Vec l{start, end};
  for (double t : g.times)
    if (start + kSlack < t && t < end - kSlack) l.push_back(t);
  kv::sort_unique_times(l);
  if (!future) std::reverse(l.begin(), l.end());
  const double near = future ? start : end;
  double m = fmin_of(phi(tau), phi(near));
  for (std::size_t k = 0; k < g.times.size(); ++k) {
    const double t = g.times[k];
    if (future ? (tau < t && t < start) : (end < t && t < tau)) m = fmin_of(m, g.left[k]);
  }
  double result = fmin_of(psi(near), std::fabs(near - tau) <= kSlack ? kInf : m);
  for (std::size_t i = 0; i + 1 < l.size(); ++i) {
    const double p0 = psi(l[i]), p1 = psi(l[i + 1]), f0 = phi(l[i]), f1 = phi(l[i + 1]);
    double seg = fmax_of(fmin_of(p0, f0), fmin_of(p1, f1));
    const double c0 = p0 - f0, c1 = p1 - f1;
    if (std::isfinite(c0) && c0 != 0 && std::isfinite(c1) && c1 != 0 && ((c0 < 0) != (c1 < 0)))
      seg = fmax_of((p1 - p0) * (c0 / (c0 - c1)) + p0, seg);
    result = fmax_of(result, fmin_of(seg, m));
    m = fmin_of(m, fmin_of(f0, f1));
  }
  return result;
}

PwlSignal literal_until_since(const PwlSignal& a, const PwlSignal& b, double lower, double upper, bool future) {
  PwlGrid g;
  g.times = a.times();
  g.times.insert(g.times.end(), b.times().begin(), b.times().end());
  kv::sort_unique_times(g.times);
  for (double t : g.times) {
    g.left.push_back(a.value_at(t));
    g.right.push_back(b.value_at(t));
  }
  const double first = g.times.front(), last = g.times.back();
  Vec cand = g.times;
  for (double t : g.times)
    for (double bound : {lower, upper})
      if (std::isfinite(bound)) {
        const double x = future ? t - bound : t + bound;
        if (first <= x && x <= last) cand.push_back(x);
      }
  kv::sort_unique_times(cand);
  std::vector<std::pair<double, double>> out;
  for (double tau : cand) {
    double v;
    if (future) {
      const double start = tau + lower;
      v = start > last + kSlack
              ? -kInf
              : literal_at(g, tau, start, std::isfinite(upper) ? fmin_of(last, tau + upper) : last, true);
    } else {
      const double end = tau - lower;
      v = first - kSlack > end
              ? -kInf
              : literal_at(g, tau, std::isfinite(upper) ? fmax_of(first, tau - upper) : first, end, false);
    }
    out.emplace_back(tau, v);
  }
  return PwlSignal::from_points(std::move(out));
}

// Small grids rich in ties, zeros of both signs, NaN and infinities, and
// times closer together than the slack.
PwlSignal random_special_signal(Rng& rng) {
  static const double pool[] = {-2, -1, -0.0, 0.0, 0.0, 1, 2, 0.5, -0.5, kNaN, kInf, -kInf, 3, -3};
  const std::size_t n = 1 + rng() % 7;
  std::vector<std::pair<double, double>> p;
  double t = static_cast<double>(rng() % 3) * 0.5;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned r = rng() % 10;
    const double v = r < 6 ? pool[rng() % std::size(pool)] : std::uniform_real_distribution<double>(-3, 3)(rng);
    p.emplace_back(t, v);
    const unsigned step = rng() % 8;
    t += step == 0 ? 5e-10 : step == 1 ? 0.25 : static_cast<double>(step) * 0.5;
  }
  return PwlSignal::from_points(std::move(p));
}

TEST(DenseRobustness, UntilSinceMatchLiteralTranscriptionBitForBit) {
  Rng rng(20240611);
  const double bounds[] = {0, 0.25, 0.5, 1, 2.5, 4};
  for (int round = 0; round < 6000; ++round) {
    const PwlSignal a = random_special_signal(rng);
    const PwlSignal b = random_special_signal(rng);
    const double lower = bounds[rng() % std::size(bounds)];
    double upper = rng() % 4 == 0 ? kInf : lower + bounds[rng() % std::size(bounds)];
    const bool future = rng() % 2 == 0;
    const PwlSignal got = future ? kv::pwl_until(a, b, lower, upper) : kv::pwl_since(a, b, lower, upper);
    const PwlSignal want = literal_until_since(a, b, lower, upper, future);
    // Every candidate is a breakpoint with the literal value; the breakpoints
    // added between candidates, where the value bends, carry the literal
    // value at their own time up to rounding.
    const PwlGrid g = kv::pwl_merge_operands(a, b);
    const TimeDirection dir = future ? TimeDirection::Future : TimeDirection::Past;
    const auto what = [&] {
      return std::string(future ? "until" : "since") + " [" + std::to_string(lower) + ", " + std::to_string(upper) +
             "]\n a " + show(a.times()) + "| " + show(a.values()) + "\n b " + show(b.times()) + "| " +
             show(b.values());
    };
    std::size_t k = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      const double t = got.times()[i];
      if (k < want.size() && want.times()[k] == t) {
        ASSERT_TRUE(same_bits(got.values()[i], want.values()[k]))
            << what() << "\n at " << t << ": " << got.values()[i] << " vs " << want.values()[k];
        ++k;
        continue;
      }
      const double start = future ? t + lower : (std::isfinite(upper) ? fmax_of(g.times.front(), t - upper) : g.times.front());
      const double end = future ? (std::isfinite(upper) ? fmin_of(g.times.back(), t + upper) : g.times.back()) : t - lower;
      const double exact = literal_at(g, t, start, end, future);
      ASSERT_TRUE(std::isfinite(got.values()[i])) << what() << "\n bend at " << t;
      ASSERT_NEAR(got.values()[i], exact, 1e-9 * (1 + std::fabs(exact))) << what() << "\n bend at " << t;
    }
    ASSERT_EQ(k, want.size()) << what();
    // One candidate at a time gives the same values.
    const double tau = got.times()[rng() % got.size()];
    const double start = future ? tau + lower : g.times.front();
    const double end = future ? g.times.back() : tau - lower;
    ASSERT_TRUE(same_bits(kv::pwl_until_since_at(g, tau, start, end, dir), literal_at(g, tau, start, end, future)));
  }
}

// ---------------------------------------------------------------- brute-force oracle
//
// The piecewise-linear semantics by their definition, on a fine lattice of
// time step h spanning the trace: predicates interpolate the sample
// differences, windows take extrema over lattice points (the signal held at
// its end values beyond the trace), Until and Since take the max-min over
// lattice points. Sample times and window bounds are multiples of 1/4, so all
// of them are lattice points and the lattice misses only kinks that fall
// between lattice points, where an L-Lipschitz signal moves by at most L h.
// Every operator keeps the Lipschitz bound of the predicates, so a formula
// of depth D is within about D L h of the exact value.

constexpr double kStep = 1.0 / 2048;

struct Lattice {
  double t0;
  std::size_t n;  // lattice points t0 + i h, i < n
};

using Values = std::vector<double>;

// Extremum of v over index windows [i + a, i + b] (clamped, held at the ends);
// a may be minus infinity, b plus infinity (as index offsets).
Values lattice_window(const Values& v, double a, double b, bool minimum) {
  const std::size_t n = v.size();
  const auto better = [&](double x, double y) { return minimum ? x <= y : x >= y; };
  Values out(n);
  std::deque<std::size_t> q;
  std::ptrdiff_t pushed = 0;
  const auto clamp = [&](double idx) {
    return static_cast<std::ptrdiff_t>(std::clamp(idx, 0.0, static_cast<double>(n - 1)));
  };
  for (std::size_t i = 0; i < n; ++i) {
    const double lo = static_cast<double>(i) + a, hi = static_cast<double>(i) + b;
    const std::ptrdiff_t l = clamp(lo), h = clamp(hi);
    while (pushed <= h) {
      while (!q.empty() && better(v[pushed], v[q.back()])) q.pop_back();
      q.push_back(static_cast<std::size_t>(pushed++));
    }
    while (static_cast<std::ptrdiff_t>(q.front()) < l) q.pop_front();
    out[i] = v[q.front()];
  }
  return out;
}

// Until (future) or Since at lattice index i.
double lattice_until_since(const Values& phi, const Values& psi, std::size_t i, double lower, double upper,
                           bool future) {
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(phi.size());
  const std::ptrdiff_t lo = std::llround(lower / kStep);
  const std::ptrdiff_t w = std::isfinite(upper) ? std::llround(upper / kStep) : n;
  const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(i);
  const std::ptrdiff_t near = future ? at + lo : at - lo;
  if (near < 0 || near >= n) return -kInf;
  const std::ptrdiff_t far = future ? std::min(n - 1, at + w) : std::max<std::ptrdiff_t>(0, at - w);
  const std::ptrdiff_t dir = future ? 1 : -1;
  double m = kInf, best = -kInf;
  for (std::ptrdiff_t s = at;; s += dir) {
    m = std::min(m, phi[s]);
    if ((s - near) * dir >= 0) best = std::max(best, s == at ? psi[s] : std::min(psi[s], m));
    if (s == far) break;
  }
  return best;
}

struct Oracle {
  const Vec& times;
  const Signals& signals;
  Lattice lat;
  double lipschitz = 0;

  Values eval(const Formula& f) {
    const Interval* w = f.interval();
    const double lo = w ? w->lower / kStep : 0;
    const double hi = w && w->upper ? *w->upper / kStep : kInf;
    switch (f.kind()) {
      case FormulaKind::Predicate: return predicate(*f.get_if<kv::Predicate>());
      case FormulaKind::Not: {
        Values v = eval(*f.children().items[0]);
        for (double& x : v) x = -x;
        return v;
      }
      case FormulaKind::And:
      case FormulaKind::Or:
      case FormulaKind::Implies: {
        Values a = eval(*f.children().items[0]);
        const Values b = eval(*f.children().items[1]);
        for (std::size_t i = 0; i < a.size(); ++i) {
          if (f.kind() == FormulaKind::And) a[i] = std::min(a[i], b[i]);
          if (f.kind() == FormulaKind::Or) a[i] = std::max(a[i], b[i]);
          if (f.kind() == FormulaKind::Implies) a[i] = std::max(-a[i], b[i]);
        }
        return a;
      }
      case FormulaKind::Always: return lattice_window(eval(*f.children().items[0]), lo, hi, true);
      case FormulaKind::Eventually: return lattice_window(eval(*f.children().items[0]), lo, hi, false);
      case FormulaKind::Historically: return lattice_window(eval(*f.children().items[0]), -hi, -lo, true);
      case FormulaKind::Once: return lattice_window(eval(*f.children().items[0]), -hi, -lo, false);
      case FormulaKind::Until:
      case FormulaKind::Since: {
        const Values phi = eval(*f.children().items[0]);
        const Values psi = eval(*f.children().items[1]);
        Values out(lat.n);
        for (std::size_t i = 0; i < lat.n; ++i)
          out[i] = lattice_until_since(phi, psi, i, w->lower, w->upper.value_or(kInf), f.kind() == FormulaKind::Until);
        return out;
      }
      default: ADD_FAILURE() << "oracle: unexpected operator"; return Values(lat.n, kNaN);
    }
  }

  Values predicate(const kv::Predicate& p) {
    Vec d(times.size());
    for (std::size_t i = 0; i < times.size(); ++i)
      d[i] = *kv::eval_at(p.lhs, signals, i) - *kv::eval_at(p.rhs, signals, i);
    for (std::size_t i = 0; i + 1 < times.size(); ++i)
      lipschitz = std::max(lipschitz, std::fabs(d[i + 1] - d[i]) / (times[i + 1] - times[i]));
    Values out(lat.n);
    std::size_t k = 0;
    for (std::size_t i = 0; i < lat.n; ++i) {
      const double t = lat.t0 + static_cast<double>(i) * kStep;
      while (k + 2 < times.size() && times[k + 1] <= t) ++k;
      double v = d[k];
      if (times.size() > 1 && t > times[k]) v = d[k] + (t - times[k]) * (d[k + 1] - d[k]) / (times[k + 1] - times[k]);
      switch (p.op) {
        case Comparison::Less:
        case Comparison::LessEqual: v = -v; break;
        case Comparison::Equal: v = -std::fabs(v); break;
        case Comparison::NotEqual: v = std::fabs(v); break;
        default: break;
      }
      out[i] = v;
    }
    return out;
  }
};

const char* const kOps[] = {"<", "<=", ">", ">=", "==", "!="};
const char* const kCoefficients[] = {"-1", "-0.5", "0.5", "1", "2"};

std::string random_side(Rng& rng) {
  switch (rng() % 4) {
    case 0: return std::string(kCoefficients[rng() % 5]) + " * x";
    case 1: return "x - " + std::string(kCoefficients[rng() % 5]) + " * y";
    case 2: return "y / 2 + " + std::to_string(static_cast<int>(rng() % 3));
    default: return std::to_string(static_cast<double>(rng() % 5) * 0.5 - 1);
  }
}

std::string random_interval(Rng& rng) {
  const double lower = static_cast<double>(rng() % 7) * 0.25;
  if (rng() % 4 == 0) return "[" + std::to_string(lower) + ", inf]";
  return "[" + std::to_string(lower) + ", " + std::to_string(lower + static_cast<double>(rng() % 9) * 0.25) + "]";
}

std::string random_formula(Rng& rng, int depth) {
  const unsigned pick = depth <= 0 ? 0 : rng() % 9;
  switch (pick) {
    case 0: return random_side(rng) + " " + kOps[rng() % 6] + " " + random_side(rng);
    case 1: return "not (" + random_formula(rng, depth - 1) + ")";
    case 2: return "(" + random_formula(rng, depth - 1) + " and " + random_formula(rng, depth - 1) + ")";
    case 3: return "(" + random_formula(rng, depth - 1) + " or " + random_formula(rng, depth - 1) + ")";
    case 4: return "(" + random_formula(rng, depth - 1) + " implies " + random_formula(rng, depth - 1) + ")";
    case 5: return "always" + random_interval(rng) + "(" + random_formula(rng, depth - 1) + ")";
    case 6: return "eventually" + random_interval(rng) + "(" + random_formula(rng, depth - 1) + ")";
    case 7: return "historically" + random_interval(rng) + "(" + random_formula(rng, depth - 1) + ")";
    default: return "once" + random_interval(rng) + "(" + random_formula(rng, depth - 1) + ")";
  }
}

Lattice lattice_of(const Vec& times) {
  const double span = times.back() - times.front();
  return {times.front(), static_cast<std::size_t>(std::llround(span / kStep)) + 1};
}

struct RandomTrace {
  Vec times;
  Signals signals;
};

RandomTrace random_trace(Rng& rng) {
  RandomTrace r;
  const std::size_t n = 1 + rng() % 7;
  double t = static_cast<double>(rng() % 9) * 0.25 - 1;
  std::uniform_real_distribution<double> value(-2, 2);
  for (std::size_t i = 0; i < n; ++i) {
    r.times.push_back(t);
    r.signals["x"].push_back(value(rng));
    r.signals["y"].push_back(value(rng));
    t += static_cast<double>(2 + rng() % 5) * 0.25;
  }
  return r;
}

bool close(double got, double want, double tol) {
  if (std::isinf(want) || std::isinf(got)) return got == want;
  return std::fabs(got - want) <= tol;
}

TEST(DenseRobustness, MatchesLatticeOracle) {
  Rng rng(7);
  for (int round = 0; round < 300; ++round) {
    const RandomTrace tr = random_trace(rng);
    const std::string text = random_formula(rng, 1 + static_cast<int>(rng() % 3));
    const Formula f = parse(text);
    Oracle oracle{tr.times, tr.signals, lattice_of(tr.times)};
    const Values want = oracle.eval(f);
    auto got = kv::dense_pwl_signal(f, tr.times, tr.times.size(), tr.signals);
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().display();
    const double tol = static_cast<double>(kv::formula_depth(f)) * oracle.lipschitz * kStep + 1e-9;
    const std::string what = text + "\n times " + show(tr.times) + "\n x " + show(tr.signals.at("x")) + "\n y " +
                             show(tr.signals.at("y"));
    for (std::size_t i = 0; i < want.size(); ++i) {
      const double t = oracle.lat.t0 + static_cast<double>(i) * kStep;
      ASSERT_PRED3(close, got->value_at(t), want[i], tol) << what << "\n at time " << t;
    }
    // The whole-trace entry points read the same signal at the samples.
    Trace trace = Trace::from_valid_times(tr.times);
    for (const auto& [name, values] : tr.signals) ASSERT_TRUE(trace.insert_signal(name, values).has_value());
    auto at_samples = kv::dense_robustness_signal(f, trace);
    ASSERT_TRUE(at_samples.has_value());
    for (std::size_t i = 0; i < tr.times.size(); ++i)
      ASSERT_TRUE(same_bits((*at_samples)[i], got->value_at(tr.times[i]))) << what;
  }
}

// Until and Since are exact at their own breakpoints and interpolated between
// them; the oracle checks every breakpoint that lies on the lattice.
TEST(DenseRobustness, UntilSinceMatchLatticeOracle) {
  Rng rng(11);
  int checked = 0;
  for (int round = 0; round < 300; ++round) {
    const RandomTrace tr = random_trace(rng);
    const bool future = rng() % 2 == 0;
    const std::string text = "(" + random_formula(rng, static_cast<int>(rng() % 3)) + (future ? " until" : " since") +
                             random_interval(rng) + " " + random_formula(rng, static_cast<int>(rng() % 3)) + ")";
    const Formula f = parse(text);
    Oracle oracle{tr.times, tr.signals, lattice_of(tr.times)};
    const Values phi = oracle.eval(*f.children().items[0]);
    const Values psi = oracle.eval(*f.children().items[1]);
    const Interval& w = *f.interval();
    auto got = kv::dense_pwl_signal(f, tr.times, tr.times.size(), tr.signals);
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().display();
    const double tol = static_cast<double>(kv::formula_depth(f) + 2) * oracle.lipschitz * kStep + 1e-9;
    const std::string what = text + "\n times " + show(tr.times) + "\n x " + show(tr.signals.at("x")) + "\n y " +
                             show(tr.signals.at("y"));
    for (std::size_t k = 0; k < got->size(); ++k) {
      const double t = got->times()[k];
      const double idx = (t - oracle.lat.t0) / kStep;
      if (idx != std::round(idx)) continue;  // a crossing, off the lattice
      const double want =
          lattice_until_since(phi, psi, static_cast<std::size_t>(idx), w.lower, w.upper.value_or(kInf), future);
      ASSERT_PRED3(close, got->values()[k], want, tol) << what << "\n at time " << t;
      ++checked;
    }
  }
  EXPECT_GT(checked, 1500);
}

// Until and Since inside other operators: those read them between their
// breakpoints, so the signal must be exact there too, bends included. Inner
// operators have lower bound 0 so that no window starts past the trace,
// where the value falls to minus infinity through a step. Short traces and
// windows keep the lattice's max-min scans cheap.
std::string random_nested(Rng& rng, int depth) {
  if (depth <= 0) return random_formula(rng, 0);
  const double lower = 0;
  const std::string interval = "[" + std::to_string(lower) + ", " +
                               (rng() % 5 == 0 ? std::string("inf")
                                               : std::to_string(lower + static_cast<double>(rng() % 5) * 0.25)) +
                               "]";
  const std::string inner = "(" + random_nested(rng, depth - 1) + (rng() % 2 ? " until" : " since") + interval +
                            " " + random_nested(rng, depth - 1) + ")";
  switch (rng() % 4) {
    case 0: return "eventually" + random_interval(rng) + inner;
    case 1: return "historically" + random_interval(rng) + inner;
    case 2: return "(" + inner + " or " + random_formula(rng, 0) + ")";
    default: return inner;
  }
}

TEST(DenseRobustness, NestedUntilSinceMatchLatticeOracle) {
  Rng rng(29);
  for (int round = 0; round < 50; ++round) {
    RandomTrace tr = random_trace(rng);
    while (tr.times.size() > 4) {
      tr.times.pop_back();
      for (auto& [name, v] : tr.signals) v.pop_back();
    }
    const std::string text = random_nested(rng, 1 + static_cast<int>(rng() % 2));
    const Formula f = parse(text);
    Oracle oracle{tr.times, tr.signals, lattice_of(tr.times)};
    const Values want = oracle.eval(f);
    auto got = kv::dense_pwl_signal(f, tr.times, tr.times.size(), tr.signals);
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().display();
    const double tol = static_cast<double>(kv::formula_depth(f) + 2) * oracle.lipschitz * kStep + 1e-9;
    const std::string what = text + "\n times " + show(tr.times) + "\n x " + show(tr.signals.at("x")) + "\n y " +
                             show(tr.signals.at("y"));
    for (std::size_t i = 0; i < want.size(); ++i) {
      const double t = oracle.lat.t0 + static_cast<double>(i) * kStep;
      ASSERT_PRED3(close, got->value_at(t), want[i], tol) << what << "\n at time " << t;
    }
  }
}

// Until and Since read between their breakpoints, wherever the window still
// meets the trace, for any lower bound.
TEST(DenseRobustness, UntilSinceBetweenBreakpointsMatchLatticeOracle) {
  Rng rng(31);
  for (int round = 0; round < 100; ++round) {
    RandomTrace tr = random_trace(rng);
    while (tr.times.size() > 4) {
      tr.times.pop_back();
      for (auto& [name, v] : tr.signals) v.pop_back();
    }
    const bool future = rng() % 2 == 0;
    const std::string text = "(" + random_formula(rng, static_cast<int>(rng() % 2)) + (future ? " until" : " since") +
                             random_interval(rng) + " " + random_formula(rng, static_cast<int>(rng() % 2)) + ")";
    const Formula f = parse(text);
    Oracle oracle{tr.times, tr.signals, lattice_of(tr.times)};
    const Values want = oracle.eval(f);
    auto got = kv::dense_pwl_signal(f, tr.times, tr.times.size(), tr.signals);
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().display();
    const double tol = static_cast<double>(kv::formula_depth(f) + 2) * oracle.lipschitz * kStep + 1e-9;
    const std::string what = text + "\n times " + show(tr.times) + "\n x " + show(tr.signals.at("x")) + "\n y " +
                             show(tr.signals.at("y"));
    const double lower = f.interval()->lower;
    for (std::size_t i = 0; i < want.size(); ++i) {
      const double t = oracle.lat.t0 + static_cast<double>(i) * kStep;
      if (future ? t + lower > tr.times.back() : t - lower < tr.times.front()) continue;
      ASSERT_PRED3(close, got->value_at(t), want[i], tol) << what << "\n at time " << t;
    }
  }
}

// ---------------------------------------------------------------- depth

TEST(DenseRobustness, DeepTreesOnSmallStack) {
  // A chain cycling through every dense operator, nearly as tall as builders allow.
  const Interval w{0, 1.0};
  Formula deep = parse("x > 0");
  // Each step adds one level; the side operands are shallower than the chain.
  const std::size_t steps = kv::kMaxTreeDepth - 2 - kv::formula_height(deep);
  for (std::size_t k = 0; k < steps; ++k) {
    switch (k % 8) {
      case 0: deep = Formula::make_not(std::move(deep)); break;
      case 1: deep = Formula::make_always(w, std::move(deep)); break;
      case 2: deep = Formula::make_once(w, std::move(deep)); break;
      case 3: deep = Formula::make_and(parse("x > -100"), std::move(deep)); break;
      case 4: deep = Formula::make_until(w, parse("x > -100"), std::move(deep)); break;
      case 5: deep = Formula::make_since(w, std::move(deep), parse("x > 100")); break;
      case 6: deep = Formula::make_historically(w, std::move(deep)); break;
      default: deep = Formula::make_implies(parse("x > 100"), std::move(deep)); break;
    }
  }
  // x + (x + (... + x)) with 4999 additions, under 4998 negations.
  Expr sum = Expr::variable("x");
  for (int k = 0; k < 4999; ++k) sum = Expr::binary(BinaryOp::Add, Expr::variable("x"), std::move(sum));
  Formula wide = Formula::make_predicate(std::move(sum), Comparison::Greater, Expr::literal(0));
  for (int k = 0; k < 4998; ++k) wide = Formula::make_not(std::move(wide));
  // A non-linear product at the bottom of a deep term.
  Expr bent = Expr::binary(BinaryOp::Mul, Expr::variable("x"), Expr::variable("x"));
  for (int k = 0; k < 9000; ++k) bent = Expr::binary(BinaryOp::Sub, std::move(bent), Expr::literal(1));
  const Formula refused = Formula::make_predicate(std::move(bent), Comparison::Less, Expr::literal(0));

  const Trace trace = make_trace({0, 0.5, 1.5}, {{"x", {3, -1, 4}}});
  Result<Vec> deep_signal = Vec{}, wide_signal = Vec{};
  Result<double> refused_zero = 0.0;
  kvtest::on_small_stack(512 * 1024, [&] {
    deep_signal = kv::dense_robustness_signal(deep, trace);
    wide_signal = kv::dense_robustness_signal(wide, trace);
    refused_zero = kv::robustness_dense_at_zero(refused, trace);
  });
  ASSERT_LE(kv::formula_height(deep), kv::kMaxTreeDepth);
  ASSERT_TRUE(deep_signal.has_value() && wide_signal.has_value());
  for (double v : *deep_signal) EXPECT_TRUE(std::isfinite(v));
  EXPECT_EQ(*wide_signal, (Vec{15000, -5000, 20000}));
  ASSERT_FALSE(refused_zero.has_value());
  EXPECT_EQ(refused_zero.error().kind(), CoreError::Kind::Unsupported);
}

// A check that asks to stop on its k-th run; the interrupt clock lets it run
// once at the first poll and then about every 20 ms.
int g_checks_left = 0;
bool stop_on_kth_check() noexcept { return --g_checks_left == 0; }

// Wherever the evaluation is stopped (a predicate, a window, the Until sweep,
// the final read), it ends with Interrupted, never with a partial signal or
// a fault; let run to the end, it gives the unstopped values bit for bit.
TEST(DenseRobustness, AnInterruptionAnywhereEndsWithInterrupted) {
  const std::size_t n = 100000;  // longer than a polling stride
  Vec t(n), x(n), y(n);
  for (std::size_t i = 0; i < n; ++i) {
    t[i] = static_cast<double>(i);
    x[i] = std::sin(0.01 * t[i]);
    y[i] = std::cos(0.013 * t[i]);
  }
  const Trace trace = make_trace(t, {{"x", x}, {"y", y}});
  using Entry = std::function<Result<Vec>(const Formula&, const Trace&)>;
  const Entry signal = [](const Formula& f, const Trace& tr) { return kv::dense_robustness_signal(f, tr); };
  const Entry at_zero = [](const Formula& f, const Trace& tr) -> Result<Vec> {
    auto r = kv::robustness_dense_at_zero(f, tr);
    if (!r) return kv::fail(std::move(r.error()));
    return Vec{*r};
  };
  const std::pair<const char*, const Entry*> cases[] = {
      {"(always[0, 50](x < 0.9) until[0, 200] eventually[0, 30](y > 0.5)) or historically(x > -0.9)", &signal},
      {"(always[0, 50](x < 0.9) until[0, 200] eventually[0, 30](y > 0.5)) or historically(x > -0.9)", &at_zero},
      {"(x == 0.5 since[1, 40] y != 0) -> once[2, inf](x > y) and eventually(y >= 0)", &signal},
      {"!(x == 0.5 since[1, 40] y != 0) and always[0, 10](x < y)", &at_zero},
  };
  for (const auto& [text, entry] : cases) {
    const Formula f = parse(text);
    const Result<Vec> want = (*entry)(f, trace);
    ASSERT_TRUE(want.has_value()) << text;
    // Stopping points spread over the call; more of them under a sanitizer,
    // where the call is slower, but not one run for each.
    for (int k = 1;; k += k / 2 + 1) {
      ASSERT_LT(k, 100000) << text;
      g_checks_left = k;
      Result<Vec> got = Vec{};
      {
        kv::InterruptScope scope(&stop_on_kth_check);
        got = (*entry)(f, trace);
        EXPECT_EQ(scope.fired(), !got.has_value()) << text << " stopped at check " << k;
      }
      if (!got.has_value()) {
        EXPECT_EQ(got.error().kind(), CoreError::Kind::Interrupted) << text << " stopped at check " << k;
        continue;
      }
      ASSERT_EQ(got->size(), want->size());
      for (std::size_t i = 0; i < got->size(); ++i)
        ASSERT_TRUE(same_bits((*got)[i], (*want)[i])) << text << " at " << i;
      break;
    }
  }
}

}  // namespace
