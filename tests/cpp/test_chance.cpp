// Chance-constraint validation: the same report for any number of threads.
#include "stats/noise.hpp"
#include "stats/sim.hpp"
#include "synthesis/chance.hpp"
#include "test_util.hpp"

namespace {

// x starts from one uniform draw on [0, 1], and each step adds a fresh draw minus 0.5. Each lambda
// captures its own copy of the noise model.
kv::StochasticSystem uniform_walk() {
  auto noise = kv::NoiseModel::uniform(0.0, 1.0);
  auto system = kv::StochasticSystem::make(
      {"x"}, [noise = *noise](kv::NoiseRng& rng) { return std::vector<double>{noise.sample(rng)}; },
      [noise = *noise](std::span<const double> s, double, kv::NoiseRng& rng) {
        return std::vector<double>{s[0] + noise.sample(rng) - 0.5};
      },
      1.0, 5);
  EXPECT_TRUE(system.has_value());
  return std::move(*system);
}

// Threads 2, 3 and 0 must reproduce the one-thread estimate and lower bound bit for bit, and the
// same verdict, with the other arguments unchanged.
TEST(Chance, ReportDoesNotDependOnTheThreadCount) {
  auto c = kv::ChanceConstraint::make(kvtest::parse_ok("always (x >= 0)"), 0.2, 0.9, 0.0);
  ASSERT_TRUE(c);
  const auto system = uniform_walk();
  auto one = c->validate(system, 3000, 7, 1);
  ASSERT_TRUE(one);
  // An estimate strictly between 0 and 1 shows that some walks stay non-negative and some do not.
  EXPECT_GT(one->estimate, 0.0);
  EXPECT_LT(one->estimate, 1.0);
  for (std::size_t threads : {2u, 3u, 0u}) {
    auto many = c->validate(system, 3000, 7, threads);
    ASSERT_TRUE(many);
    EXPECT_TRUE(kvtest::same_bits(many->estimate, one->estimate));
    EXPECT_TRUE(kvtest::same_bits(many->lower_bound, one->lower_bound));
    EXPECT_EQ(many->holds, one->holds);
  }
}

// The formula names y, which the system does not have, so validation returns MissingVariable
// instead of a report.
TEST(Chance, AFailingDrawEndsTheValidation) {
  auto c = kv::ChanceConstraint::make(kvtest::parse_ok("y > 0"), 0.5, 0.9, 0.0);
  ASSERT_TRUE(c);
  auto r = c->validate(uniform_walk(), 1000, 1, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), kv::CoreError::Kind::MissingVariable);
}

}  // namespace
