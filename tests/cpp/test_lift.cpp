/*
 * Exercises, with GoogleTest, the noise-lifting registry, the simulation expression trees, the sim
 * models and the stochastic systems built from them. Traces come from make_trace, and registries
 * lift them with seeded NoiseRng generators. Expected values are rebuilt from the kU42 uniforms,
 * so each test pins down exactly which draw lands where. Expressions are built with the c/bin/call
 * helpers, evaluated through eval0 or with an explicit state, and printed through debug. Models
 * are built through the model helper, then checked against their to_stochastic_system conversion
 * and against the rejection messages of the constructors.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "stats/lifting.hpp"
#include "stats/noise.hpp"
#include "stats/rng.hpp"
#include "stats/sim.hpp"

using kv::LiftingRegistry;
using kv::NoiseInteraction;
using kv::NoiseModel;
using kv::NoiseRng;
using kv::SimExpr;
using kv::SimModel;
using kv::StochasticSystem;
using kv::Trace;
using Kind = SimExpr::Kind;

namespace {

// Non-finite values used to probe the dt checks, the guarded arithmetic and the debug text of
// constants.
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The first uniforms of a generator seeded with 42 (the generator's known answers).
constexpr double kU42[] = {0.6818961923066714, 0.950275407672484, 0.4275164028565197, 0.6273605211973403};

// Unwraps a Result. On error it records a non-fatal failure carrying the error's display text,
// then throws so the test stops instead of reading an empty Result.
template <class T>
T ok(kv::Result<T> r) {
  if (!r) {
    ADD_FAILURE() << r.error().display();
    throw std::runtime_error("unexpected error");
  }
  return std::move(*r);
}

// Returns the error's display text, or "<ok>" on success, so that comparing against an expected
// message also fails readably when no error occurred.
template <class T>
std::string err(const kv::Result<T>& r) {
  return r ? std::string("<ok>") : r.error().display();
}
// Same as above for Status, which carries no value.
std::string err(const kv::Status& r) { return r ? std::string("<ok>") : r.error().display(); }

NoiseModel dirac(double v) { return ok(NoiseModel::dirac(v)); }
NoiseModel unit_uniform() { return ok(NoiseModel::uniform(0.0, 1.0)); }

// Insertion failures are reported through EXPECT_TRUE, but the trace is still returned so the test
// can go on.
Trace make_trace(std::vector<double> times, std::vector<std::pair<std::string, std::vector<double>>> signals) {
  Trace tr = ok(Trace::make(std::move(times)));
  for (auto& [name, values] : signals) EXPECT_TRUE(tr.insert_signal(name, std::move(values)));
  return tr;
}

// Quoting callback for debug_text: it wraps a name in double quotes with no escaping, which is why
// expected texts show names as "sin".
void simple_quote(std::string& out, std::string_view s) {
  out += '"';
  out += s;
  out += '"';
}

std::string debug(const SimExpr& e) {
  std::string s;
  e.debug_text(s, &simple_quote);
  return s;
}

SimExpr c(double v) { return SimExpr::constant(v); }
SimExpr bin(Kind k, SimExpr a, SimExpr b) { return SimExpr::binary(k, std::move(a), std::move(b)); }
SimExpr call1(const char* name, SimExpr a) {
  std::vector<SimExpr> args;
  args.push_back(std::move(a));
  return SimExpr::call(name, std::move(args));
}
SimExpr call2(const char* name, SimExpr a, SimExpr b) {
  std::vector<SimExpr> args;
  args.push_back(std::move(a));
  args.push_back(std::move(b));
  return SimExpr::call(name, std::move(args));
}

// Evaluates with no state, time 0 and no noise models, so any Prev or Noise read is out of range;
// the NaN cases below rely on that.
double eval0(const SimExpr& e) {
  NoiseRng rng(1);
  return e.eval({}, 0.0, {}, rng);
}

// ---- Lifting ------------------------------------------------------------------

TEST(Lifting, RegistryKeepsOneEntryPerNameInByteOrder) {
  // Same name inserted twice, so the later insert must replace the earlier one. Byte order puts
  // "X" (0x58) before "x" (0x78).
  LiftingRegistry reg;
  EXPECT_TRUE(reg.is_empty());
  EXPECT_TRUE(reg.variable_names().empty());
  reg.insert("x", dirac(1.0), NoiseInteraction::Additive);
  reg.insert("X", dirac(2.0), NoiseInteraction::Additive);
  reg.insert("x", dirac(3.0), NoiseInteraction::Multiplicative);
  ASSERT_EQ(reg.variable_names(), (std::vector<std::string_view>{"X", "x"}));
  const kv::LiftEntry* e = reg.entry("x");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->interaction, NoiseInteraction::Multiplicative);
  EXPECT_EQ(std::get<kv::noise::Dirac>(e->model.kind).value, 3.0);
}

TEST(Lifting, DiracCombinesByInteraction) {
  struct Case {
    double value;
    NoiseInteraction how;
    std::vector<double> expected;
  };
  // Additive adds the Dirac value to each sample (1+0.5=1.5, -2+0.5=-1.5, 4+0.5=4.5).
  // Multiplicative scales each sample (-2*0.5=-1). A zero Dirac zeroes the signal.
  const Case cases[] = {
      {0.5, NoiseInteraction::Additive, {1.5, -1.5, 4.5}},
      {0.5, NoiseInteraction::Multiplicative, {0.5, -1.0, 2.0}},
      {0.0, NoiseInteraction::Multiplicative, {0.0, 0.0, 0.0}},
  };
  const Trace base = make_trace({0, 1, 2}, {{"x", {1.0, -2.0, 4.0}}});
  for (const Case& cs : cases) {
    LiftingRegistry reg;
    reg.insert("x", dirac(cs.value), cs.how);
    const Trace out = ok(reg.lift(base, 42));
    EXPECT_EQ(*out.signal("x"), cs.expected);
    // Lifting touches only signal values; the time axis is copied unchanged.
    EXPECT_EQ(out.times(), base.times());
  }
}

TEST(Lifting, DrawsGoByNameThenTime) {
  // Registered b first; a is still drawn first because signals go in name order.
  LiftingRegistry reg;
  // "ghost" has no matching signal in the trace, so it must consume no draws; "c" is unregistered
  // and passes through unchanged.
  reg.insert("b", unit_uniform(), NoiseInteraction::Additive);
  reg.insert("a", unit_uniform(), NoiseInteraction::Multiplicative);
  reg.insert("ghost", unit_uniform(), NoiseInteraction::Additive);
  const Trace base = make_trace({0, 1}, {{"b", {10.0, 20.0}}, {"a", {1.0, 2.0}}, {"c", {7.0, 8.0}}});
  const Trace out = ok(reg.lift(base, 42));
  // "a" takes the first two uniforms (one per time step) and "b" the next two, even though "b" was
  // registered first.
  EXPECT_EQ(*out.signal("a"), (std::vector<double>{1.0 * kU42[0], 2.0 * kU42[1]}));
  EXPECT_EQ(*out.signal("b"), (std::vector<double>{10.0 + kU42[2], 20.0 + kU42[3]}));
  EXPECT_EQ(*out.signal("c"), (std::vector<double>{7.0, 8.0}));
  EXPECT_EQ(out.signal("ghost"), nullptr);
  EXPECT_EQ(out.variables(), base.variables());
}

TEST(Lifting, SameSeedSameTraceOtherSeedOtherTrace) {
  LiftingRegistry reg;
  reg.insert("x", ok(NoiseModel::gaussian(0.0, 1.0)), NoiseInteraction::Additive);
  const Trace base = make_trace({0, 1, 2, 3}, {{"x", {0, 0, 0, 0}}});
  // Equal seeds must give equal draws and different seeds different ones.
  EXPECT_EQ(*ok(reg.lift(base, 7)).signal("x"), *ok(reg.lift(base, 7)).signal("x"));
  EXPECT_NE(*ok(reg.lift(base, 7)).signal("x"), *ok(reg.lift(base, 8)).signal("x"));
}

TEST(Lifting, EmptyRegistryCopiesAndDrawsNothing) {
  LiftingRegistry reg;
  const Trace base = make_trace({0, 1}, {{"x", {1, 2}}});
  const Trace out = ok(reg.lift(base, 3));
  // With no entries, lift is a plain copy.
  EXPECT_EQ(*out.signal("x"), *base.signal("x"));
  Trace target = base;
  NoiseRng rng(42);
  EXPECT_TRUE(reg.lift_into(base, rng, target));
  // lift_into must not touch the generator, so the next uniform is still the first one for seed
  // 42.
  EXPECT_EQ(rng.uniform(), kU42[0]);
}

TEST(Lifting, OverflowIsNotFinite) {
  LiftingRegistry reg;
  reg.insert("x", ok(NoiseModel::uniform(2.0, 3.0)), NoiseInteraction::Multiplicative);
  // A multiplier of at least 2 times 1e308 exceeds the largest double and yields inf, which both
  // entry points must reject.
  const Trace base = make_trace({0, 1}, {{"x", {1.0, 1e308}}});
  EXPECT_EQ(err(reg.lift(base, 1)), "a trace value was not finite: inf");
  Trace target = base;
  NoiseRng rng(1);
  EXPECT_EQ(err(reg.lift_into(base, rng, target)), "a trace value was not finite: inf");
}

TEST(Lifting, LiftIntoMatchesLiftAndReusesStorage) {
  LiftingRegistry reg;
  reg.insert("a", ok(NoiseModel::gaussian(1.0, 2.0)), NoiseInteraction::Additive);
  reg.insert("b", ok(NoiseModel::student_t(3.0, 0.0, 1.0)), NoiseInteraction::Multiplicative);
  // 1000 samples; "c" is an unregistered copy of "a" and must still match between lift_into and
  // lift.
  std::vector<double> a(1000), b(1000), t(1000);
  for (int i = 0; i < 1000; ++i) t[i] = i, a[i] = std::sin(i), b[i] = std::cos(i);
  const Trace base = make_trace(t, {{"a", a}, {"b", b}, {"c", a}});
  Trace target = base;
  // Buffer address taken before two lift_into calls and compared at the end: lift_into must write
  // into the existing signal storage instead of reallocating it.
  const double* storage = target.signal("a")->data();
  for (std::uint64_t seed : {5u, 6u}) {
    NoiseRng rng(seed);
    ASSERT_TRUE(reg.lift_into(base, rng, target));
    const Trace expected = ok(reg.lift(base, seed));
    EXPECT_EQ(target.signals(), expected.signals());
  }
  EXPECT_EQ(target.signal("a")->data(), storage);
}

TEST(Lifting, LiftIntoRefusesAMismatchedOutput) {
  LiftingRegistry reg;
  reg.insert("x", dirac(1.0), NoiseInteraction::Additive);
  const Trace base = make_trace({0, 1, 2}, {{"x", {1, 2, 3}}});
  // One target lacks the signal "x"; the other has 2 samples where the base has 3.
  Trace unnamed = make_trace({0, 1, 2}, {{"y", {1, 2, 3}}});
  Trace shorter = make_trace({0, 1}, {{"x", {1, 2}}});
  NoiseRng rng(1);
  EXPECT_EQ(reg.lift_into(base, rng, unnamed).error().kind(), kv::CoreError::Kind::MissingVariable);
  const auto st = reg.lift_into(base, rng, shorter);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), kv::CoreError::Kind::SignalLength);
  // n1 is the target's length (2), n2 the base's length (3).
  EXPECT_EQ(st.error().n1(), 2u);
  EXPECT_EQ(st.error().n2(), 3u);
}

TEST(Lifting, WorkersWithTheirOwnGeneratorsAgreeWithOneThread) {
  LiftingRegistry reg;
  reg.insert("x", ok(NoiseModel::gaussian(0.0, 1.0)), NoiseInteraction::Additive);
  std::vector<double> t(500), x(500, 1.0);
  for (int i = 0; i < 500; ++i) t[i] = i;
  const Trace base = make_trace(t, {{"x", x}});
  // Each of the 4 workers takes draws i = w, w+4, w+8, …, so every index of sums is written by
  // exactly one thread and no two threads write the same element.
  constexpr int kDraws = 64;
  std::vector<double> sums(kDraws);
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&, w] {
      // Each worker owns its output trace and creates a fresh generator per draw; only the
      // registry and the base trace are shared across workers.
      Trace out = base;
      for (int i = w; i < kDraws; i += 4) {
        NoiseRng rng(100 + i);
        // On failure the worker stops early and leaves its sums at zero, so the comparison below
        // fails.
        if (!reg.lift_into(base, rng, out)) return;
        double s = 0;
        for (double v : *out.signal("x")) s += v;
        sums[i] = s;
      }
    });
  // Join before reading sums, so all writes are visible.
  for (auto& th : workers) th.join();
  for (int i = 0; i < kDraws; ++i) {
    const Trace lifted = ok(reg.lift(base, 100 + i));
    double s = 0;
    for (double v : *lifted.signal("x")) s += v;
    // Exact equality holds because the same seed gives the same values, summed in the same order.
    EXPECT_EQ(sums[i], s);
  }
}

// ---- Simulation expressions ---------------------------------------------------

TEST(SimExpr, DebugText) {
  struct Case {
    SimExpr e;
    const char* text;
  };
  // Constants always print with a fractional part ("1.0"), large ones in exponent form, and NaN
  // and -inf by name. Call arguments print inside brackets.
  const Case cases[] = {
      {bin(Kind::Add, SimExpr::prev(0), c(1.0)), "Add(Prev(0), Const(1.0))"},
      {bin(Kind::Div, c(2.0), SimExpr::time()), "Div(Const(2.0), Time)"},
      {c(1e20), "Const(1e20)"},
      {c(0.5), "Const(0.5)"},
      {c(kNaN), "Const(NaN)"},
      {c(-kInf), "Const(-inf)"},
      {call1("sin", SimExpr::prev(0)), "Call(\"sin\", [Prev(0)])"},
      {SimExpr::call("f", {}), "Call(\"f\", [])"},
      {bin(Kind::Mul, call2("max", SimExpr::noise(2), bin(Kind::Sub, SimExpr::time(), c(3))), SimExpr::noise(1)),
       "Mul(Call(\"max\", [Noise(2), Sub(Time, Const(3.0))]), Noise(1))"},
  };
  for (const Case& cs : cases) EXPECT_EQ(debug(cs.e), cs.text);
  const SimExpr e = bin(Kind::Add, SimExpr::prev(0), c(1.0));
  // A clone must print identically to its source.
  const SimExpr copy = e.clone();
  EXPECT_EQ(debug(copy), debug(e));
}

TEST(SimExpr, ValidationMessages) {
  struct Case {
    SimExpr e;
    bool allow_prev;
    const char* message;
  };
  // Two variables, one noise source.
  const Case cases[] = {
      {SimExpr::prev(0), false, "an init expression cannot read Prev; the initial state has no previous step"},
      {SimExpr::prev(2), true, "Prev(2) is out of range for 2 variables"},
      {SimExpr::noise(1), true, "Noise(1) is out of range for 1 noise sources"},
      {call1("atan", SimExpr::prev(0)), true, "unknown function `atan`"},
      {call1("min", SimExpr::prev(0)), true, "`min` takes 2 argument(s), got 1"},
      {call1("pow", SimExpr::prev(0)), true, "`pow` takes 2 argument(s), got 1"},
      {call2("sin", SimExpr::noise(0), SimExpr::noise(0)), true, "`sin` takes 1 argument(s), got 2"},
      // The call's name is checked before its arguments; left before right.
      {call1("atan", SimExpr::prev(9)), true, "unknown function `atan`"},
      {bin(Kind::Add, SimExpr::noise(5), SimExpr::prev(9)), true, "Noise(5) is out of range for 1 noise sources"},
      {bin(Kind::Add, c(1), call2("max", SimExpr::time(), SimExpr::prev(7))), true,
       "Prev(7) is out of range for 2 variables"},
  };
  // validate is called with 2 variables and 1 noise source; allow_prev is false only for init
  // expressions.
  for (const Case& cs : cases) {
    EXPECT_EQ(err(cs.e.validate(2, 1, cs.allow_prev)), std::string("invalid sim model configuration: ") + cs.message);
  }
  // pow with Prev(1) and Noise(0) is within range for both counts and passes.
  EXPECT_TRUE(call2("pow", SimExpr::prev(1), SimExpr::noise(0)).validate(2, 1, true));
}

TEST(SimExpr, GuardedEvaluation) {
  struct Case {
    SimExpr e;
    double expected;
  };
  // Per these cases, exp clamps its argument to ±87.
  const double kE87 = std::exp(87.0);
  // Per these cases, a denominator of magnitude 1e-10 or zero gives 1e38, while 1e-8 and 1e-9
  // divide normally. ln of a non-positive or NaN argument gives log(1e-38), and log of 0 gives
  // -38. sqrt of a negative or NaN argument gives 0. min and max ignore a NaN operand.
  const Case cases[] = {
      {bin(Kind::Div, c(1), c(0)), 1e38},
      {bin(Kind::Div, c(0), c(0)), 1e38},
      {bin(Kind::Div, c(-1), c(-1e-10)), 1e38},
      {bin(Kind::Div, c(1), c(1e-8)), 1.0 / 1e-8},
      {bin(Kind::Div, c(3), c(1e-9)), 3.0 / 1e-9},
      {bin(Kind::Sub, c(5), c(7)), -2.0},
      {call1("exp", c(1000)), kE87},
      {call1("exp", c(-1000)), std::exp(-87.0)},
      {call1("ln", c(0)), std::log(1e-38)},
      {call1("ln", c(-5)), std::log(1e-38)},
      {call1("ln", c(kNaN)), std::log(1e-38)},
      {call1("log", c(0)), -38.0},
      {call1("sqrt", c(-4)), 0.0},
      {call1("sqrt", c(kNaN)), 0.0},
      {call1("sqrt", c(9)), 3.0},
      {call1("abs", c(-2.5)), 2.5},
      {call1("floor", c(-1.5)), -2.0},
      {call1("ceil", c(-1.5)), -1.0},
      {call2("min", c(kNaN), c(3)), 3.0},
      {call2("min", c(3), c(kNaN)), 3.0},
      {call2("max", c(kNaN), c(3)), 3.0},
      {call2("max", c(2), c(3)), 3.0},
      {call2("pow", c(2), c(10)), 1024.0},
  };
  for (const Case& cs : cases) EXPECT_EQ(eval0(cs.e), cs.expected) << debug(cs.e);
  // NaN comes from exp(NaN), from an unknown function, from Prev and Noise reads with no state or
  // noise, from 1/NaN and from sin called with no arguments.
  const SimExpr nan_cases[] = {call1("exp", c(kNaN)), call1("atan", c(1)), SimExpr::prev(0), SimExpr::noise(0),
                               bin(Kind::Div, c(1), c(kNaN)), SimExpr::call("sin", {})};
  for (const SimExpr& e : nan_cases) EXPECT_TRUE(std::isnan(eval0(e))) << debug(e);
}

TEST(SimExpr, EvaluationOrderFixesTheDraws) {
  const std::vector<NoiseModel> noise{unit_uniform()};
  const double state[] = {10.0, 20.0};
  struct Case {
    SimExpr e;
    double expected;
    int draws;  // uniforms consumed
  };
  // Each Noise(0) evaluated draws one uniform, left operand before right. sin and exp read only
  // their first argument, so the second is skipped: in the min case, the draws are min's first
  // argument (u0) then exp's first (u1), two in all. atan is unknown, yields NaN and still
  // consumes one draw. Time*Prev(0) = 2.5*10 = 25 with no draws.
  const Case cases[] = {
      {bin(Kind::Sub, SimExpr::noise(0), SimExpr::noise(0)), kU42[0] - kU42[1], 2},
      {bin(Kind::Div, SimExpr::noise(0), bin(Kind::Add, SimExpr::noise(0), SimExpr::prev(1))),
       kU42[0] / (kU42[1] + 20.0), 2},
      // Arguments a function does not read are never evaluated.
      {call2("sin", SimExpr::noise(0), SimExpr::noise(0)), std::sin(kU42[0]), 1},
      {call2("atan", SimExpr::noise(0), SimExpr::noise(0)), kNaN, 1},
      {call2("min", SimExpr::noise(0), call2("exp", SimExpr::noise(0), SimExpr::noise(0))),
       std::fmin(kU42[0], std::exp(kU42[1])), 2},
      {bin(Kind::Mul, SimExpr::time(), SimExpr::prev(0)), 2.5 * 10.0, 0},
  };
  for (const Case& cs : cases) {
    NoiseRng rng(42);
    const double v = cs.e.eval(state, 2.5, noise, rng);
    if (std::isnan(cs.expected))
      EXPECT_TRUE(std::isnan(v));
    else
      EXPECT_EQ(v, cs.expected) << debug(cs.e);
    // The next uniform drawn shows how many the expression consumed.
    EXPECT_EQ(rng.uniform(), kU42[cs.draws]) << debug(cs.e);
  }
}

TEST(SimExpr, DeepTreesNeedNoStack) {
  // Left-deep: ((0 + 1) + 1) + ...
  constexpr int kLeft = 300000;
  SimExpr left = c(0);
  // A left-deep chain of 300000 additions: evaluation and validation must not recurse along it.
  for (int i = 0; i < kLeft; ++i) left = bin(Kind::Add, std::move(left), c(1));
  EXPECT_EQ(eval0(left), kLeft);
  EXPECT_TRUE(left.validate(1, 0, true));
  // Right-deep: 1 + (1 + (... + 0)), which needs a tall evaluation stack.
  constexpr int kRight = 4000;
  SimExpr right = c(0);
  // The right-deep chain keeps 4000 pending additions during evaluation.
  for (int i = 0; i < kRight; ++i) right = bin(Kind::Add, c(1), std::move(right));
  EXPECT_EQ(eval0(right), kRight);
  SimExpr calls = SimExpr::prev(0);
  for (int i = 0; i < kRight; ++i) calls = call1("abs", std::move(calls));
  EXPECT_TRUE(calls.validate(1, 0, true));
  std::string text;
  calls.debug_text(text, &simple_quote);
  // Each abs wrapper adds `Call("abs", [` and `])`, 15 characters together, so the length is 7 +
  // 4000*15 = 60007.
  EXPECT_EQ(text.size(), std::string("Prev(0)").size() + kRight * std::string("Call(\"abs\", [])").size());
  const SimExpr copy = calls.clone();
  const double st[] = {-3.0};
  NoiseRng rng(1);
  // The clone of the deep chain still evaluates: abs applied 4000 times to -3 gives 3.
  EXPECT_EQ(copy.eval(st, 0.0, {}, rng), 3.0);
}

// ---- Models and systems -------------------------------------------------------

kv::Result<SimModel> model(std::vector<std::string> vars, double dt, std::uint64_t horizon, std::vector<SimExpr> init,
                           std::vector<SimExpr> advance, std::vector<NoiseModel> noise = {}) {
  // Forwards to SimModel::make; the noise list is empty unless given.
  return SimModel::make(std::move(vars), dt, horizon, std::move(init), std::move(advance), std::move(noise));
}

TEST(SimModel, ConstructorChecksInOrder) {
  struct Case {
    kv::Result<SimModel> m;
    const char* message;
  };
  // Checks run in this order: dt, horizon, variable count, uniqueness, expression counts, init
  // validation, advance validation. So the NaN dt is reported despite horizon 0, and Prev in init
  // is reported before the out-of-range Noise(3) in advance. -0.0 is rejected and printed as "-0".
  Case cases[] = {
      {model({"x"}, 0.0, 3, {c(0)}, {c(0)}), "dt must be finite and positive, got 0"},
      {model({"x"}, -0.0, 3, {c(0)}, {c(0)}), "dt must be finite and positive, got -0"},
      {model({"x"}, kNaN, 0, {c(0)}, {c(0)}), "dt must be finite and positive, got NaN"},
      {model({"x"}, kInf, 3, {c(0)}, {c(0)}), "dt must be finite and positive, got inf"},
      {model({"x"}, 1.0, 0, {c(0)}, {c(0)}), "horizon must be positive"},
      {model({}, 1.0, 1, {}, {}), "at least one variable is required"},
      {model({"a", "b", "a"}, 1.0, 1, {}, {}), "variable names must be unique, but `a` is repeated"},
      {model({"a", "b"}, 1.0, 1, {c(0)}, {c(0), c(0)}),
       "init and advance each need one expression per variable, got 1 and 2 for 2 variables"},
      {model({"a"}, 1.0, 1, {SimExpr::prev(0)}, {SimExpr::noise(3)}),
       "an init expression cannot read Prev; the initial state has no previous step"},
      {model({"a"}, 1.0, 1, {c(0)}, {SimExpr::noise(1)}, {unit_uniform()}),
       "Noise(1) is out of range for 1 noise sources"},
  };
  for (Case& cs : cases) EXPECT_EQ(err(cs.m), std::string("invalid sim model configuration: ") + cs.message);
}

TEST(SimModel, CounterAndTimeSemantics) {
  // Horizon 3 yields 4 samples, the initial state plus 3 steps. The model has no noise, so the
  // seed cannot change the result.
  const SimModel counter = ok(model({"x"}, 1.0, 3, {c(0)}, {bin(Kind::Add, SimExpr::prev(0), c(1))}));
  for (std::uint64_t seed : {0u, 42u}) {
    const Trace tr = ok(counter.simulate(seed));
    EXPECT_EQ(tr.times(), (std::vector<double>{0, 1, 2, 3}));
    EXPECT_EQ(*tr.signal("x"), (std::vector<double>{0, 1, 2, 3}));
  }
  // An advance expression reads the time of the state it advances from.
  const SimModel clock = ok(model({"x"}, 0.5, 2, {c(9)}, {SimExpr::time()}));
  const Trace tr = ok(clock.simulate(1));
  EXPECT_EQ(tr.times(), (std::vector<double>{0, 0.5, 1.0}));
  // x at t=0.5 is 0.0, the time of the state being advanced from.
  EXPECT_EQ(*tr.signal("x"), (std::vector<double>{9, 0.0, 0.5}));
  // Times are a running sum of dt, not k * dt.
  const Trace tenth = ok(ok(model({"x"}, 0.1, 3, {c(0)}, {c(0)})).simulate(1));
  // Expected times are built by repeated addition so they match the running sum bit for bit.
  EXPECT_EQ(tenth.times(), (std::vector<double>{0.0, 0.1, 0.1 + 0.1, 0.1 + 0.1 + 0.1}));
}

TEST(SimModel, DrawsGoInitsThenStepsInVariableOrder) {
  // Variables declared z, a: the draws follow declaration order, the trace name order.
  const SimModel m = ok(model({"z", "a"}, 1.0, 1, {SimExpr::noise(0), bin(Kind::Mul, SimExpr::noise(0), c(10))},
                              {bin(Kind::Add, SimExpr::prev(0), SimExpr::noise(0)),
                               bin(Kind::Sub, SimExpr::prev(0), SimExpr::prev(1))},
                              {unit_uniform()}));
  const Trace tr = ok(m.simulate(42));
  EXPECT_EQ(tr.variables(), (std::vector<std::string>{"a", "z"}));
  // Draws: init z = u0, init a = 10*u1, step z = u0+u2. Step a = z_prev - a_prev = u0 - 10*u1 and
  // draws nothing.
  EXPECT_EQ(*tr.signal("z"), (std::vector<double>{kU42[0], kU42[0] + kU42[2]}));
  EXPECT_EQ(*tr.signal("a"), (std::vector<double>{kU42[1] * 10.0, kU42[0] - kU42[1] * 10.0}));
}

TEST(SimModel, SystemSimulatesLikeTheModel) {
  // Two noise sources, so each step draws from both models, in the order the expressions read
  // them.
  const SimModel m = ok(model({"x", "v"}, 0.01, 200, {SimExpr::noise(0), c(0)},
                              {bin(Kind::Add, SimExpr::prev(0), bin(Kind::Mul, SimExpr::prev(1), c(0.01))),
                               bin(Kind::Add, SimExpr::prev(1), SimExpr::noise(1))},
                              {ok(NoiseModel::gaussian(0, 1)), ok(NoiseModel::gamma(0.5, 2))}));
  const StochasticSystem sys = ok(kv::to_stochastic_system(m));
  EXPECT_EQ(sys.variables, m.variables);
  for (std::uint64_t seed : {1u, 99u}) {
    const Trace a = ok(m.simulate(seed));
    const Trace b = ok(sys.simulate(seed));
    EXPECT_EQ(a.times(), b.times());
    EXPECT_EQ(a.signals(), b.signals());
    // Simulating twice with one seed must give the same signals.
    EXPECT_EQ(ok(m.simulate(seed)).signals(), a.signals());
  }
  EXPECT_NE(ok(m.simulate(1)).signals(), ok(m.simulate(2)).signals());
}

TEST(SimModel, NonFiniteResultsFailTheSimulation) {
  const SimModel far = ok(model({"x"}, 1e308, 2, {c(0)}, {c(0)}));
  // dt 1e308 makes the second step's time 2e308, which overflows to inf.
  EXPECT_EQ(err(far.simulate(1)), "a trace time was not finite: inf");
  const SimModel blowup = ok(model({"x"}, 1.0, 2, {c(1e200)}, {bin(Kind::Mul, SimExpr::prev(0), c(1e200))}));
  // 1e200 * 1e200 overflows to inf at the first step.
  EXPECT_EQ(err(blowup.simulate(1)), "a trace value was not finite: inf");
  // The first column in declaration order with a bad value is reported.
  const SimModel two = ok(model({"b", "a"}, 1.0, 1, {c(0), c(0)}, {call2("pow", c(0), c(-1)), c(kNaN)}));
  EXPECT_EQ(err(two.simulate(1)), "a trace value was not finite: inf");
}

TEST(SimModel, HorizonsBeyondMemoryFailBeforeWork) {
  // With two variables, even 2^40 steps need about 16 TiB of samples. The test expects bad_alloc
  // from both the model and the converted system.
  for (std::uint64_t h : {std::uint64_t{1} << 63, ~std::uint64_t{0}, std::uint64_t{1} << 40}) {
    const SimModel m = ok(model({"x", "y"}, 1.0, h, {c(0), c(0)}, {c(0), c(0)}));
    EXPECT_THROW((void)m.simulate(1), std::bad_alloc) << h;
    const StochasticSystem sys = ok(kv::to_stochastic_system(m));
    EXPECT_THROW((void)sys.simulate(1), std::bad_alloc) << h;
  }
}

TEST(StochasticSystem, ChecksAndEmittedCounts) {
  // init2 always emits 2 values and step2 echoes its input, so a three-variable system fails at
  // once with 2 against 3.
  auto init2 = [](NoiseRng&) { return std::vector<double>{1.0, 2.0}; };
  auto step2 = [](std::span<const double> s, double, NoiseRng&) { return std::vector<double>(s.begin(), s.end()); };
  EXPECT_EQ(err(StochasticSystem::make({"x"}, init2, step2, 0.0, 1)),
            "invalid stochastic system configuration: dt must be finite and positive, got 0");
  EXPECT_EQ(err(StochasticSystem::make({"x", "x"}, init2, step2, 1.0, 1)),
            "invalid stochastic system configuration: variable names must be unique, but `x` is repeated");
  EXPECT_EQ(err(StochasticSystem::make({"x"}, nullptr, step2, 1.0, 1)),
            "invalid stochastic system configuration: the initial-state and step operations are required");
  const StochasticSystem three = ok(StochasticSystem::make({"a", "b", "c"}, init2, step2, 1.0, 2));
  EXPECT_EQ(err(three.simulate(1)), "invalid stochastic system configuration: the system emitted 2 values but has 3 variables");
  // shrink drops the last value, so the first step emits 1 value for 2 variables.
  auto shrink = [](std::span<const double> s, double, NoiseRng&) { return std::vector<double>(s.begin(), s.end() - 1); };
  const StochasticSystem bad_step = ok(StochasticSystem::make({"a", "b"}, init2, shrink, 1.0, 2));
  EXPECT_EQ(err(bad_step.simulate(1)), "invalid stochastic system configuration: the system emitted 1 values but has 2 variables");
  const StochasticSystem fine = ok(StochasticSystem::make({"b", "a"}, init2, step2, 1.0, 2));
  const Trace tr = ok(fine.simulate(1));
  // Values bind to variables by declaration position: "b" gets 1 and "a" gets 2, held for all 3
  // samples.
  EXPECT_EQ(*tr.signal("b"), (std::vector<double>{1, 1, 1}));
  EXPECT_EQ(*tr.signal("a"), (std::vector<double>{2, 2, 2}));
}

}  // namespace

namespace {

// Gaussian and uniform lifts draw in blocks; the values must be those of one
// sample() per value, across block boundaries and for both interactions.
TEST(Lifting, BlockDrawsEqualOneDrawPerValue) {
  // A 700-value signal, so that block draws are compared with single draws over many consecutive
  // values.
  std::vector<double> times(700), base(700);
  for (std::size_t i = 0; i < times.size(); ++i) {
    times[i] = static_cast<double>(i);
    base[i] = std::sin(0.1 * static_cast<double>(i));
  }
  // Results are dereferenced directly; both parameter sets are valid.
  for (auto model : {*NoiseModel::gaussian(0.5, 2.0), *NoiseModel::uniform(-1.0, 3.0)}) {
    for (auto how : {NoiseInteraction::Additive, NoiseInteraction::Multiplicative}) {
      auto trace = *Trace::make(times);
      ASSERT_TRUE(trace.insert_signal("x", base));
      LiftingRegistry reg;
      // The model is cloned because the original is still needed below to draw the reference
      // values.
      reg.insert("x", model.clone(), how);
      auto lifted = reg.lift(trace, 77);
      ASSERT_TRUE(lifted);
      // Same seed as the lift, so each sample() call below must reproduce the lift's draw for that
      // index.
      NoiseRng rng(77);
      const auto& got = *lifted->signal("x");
      for (std::size_t i = 0; i < base.size(); ++i) {
        const double d = model.sample(rng);
        const double want = how == NoiseInteraction::Additive ? base[i] + d : base[i] * d;
        // Bit patterns are compared, so even a difference in the sign of zero or in NaN payloads
        // counts as a mismatch.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(want)) << i;
      }
    }
  }
}

}  // namespace
