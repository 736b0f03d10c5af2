#include <gtest/gtest.h>

#include "test_util.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "synthesis/autodiff.hpp"
#include "synthesis/model.hpp"
#include "synthesis/optimize.hpp"
#include "synthesis/smooth.hpp"

using kv::SoftKind;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A random formula over x and y with windows that may reach past either end.
std::string random_formula(std::mt19937_64& rng, int depth) {
  std::uniform_int_distribution<int> pick(0, depth <= 0 ? 1 : 12);
  const char* windows[] = {"[0, 1]", "[0.5, 2]", "[0, inf]", "[1, 1]", "[2, 3.5]", "[0, 0]"};
  std::uniform_int_distribution<int> win(0, 5);
  auto sub = [&] { return "(" + random_formula(rng, depth - 1) + ")"; };
  switch (pick(rng)) {
    case 0: return "x > 0.3";
    case 1: return "y - x < 0.5";
    case 2: return "not " + sub();
    case 3: return sub() + " and " + sub();
    case 4: return sub() + " or " + sub();
    case 5: return sub() + " implies " + sub();
    case 6: return std::string("always") + windows[win(rng)] + " " + sub();
    case 7: return std::string("eventually") + windows[win(rng)] + " " + sub();
    case 8: return sub() + " until" + windows[win(rng)] + " " + sub();
    case 9: return "next " + sub();
    case 10: return sub() + " since" + windows[win(rng)] + " " + sub();
    case 11: return std::string("historically") + windows[win(rng)] + " " + sub();
    default: return std::string("once") + windows[win(rng)] + " " + sub();
  }
}

}  // namespace

// Computing only the samples a parent reads must give exactly the values of
// the whole signals.
TEST(Smooth, PrefixEqualsTheWholeSignal) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> value(-2.0, 2.0), step(0.2, 1.1);
  for (int round = 0; round < 300; ++round) {
    const std::size_t n = 1 + rng() % 12;
    std::vector<double> t(n), x(n), y(n);
    double now = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      t[i] = now;
      now += step(rng);
      x[i] = value(rng);
      y[i] = value(rng);
    }
    const kv::Trace trace = kvtest::make_trace(t, {{"x", x}, {"y", y}});
    const std::string text = random_formula(rng, 3);
    const kv::Formula f = kvtest::parse_ok(text);
    for (SoftKind kind : {SoftKind::LogSumExp, SoftKind::ArithmeticGeometricMean}) {
      const double T = kind == SoftKind::LogSumExp ? 3.0 : 1.0;
      auto full = kv::smooth_robustness_signal(f, trace.times(), trace.signals(), T, kind);
      ASSERT_TRUE(full.has_value()) << text;
      ASSERT_EQ(full->size(), n);
      for (std::size_t count : {std::size_t{1}, n / 2, n}) {
        for (bool all_terms : {true, false}) {
          auto part = kv::smooth_robustness_prefix(f, trace.times(), trace.signals(), T, kind, count, all_terms);
          ASSERT_TRUE(part.has_value()) << text;
          ASSERT_EQ(part->size(), count);
          for (std::size_t i = 0; i < count; ++i)
            EXPECT_TRUE(kvtest::same_bits((*part)[i], (*full)[i])) << text << " at " << i;
        }
      }
      auto zero = kv::smooth_robustness_at_zero(f, trace, T, kind);
      ASSERT_TRUE(zero.has_value());
      EXPECT_TRUE(kvtest::same_bits(*zero, full->front())) << text;
    }
  }
}

TEST(Smooth, SoftPairs) {
  const auto lse = SoftKind::LogSumExp, agm = SoftKind::ArithmeticGeometricMean;
  EXPECT_EQ(kv::soft_min_pair(kInf, 3.0, 10.0, lse), 3.0);
  EXPECT_EQ(kv::soft_min_pair(-kInf, 3.0, 10.0, lse), -kInf);
  EXPECT_EQ(kv::soft_min_pair(NAN, NAN, 10.0, lse), kInf);
  EXPECT_DOUBLE_EQ(kv::soft_min_pair(4.0, 9.0, 1.0, agm), 6.0);
  EXPECT_DOUBLE_EQ(kv::soft_min_pair(2.0, -1.0, 1.0, agm), -0.5);
  EXPECT_DOUBLE_EQ(kv::soft_max_pair(-4.0, -9.0, 1.0, agm), -6.0);
  EXPECT_DOUBLE_EQ(kv::soft_max_pair(2.0, -1.0, 1.0, agm), 1.0);
  const double three[] = {2.0, -1.0, -3.0};
  EXPECT_DOUBLE_EQ(kv::soft_min_slice(three, 1.0, agm), -4.0 / 3.0);
  const double infs[] = {kInf, kInf};
  EXPECT_EQ(kv::soft_min_slice(infs, 1.0, agm), kInf);
  EXPECT_EQ(kv::soft_min_slice({}, 1.0, agm), kInf);
  EXPECT_EQ(kv::soft_max_slice({}, 1.0, agm), -kInf);
  // A NaN operand counts in k but adds nothing to the sum.
  EXPECT_DOUBLE_EQ(kv::soft_min_pair(NAN, -2.0, 1.0, agm), -1.0);
}

TEST(Model, RolloutTimesAreARunningSum) {
  auto m = kv::make_linear_model({{1.0}}, {{1.0}}, {0.5}, {"x"}, 0.1, 3);
  ASSERT_TRUE(m.has_value());
  const std::vector<double> u = {1.0, 2.0, 3.0};
  auto tr = (*m)->simulate((*m)->initial_state(), u);
  ASSERT_TRUE(tr.has_value());
  EXPECT_EQ(tr->times(), (std::vector<double>{0.0, 0.1, 0.1 + 0.1, (0.1 + 0.1) + 0.1}));
  EXPECT_EQ(*tr->signal("x"), (std::vector<double>{0.5, 1.5, 3.5, 6.5}));
  // A short initial state: the missing component contributes nothing and
  // only the variables it covers become signals.
  auto two = kv::make_linear_model({{1.0, 1.0}, {0.0, 1.0}}, {{0.0}, {0.0}}, {1.0, 1.0}, {"a", "b"}, 1.0, 2);
  ASSERT_TRUE(two.has_value());
  const std::vector<double> zeros = {0.0, 0.0}, one = {1.0};
  auto short_run = (*two)->simulate(one, zeros);
  ASSERT_TRUE(short_run.has_value());
  EXPECT_EQ(short_run->variables(), std::vector<std::string>{"a"});
  auto none = (*two)->simulate({}, zeros);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->len(), 3u);
  EXPECT_TRUE(none->variables().empty());
}

TEST(Model, BoxInequalities) {
  auto box = kv::Bounds::make({1.0, -kInf}, {kInf, 2.0});
  ASSERT_TRUE(box.has_value());
  const auto rows = box->to_inequalities();
  EXPECT_EQ(rows.g, (std::vector<std::vector<double>>{{-1.0, 0.0}, {0.0, 1.0}}));
  EXPECT_EQ(rows.h, (std::vector<double>{-1.0, 2.0}));
  EXPECT_TRUE(kv::Bounds::unbounded(3).to_inequalities().g.empty());
  kv::Bounds broken{{1.0}, {0.0}};
  std::vector<double> p = {0.5};
  EXPECT_THROW(broken.clamp_in_place(p), kv::InternalFault);
}

// Evaluation and the reverse pass walk trees with work lists: deep formulas
// and terms are safe on a small thread stack.
TEST(Smooth, DeepTreesOnASmallStack) {
  const kv::Trace trace = kvtest::make_trace({0.0, 1.0, 2.0}, {{"x", {1.0, 2.0, 0.5}}});
  kv::Expr term = kv::Expr::variable("x");
  for (int i = 0; i < 5000; ++i) term = kv::Expr::binary(kv::BinaryOp::Add, std::move(term), kv::Expr::literal(1.0));
  kv::Formula f = kv::Formula::make_predicate(std::move(term), kv::Comparison::Greater, kv::Expr::literal(0.0));
  for (int i = 0; i < 5000; ++i)
    f = i % 3 == 0 ? kv::Formula::make_not(std::move(f))
                   : i % 3 == 1 ? kv::Formula::make_next(std::move(f))
                                : kv::Formula::make_always(kv::Interval{0.0, 1.0}, std::move(f));
  kvtest::on_small_stack(256 * 1024, [&] {
    auto v = kv::smooth_robustness_signal(f, trace.times(), trace.signals(), 10.0, SoftKind::LogSumExp);
    ASSERT_TRUE(v.has_value());
    kv::GradientMap g{{"x", std::vector<double>(3, 0.0)}};
    const std::vector<double> adjoint = {1.0, 0.0, 0.0};
    EXPECT_TRUE(kv::backward(f, trace.times(), trace.signals(), 10.0, adjoint, g).has_value());
    const kv::Expr& lhs = [&]() -> const kv::Expr& {
      const kv::Formula* node = &f;
      while (node->kind() != kv::FormulaKind::Predicate) node = node->children().items[0];
      return std::get<kv::Predicate>(node->node).lhs;
    }();
    auto d = kv::derivative_at(lhs, "x", 1, trace.signals());
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d, 1.0);
  });
}

// The ascent's counting and acceptance rules, on objectives whose every call
// is recorded.
namespace {

struct AscentCase {
  const char* name;
  std::function<double(std::span<const double>)> value;  // gradient: (1, 1, ...)
  std::vector<double> start;
  std::vector<double> lower, upper;
  std::uint64_t max_iters;
  std::size_t calls;                 // evaluations of the objective
  std::vector<double> point;         // the result
};

}  // namespace

TEST(Optimize, AscentCountsTrialsAndKeepsTheBestPoint) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  auto constant = [](std::span<const double>) { return 1.0; };
  auto rising = [](std::span<const double> x) { return x[0]; };
  const std::vector<AscentCase> cases = {
      // No trial at all: the clamped start and its value after one evaluation.
      {"zero iterations", rising, {5.0}, {-1.0}, {1.0}, 0, 1, {1.0}},
      // Equal values are no rise: forty halvings from 1.0 end the search.
      {"constant, many iterations", constant, {0.0}, {-1.0}, {1.0}, 100, 41, {0.0}},
      {"constant, few iterations", constant, {0.0}, {-1.0}, {1.0}, 7, 8, {0.0}},
      // A NaN start value accepts nothing (NaN is never exceeded).
      {"NaN value", [](std::span<const double>) { return std::numeric_limits<double>::quiet_NaN(); }, {0.0}, {-1.0}, {1.0}, 100, 41, {0.0}},
      // A NaN start coordinate starts at its lower bound.
      {"NaN coordinate", constant, {nan}, {-1.0}, {1.0}, 3, 4, {-1.0}},
      // Coordinates past the box are never clamped, at the start or in a trial.
      {"short box", rising, {0.0, 7.0}, {-0.5}, {0.25}, 5, 6, {0.25, 8.0}},
  };
  for (const AscentCase& c : cases) {
    std::size_t calls = 0;
    const kv::GradientObjective objective = [&](std::span<const double> x) -> kv::Result<kv::ValueGradient> {
      ++calls;
      return kv::ValueGradient{c.value(x), std::vector<double>(x.size(), 1.0)};
    };
    const kv::Bounds box = *kv::Bounds::make(c.lower, c.upper);
    auto r = kv::projected_gradient_ascent(objective, c.start, box, c.max_iters);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(calls, c.calls) << c.name;
    ASSERT_EQ(r->point.size(), c.point.size()) << c.name;
    for (std::size_t i = 0; i < c.point.size(); ++i) EXPECT_EQ(r->point[i], c.point[i]) << c.name << " " << i;
  }
}

// An error of any evaluation ends the search with that error.
TEST(Optimize, AscentPassesObjectiveErrorsOn) {
  for (std::size_t failing : {0u, 1u, 3u}) {
    std::size_t calls = 0;
    const kv::GradientObjective objective = [&](std::span<const double> x) -> kv::Result<kv::ValueGradient> {
      if (calls++ == failing) return kv::fail(kv::CoreError::empty_trace());
      return kv::ValueGradient{x[0], {1.0}};
    };
    auto r = kv::projected_gradient_ascent(objective, std::vector<double>{0.0}, kv::Bounds::unbounded(1), 10);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), kv::CoreError::empty_trace().display());
    EXPECT_EQ(calls, failing + 1);
  }
}

// A trial that is not finite, or whose roll-out is not (the objective reports a
// non-finite trace value), is a failed trial: it is not scored, the step halves
// and the search goes on. Only at the start does that error end the search.
TEST(Optimize, AscentFailsTrialsThatAreNotFinite) {
  struct FiniteCase {
    const char* name;
    std::vector<double> gradient;  // the same at every point
    std::vector<double> start;
    std::uint64_t max_iters;
    std::size_t calls;
    std::vector<double> point;
  };
  const std::vector<FiniteCase> cases = {
      // The infinite entry's coordinate stays; the other climbs by 1, 1.2, 1.44.
      {"infinite entry", {kInf, 1.0}, {0.0, 0.0}, 3, 4, {0.0, 3.64}},
      // 1e308 + 1e308 overflows and is not scored; half the step does not.
      {"overflowing step", {1e308}, {1e308}, 2, 2, {1.5e308}},
      // Roll-outs past 0.5 are not finite: 1.0 fails, 0.5 rises, 1.1 fails.
      {"roll-out not finite", {1.0}, {0.0}, 3, 4, {0.5}},
  };
  for (const FiniteCase& c : cases) {
    std::size_t calls = 0;
    const kv::GradientObjective objective = [&](std::span<const double> x) -> kv::Result<kv::ValueGradient> {
      ++calls;
      for (double v : x)
        if (!std::isfinite(v)) ADD_FAILURE() << c.name << ": a point that is not finite was scored";
      if (std::string(c.name) == "roll-out not finite" && x[0] > 0.5)
        return kv::fail(kv::CoreError::non_finite("value", kInf));
      return kv::ValueGradient{x.back(), c.gradient};
    };
    auto r = kv::projected_gradient_ascent(objective, c.start, kv::Bounds::unbounded(c.start.size()), c.max_iters);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(calls, c.calls) << c.name;
    ASSERT_EQ(r->point.size(), c.point.size()) << c.name;
    for (std::size_t i = 0; i < c.point.size(); ++i) EXPECT_EQ(r->point[i], c.point[i]) << c.name << " " << i;
  }

  const kv::GradientObjective overflowing = [](std::span<const double>) -> kv::Result<kv::ValueGradient> {
    return kv::fail(kv::CoreError::non_finite("value", kInf));
  };
  auto start = kv::projected_gradient_ascent(overflowing, std::vector<double>{0.0}, kv::Bounds::unbounded(1), 5);
  ASSERT_FALSE(start.has_value());
  EXPECT_EQ(start.error().display(), "a trace value was not finite: inf");
}

// Accepted trials grow the step until it overflows. Halving infinity keeps it,
// so after one rejection every later trial would repeat the last one: the
// search ends there with the same point, instead of running out its budget.
TEST(Optimize, AscentEndsWhenItsStepOverflows) {
  std::size_t grown = 0;
  for (double step = 1.0; std::isfinite(step); step *= 1.2) ++grown;
  struct OverflowCase {
    double upper, gradient;
    std::size_t calls;  // the start, the accepted finite steps, then the infinite step
    double point;
  };
  // On a box with a finite side the infinite step is clamped, scored and
  // accepted once; the next one repeats it. On an open side it is not finite.
  for (const OverflowCase& c : {OverflowCase{1.0, 1e-310, grown + 3, 1.0}, OverflowCase{kInf, 1e-300, grown + 1, 0.0}}) {
    std::size_t calls = 0;
    const kv::GradientObjective objective = [&](std::span<const double> x) -> kv::Result<kv::ValueGradient> {
      ++calls;
      return kv::ValueGradient{x[0], {c.gradient}};
    };
    auto r = kv::projected_gradient_ascent(objective, std::vector<double>{0.0}, *kv::Bounds::make({0.0}, {c.upper}),
                                           100000);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(calls, c.calls) << c.upper;
    if (std::isfinite(c.upper)) {
      EXPECT_EQ(r->point[0], c.upper);
    } else {
      EXPECT_TRUE(std::isfinite(r->point[0]) && r->point[0] > 0.0);
    }
  }
}
