// The controller's warm start: the shifted plan after a success, unchanged after a failure.
#include "synthesis/controller.hpp"
#include "test_util.hpp"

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

}  // namespace
