// Dense simplex, branch and bound and the formula encoding of the exact back end.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "synthesis/milp.hpp"
#include "test_util.hpp"

namespace {

using namespace kv::milp;
constexpr double inf = std::numeric_limits<double>::infinity();

Constraint row(std::vector<std::pair<std::size_t, double>> terms, double rhs, ConstraintKind kind) {
  return Constraint{std::move(terms), rhs, kind};
}

TEST(Simplex, EmptyTableauDecidesOnCostsAlone) {
  Tableau t;
  t.cols = 3;
  std::uint64_t pivots = 0;
  std::vector<double> flat{0.0, -inf, 0.0};
  EXPECT_EQ(simplex(t, flat, pivots, 100), SimplexEnd::Optimal);
  std::vector<double> rising{0.0, -inf, 1.0};
  EXPECT_EQ(simplex(t, rising, pivots, 100), SimplexEnd::Unbounded);
}

TEST(Simplex, RatioTieLeavesByTheSmallerBasicColumn) {
  // Two rows tie at ratio 1 for entering column 0; row 1's basic column (2) is
  // smaller than row 0's (3), so row 1 leaves.
  Tableau t;
  t.rows = 2;
  t.cols = 4;
  t.t = {1.0, 0.0, 0.0, 1.0, 2.0, 0.0, 1.0, 0.0};
  t.rhs = {1.0, 2.0};
  t.basis = {3, 2};
  std::vector<double> cost{1.0, 0.0, 0.0, 0.0};
  std::uint64_t pivots = 0;
  EXPECT_EQ(simplex(t, cost, pivots, 1), SimplexEnd::Optimal);
  EXPECT_EQ(t.basis[1], 0u);
  EXPECT_EQ(t.basis[0], 3u);
}

TEST(Relaxation, SmallLpAgainstItsVertex) {
  // max x + y, x + 2y <= 4, 3x + y <= 6, x, y >= 0: optimum (1.6, 1.2), value 2.8.
  LinearProgram p;
  p.lower = {0.0, 0.0};
  p.upper = {inf, inf};
  p.cost = {1.0, 1.0};
  p.constraints = {row({{0, 1.0}, {1, 2.0}}, 4.0, ConstraintKind::LessEqual),
                   row({{0, 3.0}, {1, 1.0}}, 6.0, ConstraintKind::LessEqual)};
  auto r = solve_relaxation(p, p.lower, p.upper);
  ASSERT_TRUE(r);
  EXPECT_NEAR(r->x[0], 1.6, 1e-12);
  EXPECT_NEAR(r->x[1], 1.2, 1e-12);
  EXPECT_NEAR(r->value, 2.8, 1e-12);
}

TEST(Relaxation, FreeAndUpperBoundedVariablesAndNegativeEquality) {
  // max -x - y with x free, y <= 3 (no lower bound), x - y = -5 and x >= -2 as a
  // row: y = x + 5 <= 3 forces x <= -2, so x = -2, y = 3, value -1.
  LinearProgram p;
  p.lower = {-inf, -inf};
  p.upper = {inf, 3.0};
  p.cost = {-1.0, -1.0};
  p.constraints = {row({{0, 1.0}, {1, -1.0}}, -5.0, ConstraintKind::Equal),
                   row({{0, 1.0}}, -2.0, ConstraintKind::GreaterEqual)};
  auto r = solve_relaxation(p, p.lower, p.upper);
  ASSERT_TRUE(r);
  EXPECT_NEAR(r->x[0], -2.0, 1e-12);
  EXPECT_NEAR(r->x[1], 3.0, 1e-12);
  EXPECT_NEAR(r->value, -1.0, 1e-12);
}

TEST(Relaxation, InfeasibleAndUnbounded) {
  LinearProgram p;
  p.lower = {0.0};
  p.upper = {1.0};
  p.cost = {1.0};
  p.constraints = {row({{0, 1.0}}, 2.0, ConstraintKind::GreaterEqual)};
  EXPECT_FALSE(solve_relaxation(p, p.lower, p.upper));
  p.upper = {inf};
  p.constraints.clear();
  EXPECT_FALSE(solve_relaxation(p, p.lower, p.upper));
}

TEST(BranchAndBound, KnapsackAgainstEnumeration) {
  // max 5a + 4b + 3c s.t. 2a + 3b + c <= 5, 4a + b + 2c <= 11, 3a + 4b + 2c <= 8, binaries.
  LinearProgram p;
  p.lower = {0, 0, 0};
  p.upper = {1, 1, 1};
  p.cost = {5, 4, 3};
  p.constraints = {row({{0, 2}, {1, 3}, {2, 1}}, 5, ConstraintKind::LessEqual),
                   row({{0, 4}, {1, 1}, {2, 2}}, 11, ConstraintKind::LessEqual),
                   row({{0, 3}, {1, 4}, {2, 2}}, 8, ConstraintKind::LessEqual)};
  std::vector<std::size_t> bins{0, 1, 2};
  SearchStats stats;
  auto r = branch_and_bound(p, bins, bins, {}, &stats);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<double>{1.0, 1.0, 0.0}));  // value 9; 1, 0, 1 gives 8
  EXPECT_TRUE(stats.proven);
}

TEST(BranchAndBound, DeadlineBeforeTheRootFails) {
  LinearProgram p;
  p.lower = {0};
  p.upper = {1};
  p.cost = {1};
  SearchLimits limits;
  limits.budget = std::chrono::nanoseconds(0);
  std::vector<std::size_t> inputs{0};
  auto r = branch_and_bound(p, {}, inputs, limits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "invalid MILP synthesis configuration: the encoded program was infeasible at the root, which the dynamics "
            "and bounds should never produce");
}

TEST(BranchAndBound, NodeCapReturnsTheBestRelaxation) {
  // One node only: the root's fractional relaxation is returned as it is.
  LinearProgram p;
  p.lower = {0, 0};
  p.upper = {1, 1};
  p.cost = {1, 1};
  p.constraints = {row({{0, 2}, {1, 2}}, 3, ConstraintKind::LessEqual)};
  SearchLimits limits;
  limits.max_nodes = 1;
  std::vector<std::size_t> bins{0, 1};
  auto r = branch_and_bound(p, bins, bins, limits);
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ((*r)[0] + (*r)[1], 1.5);
}

TEST(BranchAndBound, HugeTableauRefusedBeforeTheSearch) {
  LinearProgram p;
  p.lower = {0, 0};
  p.upper = {1, 1};
  p.cost = {1, 1};
  SearchLimits limits;
  limits.max_cells = 3;
  std::vector<std::size_t> bins{0, 1};
  auto r = branch_and_bound(p, bins, bins, limits);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("dense tableau of 2 rows by 6 columns"), std::string::npos);
}

// --- the encoding

struct Lin {
  std::vector<std::vector<double>> a{{1.0}};
  std::vector<std::vector<double>> b{{1.0}};
  std::vector<double> x0{0.0};
  std::vector<std::string> names{"x"};
  double dt = 1.0;
  std::uint64_t horizon = 3;
  LinearView view() const { return LinearView{a, b, x0, names, dt, horizon}; }
};

MilpModel model_for(const Lin& l) {
  MilpModel m;
  m.horizon = l.horizon;
  m.dt = l.dt;
  m.names = l.names;
  for (std::uint64_t t = 0; t <= l.horizon; ++t) m.add_state_step(l.x0.size());
  return m;
}

TEST(Encoding, EqualityPredicateShape) {
  Lin l;
  MilpModel m = model_for(l);
  const std::size_t vars = m.lower.size();
  auto r = encode_formula(m, kvtest::parse_ok("x == 3"), 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(m.lower.size() - vars, 5u);  // d, -d, z and two binaries
  EXPECT_EQ(m.binaries.size(), 2u);
  EXPECT_EQ(m.constraints.size(), 7u);
}

TEST(Encoding, MinMaxOfConstants) {
  Lin l;
  MilpModel m = model_for(l);
  auto x = RobustnessTerm::make_variable(0);
  const RobustnessTerm one[] = {x};
  EXPECT_EQ(m.min_max(one, true).variable, 0u);
  const RobustnessTerm with_minus_inf[] = {x, RobustnessTerm::make_constant(-inf)};
  auto mx = m.min_max(with_minus_inf, true);
  EXPECT_EQ(mx.kind, RobustnessTerm::Kind::Variable);
  EXPECT_EQ(mx.variable, 0u);
  auto mn = m.min_max(with_minus_inf, false);
  EXPECT_EQ(mn.kind, RobustnessTerm::Kind::Constant);
  EXPECT_EQ(mn.constant, -inf);
}

TEST(Encoding, WindowOnAFractionalGrid) {
  Lin l;
  l.dt = 0.5;
  l.horizon = 4;
  MilpModel m = model_for(l);
  auto terms = window_terms(m, kvtest::parse_ok("x > 0"), 1, 0.0, 2.0);
  ASSERT_TRUE(terms);
  EXPECT_EQ(terms->size(), 4u);  // steps 1 to 4, capped at the horizon
}

struct Refusal {
  const char* formula;
  const char* message;
};

class EncodingRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(EncodingRefusal, Message) {
  Lin l;
  l.a = {{1.0, 0.0}, {0.0, 1.0}};
  l.b = {{1.0}, {0.0}};
  l.x0 = {0.0, 0.0};
  l.names = {"x", "y"};
  std::vector<double> lo(3, -1.0), hi(3, 1.0);
  auto r = synthesize_linear(l.view(), kvtest::parse_ok(GetParam().formula), lo, hi);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), std::string("unsupported: ") + GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, EncodingRefusal,
    ::testing::Values(
        Refusal{"x * y > 0",
                "the MILP backend supports only affine predicate terms; a product of two state-dependent terms is "
                "nonlinear"},
        Refusal{"x / 0 > 1",
                "the MILP backend divides an affine term only by a nonzero constant; a variable divisor is nonlinear"},
        Refusal{"x / y > 1",
                "the MILP backend divides an affine term only by a nonzero constant; a variable divisor is nonlinear"},
        Refusal{"x % 2 > 0", "the MILP backend supports only affine predicate terms; modulo and power are nonlinear"},
        Refusal{"abs(x) > 0", "the MILP backend supports only affine predicate terms; a function call is not affine"},
        Refusal{"x / sin(y) > 0",
                "the MILP backend supports only affine predicate terms; a function call is not affine"},
        Refusal{"z > 0",
                "the MILP backend's predicate names a signal the affine model does not carry as a state component"},
        Refusal{"historically (x > 0)",
                "the MILP backend encodes only future-time STL; past operators (historically, once, since) are not "
                "yet encoded"}));

TEST(Encoding, AffineTest) {
  EXPECT_FALSE(is_affine(kvtest::parse_ok("abs(x) > 0")));
  EXPECT_FALSE(is_affine(kvtest::parse_ok("historically (x > 0)")));
  EXPECT_TRUE(is_affine(kvtest::parse_ok("z > 0")));
  EXPECT_TRUE(is_affine(kvtest::parse_ok("always[0, 2] (2 * x > 0) and eventually (x / 4 < 1)")));
}

TEST(Synthesize, BoxChecks) {
  Lin l;
  l.horizon = 2;
  l.b = {{1.0, 1.0}};
  std::vector<double> lo3(3, 0.0), hi3(3, 1.0);
  auto r = synthesize_linear(l.view(), kvtest::parse_ok("x > 0"), lo3, hi3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "invalid MILP synthesis configuration: bounds cover 3 inputs but the 2-step horizon with 2 inputs per step "
            "needs 4");
  std::vector<double> lo(4, 0.0), hi{1.0, inf, 1.0, 1.0};
  r = synthesize_linear(l.view(), kvtest::parse_ok("historically (x > 0)"), lo, hi);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("input coordinate 1 is unbounded"), std::string::npos);
}

TEST(Synthesize, ConstantRootClampsZero) {
  Lin l;
  l.horizon = 1;
  std::vector<double> lo{2.0}, hi{5.0};
  auto r = synthesize_linear(l.view(), kvtest::parse_ok("next (next (x > 0))"), lo, hi);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector<double>{2.0});
  l.horizon = 3;
  std::vector<double> lo3(3, -1.0), hi3(3, 1.0);
  r = synthesize_linear(l.view(), kvtest::parse_ok("always[5, 9] (x > 0)"), lo3, hi3);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<double>{0.0, 0.0, 0.0}));
}

TEST(Synthesize, SpanOverflowIsRefused) {
  Lin l;
  l.x0 = {inf};
  std::vector<double> lo(3, -1.0), hi(3, 1.0);
  auto r = synthesize_linear(l.view(), kvtest::parse_ok("historically (x > 0)"), lo, hi);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("reachable state span is unbounded"), std::string::npos);
}

TEST(Synthesize, IntegratorReachesTheBestAlwaysEventually) {
  // x' = x + u, u in [-1, 1]: eventually x >= 2.5 and always x <= 2 cannot
  // both hold; the best robustness is min(2 - max x, max x - 2.5) = -0.25.
  Lin l;
  l.horizon = 4;
  std::vector<double> lo(4, -1.0), hi(4, 1.0);
  SearchStats stats;
  auto r = synthesize_linear(l.view(), kvtest::parse_ok("always (x <= 2) and eventually (x >= 2.5)"), lo, hi, {},
                             &stats);
  ASSERT_TRUE(r);
  EXPECT_TRUE(stats.proven);
  double x = 0.0, top = 0.0;
  for (double u : *r) top = std::max(top, x += u);
  EXPECT_NEAR(top, 2.25, 1e-9);
}

TEST(Simplex, StopsOnceTheDeadlineHasPassed) {
  // The knapsack relaxation needs pivots; a deadline already past stops it
  // before the first, and the relaxation reports none.
  LinearProgram p;
  p.lower = {0, 0};
  p.upper = {inf, inf};
  p.cost = {1, 1};
  p.constraints = {row({{0, 1}, {1, 2}}, 4, ConstraintKind::LessEqual)};
  kv::WorkDeadline past(kv::WorkDeadline::Clock::now() - std::chrono::seconds(1));
  ASSERT_TRUE(past.passed_now());
  EXPECT_FALSE(solve_relaxation(p, p.lower, p.upper, &past));
  kv::WorkDeadline never;
  EXPECT_FALSE(never.passed(UINT64_MAX));
  EXPECT_TRUE(solve_relaxation(p, p.lower, p.upper, &never));
}

// The program's size is counted while it is built and refused as soon as it
// passes the cap; whatever the whole encoding would have ended in before the
// search (an error, a constant root) still comes first, unchanged.
class EarlyRefusal : public ::testing::TestWithParam<const char*> {};

TEST_P(EarlyRefusal, AgreesWithTheWholeEncoding) {
  Lin l;  // horizon 3; the set-up alone is a tableau of 7 rows by 21 columns
  std::vector<double> lo(3, -1.0), hi(3, 1.0);
  const kv::Formula f = kvtest::parse_ok(GetParam());
  SearchStats whole_stats;
  whole_stats.solved = UINT64_MAX;  // untouched when no search runs
  auto whole = synthesize_linear(l.view(), f, lo, hi, {}, &whole_stats);
  const bool searched = whole && whole_stats.solved != UINT64_MAX;
  for (std::uint64_t cap : {100u, 200u, 400u}) {
    SearchLimits limits;
    limits.max_cells = cap;
    auto capped = synthesize_linear(l.view(), f, lo, hi, limits);
    if (!whole) {
      ASSERT_FALSE(capped) << cap;
      EXPECT_EQ(capped.error().display(), whole.error().display()) << cap;
    } else if (!searched) {
      ASSERT_TRUE(capped) << cap;
      EXPECT_EQ(*capped, *whole) << cap;
    } else {
      ASSERT_FALSE(capped) << cap;
      const std::string text = capped.error().display();
      EXPECT_NE(text.find("the encoded program needs a dense tableau of "), std::string::npos) << text;
      EXPECT_NE(text.find("more than the " + std::to_string(cap) + " cells"), std::string::npos) << text;
    }
  }
}

// The refusal gives the size of the whole program, not of the part built when
// the count passed the cap: a cap of exactly that many cells lets it through.
TEST_P(EarlyRefusal, GivesTheWholeSize) {
  Lin l;
  std::vector<double> lo(3, -1.0), hi(3, 1.0);
  const kv::Formula f = kvtest::parse_ok(GetParam());
  const std::string size = "the encoded program needs a dense tableau of ";
  SearchLimits tiny;
  tiny.max_cells = 100;  // below the set-up alone
  auto capped = synthesize_linear(l.view(), f, lo, hi, tiny);
  if (capped || capped.error().display().find(size) == std::string::npos) return;  // no search would run
  const std::string text = capped.error().display();
  unsigned long long rows = 0, cols = 0;
  ASSERT_EQ(std::sscanf(text.c_str() + text.find(size) + size.size(), "%llu rows by %llu columns", &rows, &cols), 2)
      << text;
  for (std::uint64_t cap : {rows * cols - 1, rows * cols}) {
    SearchLimits limits;
    limits.max_cells = cap;
    auto r = synthesize_linear(l.view(), f, lo, hi, limits);
    const bool refused = !r && r.error().display().find(size) != std::string::npos;
    EXPECT_EQ(refused, cap < rows * cols) << cap;
    if (refused) {
      EXPECT_NE(r.error().display().find(std::to_string(rows) + " rows by " + std::to_string(cols) + " columns"),
                std::string::npos)
          << r.error().display();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formulas, EarlyRefusal,
    ::testing::Values("always[0, 2] (x > 0) and eventually[10, 20] (x > 0)",           // root -inf
                      "always[0, 2] (x > 0) and not (always[5, 9] (x > 0))",            // root -inf
                      "(x > 0 until[0, 2] x > 1) implies always[5, 9] (x > 0)",         // root +inf
                      "always[0, 2] (x > 0) or not (always[5, 9] (x > 0))",             // a variable
                      "always[0, 2] (x > 0 until[0, 2] x > 1) or next (next (next (next (x > 0))))",
                      "always[0, 2] (x == 1) and x != 2", "always[0, 2] (x > 0) and z > 0",
                      "always[0, 2] (x > 0 and historically (x > 0))",
                      // z is reached only past the horizon: no error, a constant root
                      "eventually[0, 2] (x > 0 until[1, 3] (x > 1 and next (next (next (z > 0)))))",
                      // here it is reached at step 3
                      "always[0, 3] (x > 0 until[1, 3] (x > 1 and next (next (z > 0))))",
                      "always[0, 1] (always[0, 1] (x > 0 until[0, 2] x < 2))",
                      // groups whose left or right operands run past the horizon
                      "(next (next (x > 0))) until[0, 3] (x > 1) and x < 3",
                      "(x > 0) until[0, 3] (next (next (x > 1))) or eventually[1, 2] (x != 1)"));

TEST(Synthesize, NestedWindowsAreRefusedWhileEncoding) {
  // Sixty nested windows would encode about 2^60 predicates.
  Lin l;
  l.horizon = 4;
  std::vector<double> lo(4, -1.0), hi(4, 1.0);
  std::string text = "x > 0";
  for (int i = 0; i < 60; ++i) text = "always[0, 1] (" + text + ")";
  SearchLimits limits;
  limits.max_cells = 1u << 16;
  auto r = synthesize_linear(l.view(), kvtest::parse_ok(text), lo, hi, limits);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("more than the 65536 cells the search allows"), std::string::npos);
}

TEST(Synthesize, RelaxationCutShortByTheDeadline) {
  // Nine nested windows give a tableau of about 2000 by 5000 cells whose root
  // relaxation needs billions of operations; with 20 ms it is cut short, and
  // the call says that time, not infeasibility, ended it.
  Lin l;
  l.horizon = 4;
  std::vector<double> lo(4, -1.0), hi(4, 1.0);
  std::string text = "x > 0";
  for (int i = 0; i < 9; ++i) text = "always[0, 1] (" + text + ")";
  SearchLimits limits;
  limits.budget = std::chrono::milliseconds(20);
  SearchStats stats;
  auto r = synthesize_linear(l.view(), kvtest::parse_ok(text), lo, hi, limits, &stats);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "invalid MILP synthesis configuration: the search reached its time limit of 0.02 s before it solved the "
            "first relaxation; shorten the horizon or the formula's windows, or use Backend::Gradient");
  EXPECT_EQ(stats.solved, 0u);
}

}  // namespace
