// The controller's warm start: the shifted plan after a success, unchanged after a failure.
#include <cmath>

#include "semantics/robustness.hpp"
#include "synthesis/controller.hpp"
#include "test_util.hpp"
#include "util/interrupt.hpp"

namespace {

kv::DynamicsHandle integrator(std::uint64_t horizon) {
  auto m = kv::make_linear_model({{1.0}}, {{1.0}}, {0.0}, {"x"}, 1.0, horizon);
  EXPECT_TRUE(m.has_value());
  return *m;
}

TEST(Controller, ShiftPlan) {
  std::vector<double> plan{1.0, 2.0, 3.0};
  EXPECT_EQ(kv::shift_plan(plan, 1), (std::vector<double>{2.0, 3.0, 3.0}));
  EXPECT_EQ(kv::shift_plan(plan, 3), plan);
  std::vector<double> wide{1, 2, 3, 4, 5, 6};
  EXPECT_EQ(kv::shift_plan(wide, 2), (std::vector<double>{3, 4, 5, 6, 5, 6}));
}

TEST(Controller, WarmStartIsTheShiftedPlan) {
  auto box = kv::Bounds::make({-1.0, -1.0, -1.0}, {1.0, 1.0, 1.0});
  ASSERT_TRUE(box);
  kv::Controller c(integrator(3), kvtest::parse_ok("always (x >= 0.5)"), 1, 0, *box, {});
  auto u = c.control(std::vector<double>{1.0});
  ASSERT_TRUE(u);
  EXPECT_EQ(c.last_path(), kv::Controller::Path::Convex);
  ASSERT_EQ(c.warm_start().size(), 3u);
  EXPECT_EQ(c.warm_start()[1], c.warm_start()[2]);
}

TEST(Controller, FailureLeavesTheWarmStart) {
  kv::Controller c(integrator(3), kvtest::parse_ok("eventually (y > 0)"), 1, 0, std::nullopt, {});
  auto u = c.control(std::vector<double>{0.0});
  ASSERT_FALSE(u);
  EXPECT_EQ(c.last_path(), kv::Controller::Path::None);
  EXPECT_EQ(c.warm_start(), (std::vector<double>{0.0, 0.0, 0.0}));
  kv::Controller bad(integrator(3), kvtest::parse_ok("x > 0"), 4, 0, std::nullopt, {});
  auto w = bad.control(std::vector<double>{0.0});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().display(), "invalid controller configuration: input width 4 must be in 1..=3");
}

TEST(Controller, PlanThatIsNotFiniteIsNotTaken) {
  // Input coefficients that overflow over the horizon give the margin program
  // infinite data and a NaN answer; the gradient path plans instead.
  auto grows = [](double a, double b, std::uint64_t horizon) {
    auto m = kv::make_linear_model({{a}}, {{b}}, {0.0}, {"x"}, 1.0, horizon);
    EXPECT_TRUE(m.has_value());
    return *m;
  };
  // From state 1 the zero warm start overflows too: the call fails and leaves
  // the controller as it was.
  kv::Controller c(grows(1e154, 1.0, 4), kvtest::parse_ok("always (x < 1)"), 1, 0, std::nullopt, {});
  auto u = c.control(std::vector<double>{1.0});
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().display(), "a trace value was not finite: inf");
  EXPECT_EQ(c.last_path(), kv::Controller::Path::None);
  EXPECT_EQ(c.warm_start(), std::vector<double>(4, 0.0));
  // From state 0 it does not: the plan and the next warm start are finite.
  kv::Controller d(grows(1e155, 1e154, 2), kvtest::parse_ok("always (x < 1)"), 1, 0, std::nullopt, {});
  auto v = d.control(std::vector<double>{0.0});
  ASSERT_TRUE(v);
  EXPECT_EQ(d.last_path(), kv::Controller::Path::Gradient);
  for (double w : d.warm_start()) EXPECT_TRUE(std::isfinite(w));
}

bool stop() noexcept { return true; }

TEST(Controller, InterruptionLeavesTheController) {
  // A convex path given up on Ctrl-C ends the call: the gradient path does
  // not start, and neither the warm start nor the path taken moves.
  const std::uint64_t horizon = 300;
  auto box = kv::Bounds::make(std::vector<double>(horizon, -1.0), std::vector<double>(horizon, 1.0));
  ASSERT_TRUE(box);
  kv::Controller c(integrator(horizon), kvtest::parse_ok("always (x >= 1)"), 1, UINT64_MAX, *box, {});
  kv::InterruptScope scope(&stop);
  auto u = c.control(std::vector<double>{0.0});
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().kind(), kv::CoreError::Kind::Interrupted);
  EXPECT_EQ(c.last_path(), kv::Controller::Path::None);
  EXPECT_EQ(c.warm_start(), std::vector<double>(horizon, 0.0));
}

// A closed loop on a double integrator: each step plans from the measured
// state and applies the first input. The gradient path is bounded by a count
// of trials under a budget no run reaches, so the loop is the same on any
// machine and under any load.
double closed_loop_robustness(const char* text, std::uint64_t trials) {
  const std::uint64_t horizon = 20;
  const double a[2][2] = {{1.0, 0.1}, {0.0, 1.0}};
  const double b[2] = {0.005, 0.1};
  auto model = kv::make_linear_model({{1.0, 0.1}, {0.0, 1.0}}, {{0.005}, {0.1}}, {0.0, 0.0}, {"x", "v"}, 0.1, horizon);
  EXPECT_TRUE(model.has_value());
  auto box = kv::Bounds::make(std::vector<double>(horizon, -2.0), std::vector<double>(horizon, 2.0));
  EXPECT_TRUE(box.has_value());
  const kv::Formula spec = kvtest::parse_ok(text);
  kv::Controller c(*model, spec, 1, UINT64_MAX, *box, {});
  c.set_iteration_cap(trials);
  std::vector<double> s{0.5, 1.0}, xs{s[0]}, vs{s[1]}, ts{0.0};
  for (int k = 1; k <= 40; ++k) {
    auto u = c.control(s);
    EXPECT_TRUE(u.has_value());
    if (!u) return -1.0;
    EXPECT_EQ(c.last_path(), kv::Controller::Path::Gradient);
    EXPECT_TRUE(-2.0 <= (*u)[0] && (*u)[0] <= 2.0);
    s = {a[0][0] * s[0] + a[0][1] * s[1] + b[0] * (*u)[0], a[1][0] * s[0] + a[1][1] * s[1] + b[1] * (*u)[0]};
    xs.push_back(s[0]);
    vs.push_back(s[1]);
    ts.push_back(0.1 * k);
  }
  const kv::Trace trace = kvtest::make_trace(ts, {{"x", xs}, {"v", vs}});
  auto rho = kv::robustness_at_zero(spec, trace);
  EXPECT_TRUE(rho.has_value());
  return rho ? *rho : -1.0;
}

class GradientClosedLoop : public ::testing::TestWithParam<const char*> {};

TEST_P(GradientClosedLoop, KeepsTheFormula) { EXPECT_GE(closed_loop_robustness(GetParam(), 64), 0.0); }

INSTANTIATE_TEST_SUITE_P(OutsideTheConvexFragment, GradientClosedLoop,
                         ::testing::Values("always (abs(x) <= 1)", "always (x <= 1) or always (x <= 0.9)"));

}  // namespace
