// The convex fragment: affine roll-out, predicate terms and the accepted walk.
#include <cmath>
#include <limits>

#include "synthesis/convex.hpp"
#include "test_util.hpp"

namespace {

using namespace kv::convex;

// Identity dynamics with the input driving only x, so x at step k is its start value plus the
// first k inputs, and y never moves.
kv::LinearModel integrator(std::uint64_t horizon) {
  kv::LinearModel m;
  m.a = {{1.0, 0.0}, {0.0, 1.0}};
  m.b = {{1.0}, {0.0}};
  m.x0 = {0.0, 0.0};
  m.variables = {"x", "y"};
  m.dt = 1.0;
  m.horizon = horizon;
  return m;
}

// Rolls this integrator out from the given state (x = 0.5, y = 2 by default) and collects the
// formula's terms; a refused formula tests false.
TermList terms(const char* text, std::uint64_t horizon = 3, std::vector<double> state = {0.5, 2.0}) {
  auto rollout = affine_rollout(integrator(horizon), state);
  return collect_terms(rollout, kvtest::parse_ok(text), 0);
}

std::vector<double> zeros(std::size_t n) { return std::vector<double>(n, 0.0); }

// The rollout keeps one state per step from 0 to the horizon, so horizon 3 gives 4; x at step 2 is
// 0.5 + u0 + u1.
TEST(Convex, RolloutIsAffineInTheInputs) {
  auto r = affine_rollout(integrator(3), std::vector<double>{0.5});
  ASSERT_EQ(r.states.size(), 4u);
  EXPECT_EQ(r.states[2][0].coefficients, (std::vector<double>{1.0, 1.0, 0.0}));
  EXPECT_EQ(r.states[2][0].constant, 0.5);
  EXPECT_EQ(r.states[3][1].constant, 0.0);  // missing state component starts at 0
}

// Each term is read as a margin: at step 0, x < 3 gives 3 - 0.5 = 2.5. Equality gives both signs,
// and a negation is taken only directly over a single inequality.
TEST(Convex, PredicateTerms) {
  auto less = terms("x < 3");
  ASSERT_TRUE(less && less->size() == 1);
  EXPECT_EQ(less->front().constant, 2.5);  // 3 - x at step 0
  auto eq = terms("x == 3");
  ASSERT_TRUE(eq && eq->size() == 2);
  EXPECT_EQ((*eq)[0].constant, 2.5);
  EXPECT_EQ((*eq)[1].constant, -2.5);
  EXPECT_FALSE(terms("x != 3"));
  auto neg = terms("!(x < 3)");
  ASSERT_TRUE(neg && neg->size() == 1);
  EXPECT_EQ(neg->front().constant, -2.5);
  EXPECT_FALSE(terms("!(x == 3)"));
  EXPECT_FALSE(terms("!(!(x < 3))"));
  EXPECT_FALSE(terms("!(x < 3 and y < 1)"));
}

// Scaling is traced on x = 0.5: 2 * x gives 1.0 and x / 4 gives 0.125. A product or divisor is
// refused once it depends on the inputs, as x does from step 1.
TEST(Convex, TermArithmetic) {
  auto two = terms("2 * x > 0");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->front().constant, 1.0);
  EXPECT_TRUE(terms("x * 2 > 0"));
  EXPECT_FALSE(terms("always[1, 1] (x * x > 0)"));
  auto quarter = terms("x / 4 > 0");
  ASSERT_TRUE(quarter);
  EXPECT_EQ(quarter->front().constant, 0.125);
  EXPECT_FALSE(terms("x / 0 > 0"));
  // Every state is constant at step 0: a state divisor is refused only once it
  // depends on the inputs.
  EXPECT_TRUE(terms("x / y > 0"));
  EXPECT_FALSE(terms("always[1, 1] (y / x > 0)"));
  auto half = terms("1 / 2 > 0");
  ASSERT_TRUE(half);
  EXPECT_EQ(half->front().coefficients, zeros(3));
  EXPECT_EQ(half->front().constant, 0.5);
  for (const char* refused : {"abs(x) > 0", "x % 2 > 0", "x ^ 2 > 0", "z > 0"}) EXPECT_FALSE(terms(refused)) << refused;
}

// Horizon 3 gives terms for steps 0 to 3, and the step-3 term sums every input. A window past the
// horizon adds no terms, so the conjunction keeps only the step-0 term.
TEST(Convex, AlwaysWindows) {
  auto all = terms("always (x > 0)");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[3].coefficients, (std::vector<double>{1.0, 1.0, 1.0}));
  auto empty = terms("always[5, 9] (x > 0)");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto conj = terms("x > 0 and always[5, 9] (x > 0)");
  ASSERT_TRUE(conj);
  EXPECT_EQ(conj->size(), 1u);
  for (const char* refused : {"eventually (x > 0)", "x > 0 or y > 0", "x > 0 -> y > 0", "next (x > 0)",
                              "always (eventually (x > 0))", "x > 0 and historically (x > 0)"})
    EXPECT_FALSE(terms(refused)) << refused;
}

TEST(Convex, WindowEndOnAStepIsIncluded) {
  kv::LinearModel m = integrator(10);
  m.dt = 0.1;
  auto rollout = affine_rollout(m, std::vector<double>{0.0, 0.0});
  // 0.3 is not 3 x 0.1 in binary; the slack keeps step 3 in the window.
  auto t = collect_terms(rollout, kvtest::parse_ok("always[0.3, 0.3] (x > 0)"), 0);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->size(), 1u);
  // Step 3 here is x after inputs 0, 1 and 2.
  EXPECT_EQ(t->front().coefficients, (std::vector<double>{1, 1, 1, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
