/*
 * Checks the discrete robustness semantics of formulas over sampled traces against direct
 * reference implementations kept here, comparing results bit for bit with same_bits so that signed
 * zeros and the place of NaN matter. The references ref_term, ref_compare, ref_window, ref_until
 * and ref_since are combined by ref_signal into a recursive O(n^2) evaluator. Seeded mt19937_64
 * generators feed it random times, values, terms, intervals and formulas. Fixed tables cover edge
 * cases, error kinds and messages, the order in which errors are found, horizons, time slack and
 * violation spans. Longer tests use regular grids, grid facts, wide windows, the stepped block
 * folds, and tall formula trees run on a small stack.
 */
#include <gtest/gtest.h>

#include "test_util.hpp"
#include <pthread.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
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
#include "formula/printer.hpp"
#include "semantics/discrete.hpp"
#include "semantics/robustness.hpp"
#include "semantics/window.hpp"
#include "signal/trace.hpp"

using kv::BinaryOp;
using kv::Comparison;
using kv::CoreError;
using kv::ExtremumMode;
using kv::Expr;
using kv::Formula;
using kv::FormulaKind;
using kv::Interval;
using kv::Result;
using kv::Trace;
using Signals = kv::Trace::SignalMap;
using Vec = std::vector<double>;

namespace {

// Infinity serves as the empty-window identity, +inf for a minimum and -inf for a maximum, and as
// the missing upper bound of an interval.
constexpr double kInf = std::numeric_limits<double>::infinity();
// Quiet NaN, injected into operands and wanted as a result; the checks below test it with
// std::isnan, never by its bits.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// Fixed time tolerance of the reference. time_slack is 1e-9 below 2^21, and every time passed to a
// reference function here stays far below that (about 80000 at most), so the reference's slack
// equals the library's in these tests.
constexpr double kSlack = 1e-9;

using kvtest::same_bits;

// Formats a vector for failure messages. std::to_string keeps six decimals, so a tiny value such
// as -1e-10 prints like a zero; a true negative zero is tagged "(-0)" so that a sign-of-zero
// mismatch stays visible.
std::string show(const Vec& v) {
  std::string out;
  for (double x : v) out += std::to_string(x) + (std::signbit(x) && x == 0 ? "(-0) " : " ");
  return out;
}

Formula parse(std::string_view text) { return kvtest::parse_ok(text); }
using kvtest::Column;
using kvtest::make_trace;

// Unit-spaced times 0, 1, ..., n-1: a regular grid with step 1.
Vec iota_times(std::size_t n) {
  Vec t(n);
  for (std::size_t i = 0; i < n; ++i) t[i] = static_cast<double>(i);
  return t;
}

// ---------------------------------------------------------------- reference
//
// The operators by their direct definitions, recursively and in O(n^2). Minima
// and maxima skip a NaN operand and keep the left one on ties. The window extremum is characterised by
// which sample a monotone queue keeps in front: the first sample of the window
// that is NaN, or that beats (strictly) every later sample of the window up
// to the next NaN.

double ref_fmin(double a, double b) {
  // NaN-skipping minimum: one NaN operand yields the other operand, two NaNs yield NaN. On a tie
  // the strict comparison keeps the left operand, so ref_fmin(-0.0, 0.0) is -0.0 and ref_fmin(0.0,
  // -0.0) is 0.0; the EdgeCases table holds the library to the same rule.
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return b < a ? b : a;
}
// Mirror of ref_fmin for the maximum, with the same NaN rule and the same left operand kept on
// ties.
double ref_fmax(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return b > a ? b : a;
}

// One built-in function of the reference: arity 1 calls `one`, arity 2 calls `two`, and the other
// pointer stays null.
struct RefFunction {
  const char* name;
  std::size_t arity;
  double (*one)(double);
  double (*two)(double, double);
};
// Built-ins as ref_term resolves them, by exact, case-sensitive name; `ln` is the natural
// logarithm and `log` is base 10. The order matches the list the library prints for an unknown
// function, and min and max use the NaN-skipping, left-on-tie references.
const RefFunction kRefFunctions[] = {
    {"abs", 1, [](double v) { return std::fabs(v); }, nullptr},
    {"sqrt", 1, [](double v) { return std::sqrt(v); }, nullptr},
    {"exp", 1, [](double v) { return std::exp(v); }, nullptr},
    {"ln", 1, [](double v) { return std::log(v); }, nullptr},
    {"log", 1, [](double v) { return std::log10(v); }, nullptr},
    {"sin", 1, [](double v) { return std::sin(v); }, nullptr},
    {"cos", 1, [](double v) { return std::cos(v); }, nullptr},
    {"tan", 1, [](double v) { return std::tan(v); }, nullptr},
    {"floor", 1, [](double v) { return std::floor(v); }, nullptr},
    {"ceil", 1, [](double v) { return std::ceil(v); }, nullptr},
    {"min", 2, nullptr, ref_fmin},
    {"max", 2, nullptr, ref_fmax},
};

// Evaluates a term at sample i recursively. A variable that is absent, or whose signal has no
// sample i, fails as a missing variable. Binary nodes evaluate left before right, so the left
// side's error wins. Div and Mod fail on a zero divisor, which includes -0.0 because -0.0 == 0.
// Add, Sub, Mul and Pow never fail here and may yield NaN or infinities.
Result<double> ref_term(const Expr& e, const Signals& s, std::size_t i) {
  if (auto* lit = e.get_if<Expr::Literal>()) return lit->value;
  if (auto* var = e.get_if<Expr::Variable>()) {
    auto it = s.find(var->name);
    if (it == s.end() || it->second.size() <= i) return kv::fail(CoreError::missing_variable(var->name));
    return it->second[i];
  }
  if (auto* b = e.get_if<Expr::Binary>()) {
    auto l = ref_term(*b->left, s, i);
    if (!l) return l;
    auto r = ref_term(*b->right, s, i);
    if (!r) return r;
    switch (b->op) {
      case BinaryOp::Add: return *l + *r;
      case BinaryOp::Sub: return *l - *r;
      case BinaryOp::Mul: return *l * *r;
      case BinaryOp::Pow: return std::pow(*l, *r);
      case BinaryOp::Div:
      case BinaryOp::Mod:
        if (*r == 0) return kv::fail(CoreError::division_by_zero(kv::division_text(b->op, *b->left, *b->right)));
        return b->op == BinaryOp::Div ? *l / *r : std::fmod(*l, *r);
    }
  }
  // Any other node is read as a call. Its name is resolved before the arity is checked and before
  // any argument is evaluated, so foo(x / 0) reports the unknown function rather than the
  // division.
  const auto& c = std::get<Expr::Call>(e.node);
  const RefFunction* f = nullptr;
  // Scans the whole table; the names are distinct, so at most one entry matches.
  for (const RefFunction& g : kRefFunctions)
    if (c.name == g.name) f = &g;
  if (!f) return kv::fail(CoreError::unknown_function(c.name, c.args.size()));
  if (c.args.size() != f->arity) return kv::fail(CoreError::arity(c.name, f->arity, c.args.size()));
  Vec args;
  for (const Expr& a : c.args) {
    auto v = ref_term(a, s, i);
    if (!v) return v;
    args.push_back(*v);
  }
  return f->arity == 1 ? f->one(args[0]) : f->two(args[0], args[1]);
}

// Robustness of one comparison, positive when it holds. Strict and non-strict forms give the same
// value, so x < y and x <= y both give y - x. For x = 1 and y = 3: == gives -2, != gives 2, <=
// gives 2 and >= gives -2, as the EdgeCases table expects.
double ref_compare(Comparison op, double l, double r) {
  switch (op) {
    case Comparison::Less:
    case Comparison::LessEqual: return r - l;
    case Comparison::Greater:
    case Comparison::GreaterEqual: return l - r;
    case Comparison::Equal: return -std::fabs(l - r);
    case Comparison::NotEqual: return std::fabs(l - r);
  }
  // Reached only for a value outside the six comparisons.
  return kNaN;
}

// Brute-force window extremum over [t[i] + a, t[i] + b], each bound widened by kSlack. For every i
// it lists the samples of the window in time order and returns the front of a monotone queue as
// defined above. An empty window keeps the identity, -inf for a maximum and +inf for a minimum.
// Callers pass past windows as negated, swapped bounds.
Vec ref_window(const Vec& v, const Vec& t, std::size_t n, double a, double b, ExtremumMode mode) {
  const bool max = mode == ExtremumMode::Maximum;
  Vec out(n, max ? -kInf : kInf);
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<std::size_t> in;
    for (std::size_t j = 0; j < n; ++j)
      if ((t[i] + a) - kSlack <= t[j] && t[j] <= (t[i] + b) + kSlack) in.push_back(j);
    for (std::size_t x = 0; x < in.size(); ++x) {
      const double vk = v[in[x]];
      bool front = true;
      // A NaN candidate is in front at once, because the loop condition stops before any
      // comparison.
      for (std::size_t y = x + 1; y < in.size() && !std::isnan(vk); ++y) {
        const double vm = v[in[y]];
        // A later NaN ends the comparison, so no sample after it can displace vk. A maximum over
        // {1, NaN, 3} therefore gives 1, not 3.
        if (std::isnan(vm)) break;
        // A later equal value displaces vk, so among ties the last one is kept: a maximum over
        // {0.0, -0.0} gives -0.0.
        if (max ? vm >= vk : vm <= vk) {
          front = false;
          break;
        }
      }
      if (front) {
        out[i] = vk;
        break;
      }
    }
  }
  return out;
}

// Brute-force Until. The value at i is the maximum, over candidate samples j with t[j] in [t[i] +
// lower, t[i] + upper], of min(r[j], l[i..j-1]). The left operand at the evaluation sample
// therefore caps every later candidate, and a window with no candidate gives -inf.
Vec ref_until(const Vec& l, const Vec& r, const Vec& t, std::size_t n, double lower, double upper) {
  Vec out(n);
  // With lower at or below 0 and no upper bound the value follows out[i] = max(r[i], min(l[i],
  // out[i+1])), walking back from -inf past the end. One sample with x = -5 and y = 2 gives max(2,
  // min(-5, -inf)) = 2.
  if (lower <= 0 && upper == kInf) {
    double c = -kInf;
    for (std::size_t i = n; i-- > 0;) out[i] = c = ref_fmax(r[i], ref_fmin(l[i], c));
    return out;
  }
  for (std::size_t i = 0; i < n; ++i) {
    // A window that starts after the last time, beyond the slack, holds no candidate.
    if ((t[i] + lower) > t[n - 1] + kSlack) {
      out[i] = -kInf;
      continue;
    }
    const double start = (t[i] + lower) - kSlack;
    // An unbounded window extends to the end of the count.
    const double end = upper == kInf ? kInf : (t[i] + upper) + kSlack;
    // j0 is the first sample at or after the slackened window start.
    const std::size_t j0 = std::lower_bound(t.begin(), t.begin() + n, start) - t.begin();
    double best = -kInf;
    // Sample i itself is a candidate only when the window starts there within the slack. The
    // minimum over no left values is +inf, so the candidate is r[i], and a NaN r[i] becomes +inf
    // by ref_fmin's NaN rule.
    if (i >= j0) best = ref_fmin(r[i], kInf);
    double m = kInf;
    for (std::size_t j = i + 1; j < n; ++j) {
      // m gathers l[i..j-1] before the bound checks, so samples skipped before j0 still cap later
      // candidates. For [1, 2] at time 0 on times 0..3, l = {7, 5, 5, 5} and r = {9, 3, 4, 0}: j =
      // 1 gives min(3, 7) = 3, j = 2 gives min(4, 5) = 4, and j = 3 lies past time 2, so the value
      // is 4.
      m = ref_fmin(m, l[j - 1]);
      if (t[j] > end) break;
      if (j < j0) continue;
      best = ref_fmax(best, ref_fmin(r[j], m));
    }
    out[i] = best;
  }
  return out;
}

// Brute-force Since, the past mirror of Until: the maximum, over j with t[j] in the slackened
// [t[i] - upper, t[i] - lower], of min(l[j+1..i], r[j]), or -inf when no sample qualifies. Unlike
// ref_until it has no separate unbounded branch; the backward scan simply runs to sample 0.
Vec ref_since(const Vec& l, const Vec& r, const Vec& t, std::size_t n, double lower, double upper) {
  Vec out(n);
  for (std::size_t i = 0; i < n; ++i) {
    // An unbounded window reaches back to sample 0.
    const double start = upper == kInf ? -kInf : (t[i] - upper) - kSlack;
    const double end = (t[i] - lower) + kSlack;
    // jend is the first sample past the slackened window end; samples from jend on are too recent
    // to be candidates.
    const std::size_t jend = std::upper_bound(t.begin(), t.begin() + n, end) - t.begin();
    double best = -kInf, m = kInf;
    for (std::size_t j = i + 1; j-- > 0;) {
      // m gathers l[j+1..i]: the left operand at the evaluation sample counts, the one at the
      // candidate does not.
      if (j < i) m = ref_fmin(m, l[j + 1]);
      if (t[j] < start) break;
      if (j >= jend) continue;
      // For [1, 2] at time 3 on times 0..3, l = {9, 9, 2, 9} and r = {5, 6, 1, 9}: j = 3 is too
      // recent, j = 2 gives min(9, 1) = 1, j = 1 gives min(2, 6) = 2, and j = 0 lies before time
      // 1, so the value is 2.
      best = ref_fmax(best, ref_fmin(m, r[j]));
    }
    out[i] = best;
  }
  return out;
}

// Recursive reference for a whole formula. A predicate is evaluated sample by sample, left term
// before right, so the earliest failing sample decides the error. Any other node evaluates all its
// children first, in children() order, and returns the first child's error. Only then does a
// probabilistic node fail, which is why P>=0.5(x / 0 > 0) reports the division.
Result<Vec> ref_signal(const Formula& f, const Vec& t, std::size_t n, const Signals& s) {
  if (auto* p = f.get_if<kv::Predicate>()) {
    Vec out(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto l = ref_term(p->lhs, s, i);
      if (!l) return kv::fail(l.error());
      auto r = ref_term(p->rhs, s, i);
      if (!r) return kv::fail(r.error());
      out[i] = ref_compare(p->op, *l, *r);
    }
    return out;
  }
  std::vector<Vec> kids;
  for (const Formula* c : f.children()) {
    auto v = ref_signal(*c, t, n, s);
    if (!v) return v;
    kids.push_back(std::move(*v));
  }
  const Interval* w = f.interval();
  // A node without an interval uses [0, inf).
  const double lo = w ? w->lower : 0, hi = w ? w->upper.value_or(kInf) : kInf;
  Vec out(n);
  // Every non-predicate kind handled below has at least one child; binary kinds read their second
  // operand from kids[1].
  const Vec& a = kids[0];
  switch (f.kind()) {
    case FormulaKind::Not:
      for (std::size_t i = 0; i < n; ++i) out[i] = -a[i];
      return out;
    case FormulaKind::And:
      for (std::size_t i = 0; i < n; ++i) out[i] = ref_fmin(a[i], kids[1][i]);
      return out;
    case FormulaKind::Or:
      for (std::size_t i = 0; i < n; ++i) out[i] = ref_fmax(a[i], kids[1][i]);
      return out;
    case FormulaKind::Implies:
      // Implication is max(-a, b), that is (not a) or b, with the same NaN and tie rules.
      for (std::size_t i = 0; i < n; ++i) out[i] = ref_fmax(-a[i], kids[1][i]);
      return out;
    case FormulaKind::Next:
      // Next at the last sample has nothing to read and gives -inf.
      for (std::size_t i = 0; i < n; ++i) out[i] = i + 1 < n ? a[i + 1] : -kInf;
      return out;
    case FormulaKind::Always: return ref_window(a, t, n, lo, hi, ExtremumMode::Minimum);
    case FormulaKind::Eventually: return ref_window(a, t, n, lo, hi, ExtremumMode::Maximum);
    // Past operators reuse the window with negated, swapped bounds: historically[1, 2] at time t
    // covers [t - 2, t - 1].
    case FormulaKind::Historically: return ref_window(a, t, n, -hi, -lo, ExtremumMode::Minimum);
    case FormulaKind::Once: return ref_window(a, t, n, -hi, -lo, ExtremumMode::Maximum);
    case FormulaKind::Until: return ref_until(a, kids[1], t, n, lo, hi);
    case FormulaKind::Since: return ref_since(a, kids[1], t, n, lo, hi);
    case FormulaKind::Probabilistic: return kv::fail(CoreError::probabilistic_robustness());
    default: break;
  }
  return out;
}

// ---------------------------------------------------------------- random inputs

using Rng = std::mt19937_64;

// Uniform choice from a non-empty vector; entries listed twice are drawn twice as often.
template <class T>
const T& pick(Rng& rng, const std::vector<T>& items) {
  return items[std::uniform_int_distribution<std::size_t>(0, items.size() - 1)(rng)];
}

// Irregular times: gaps below, at and above the slack, and unit gaps that put
// samples exactly on window bounds.
Vec random_times(Rng& rng, std::size_t n) {
  // Starts include a negative and a large origin. Unit gaps are listed three times, so they are
  // the most likely step.
  static const Vec starts{0, 0, -3.5, 0.25, 1000};
  static const Vec gaps{1e-10, 0.5e-9, 1e-9, 0.25, 0.5, 1, 1, 1, 1.5, 2, 3};
  Vec t(n);
  double now = pick(rng, starts);
  for (std::size_t i = 0; i < n; ++i) {
    t[i] = now;
    now += pick(rng, gaps);
  }
  return t;
}

// Values with many ties and both zeros, so that ties, signed zeros and
// (through the square root) NaN reach every operator.
Vec random_values(Rng& rng, std::size_t n) {
  // Zero appears three times in the pool, twice positive and once negative.
  static const Vec pool{-2, -1, -0.0, 0.0, 0.0, 0.5, 1, 1, 2.5, 3};
  Vec v(n);
  std::uniform_real_distribution<double> real(-3, 3);
  // One value in four is instead uniform in [-3, 3), which breaks ties.
  for (double& x : v) x = rng() % 4 == 0 ? real(rng) : pick(rng, pool);
  return v;
}

// Random term over x and y. Case 12 divides by y a quarter of the time, and y draws zeros, so
// division errors occur; case 13 calls the unknown `foo` one time in eight. sqrt of a negative x
// gives NaN. Cases 0 and 1 make a bare x twice as likely as a bare y.
Expr random_term(Rng& rng) {
  auto x = [] { return Expr::variable("x"); };
  auto y = [] { return Expr::variable("y"); };
  switch (rng() % 14) {
    case 0:
    case 1: return x();
    case 2: return y();
    case 3: return Expr::binary(BinaryOp::Sub, x(), y());
    case 4: return Expr::call("sqrt", {x()});
    case 5: return Expr::call("min", {x(), y()});
    case 6: return Expr::call("max", {y(), x()});
    case 7: return Expr::binary(BinaryOp::Mul, Expr::call("abs", {x()}), Expr::literal(2));
    case 8: return Expr::literal(0.5);
    case 9: return Expr::literal(0);
    case 10: return Expr::binary(BinaryOp::Sub, Expr::literal(0), x());
    case 11: return Expr::binary(BinaryOp::Pow, y(), Expr::literal(2));
    case 12: return rng() % 4 == 0 ? Expr::binary(BinaryOp::Div, x(), y()) : x();
    default: return rng() % 8 == 0 ? Expr::call("foo", {x()}) : Expr::call("floor", {y()});
  }
}

// Random interval: lower bound 0, 0.5, 1 or 2, and either no upper bound or a width of 0 (a single
// instant), 0.5, 1 or 2.5. A lower bound of 0 and an unbounded upper are each drawn twice as often
// as the others.
Interval random_interval(Rng& rng) {
  static const Vec lowers{0, 0, 0.5, 1, 2};
  static const std::vector<std::optional<double>> widths{std::nullopt, std::nullopt, 0.0, 0.5, 1.0, 2.5};
  const double lo = pick(rng, lowers);
  const auto w = pick(rng, widths);
  return Interval{lo, w ? std::optional<double>(lo + *w) : std::nullopt};
}

// Random formula with at most `depth` operator levels above its predicates; once depth is
// positive, one node in five still stops early as a predicate. The comparison is a value 0 to 5
// cast to Comparison. No probabilistic node is generated, so failures here come only from terms.
Formula random_formula(Rng& rng, int depth) {
  if (depth == 0 || rng() % 5 == 0)
    return Formula::make_predicate(random_term(rng), static_cast<Comparison>(rng() % 6), random_term(rng));
  auto sub = [&] { return random_formula(rng, depth - 1); };
  switch (rng() % 11) {
    case 0: return Formula::make_not(sub());
    case 1: return Formula::make_and(sub(), sub());
    case 2: return Formula::make_or(sub(), sub());
    case 3: return Formula::make_implies(sub(), sub());
    case 4: return Formula::make_always(random_interval(rng), sub());
    case 5: return Formula::make_eventually(random_interval(rng), sub());
    case 6: return Formula::make_until(random_interval(rng), sub(), sub());
    case 7: return Formula::make_next(sub());
    case 8: return Formula::make_since(random_interval(rng), sub(), sub());
    case 9: return Formula::make_historically(random_interval(rng), sub());
    default: return Formula::make_once(random_interval(rng), sub());
  }
}

// Fails on a size mismatch, then reports only the first sample whose bits differ, with both
// vectors shown in full.
void expect_same(const Vec& got, const Vec& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i)
    if (!same_bits(got[i], want[i])) {
      ADD_FAILURE() << what << "\n at sample " << i << "\n got  " << show(got) << "\n want " << show(want);
      return;
    }
}

}  // namespace

// ---------------------------------------------------------------- edge cases

// The slack is 1e-9 below 2^21 and four units in the last place above, the
// spacing of doubles being 2^(e - 52) in the binade [2^e, 2^(e+1)).
TEST(DiscreteRobustness, TimeSlackFollowsTheMagnitude) {
  // Below 2^21 = 2097152 the fixed 1e-9 applies: in the binade just below it one unit in the last
  // place is 2^-32, about 2.3e-10, and four of them stay under 1e-9. At 2^21 the spacing doubles
  // to 2^-31 and four units, about 1.9e-9, exceed it. Both zeros and the least subnormal also get
  // 1e-9.
  for (double x : {0.0, -0.0, 1.0, -3.5, 1e6, 2097151.9, -2097151.9, 5e-324})
    EXPECT_EQ(kv::time_slack(x), 1e-9) << x;
  for (double x : {2097152.0, 1e8, -1.7e9, 1e12, 1e300}) {
    // The spacing just above |x|, taken with nextafter toward infinity, so the expectation is
    // exactly four units.
    const double ulp = std::nextafter(std::fabs(x), kInf) - std::fabs(x);
    EXPECT_EQ(kv::time_slack(x), 4 * ulp) << x;
  }
  // Non-finite inputs fall back to 1e-9, and widening an infinite bound leaves it infinite.
  EXPECT_EQ(kv::time_slack(kInf), 1e-9);
  EXPECT_EQ(kv::time_slack(-kInf), 1e-9);
  EXPECT_EQ(kv::time_slack(std::nan("")), 1e-9);
  // With two times the larger magnitude decides: 1.0 beside 1.7e9 gets the slack of 1.7e9.
  EXPECT_EQ(kv::time_slack(1.0, 1.7e9), kv::time_slack(1.7e9));
  EXPECT_EQ(kv::slack_above(kInf), kInf);
  EXPECT_EQ(kv::slack_below(-kInf), -kInf);
}

// Each case gives times, the signals x and y, one sample index and its exact value in the whole
// robustness signal; every case also checks robustness_at_zero against sample 0 of that signal.
TEST(DiscreteRobustness, EdgeCases) {
  struct Case {
    const char* formula;
    Vec times;
    Vec x;
    Vec y;
    std::size_t sample;
    double want;
  };
  const Case cases[] = {
      // One sample: windows past the end are empty.
      {"next(x > 0)", {0}, {1}, {1}, 0, -kInf},
      {"eventually[1, 2](x > 0)", {0}, {1}, {1}, 0, -kInf},
      {"always[1, 2](x > 0)", {0}, {1}, {1}, 0, kInf},
      {"x > 0 until y > 0", {0}, {-5}, {2}, 0, 2},
      // Eventually[0, 1] at sample 3 covers samples 3 and 4 only.
      {"eventually[0, 1](x > 0)", {0, 1, 2, 3, 4, 5}, {9, 9, 9, 1, 2, 9}, {0, 0, 0, 0, 0, 0}, 3, 2},
      // The slack admits a sample 0.5e-9 beyond the bound, not 1e-6.
      {"eventually[0, 1](x > 0)", {3, 4 + 0.5e-9}, {-1, 2}, {0, 0}, 0, 2},
      {"eventually[0, 1](x > 0)", {3, 4 + 1e-6}, {-1, 2}, {0, 0}, 0, -1},
      // Eventually[5, 10] at the last sample and Once[2, 3] at time 1: empty.
      {"eventually[5, 10](x > 0)", {0, 1, 2}, {1, 1, 1}, {0, 0, 0}, 2, -kInf},
      {"once[2, 3](x > 0)", {0, 1, 2}, {1, 1, 1}, {0, 0, 0}, 1, -kInf},
      {"historically(x > 0)", {0, 1, 2, 3}, {4, -2, 3, 5}, {0, 0, 0, 0}, 3, -2},
      {"historically(x > 0)", {0, 1, 2, 3}, {4, 6, 3, 5}, {0, 0, 0, 0}, 1, 4},
      {"once[1, 2](x > 0)", {0, 1, 2, 3}, {4, 6, 3, 5}, {0, 0, 0, 0}, 3, 6},
      {"always[0, 2](next(x > 0))", {0, 1, 2, 3}, {9, 4, 3, 1}, {0, 0, 0, 0}, 0, 1},
      // Until[1, 2]: x at the evaluation sample caps every candidate, y there is no candidate.
      {"x > 0 until[1, 2] y > 0", {0, 1, 2, 3}, {-1, 5, 5, 5}, {9, 3, 4, 0}, 0, -1},
      {"x > 0 until[1, 2] y > 0", {0, 1, 2, 3}, {7, 5, 5, 5}, {9, 3, 4, 0}, 0, 4},
      {"x > 0 until[1, 2] y > 0", {0, 1, 2, 3}, {7, 1, 5, 5}, {9, 3, 4, 0}, 0, 3},
      {"x > 0 until[0, 1] y > 0", {0, 1, 2, 3}, {7, 1, 5, 5}, {9, 3, 4, 0}, 0, 9},
      {"x > 0 until[1, inf] y > 0", {0, 1, 2, 3}, {7, 5, 5, 5}, {-9, 3, 4, 6}, 0, 5},
      // Since at sample 0 with [0, inf): y there.
      {"x > 0 since y > 0", {0, 1}, {-7, 1}, {3, 1}, 0, 3},
      {"x > 0 since[1, 2] y > 0", {0, 1, 2, 3}, {9, 9, 9, -1}, {5, 6, 9, 9}, 3, -1},
      {"x > 0 since[1, 2] y > 0", {0, 1, 2, 3}, {9, 9, 2, 9}, {5, 6, 1, 9}, 3, 2},
      {"x > 0 since[1, 2] y > 0", {0, 1, 2, 3}, {9, 9, 2, 9}, {5, 6, 9, 9}, 0, -kInf},
      // A NaN operand of and/or gives the other one; two stay NaN.
      {"sqrt(x) > 0 and y > 0", {0}, {-1}, {4}, 0, 4},
      {"sqrt(x) > 0 or y > 0", {0}, {-1}, {4}, 0, 4},
      {"sqrt(x) > 0 or sqrt(y) > 0", {0}, {-1}, {-4}, 0, kNaN},
      // Equal operands keep the left one, which fixes the sign of a zero.
      {"x == y and x >= y", {0}, {0}, {0}, 0, -0.0},
      {"x >= y and x == y", {0}, {0}, {0}, 0, 0.0},
      {"x == y or x >= y", {0}, {0}, {0}, 0, -0.0},
      {"x >= y or x == y", {0}, {0}, {0}, 0, 0.0},
      {"min(x * (0 - 1), x) >= 0", {0}, {0}, {0}, 0, -0.0},
      {"min(x, x * (0 - 1)) >= 0", {0}, {0}, {0}, 0, 0.0},
      {"max(x * (0 - 1), x) >= 0", {0}, {0}, {0}, 0, -0.0},
      {"not(sqrt(x) > 0)", {0}, {-1}, {-4}, 0, kNaN},
      {"x / sqrt(y) > 0", {0}, {1}, {-1}, 0, kNaN},
      {"x ^ (0 - 1) > 0", {0}, {0}, {0}, 0, kInf},
      {"x == y", {0}, {1}, {3}, 0, -2},
      {"x != y", {0}, {1}, {3}, 0, 2},
      {"x <= y", {0}, {1}, {3}, 0, 2},
      {"x >= y", {0}, {1}, {3}, 0, -2},
      {"x > 1 implies y > 1", {0}, {4}, {-2}, 0, -3},
      {"min(x, sqrt(y)) > 0", {0}, {2}, {-1}, 0, 2},
      {"abs(x) + floor(y) + ceil(y) > 0", {0}, {-2}, {1.5}, 0, 5},
      {"x % y > 0", {0}, {-7}, {3}, 0, -1},
  };
  for (const Case& c : cases) {
    const Formula f = parse(c.formula);
    const Trace trace = make_trace(c.times, {{"x", c.x}, {"y", c.y}});
    auto whole = kv::robustness_signal(f, trace);
    ASSERT_TRUE(whole.has_value()) << c.formula << ": " << whole.error().display();
    // A wanted NaN is checked with std::isnan alone, so any NaN passes; every other value goes
    // through same_bits, which the signed-zero cases rely on.
    EXPECT_TRUE(same_bits((*whole)[c.sample], c.want) || (std::isnan(c.want) && std::isnan((*whole)[c.sample])))
        << c.formula << " at " << c.sample << ": " << show(*whole);
    // Evaluating sample 0 alone must agree with the whole signal, including the cases whose
    // windows read far past sample 0.
    auto at_zero = kv::robustness_at_zero(f, trace);
    ASSERT_TRUE(at_zero.has_value()) << c.formula;
    EXPECT_TRUE(same_bits(*at_zero, (*whole)[0])) << c.formula;
  }
}

// Each expectation is the last sample index the value at `index` may read. For "x > 0" at 2 it is
// 2; for always[0, 2](next ...) at 0 it is 2 + 1 = 3. Reaches past the end are clamped, so
// eventually[5, 6] on three samples gives 2, and the probabilistic case expects the last index.
TEST(DiscreteRobustness, Horizon) {
  struct Case {
    const char* formula;
    Vec times;
    std::size_t index;
    std::size_t want;
  };
  const Case cases[] = {
      {"x > 0", {0, 1, 2, 3}, 2, 2},
      {"always[0, 2](next(x > 0))", {0, 1, 2, 3}, 0, 3},
      {"eventually[0, 1](x > 0)", {0, 1, 2, 3, 4}, 1, 2},
      {"eventually[5, 6](x > 0)", {0, 1, 2}, 0, 2},
      {"always(x > 0)", {0, 1, 2, 3}, 0, 3},
      {"x > 0 until[0, 1.5] y > 0", {0, 1, 2, 3}, 0, 1},
      {"historically[0, 3](eventually[0, 1](x > 0))", {0, 1, 2, 3}, 1, 2},
      {"x > 0 since y > 0", {0, 1, 2, 3}, 1, 1},
      {"next(next(next(next(x > 0))))", {0, 1, 2}, 0, 2},
      {"P>=0.5(x > 0)", {0, 1, 2, 3}, 0, 3},
      // Samples closer than the slack fall inside a past window's end.
      {"once(x > 0)", {0, 0.5e-9, 1}, 0, 1},
  };
  for (const Case& c : cases) {
    const Formula f = parse(c.formula);
    // horizon_index takes the times and the sample count separately; here the count is the whole
    // vector.
    EXPECT_EQ(kv::horizon_index(f, c.index, c.times, c.times.size()), c.want) << c.formula;
  }
}

// Sample 1 at 0.5e-9 lies within the slack of historically's window end at time 0, so its -1
// enters the value at sample 0; robustness_at_zero must read that sample too instead of stopping
// at sample 0.
TEST(DiscreteRobustness, PastWindowWithinSlackMatchesWholeTrace) {
  const Formula f = parse("historically(x > 0)");
  const Trace trace = make_trace({0, 0.5e-9, 1}, {{"x", {1, -1, 2}}});
  auto whole = kv::robustness_signal(f, trace);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ((*whole)[0], -1);
  EXPECT_EQ(kv::robustness_at_zero(f, trace).value(), -1);
}

// Messages shared by several cases: a missing w, an empty trace and a probabilistic node.
TEST(DiscreteRobustness, Errors) {
  const std::string missing_w =
      "no value available for variable `w`; add a signal named `w` to the trace, or include it in the streaming update";
  const std::string empty = "cannot evaluate robustness over an empty trace; add at least one timed sample first";
  const std::string prob =
      "the probabilistic operator `P` needs statistical evaluation; deterministic robustness is undefined for it";
  struct Case {
    const char* formula;
    Vec y;
    CoreError::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {"x / 0 > 0", {1, 1, 1}, CoreError::Kind::DivisionByZero, "division by zero while evaluating `x / 0`"},
      {"x / (y - y) > 0", {1, 1, 1}, CoreError::Kind::DivisionByZero, "division by zero while evaluating `x / y - y`"},
      {"(x - 1) / (y - y) > 0", {1, 1, 1}, CoreError::Kind::DivisionByZero,
       "division by zero while evaluating `x - 1 / y - y`"},
      {"x % 0 > 0", {1, 1, 1}, CoreError::Kind::DivisionByZero, "division by zero while evaluating `x % 0`"},
      // A zero divisor at a later sample fails the whole evaluation.
      {"x / y > 0", {1, 1, -0.0}, CoreError::Kind::DivisionByZero, "division by zero while evaluating `x / y`"},
      {"min(x) > 0", {1, 1, 1}, CoreError::Kind::Arity, "function `min` takes 2 argument(s) but got 1"},
      {"sqrt(x, y) > 0", {1, 1, 1}, CoreError::Kind::Arity, "function `sqrt` takes 1 argument(s) but got 2"},
      {"foo(x, y) > 0", {1, 1, 1}, CoreError::Kind::UnknownFunction,
       "unknown function `foo` applied to 2 argument(s); supported functions are abs, sqrt, exp, ln, log, sin, cos, "
       "tan, floor, ceil, min, max"},
      {"Sin(x) > 0", {1, 1, 1}, CoreError::Kind::UnknownFunction,
       "unknown function `Sin` applied to 1 argument(s); supported functions are abs, sqrt, exp, ln, log, sin, cos, "
       "tan, floor, ceil, min, max"},
      {"w > 0", {1, 1, 1}, CoreError::Kind::MissingVariable, missing_w},
      {"P>=0.9(x > 0)", {1, 1, 1}, CoreError::Kind::ProbabilisticRobustness, prob},
      {"always(P>=0.9(x > 0))", {1, 1, 1}, CoreError::Kind::ProbabilisticRobustness, prob},
      // The first error in evaluation order wins: left before right, the
      // body before its probabilistic node, a call's name before its arguments.
      {"P>=0.5(x / 0 > 0)", {1, 1, 1}, CoreError::Kind::DivisionByZero, "division by zero while evaluating `x / 0`"},
      {"foo(x / 0) > 0", {1, 1, 1}, CoreError::Kind::UnknownFunction,
       "unknown function `foo` applied to 1 argument(s); supported functions are abs, sqrt, exp, ln, log, sin, cos, "
       "tan, floor, ceil, min, max"},
      {"x / 0 > w", {1, 1, 1}, CoreError::Kind::DivisionByZero, "division by zero while evaluating `x / 0`"},
      {"w > x / 0", {1, 1, 1}, CoreError::Kind::MissingVariable, missing_w},
      {"x / y > 0 and w > 0", {1, 0, 1}, CoreError::Kind::DivisionByZero, "division by zero while evaluating `x / y`"},
      {"w > 0 or x / y > 0", {1, 0, 1}, CoreError::Kind::MissingVariable, missing_w},
      {"x > 0 until P>=0.5(x > 0)", {1, 0, 1}, CoreError::Kind::ProbabilisticRobustness, prob},
  };
  for (const Case& c : cases) {
    const Formula f = parse(c.formula);
    // All cases share times 0, 1, 2 and x = {1, 2, 3}; only y varies, so a -0.0 in y at sample 2
    // is a zero divisor found after two good samples.
    const Trace trace = make_trace({0, 1, 2}, {{"x", {1, 2, 3}}, {"y", c.y}});
    auto got = kv::robustness_signal(f, trace);
    ASSERT_FALSE(got.has_value()) << c.formula;
    EXPECT_EQ(got.error().kind(), c.kind) << c.formula;
    EXPECT_EQ(got.error().display(), c.message) << c.formula;
  }
  // The first sample alone does not divide by zero.
  const Trace late_zero = make_trace({0, 1, 2}, {{"x", {1, 2, 3}}, {"y", {1, 1, 0}}});
  // Only sample 0 is read: 1 / 1 > 0 gives 1 - 0 = 1, and the zero in y at sample 2 is never
  // divided by.
  EXPECT_EQ(kv::robustness_at_zero(parse("x / y > 0"), late_zero).value(), 1);

  const Trace none = make_trace({}, {});
  // An empty trace fails with the empty-trace error before any variable lookup or probabilistic
  // check.
  for (const char* text : {"x > 0", "w > 0", "P>=0.5(x > 0)"}) {
    EXPECT_EQ(kv::robustness_at_zero(parse(text), none).error().display(), empty);
    EXPECT_EQ(kv::robustness_signal(parse(text), none).error().display(), empty);
  }
  // Count 0 evaluates no term, but a probabilistic node still fails.
  auto nothing = kv::discrete_robustness_signal(parse("always(w / 0 > foo(x))"), {}, 0, Signals{});
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->empty());
  EXPECT_EQ(kv::discrete_robustness_signal(parse("P>=0.5(x > 0)"), {}, 0, Signals{}).error().kind(),
            CoreError::Kind::ProbabilisticRobustness);
}

// Long enough for several blocks: errors still come in sample order, the left
// side before the right one within a sample, and a signal shorter than the
// count fails where it runs out.
TEST(DiscreteRobustness, ErrorOrderAcrossSamples) {
  const std::size_t n = 1000;
  // A signal of 2.0 with one 0.0 at k; k = n leaves it without a zero.
  auto with_zero_at = [&](std::size_t k) {
    Vec v(n, 2.0);
    if (k < n) v[k] = 0.0;
    return v;
  };
  struct Case {
    const char* formula;
    std::size_t y_zero, w_zero, x_length;
    std::string text;
  };
  const std::string missing_x =
      "no value available for variable `x`; add a signal named `x` to the trace, or include it in the streaming update";
  // For x / y > z / w with y zero at 700 and w at 600, sample 600 fails first on the right side;
  // with both at 650 the left side wins within that sample. For z / w > x with x of length 500,
  // sample 500 fails on the left division; with w's zero at 501 the missing x at sample 500 comes
  // first, and with it at 499 the division does.
  const Case cases[] = {
      {"x / y > z / w", 700, 600, n, "division by zero while evaluating `z / w`"},
      {"x / y > z / w", 600, 700, n, "division by zero while evaluating `x / y`"},
      {"x / y > z / w", 650, 650, n, "division by zero while evaluating `x / y`"},
      {"z / w > x", n, 500, 500, "division by zero while evaluating `z / w`"},
      {"x > z / w", n, 500, 500, missing_x},
      {"z / w > x", n, 501, 500, missing_x},
      {"z / w > x", n, 499, 500, "division by zero while evaluating `z / w`"},
  };
  // x has x_length samples while y, z and w have n, and the count passed is n, so a shorter x runs
  // out at sample x_length.
  for (const Case& c : cases) {
    Signals s;
    s["x"] = Vec(c.x_length, 1.0);
    s["y"] = with_zero_at(c.y_zero);
    s["z"] = Vec(n, 3.0);
    s["w"] = with_zero_at(c.w_zero);
    auto got = kv::discrete_robustness_signal(parse(c.formula), iota_times(n), n, s);
    ASSERT_FALSE(got.has_value()) << c.formula;
    EXPECT_EQ(got.error().display(), c.text) << c.formula << " " << c.y_zero << " " << c.w_zero;
  }
}

TEST(DiscreteRobustness, TermsMatchSampleBySample) {
  // The block evaluation of a term agrees bit for bit with the one-sample
  // evaluation and with the recursive reference.
  const std::size_t n = 2000;
  Rng rng(7);
  std::uniform_real_distribution<double> real(-4, 4);
  Signals s;
  for (const char* name : {"a", "b"}) {
    Vec v(n);
    // One value in seven is exactly 0, so ln(abs(a)) and log(abs(b)) reach -inf, while negative
    // bases with fractional powers and sqrt of negatives give NaN. Every divisor in the texts is a
    // literal, so no evaluation fails.
    for (double& x : v) x = rng() % 7 == 0 ? 0.0 : real(rng);
    s[name] = v;
  }
  const char* texts[] = {
      "sin(a) * exp(b) - ln(abs(a)) > log(abs(b)) + tan(a) % 1.5",
      "max(a, sqrt(b)) ^ 2 - min(cos(a), floor(b)) + ceil(a / 3) == 0",
      "a ^ b != a * (b - a) / 2",
  };
  for (const char* text : texts) {
    const Formula f = parse(text);
    // The parsed formula is a bare predicate; its terms are evaluated three ways.
    const auto& p = std::get<kv::Predicate>(f.node);
    // predicate_signal evaluates both terms over all n samples at once, the block form set against
    // per-sample eval_at.
    auto block = kv::predicate_signal(p, n, s);
    ASSERT_TRUE(block.has_value()) << text;
    for (std::size_t i = 0; i < n; ++i) {
      auto l = kv::eval_at(p.lhs, s, i);
      auto r = kv::eval_at(p.rhs, s, i);
      auto rl = ref_term(p.lhs, s, i);
      ASSERT_TRUE(l && r && rl) << text;
      ASSERT_TRUE(same_bits(*l, *rl)) << text << " at " << i;
      // The block value must equal ref_compare applied to the per-sample values, while the
      // per-sample left term must equal the reference term.
      ASSERT_TRUE(same_bits((*block)[i], ref_compare(p.op, *l, *r))) << text << " at " << i;
    }
  }
  // eval_at reports a missing element, and call_builtin its arity.
  EXPECT_EQ(kv::eval_at(Expr::variable("a"), s, n).error().kind(), CoreError::Kind::MissingVariable);
  const std::vector<Expr> two{Expr::variable("a"), Expr::variable("b")};
  // call_builtin with a one-argument function rejects two arguments with the arity message; log of
  // the literal 100 is base 10, so exactly 2.
  EXPECT_EQ(kv::call_builtin("ln", two, s, 0, [](double v) { return std::log(v); }).error().display(),
            "function `ln` takes 1 argument(s) but got 2");
  const std::vector<Expr> one{Expr::literal(100)};
  EXPECT_EQ(kv::call_builtin("log", one, s, 0, [](double v) { return std::log10(v); }).value(), 2);
}

// Each span is the first and last time of a run of consecutive negative values. NaN is not
// negative and breaks a run, -inf is negative, and zeros of either sign are not. The shorter of
// times and values sets the count: two times with four values give {0, 0}, four times with two
// values give {0, 1}, and no times give no span.
TEST(DiscreteRobustness, ViolationSpans) {
  using Spans = std::vector<std::pair<double, double>>;
  struct Case {
    Vec times;
    Vec values;
    Spans want;
  };
  const Case cases[] = {
      {{0, 1, 2, 3}, {-1, -2, 3, -4}, {{0, 1}, {3, 3}}},
      {{0, 1, 2}, {1, kNaN, -1}, {{2, 2}}},
      {{0, 1}, {-1, 1, -5, -5}, {{0, 0}}},
      {{0, 1, 2, 3}, {-1, -1}, {{0, 1}}},
      {{0, 1, 2}, {0, -0.0, 1}, {}},
      {{0, 1, 2}, {-kInf, kNaN, -1}, {{0, 0}, {2, 2}}},
      {{}, {-1}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(kv::violation_spans(c.times, c.values), c.want) << show(c.values);
}

// ---------------------------------------------------------------- against the reference

TEST(DiscreteRobustness, OperatorsMatchReference) {
  // 3000 rounds of up to 39 samples, count 0 included, each checking Until, Since and both window
  // directions in both modes against the references for one random interval.
  Rng rng(20240611);
  for (int round = 0; round < 3000; ++round) {
    const std::size_t n = rng() % 40;
    const Vec t = random_times(rng, n);
    Vec l = random_values(rng, n), r = random_values(rng, n);
    // One sample in nine becomes NaN or -inf on the left and NaN or +inf on the right, so identity
    // values and NaN reach every operator.
    for (double& v : l)
      if (rng() % 9 == 0) v = rng() % 2 ? kNaN : -kInf;
    for (double& v : r)
      if (rng() % 9 == 0) v = rng() % 2 ? kNaN : kInf;
    const Interval w = random_interval(rng);
    const double lo = w.lower, hi = w.upper.value_or(kInf);
    const std::string what = "round " + std::to_string(round) + " [" + std::to_string(lo) + ", " +
                             std::to_string(hi) + "] times " + show(t) + "\n left " + show(l) + "\n right " + show(r);
    expect_same(kv::until_signal(l, r, t, n, lo, hi), ref_until(l, r, t, n, lo, hi), "until " + what);
    expect_same(kv::since_signal(l, r, t, n, lo, hi), ref_since(l, r, t, n, lo, hi), "since " + what);
    for (auto mode : {ExtremumMode::Minimum, ExtremumMode::Maximum}) {
      expect_same(kv::window_extremum(l, t, n, lo, hi, mode), ref_window(l, t, n, lo, hi, mode), "window " + what);
      // The same interval, negated and swapped, gives the past window.
      expect_same(kv::window_extremum(r, t, n, -hi, -lo, mode), ref_window(r, t, n, -hi, -lo, mode),
                  "past window " + what);
    }
    // Stops at the first failing round so that one fault does not flood the log.
    if (HasFailure()) return;
  }
}

// Long traces with wide windows: many samples per window and the stacks of
// the sliding folds turned over many times.
TEST(DiscreteRobustness, WideWindowsMatchReference) {
  // Gaps of 0.25 to 7 over 1200 samples put up to about 160 samples in a [0, 40] window; [12, 12]
  // is a single instant and [3, inf) reaches the end. l_nan adds one NaN to l at a random sample.
  Rng rng(99);
  const std::vector<std::pair<double, double>> windows{{0, 40}, {5, 25}, {0, 0.5}, {12, 12}, {3, kInf}};
  for (int round = 0; round < 6; ++round) {
    const std::size_t n = 1200;
    Vec t(n);
    double now = 0;
    // Each time is the previous one plus a drawn gap, so the grid is irregular and the first time
    // is already above 0.
    for (double& x : t) x = now += pick(rng, Vec{0.25, 0.5, 1, 1, 2, 7});
    const Vec l = random_values(rng, n), r = random_values(rng, n);
    Vec l_nan = l;
    l_nan[rng() % n] = kNaN;
    for (auto [lo, hi] : windows) {
      const std::string what = "round " + std::to_string(round) + " [" + std::to_string(lo) + ", " + std::to_string(hi) + "]";
      expect_same(kv::until_signal(l, r, t, n, lo, hi), ref_until(l, r, t, n, lo, hi), "until " + what);
      expect_same(kv::since_signal(l, r, t, n, lo, hi), ref_since(l, r, t, n, lo, hi), "since " + what);
      for (auto mode : {ExtremumMode::Minimum, ExtremumMode::Maximum})
        for (const Vec* v : {&l, static_cast<const Vec*>(&l_nan)})
          expect_same(kv::window_extremum(*v, t, n, lo, hi, mode), ref_window(*v, t, n, lo, hi, mode), "window " + what);
      if (HasFailure()) return;
    }
  }
}

// Random formulas of depth 1 to 4 over up to 13 samples: when the reference fails, the library
// must fail with an equal error; otherwise it must return the same bits.
TEST(DiscreteRobustness, FormulasMatchReference) {
  Rng rng(31337);
  int compared = 0;
  for (int round = 0; round < 4000; ++round) {
    const std::size_t n = rng() % 14;
    const Vec t = random_times(rng, n);
    Signals s;
    s["x"] = random_values(rng, n);
    s["y"] = random_values(rng, n);
    const Formula f = random_formula(rng, 1 + static_cast<int>(rng() % 4));
    const std::string what = f.display() + "\n times " + show(t) + "\n x " + show(s["x"]) + "\n y " + show(s["y"]);

    auto want = ref_signal(f, t, n, s);
    auto got = kv::discrete_robustness_signal(f, t, n, s);
    // On a mismatch the message shows the error of whichever side failed.
    ASSERT_EQ(got.has_value(), want.has_value()) << what << "\n" << (got ? want.error() : got.error()).display();
    if (!want) {
      EXPECT_EQ(got.error(), want.error()) << what;
      continue;
    }
    expect_same(*got, *want, what);
    // A zero count would make robustness_at_zero fail with the empty-trace error, so sample 0 is
    // compared only on non-empty traces.
    if (n == 0) continue;
    // A Trace built from the same times and signals must give robustness at sample 0 equal to the
    // reference's first sample.
    Trace trace = Trace::from_valid_times(t);
    for (const auto& [name, values] : s) ASSERT_TRUE(trace.insert_signal(name, values).has_value());
    auto at_zero = kv::robustness_at_zero(f, trace);
    ASSERT_TRUE(at_zero.has_value()) << what;
    EXPECT_TRUE(same_bits(*at_zero, (*want)[0])) << what << "\n at zero " << *at_zero;
    ++compared;
    if (HasFailure()) return;
  }
  // Requires that more than 1500 of the 4000 rounds reach the sample-0 comparison, so the errors
  // from foo and zero divisors cannot crowd out the other cases.
  EXPECT_GT(compared, 1500);
}

// ---------------------------------------------------------------- regular grids
//
// Where windows step by one sample per output, as on a regular grid, they are
// folded by blocks; elsewhere one by one. Long traces on regular grids with
// irregular stretches switch between the two, with windows from one sample to
// several blocks of eight.

// A regular grid (times computed as start + i * step, so with rounding for a
// step of 0.1) with a few irregular stretches when `patches`.
Vec grid_times(Rng& rng, std::size_t n, double start, double step, bool patches) {
  // Each time is start + i * step plus an accumulated shift, so rounding does not pile up from
  // step to step. Outside a patch, one sample in 700 starts a patch of 1 to 40 samples, during
  // which the shift changes by -0.5 to 2 steps per sample.
  Vec t(n);
  double shift = 0;
  std::size_t patch_end = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (patches && i > patch_end && rng() % 700 == 0) patch_end = i + 1 + rng() % 40;
    if (i > 0 && i <= patch_end) shift += pick(rng, Vec{-0.5, -0.25, 0.5, 1, 2}) * step;
    t[i] = (start + static_cast<double>(i) * step) + shift;
    // Should rounding or a shift make a time not exceed its predecessor, it is set one step after
    // it, keeping times strictly increasing.
    if (i > 0 && t[i] <= t[i - 1]) t[i] = t[i - 1] + step;
  }
  return t;
}

// Shows the neighbourhood of the first difference only: the signals are long.
void expect_same_long(const Vec& got, const Vec& want, const std::string& what) {
  // Prints up to three samples on each side of the first difference.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i)
    if (!same_bits(got[i], want[i])) {
      const std::size_t from = i < 3 ? 0 : i - 3, to = std::min(got.size(), i + 4);
      ADD_FAILURE() << what << "\n first difference at sample " << i << "\n got  "
                    << show(Vec(got.begin() + from, got.begin() + to)) << "\n want "
                    << show(Vec(want.begin() + from, want.begin() + to));
      return;
    }
}

TEST(DiscreteRobustness, RegularGridsMatchReference) {
  Rng rng(4242);
  struct Grid {
    double start, step;
    bool patches;
  };
  // Unit steps from 0, unit steps from -3.5 with patches, steps of 0.1 from 1000 whose times carry
  // rounding, and quarter steps with patches.
  const Grid grids[] = {{0, 1, false}, {-3.5, 1, true}, {1000, 0.1, false}, {0.25, 0.25, true}};
  // In grid steps: one sample, up to the directly folded length and just
  // past it, several blocks of eight, a few long blocks, and windows away
  // from the sample.
  const std::vector<std::pair<double, double>> windows{{0, 0},  {0, 1},   {0, 3},   {0, 7},      {0, 9},
                                                       {0, 12}, {0, 15},  {0, 16},  {0, 99},     {0, 260},
                                                       {3, 14}, {0.5, 7.5}, {0.3, 0.6}, {0, 1100}};
  const std::size_t n = 2000;
  for (const Grid& g : grids) {
    const Vec t = grid_times(rng, n, g.start, g.step, g.patches);
    Vec l = random_values(rng, n), r = random_values(rng, n);
    Vec zeros(n);  // zero results, whose sign the direct scans decide
    for (double& v : zeros) v = pick(rng, Vec{-1, -0.0, 0.0, 0.0, 1});
    // Three NaN per signal at random samples.
    Vec l_nan = l, r_nan = r;
    for (std::size_t k = 0; k < 3; ++k) {
      l_nan[rng() % n] = kNaN;
      r_nan[rng() % n] = kNaN;
    }
    for (auto [lo_steps, hi_steps] : windows) {
      // Bounds in time are grid steps times the step, so [0.5, 7.5] and [0.3, 0.6] fall between
      // samples.
      const double lo = lo_steps * g.step, hi = hi_steps * g.step;
      const std::string what = "grid from " + std::to_string(g.start) + " by " + std::to_string(g.step) +
                               (g.patches ? " with patches" : "") + ", [" + std::to_string(lo) + ", " +
                               std::to_string(hi) + "]";
      for (auto mode : {ExtremumMode::Minimum, ExtremumMode::Maximum})
        for (const Vec* v : {static_cast<const Vec*>(&l), static_cast<const Vec*>(&r_nan), static_cast<const Vec*>(&zeros)}) {
          expect_same_long(kv::window_extremum(*v, t, n, lo, hi, mode), ref_window(*v, t, n, lo, hi, mode),
                           "window " + what);
          expect_same_long(kv::window_extremum(*v, t, n, -hi, -lo, mode), ref_window(*v, t, n, -hi, -lo, mode),
                           "past window " + what);
        }
      // Operand pairs: plain, both with NaN, and each side taken from the small values with signed
      // zeros, so zero results reach both the block and the direct paths.
      for (auto [a, b] : {std::pair{&l, &r}, std::pair{&l_nan, &r_nan}, std::pair{&zeros, &r}, std::pair{&l, &zeros}}) {
        expect_same_long(kv::until_signal(*a, *b, t, n, lo, hi), ref_until(*a, *b, t, n, lo, hi), "until " + what);
        expect_same_long(kv::since_signal(*a, *b, t, n, lo, hi), ref_since(*a, *b, t, n, lo, hi), "since " + what);
      }
      if (HasFailure()) return;
    }
  }
}

// Evaluating a prefix of longer vectors, as robustness at sample 0 does: the
// samples past the count continue the grid, and must not be read.
TEST(DiscreteRobustness, RegularGridPrefixReadsNothingBeyond) {
  // The vectors extend 700 samples past the count n = 1500 on the same unit grid. Results computed
  // with count n over the long vectors must match those over vectors cut to n; [200, 300] and [0,
  // 600] reach past the count near its end.
  Rng rng(777);
  const std::size_t n = 1500, beyond = 700;
  const Vec t = grid_times(rng, n + beyond, 0, 1, false);
  const Vec v = random_values(rng, n + beyond), w = random_values(rng, n + beyond);
  const Vec t_n(t.begin(), t.begin() + n), v_n(v.begin(), v.begin() + n), w_n(w.begin(), w.begin() + n);
  const std::vector<std::pair<double, double>> windows{{0, 3}, {0, 40}, {2, 30}, {200, 300}, {0, 600}};
  for (auto [lo, hi] : windows) {
    const std::string what = "[" + std::to_string(lo) + ", " + std::to_string(hi) + "]";
    for (auto mode : {ExtremumMode::Minimum, ExtremumMode::Maximum}) {
      expect_same_long(kv::window_extremum(v, t, n, lo, hi, mode), kv::window_extremum(v_n, t_n, n, lo, hi, mode),
                       "window " + what);
      expect_same_long(kv::window_extremum(v, t, n, -hi, -lo, mode), kv::window_extremum(v_n, t_n, n, -hi, -lo, mode),
                       "past window " + what);
    }
    // Until and Since over the long vectors are checked against the reference on the cut ones.
    expect_same_long(kv::until_signal(v, w, t, n, lo, hi), ref_until(v_n, w_n, t_n, n, lo, hi), "until " + what);
    expect_same_long(kv::since_signal(v, w, t, n, lo, hi), ref_since(v_n, w_n, t_n, n, lo, hi), "since " + what);
  }
}

// The block folds against the windows they stand for: a join that only
// accepts adjacent runs, older first, sees every window exactly once, whole
// and in order, and no leaf past the last window is read.
TEST(DiscreteRobustness, SteppedFoldsCoverEachWindowOnce) {
  // A run of leaf indices; valid records that every join on the way put adjacent runs together,
  // older first.
  struct Span {
    std::size_t first, last;
    bool valid;
  };
  std::size_t furthest = 0;
  // Each leaf records the furthest index read, to check that no leaf past the last window is
  // requested.
  auto leaf = [&](std::size_t j) {
    furthest = std::max(furthest, j);
    return Span{j, j, true};
  };
  // Joining non-adjacent or reversed runs, or any invalid run, yields an invalid span, so a
  // wrongly assembled window shows up in the callback.
  auto join = [](Span a, Span b) { return Span{a.first, b.last, a.valid && b.valid && a.last + 1 == b.first}; };
  kv::SteppedFolds<Span, decltype(leaf), decltype(join)> folds(leaf, join);
  for (std::size_t length = 1; length <= 21; ++length)
    for (std::size_t count : {1, 2, 5, 7, 8, 9, 20, 63, 64, 65, 170, 173, 400}) {
      // Windows start at first = 3 + length; window k must cover first + k through first + k +
      // length - 1.
      const std::size_t first = 3 + length;
      furthest = 0;
      std::vector<int> seen(count, 0);
      // An ASSERT inside the callback only leaves the callback; HasFailure after the run stops the
      // test.
      folds.run(first, count, length, [&](std::size_t k, Span s) {
        ASSERT_LT(k, count);
        ++seen[k];
        EXPECT_TRUE(s.valid && s.first == first + k && s.last == first + k + length - 1)
            << "length " << length << " count " << count << " window " << k << ": " << s.first << ".." << s.last;
      });
      // Every window index is reported exactly once.
      EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(count)) << length << " " << count;
      // The last window ends at first + count - 1 + length - 1: for length 3 and count 5, first is
      // 6 and the last leaf read is 12.
      EXPECT_EQ(furthest, first + count + length - 2) << length << " " << count;
      if (HasFailure()) return;
    }
}

// ---------------------------------------------------------------- depth

TEST(DiscreteRobustness, DeepTreesOnSmallStack) {
  // 2499 groups of not(always[0, 1](not(eventually[0, 1](...)))): each group
  // is eventually[0, 2], so the whole reaches the end of the trace.
  const std::size_t kGroups = kv::kMaxTreeDepth / 4 - 1;
  Formula deep = parse("x > 0");
  for (std::size_t g = 0; g < kGroups; ++g) {
    const Interval w{0, 1.0};
    deep = Formula::make_not(Formula::make_always(w, Formula::make_not(Formula::make_eventually(w, std::move(deep)))));
  }
  ASSERT_LE(kv::formula_height(deep), kv::kMaxTreeDepth);

  // x + (x + (... + x)) with 4999 additions, under 4998 negations.
  Expr sum = Expr::variable("x");
  // Each addition takes the previous sum as its right operand, giving a right-leaning chain of
  // 5000 x.
  for (int k = 0; k < 4999; ++k) sum = Expr::binary(BinaryOp::Add, Expr::variable("x"), std::move(sum));
  Formula wide = Formula::make_predicate(std::move(sum), Comparison::Greater, Expr::literal(0));
  // An even number of negations leaves the predicate's value unchanged.
  for (int k = 0; k < 4998; ++k) wide = Formula::make_not(std::move(wide));
  ASSERT_LE(kv::formula_height(wide), kv::kMaxTreeDepth);

  // Ten unit-spaced samples; the chained windows reach past the end, so each sample's value is the
  // maximum of x from there on.
  const Vec x{3, 1, 4, 1, 5, 9, 2, 6, 5, 3};
  const Trace trace = make_trace(iota_times(x.size()), {{"x", x}});
  // Results are written inside the small-stack call and checked outside it.
  Result<Vec> deep_signal = Vec{}, wide_signal = Vec{};
  Result<double> deep_zero = 0.0, wide_zero = 0.0;
  std::size_t horizon = 0;
  // All five evaluations run with a 512 KiB stack, so evaluating trees of this height must fit in
  // that much stack.
  kvtest::on_small_stack(512 * 1024, [&] {
    deep_signal = kv::robustness_signal(deep, trace);
    deep_zero = kv::robustness_at_zero(deep, trace);
    // horizon_index walks the same tall tree and must fit the small stack as well.
    horizon = kv::horizon_index(deep, 0, trace.times(), trace.len());
    wide_signal = kv::robustness_signal(wide, trace);
    wide_zero = kv::robustness_at_zero(wide, trace);
  });
  ASSERT_TRUE(deep_signal.has_value() && deep_zero.has_value() && wide_signal.has_value() && wide_zero.has_value());
  // The value at sample 0 depends on every sample, so the horizon is the last index, 9.
  EXPECT_EQ(horizon, x.size() - 1);
  for (std::size_t i = 0; i < x.size(); ++i) {
    EXPECT_EQ((*deep_signal)[i], *std::max_element(x.begin() + i, x.end())) << i;
    // The sum is 5000 x[i] and the comparison subtracts 0; at sample 0 that is 15000, and the deep
    // tree's value there is the maximum of x, 9.
    EXPECT_EQ((*wide_signal)[i], 5000 * x[i]) << i;
  }
  EXPECT_EQ(*deep_zero, 9);
  EXPECT_EQ(*wide_zero, 15000);
}

// The steps read from a trace's grid facts are those the probes find in the
// times, wherever a window sweep may ask.
TEST(DiscreteRobustness, GridFactsStepAsTheTimes) {
  std::mt19937_64 gen(13);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // Windows include single instants, past, sub-slack and infinite bounds.
  const std::vector<std::pair<double, double>> windows = {
      {0, 0},   {0, 1},     {0, 3},   {1, 5},        {0.3, 2.7}, {-3, 0},  {-2.5, -0.5},     {0, 1e-9},
      {2, 2},   {-50, -10}, {0, 700}, {0.1, 0.1},    {-kInf, 0}, {0, kInf}, {-kInf, kInf}, {1e-9, 2e-9}};
  for (int kind = 0; kind < 6; ++kind) {
    // Five thousand samples for the last kind, where the rare longer gaps need many samples to
    // appear.
    const std::size_t n = kind == 5 ? 5000 : 2000;
    std::vector<double> t(n);
    for (std::size_t j = 0; j < n; ++j) {
      const double jd = static_cast<double>(j);
      switch (kind) {
        case 0: t[j] = jd; break;
        case 1: t[j] = 0.1 * jd; break;
        case 2: t[j] = 1e8 + 0.5 * jd; break;
        // Random gaps from 0.01 to 2.01, an irregular grid throughout.
        case 3: t[j] = j == 0 ? 0 : t[j - 1] + 0.01 + 2 * unit(gen); break;
        case 4: t[j] = jd + (j > 1000 ? 3.5 : 0) + (j > 2500 ? 100 : 0); break;
        // About one gap in a thousand is 1 + 3e-9, off the unit grid by more than the 1e-9 slack.
        default: t[j] = j == 0 ? 0 : t[j - 1] + (unit(gen) < 0.001 ? 1 + 3e-9 : 1); break;
      }
    }
    const kv::Trace trace = kv::Trace::from_valid_times(t);
    for (const auto& [a, b] : windows) {
      // `scanned` finds steps from the times alone, `cached` also gets the trace's grid facts;
      // both must report the same steps.
      const kv::WindowBounds scanned(t.data(), n, a, b);
      const kv::WindowBounds cached(t.data(), n, a, b, trace.grid_facts());
      // Counts are carried from one sample to the next through at(), as a sweep would.
      kv::WindowBounds::Counts c;
      for (std::size_t i = 0; i < n; ++i) {
        c = scanned.at(i, c);
        // Steps are asked for 1, 300 and 1024 samples, and for the whole count at every 97th
        // sample, otherwise for 2.
        for (const std::size_t wanted : {std::size_t{1}, std::size_t{300}, std::size_t{1024}, i % 97 == 0 ? n : 2})
          ASSERT_EQ(cached.steps(i, c, wanted), scanned.steps(i, c, wanted))
              << "grid " << kind << " window [" << a << ", " << b << "] sample " << i << " wanted " << wanted;
      }
    }
  }
}

// Windows over connectives and predicates read them a stretch at a time on
// regular grids: long traces, so that stretches turn over, windows reaching
// past a stretch and the trace's end, terms that make NaN (the signal is then
// made whole), and predicates that can fail (a program of their own), both
// through the vector form and through a trace, whose grid facts are kept.
TEST(DiscreteRobustness, StreamedWindowsMatchReference) {
  Rng rng(5150);
  const std::size_t n = 20000;
  // sqrt(x) makes NaN, x / y fails at a zero y, and next shifts its operand by one sample.
  const char* bodies[] = {"x > 0.25", "not (x > 0.25)", "x > 0 and y < 0.5", "x <= y or not (y == 0)",
                          "x > 0 implies y > 0", "sqrt(x) > 0.5 and y > -1", "x / y > 0 or x > 0.5",
                          "(next (x > 0)) and y > 0"};
  // Windows in samples, from a single instant to 9000 samples, one of them starting three samples
  // away.
  const char* windows[] = {"[0, 0]", "[0, 2]", "[0, 9]", "[0, 17]", "[0, 40]", "[0, 99]", "[3, 250]", "[0, 9000]"};
  for (double step : {1.0, 0.1}) {
    Vec t(n);
    for (std::size_t i = 0; i < n; ++i) t[i] = static_cast<double>(i) * step;
    Signals s;
    s["x"] = random_values(rng, n);
    s["y"] = random_values(rng, n);
    // Extra zeros of both signs in y, beside the pool's own zeros, so x / y > 0 fails at its first
    // zero divisor and that error must match the reference's.
    for (double& v : s["y"])
      if (rng() % 50 == 0) v = rng() % 2 ? 0.0 : -0.0;
    Trace trace = Trace::from_valid_times(t);
    for (const auto& [name, values] : s) ASSERT_TRUE(trace.insert_signal(name, values).has_value());
    for (const char* op : {"always", "eventually", "historically", "once"})
      for (const char* w : windows)
        for (const char* body : bodies) {
          std::string text = std::string(op) + w + "(" + body + ")";
          // For step 0.1 the window is rewritten in time: std::stod(w + 1) reads the lower bound
          // after '[' and stops at the comma, the text after the comma gives the upper bound, and
          // both are scaled, so [3, 250] becomes [0.300000, 25.000000].
          if (step != 1.0) {
            // The same windows in samples.
            text = std::string(op) + "[" + std::to_string(std::stod(w + 1) * step) + ", " +
                   std::to_string(std::stod(std::strchr(w, ',') + 1) * step) + "](" + body + ")";
          }
          const Formula f = parse(text);
          // The reference: the body's signal made whole, then the window
          // over it (itself checked against the brute force above).
          auto body_signal = ref_signal(*f.children().items[0], t, n, s);
          Result<Vec> want = body_signal;
          if (body_signal) {
            const Interval& iv = *f.interval();
            const double lo = iv.lower, hi = iv.upper.value_or(kInf);
            const bool past = f.kind() == FormulaKind::Historically || f.kind() == FormulaKind::Once;
            const bool min = f.kind() == FormulaKind::Always || f.kind() == FormulaKind::Historically;
            // Past operators negate and swap the bounds, as ref_signal does.
            want = kv::window_extremum(*body_signal, t, n, past ? -hi : lo, past ? -lo : hi,
                                       min ? ExtremumMode::Minimum : ExtremumMode::Maximum);
          }
          auto got = kv::discrete_robustness_signal(f, t, n, s);
          ASSERT_EQ(got.has_value(), want.has_value()) << text;
          if (!want) {
            EXPECT_EQ(got.error(), want.error()) << text;
            continue;
          }
          expect_same_long(*got, *want, text);
          // Evaluating through a Trace must give the same signal as the vector form.
          auto through_trace = kv::robustness_signal(f, trace);
          ASSERT_TRUE(through_trace.has_value()) << text;
          expect_same_long(*through_trace, *want, text + " (trace)");
          if (HasFailure()) return;
        }
  }
}

// Until and Since over connectives and predicates on long traces make their
// operands a stretch at a time: against the operator over the operands made
// whole (itself checked against the brute force above), on regular and
// irregular grids, with zero results (whose sign the direct scans decide) and
// terms that make NaN.
TEST(DiscreteRobustness, StreamedUntilSinceMatchWhole) {
  Rng rng(8086);
  const std::size_t n = 40000;
  const char* operands[][2] = {{"x > 0", "y > 0"},
                               {"x > 0 and y < 0.5", "not (y == 0)"},
                               {"sqrt(x) > 0.5", "y >= 0"},
                               {"x / 4 > 0", "x > 0.25 or y < 0"},
                               {"x / y > 0", "x > 0.25"}};
  // Windows from a single instant to 700 time units, including [9, 9] and windows that start after
  // the sample.
  const char* windows[] = {"[0, 0]", "[0, 3]", "[0, 50]", "[2, 50]", "[0, 700]", "[9, 9]"};
  for (bool irregular : {false, true}) {
    Vec t(n);
    double now = 0;
    // Times advance by 1 on the regular grid, or by a drawn 0.5, 1 or 2 otherwise; both start at
    // the first gap, not at 0.
    for (double& x : t) x = now += irregular ? pick(rng, Vec{0.5, 1, 1, 1, 2}) : 1.0;
    Signals s;
    s["x"] = random_values(rng, n);
    s["y"] = random_values(rng, n);
    // Extra zeros of both signs in y, so not (y == 0), y >= 0 and x / y > 0 meet zero results and
    // zero divisors.
    for (double& v : s["y"])
      if (rng() % 20 == 0) v = pick(rng, Vec{0.0, -0.0, 0.0});
    Trace trace = Trace::from_valid_times(t);
    for (const auto& [name, values] : s) ASSERT_TRUE(trace.insert_signal(name, values).has_value());
    for (const char* op : {"until", "since"})
      for (const char* w : windows)
        for (const auto& pair : operands) {
          const std::string left = pair[0], right = pair[1];
          const std::string text = "(" + left + ") " + op + w + " (" + right + ")";
          const Formula f = parse(text);
          // Operands come from the reference alone; the operator is applied by the library's
          // whole-signal until_signal or since_signal.
          auto l = ref_signal(parse(left), t, n, s), r = ref_signal(parse(right), t, n, s);
          if (!l || !r) {
            // The left operand's error first, as the node-by-node walk finds it.
            auto got = kv::discrete_robustness_signal(f, t, n, s);
            ASSERT_FALSE(got.has_value()) << text;
            EXPECT_EQ(got.error(), !l ? l.error() : r.error()) << text;
            continue;
          }
          const Interval& iv = *f.interval();
          // The parsed interval supplies the bounds; a missing upper bound becomes infinity.
          const Vec want = std::string(op) == "until"
                               ? kv::until_signal(*l, *r, t, n, iv.lower, iv.upper.value_or(kInf))
                               : kv::since_signal(*l, *r, t, n, iv.lower, iv.upper.value_or(kInf));
          auto got = kv::discrete_robustness_signal(f, t, n, s);
          ASSERT_TRUE(got.has_value()) << text;
          expect_same_long(*got, want, text);
          auto through_trace = kv::robustness_signal(f, trace);
          ASSERT_TRUE(through_trace.has_value()) << text;
          expect_same_long(*through_trace, want, text + " (trace)");
          if (HasFailure()) return;
        }
  }
}

// Windows of thousands of samples on a regular grid, where Until and Since
// fold their blocks four samples at a time, with zero results whose sign the
// direct scans decide.
TEST(DiscreteRobustness, LongUntilSinceWindowsMatchReference) {
  Rng rng(1999);
  const std::size_t n = 9000;
  Vec t(n);
  for (std::size_t i = 0; i < n; ++i) t[i] = static_cast<double>(i);
  Vec l = random_values(rng, n), r = random_values(rng, n);
  for (std::size_t i = 0; i < n; ++i) {
    // One sample in 30 on each side is set to a zero of either sign, on top of the pool's zeros.
    if (rng() % 30 == 0) l[i] = pick(rng, Vec{0.0, -0.0});
    if (rng() % 30 == 0) r[i] = pick(rng, Vec{0.0, -0.0});
  }
  Vec l_nan = l;
  l_nan[rng() % n] = kNaN;
  // On the unit grid these windows span about 2500, 3000 and 2048 samples; [3, 3000] starts three
  // samples after the evaluation sample.
  for (auto [lo, hi] : std::vector<std::pair<double, double>>{{0, 2500}, {3, 3000}, {0, 2048}}) {
    const std::string what = "[" + std::to_string(lo) + ", " + std::to_string(hi) + "]";
    // The left operand is checked both plain and with a single NaN.
    for (const Vec* a : {static_cast<const Vec*>(&l), static_cast<const Vec*>(&l_nan)}) {
      expect_same_long(kv::until_signal(*a, r, t, n, lo, hi), ref_until(*a, r, t, n, lo, hi), "until " + what);
      expect_same_long(kv::since_signal(*a, r, t, n, lo, hi), ref_since(*a, r, t, n, lo, hi), "since " + what);
    }
    if (HasFailure()) return;
  }
}
