// WGSL generation, the fixed texts, and the GPU runs on whatever device the
// machine has (a software Vulkan device in CI). Device tests skip without one.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "gpu/count.hpp"
#include "gpu/gpu_error.hpp"
#include "gpu/runtime.hpp"
#include "gpu/shader.hpp"
#include "gpu/wgsl.hpp"
#include "semantics/discrete.hpp"
#include "semantics/robustness.hpp"
#include "stats/smc.hpp"
#include "test_util.hpp"

using namespace kv;
using kvtest::make_trace;
using kvtest::parse_ok;

namespace {

std::vector<std::string> vars(std::initializer_list<const char*> names) { return {names.begin(), names.end()}; }

std::string lower(const char* text, const std::vector<std::string>& variables, std::string* root = nullptr) {
  WgslLetWriter w;
  auto r = formula_to_wgsl(w, parse_ok(text), variables, wgsl_accessor("state[{}u]"));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  if (root && r) *root = *r;
  return w.text;
}

std::string lower_error(const char* text, const std::vector<std::string>& variables) {
  WgslLetWriter w;
  auto r = formula_to_wgsl(w, parse_ok(text), variables, wgsl_accessor("state[{}u]"));
  EXPECT_FALSE(r.has_value());
  return r ? "" : r.error().display();
}

// Standard normal distribution function.
double phi(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

// |k - n p| within five binomial standard deviations.
void expect_binomial(std::uint64_t k, std::uint64_t n, double p) {
  const double sd = std::sqrt(static_cast<double>(n) * p * (1 - p));
  EXPECT_LE(std::fabs(static_cast<double>(k) - static_cast<double>(n) * p), 5 * sd + 1) << k << " of " << n
                                                                                         << " against p = " << p;
}

}  // namespace

TEST(Wgsl, Numbers) {
  EXPECT_EQ(wgsl_number(2.0), "2.0");
  EXPECT_EQ(wgsl_number(0.5), "0.5");
  EXPECT_EQ(wgsl_number(-3.0), "-3.0");
  EXPECT_EQ(wgsl_number(1e16), "1e16");
  EXPECT_EQ(wgsl_number(1.5e-5), "1.5e-5");
  EXPECT_EQ(wgsl_number(0.1), "0.1");
  EXPECT_EQ(wgsl_number(INFINITY), "inf");
}

TEST(Wgsl, PredicatesAndConnectives) {
  std::string root;
  EXPECT_EQ(lower("x > 2", vars({"x"}), &root),
            "    let v0 = state[0u];\n    let v1 = f32(2.0);\n    let v2 = v0 - v1;\n");
  EXPECT_EQ(root, "v2");
  EXPECT_EQ(lower("x < 2", vars({"x"})), "    let v0 = state[0u];\n    let v1 = f32(2.0);\n    let v2 = v1 - v0;\n");
  EXPECT_NE(lower("x == y", vars({"x", "y"})).find("let v2 = -abs(v0 - v1);"), std::string::npos);
  EXPECT_NE(lower("x != y", vars({"x", "y"})).find("let v2 = abs(v0 - v1);"), std::string::npos);
  const std::string t = lower("(not x > 1) and (y < 3 or z == 0)", vars({"x", "y", "z"}), &root);
  EXPECT_EQ(t,
            "    let v0 = state[0u];\n    let v1 = f32(1.0);\n    let v2 = v0 - v1;\n    let v3 = -v2;\n"
            "    let v4 = state[1u];\n    let v5 = f32(3.0);\n    let v6 = v5 - v4;\n    let v7 = state[2u];\n"
            "    let v8 = f32(0.0);\n    let v9 = -abs(v7 - v8);\n    let v10 = max(v6, v9);\n"
            "    let v11 = min(v3, v10);\n");
  EXPECT_EQ(root, "v11");
  EXPECT_NE(lower("(x > 0) -> (y > 0)", vars({"x", "y"})).find("let v6 = max(-v2, v5);"), std::string::npos);
}

TEST(Wgsl, TermTemplates) {
  struct Case {
    const char* formula;
    const char* last;
  } cases[] = {
      {"x / y > 0", "let v2 = select(v0 / v1, 1e38, abs(v1) < 1e-9);"},
      {"x % y > 0", "let v2 = select(v0 % v1, 0.0, abs(v1) < 1e-9);"},
      {"x ^ y > 0", "let v2 = pow(v0, v1);"},
      {"sqrt(x) > 0", "let v1 = sqrt(max(v0, 0.0));"},
      {"exp(x) > 0", "let v1 = exp(clamp(v0, -87.0, 87.0));"},
      {"ln(x) > 0", "let v1 = log(max(v0, 1e-38));"},
      {"log(x) > 0", "let v1 = log(max(v0, 1e-38)) / 2.302585093;"},
      {"abs(x) > 0", "let v1 = abs(v0);"},
      {"floor(x) > 0", "let v1 = floor(v0);"},
      {"min(x, y) > 0", "let v2 = min(v0, v1);"},
      {"max(x, y) > 0", "let v2 = max(v0, v1);"},
  };
  for (const auto& c : cases) EXPECT_NE(lower(c.formula, vars({"x", "y"})).find(c.last), std::string::npos) << c.formula;
}

TEST(Wgsl, Refusals) {
  EXPECT_EQ(lower_error("sin(x, y) > 0", vars({"x", "y"})),
            "unknown function `sin` applied to 2 argument(s); supported functions are abs, sqrt, exp, ln, log, sin, "
            "cos, tan, floor, ceil, min, max");
  EXPECT_NE(lower_error("min(x) > 0", vars({"x"})).find("`min` applied to 1 argument(s)"), std::string::npos);
  EXPECT_NE(lower_error("x > 0", vars({})).find("no value available for variable `x`"), std::string::npos);
  EXPECT_EQ(lower_error("always (x > 0)", vars({"x"})),
            "could not transpile to a GPU shader: the GPU path cannot evaluate `always` here; run this formula on the "
            "CPU monitor");
  EXPECT_NE(lower_error("x > 0 and P >= 0.5 (x > 1)", vars({"x"})).find("`the probabilistic operator P`"),
            std::string::npos);
}

TEST(Wgsl, FreshWritersStartAtZero) {
  EXPECT_EQ(lower("x > 1", vars({"x"})).substr(0, 12), "    let v0 =");
  EXPECT_EQ(lower("x > 1", vars({"x"})).substr(0, 12), "    let v0 =");
}

TEST(Wgsl, FaultTrackingAddsChecksOnly) {
  WgslLetWriter w;
  w.track_faults = true;
  auto r = formula_to_wgsl(w, parse_ok("sqrt(x) / y > ln(x)"), vars({"x", "y"}), wgsl_accessor("state[{}u]"));
  ASSERT_TRUE(r);
  EXPECT_NE(w.text.find("if (v0 < 0.0) { draw_fault = true; }"), std::string::npos);
  EXPECT_NE(w.text.find("if (abs(v2) < 1e-9) { draw_fault = true; }"), std::string::npos);
  EXPECT_NE(w.text.find("if (v4 < 1e-38) { draw_fault = true; }"), std::string::npos);
  EXPECT_EQ(*r, "v6");
}

TEST(Wgsl, EvaluateFormulaFunction) {
  WgslLetWriter w;
  auto r = formula_to_wgsl(w, parse_ok("x > 2"), vars({"x"}), wgsl_accessor("state[{}u]"));
  EXPECT_EQ(evaluate_formula_function(w, *r, 1),
            "fn evaluate_formula(state: array<f32, 1>) -> f32 {\n    let v0 = state[0u];\n    let v1 = f32(2.0);\n"
            "    let v2 = v0 - v1;\n    return v2;\n}\n");
}

namespace {

TemporalWgslState temporal(const char* text, std::vector<std::string> variables, std::size_t T, std::string& root) {
  TemporalWgslState s;
  s.variables = variables;
  s.time_points = T;
  s.variable_count = variables.size();
  auto r = temporal_formula_to_wgsl(s, parse_ok(text));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  if (r) root = *r;
  return s;
}

}  // namespace

TEST(WgslTemporal, WindowNode) {
  std::string root;
  auto s = temporal("always[0, 2] (x > 0)", vars({"x"}), 4, root);
  EXPECT_EQ(s.next_node, 2u);
  EXPECT_EQ(root, "n1");
  EXPECT_EQ(s.body, "    var n0: array<f32, 4>;\n    node_0(trace, &n0);\n    var n1: array<f32, 4>;\n"
                    "    node_1(times, &n0, &n1);\n");
  EXPECT_NE(s.functions.find("fn node_0(trace: ptr<function, array<array<f32, 4>, 1>>, out: ptr<function, "
                             "array<f32, 4>>) {"),
            std::string::npos);
  EXPECT_NE(s.functions.find("(*trace)[0u][i]"), std::string::npos);
  EXPECT_NE(s.functions.find("var acc = bitcast<f32>(0x7f800000u);"), std::string::npos);
  // Each edge is one f32 constant: the bound widened by the slack of 1e-9,
  // rounded inwards (2 + 1e-9 rounds down to 2, -1e-9 up to the f32 nearest).
  EXPECT_NE(s.functions.find("if (tj >= (*times)[i] + f32(-9.999999717180685e-10) && tj <= (*times)[i] + f32(2.0)) "
                             "{ acc = min(acc, (*child)[j]); }"),
            std::string::npos);
  // 2^-10 - 5.6e-10 widened by 1e-9 lies past 2^-10: the window takes in a
  // sample at 2^-10, as on the CPU.
  s = temporal("always[0, 0.000976562] (x > 0)", vars({"x"}), 4, root);
  EXPECT_NE(s.functions.find("tj <= (*times)[i] + f32(0.0009765629656612873)"), std::string::npos);
  const std::string fn = evaluate_temporal_function(s, root);
  EXPECT_NE(fn.find("fn evaluate_temporal(trace: ptr<function, array<array<f32, 4>, 1>>, times: ptr<function, "
                    "array<f32, 4>>) -> f32 {"),
            std::string::npos);
  EXPECT_NE(fn.find("    return n1[0];\n}\n"), std::string::npos);
}

TEST(WgslTemporal, NodeChoice) {
  std::string root;
  auto s = temporal("eventually ((x > 0) and (y < 1))", vars({"x", "y"}), 3, root);
  EXPECT_EQ(s.next_node, 2u);  // one leaf for the atemporal conjunction
  s = temporal("(always (x > 0)) and (y < 1)", vars({"x", "y"}), 3, root);
  EXPECT_EQ(s.next_node, 4u);
  EXPECT_NE(s.functions.find("(*out)[i] = min((*c0)[i], (*c1)[i]);"), std::string::npos);
  EXPECT_NE(s.body.find("node_3(&n1, &n2, &n3);"), std::string::npos);
  s = temporal("once[0.5, 5] (x > 0)", vars({"x"}), 3, root);
  EXPECT_NE(s.functions.find("tj >= (*times)[i] + f32(-5.0) && tj <= (*times)[i] + f32(-0.5)"), std::string::npos);
  EXPECT_NE(s.functions.find("acc = max(acc"), std::string::npos);
  s = temporal("next (x > 0)", vars({"x"}), 3, root);
  EXPECT_NE(s.functions.find("bitcast<f32>(0xff800000u)"), std::string::npos);
}

TEST(WgslTemporal, UntilBreakLines) {
  std::string root;
  auto count = [](const std::string& s, const std::string& what) {
    std::size_t n = 0;
    for (auto p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
  };
  auto s = temporal("(x > 0) until (y > 0)", vars({"x", "y"}), 3, root);
  EXPECT_EQ(count(s.functions, "break;"), 0u);
  s = temporal("(x > 0) until[1, 3] (y > 0)", vars({"x", "y"}), 3, root);
  EXPECT_EQ(count(s.functions, "break;"), 1u);
  EXPECT_NE(s.functions.find("let ws = (*times)[i] + f32(1.0);"), std::string::npos);
  s = temporal("(x > 0) since[0, 2] (y > 0)", vars({"x", "y"}), 3, root);
  EXPECT_NE(s.functions.find("if ((*times)[j] < (*times)[i] + f32(-2.0)) { break; }"), std::string::npos);
}

TEST(WgslTemporal, ProbabilisticRefused) {
  TemporalWgslState s;
  s.variables = vars({"x"});
  s.time_points = 3;
  s.variable_count = 1;
  auto r = temporal_formula_to_wgsl(s, parse_ok("always (P >= 0.5 (x > 0))"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("the probabilistic operator P"), std::string::npos);
}

namespace {

SimModel walk_model(double dt = 0.5) {
  std::vector<SimExpr> init;
  init.push_back(SimExpr::constant(0.0));
  std::vector<SimExpr> adv;
  adv.push_back(SimExpr::binary(SimExpr::Kind::Add, SimExpr::prev(0), SimExpr::noise(0)));
  std::vector<NoiseModel> noise;
  noise.push_back(*NoiseModel::gaussian(0.0, 1.0));
  auto m = SimModel::make({"x"}, dt, 10, std::move(init), std::move(adv), std::move(noise));
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().display());
  return std::move(*m);
}

}  // namespace

TEST(WgslModel, AdvanceInitAndMargin) {
  SimModel m = walk_model(0.1);
  auto code = splitting_model_wgsl(m, parse_ok("x < 5"), vars({"x"}));
  ASSERT_TRUE(code) << code.error().display();
  EXPECT_NE(code->find("fn advance(prev: ptr<function, array<f32, 1>>, t: f32, rng: ptr<function, u32>) -> "
                       "array<f32, 1> {\n    var out: array<f32, 1>;\n    let v0 = (*prev)[0u];\n"
                       "    let v1 = draw_residual(0u, rng);\n    let v2 = v0 + v1;\n    out[0u] = v2;\n"
                       "    return out;\n}\n"),
            std::string::npos);
  EXPECT_NE(code->find("fn init_state(rng: ptr<function, u32>) -> array<f32, 1> {\n    let t = 0.0;\n"),
            std::string::npos);
  EXPECT_NE(code->find("fn psi_margin(state: ptr<function, array<f32, 1>>) -> f32 {\n    let v0 = (*state)[0u];"),
            std::string::npos);
  auto missing = splitting_model_wgsl(m, parse_ok("y < 5"), vars({"x"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::MissingVariable);
}

TEST(WgslModel, UnsupportedCall) {
  WgslLetWriter w;
  std::vector<SimExpr> args;
  args.push_back(SimExpr::constant(1.0));
  args.push_back(SimExpr::constant(2.0));
  auto r = sim_expr_to_wgsl(w, SimExpr::call("sin", std::move(args)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "could not transpile to a GPU shader: the splitting path cannot lower `sin` with 2 arguments");
}

TEST(GpuNoiseTable, Families) {
  struct Case {
    Result<NoiseModel> model;
    std::uint32_t code;
  } cases[] = {{NoiseModel::gaussian(1, 2), 1},  {NoiseModel::log_normal(0, 1), 2},   {NoiseModel::exponential(2), 3},
               {NoiseModel::uniform(0, 1), 4},   {NoiseModel::dirac(3), 5},          {NoiseModel::weibull(2, 1), 6},
               {NoiseModel::rayleigh(1), 7},     {NoiseModel::gumbel(0, 1), 8},      {NoiseModel::cauchy(0, 1), 9},
               {NoiseModel::truncated_normal(0, 1, -1, 1), 10}, {NoiseModel::gamma(2, 1), 11},
               {NoiseModel::beta(2, 3), 12},     {NoiseModel::student_t(3, 0, 1), 13}, {NoiseModel::poisson(4), 14},
               {NoiseModel::binomial(10, 0.5), 15}};
  for (auto& c : cases) {
    ASSERT_TRUE(c.model);
    auto g = gpu_family(*c.model);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->family, c.code);
  }
  auto g = gpu_family(*NoiseModel::student_t(3, 1, 2));
  EXPECT_EQ(g->params, (std::array<double, 4>{3, 1, 2, 0}));
  EXPECT_EQ(gpu_family(*NoiseModel::bootstrap({1, 2})).error().display(),
            "the bootstrap noise family has no GPU sampler; this runs on the CPU");
  EXPECT_EQ(gpu_family(*NoiseModel::mixture({1.0}, {*NoiseModel::dirac(0)})).error().display(),
            "the mixture noise family has no GPU sampler; this runs on the CPU");
  EXPECT_TRUE(gpu_family(*NoiseModel::binomial(kGpuBinomialTrialLimit, 0.5)));
  EXPECT_FALSE(gpu_family(*NoiseModel::binomial(kGpuBinomialTrialLimit + 1, 0.5)));
}

TEST(GpuNoiseTable, TruncatedNormalFamilyFollowsTheMassWithinTheBounds) {
  // Family 10 (rejection from the normal) while the bounds hold at least a
  // tenth of the mass, family 16 (the tail sampler) below.
  struct Case {
    double mean, sd, lower, upper;
    std::uint32_t code;
  } cases[] = {{0, 1, -1, 1, 10},    {0, 1, 0, 1, 10},   {0, 1, 1.28, 100, 10}, {0, 1, 1.29, 100, 16},
               {0, 1, 3, 4, 16},     {0, 1, -4, -3, 16}, {0, 1, -0.1, 0.1, 16}, {5, 2, 5.6, 9, 10},
               {5, 2, -95, 2.44, 10}, {5, 2, -95, 2.42, 16}, {0, 1, 40, 50, 16}};
  for (const auto& c : cases) {
    auto g = gpu_family(*NoiseModel::truncated_normal(c.mean, c.sd, c.lower, c.upper));
    ASSERT_TRUE(g);
    EXPECT_EQ(g->family, c.code) << c.mean << " " << c.sd << " " << c.lower << " " << c.upper;
    EXPECT_EQ(g->params, (std::array<double, 4>{c.mean, c.sd, c.lower, c.upper}));
  }
}

TEST(GpuErrorText, Display) {
  EXPECT_EQ(GpuError::no_adapter().display(), "no compatible GPU adapter is present");
  EXPECT_EQ(GpuError::too_many_samples(10, 5).display(),
            "10 samples exceeds the GPU limit of 5; the CPU path handles larger runs");
  EXPECT_EQ(GpuError::device_request("x").display(), "could not create a GPU device: x");
  EXPECT_EQ(GpuError::readback("x").display(), "could not read GPU results back: x");
  EXPECT_EQ(GpuError::shader_compile("x").display(), "the GPU shader did not compile: x");
  EXPECT_EQ(GpuError::shader_compile("x").to_core().display(), "GPU run failed: the GPU shader did not compile: x");
}

TEST(GpuPrecision, HostRounding) {
  EXPECT_EQ(GpuError::precision("x").to_core().display(), "GPU run failed: single precision cannot carry this run: x");
  for (double v : {0.0, 1.0, -1e-30, 3e38, std::numeric_limits<double>::infinity(), 0x1p-126})
    EXPECT_TRUE(f32_holds(v)) << v;
  for (double v : {1e-50, -1e-40, 1e39, std::nan("")}) EXPECT_FALSE(f32_holds(v)) << v;
  const double exact[] = {1.0, 0.5, 1e8, 16777216.0};
  EXPECT_EQ(f32_rounding_error(exact), 0.0f);
  const double half[] = {1.0, 100000000.5, 30000000.0};
  EXPECT_EQ(f32_rounding_error(half), 0.5f);
  // A tenth is not exact; the bound is an f32 at or above the true error.
  const double tenth[] = {0.1};
  EXPECT_GE(static_cast<double>(f32_rounding_error(tenth)), std::fabs(static_cast<double>(0.1f) - 0.1));
  EXPECT_GT(f32_rounding_error(tenth), 0.0f);
}

TEST(GpuPrecision, WindowEnds) {
  std::vector<double> far(8), near(8), grid(8);
  for (std::size_t i = 0; i < 8; ++i) {
    far[i] = 16777216.0 + 2.0 * static_cast<double>(i);
    near[i] = 1048576.0 + 2.0 * static_cast<double>(i);
    grid[i] = static_cast<double>(i);
  }
  // 2^24 + 2i + 3 rounds to 2^24 + 2i + 4 in f32 and takes in another sample.
  for (const char* text : {"always[0, 3] (x < 1)", "once[0, 3] (x > 1)", "historically[1, 3] (x > 1)",
                           "(x > 0) until[0, 3] (x > 1)", "(x > 0) since[0, 3] (x > 1)",
                           "eventually (always[0, 3] (x < 1))"})
    EXPECT_FALSE(windows_survive_f32(parse_ok(text), far)) << text;
  for (const char* text : {"always[0, 4] (x < 1)", "always[0, 2] (x < 1)", "eventually (x > 1)", "next (x > 1)"})
    EXPECT_TRUE(windows_survive_f32(parse_ok(text), far)) << text;
  for (const char* text : {"always[0, 3] (x < 1)", "(x > 0) until[0.5, 3] (x > 1)", "once[0, 3] (x > 1)"}) {
    EXPECT_TRUE(windows_survive_f32(parse_ok(text), near)) << text;
    EXPECT_TRUE(windows_survive_f32(parse_ok(text), grid)) << text;
  }
  // Window ends within the slack of a stamp: the CPU widens every window by
  // 1e-9, and so do the shader's edges; 0.000976562 lies 5.6e-10 below 2^-10.
  const std::vector<double> tiny = {0.0, 0x1p-10, 0x1p-9, 0x3p-10};
  for (const char* text : {"always[0, 0.000976562] (x < 1)", "once[0, 0.000976562] (x > 1)",
                           "historically[0.000976563, 0.002] (x > 1)", "eventually[0.000976563, 0.002] (x > 1)",
                           "(x > 0) until[0.000976563, 0.002] (x > 1)", "(x > 0) since[0, 0.000976562] (x > 1)",
                           "(x > 0) until[0.0029296880, 1] (x > 1)"})
    EXPECT_TRUE(windows_survive_f32(parse_ok(text), tiny)) << text;
  // Stamps closer than the slack: the CPU's windows reach across the sample
  // evaluated, which the shader's never do.
  const std::vector<double> close = {0.0, 0x1p-34, 1.0, 2.0};
  for (const char* text : {"always[0, 1] (x < 1)", "historically[0, 1] (x > 1)"})
    EXPECT_FALSE(windows_survive_f32(parse_ok(text), close)) << text;
  EXPECT_TRUE(windows_survive_f32(parse_ok("(x > 0) until[0, 1] (x > 1)"), close));
  // From 2^-30 the f32 sum rounds the end 1 - 5e-10 to 1 - 2^-24, short of
  // the stamp 1 that the CPU's end 1 + 4.3e-10 takes in.
  const std::vector<double> offset = {0.0, 0x1p-30, 1.0, 2.0};
  EXPECT_FALSE(windows_survive_f32(parse_ok("always[0, 0.9999999985] (x < 1)"), offset));
}

TEST(GpuPrecision, CountRule) {
  // At most one undecided draw, or one standard error of the count, or n / 2^20.
  EXPECT_TRUE(f32_count_decided(100000, 1, 100000));
  EXPECT_FALSE(f32_count_decided(100000, 2, 100000));
  EXPECT_TRUE(f32_count_decided(50000, 158, 100000));
  EXPECT_FALSE(f32_count_decided(50000, 159, 100000));
  EXPECT_TRUE(f32_count_decided(1u << 24, 16, 1u << 24));
  EXPECT_FALSE(f32_count_decided(1u << 24, 17, 1u << 24));
}

// A run is given up before its last draw only when no final count could let
// it stand, since undecided draws only add up; at its last draw the two rules
// are one.
TEST(GpuPrecision, RunsAreGivenUpEarlyOnlyWhenNoCountCouldStand) {
  for (std::uint64_t n : {1ull, 2ull, 7ull, 64ull, 101ull}) {
    for (std::uint64_t k = 0; k <= n; ++k) {
      for (std::uint64_t remaining = 0; k + remaining <= n; ++remaining) {
        for (std::uint64_t u = 0; u <= n; ++u) {
          bool some_count_stands = false;
          for (std::uint64_t last = k; last <= k + remaining; ++last)
            some_count_stands = some_count_stands || f32_count_decided(last, u, n);
          ASSERT_EQ(f32_count_undecidable(k, remaining, u, n), !some_count_stands)
              << "k " << k << ", remaining " << remaining << ", undecided " << u << ", n " << n;
        }
      }
    }
  }
  // Large runs: from the limit at the count nearest n / 2 on.
  const std::uint64_t n = 100000;
  EXPECT_FALSE(f32_count_undecidable(12, 73000, 158, n));
  EXPECT_TRUE(f32_count_undecidable(12, 73000, 159, n));
  // sqrt(1030 (n - 1030) / n) = 31.93
  EXPECT_FALSE(f32_count_undecidable(30, 1000, 31, n));
  EXPECT_TRUE(f32_count_undecidable(30, 1000, 32, n));
  EXPECT_EQ(f32_count_undecidable(32, 0, 31, n), !f32_count_decided(32, 31, n));
  EXPECT_FALSE(f32_count_undecidable(0, 0, 1000, 1ull << 60));
}

// ---- on a device ----

#define REQUIRE_GPU() \
  if (!gpu_available()) GTEST_SKIP() << "no GPU adapter"

TEST(GpuDevice, ValidateWgsl) {
  REQUIRE_GPU();
  EXPECT_TRUE(validate_wgsl("fn f() -> f32 { return 1.0; }"));
  auto open = validate_wgsl("fn f() -> f32 { return 1.0; ");
  ASSERT_FALSE(open);
  EXPECT_TRUE(open.error().display().starts_with(
      "could not transpile to a GPU shader: generated shader did not parse: "));
  auto inf = validate_wgsl("fn f() -> f32 { return f32(inf); }");
  ASSERT_FALSE(inf);
  EXPECT_NE(inf.error().display().find("inf"), std::string::npos);
}

TEST(GpuDevice, InvalidShaderIsReportedNotFatal) {
  REQUIRE_GPU();
  auto device = open_gpu_device("invalid shader test");
  ASSERT_TRUE(device);
  auto ctx = build_count_pipelines("@compute @workgroup_size(1) fn simulation_kernel() { let x: u32 = 1.5; }", false,
                                   std::move(*device));
  ASSERT_FALSE(ctx);
  EXPECT_EQ(ctx.error().kind(), GpuError::Kind::ShaderCompile);
}

TEST(GpuDevice, SplittingShaderValidates) {
  REQUIRE_GPU();
  auto src = splitting_shader_source(walk_model(0.1), parse_ok("x < 5"), vars({"x"}));
  ASSERT_TRUE(src) << src.error().display();
  EXPECT_EQ(src->second, 1u);
  EXPECT_NE(src->first.find("fn roll_kernel("), std::string::npos);
  EXPECT_NE(src->first.find("fn resample_kernel("), std::string::npos);
  EXPECT_NE(src->first.find("f32(0.1)"), std::string::npos);
}

TEST(GpuCount, AtemporalMatchesAnalytic) {
  REQUIRE_GPU();
  auto trace = make_trace({0.0, 1.0}, {{"x", {0.25, 7.0}}, {"y", {1.0, 1.0}}});
  LiftingRegistry reg;
  reg.insert("x", *NoiseModel::gaussian(0.0, 1.0), NoiseInteraction::Additive);
  const std::uint64_t n = 100000;
  auto k = gpu_count_satisfying(parse_ok("x > 0.75"), trace, reg, n, 42);
  ASSERT_TRUE(k) << k.error().display();
  expect_binomial(*k, n, 1 - phi(0.5));
  // Only the low 32 bits of the seed reach the shader; the same seed repeats.
  auto again = gpu_count_satisfying(parse_ok("x > 0.75"), trace, reg, n, 42 + (1ull << 32));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *k);
  auto other = gpu_count_satisfying(parse_ok("x > 0.75"), trace, reg, n, 43);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *k);
  // A noise-free variable is drawn at its nominal value.
  auto both = gpu_count_satisfying(parse_ok("x * y > 0.75"), trace, reg, n, 42);
  ASSERT_TRUE(both);
  EXPECT_EQ(*both, *k);
}

TEST(GpuCount, NoiseFamiliesMatchTheirDistributions) {
  REQUIRE_GPU();
  auto trace = make_trace({0.0}, {{"x", {0.0}}});
  struct Case {
    Result<NoiseModel> model;
    double q;     // threshold
    double p;     // P(residual <= q)
  } cases[] = {
      {NoiseModel::exponential(2.0), 0.5, 1 - std::exp(-1.0)},
      {NoiseModel::uniform(-1.0, 3.0), 0.0, 0.25},
      {NoiseModel::gumbel(1.0, 2.0), 1.0, std::exp(-1.0)},
      {NoiseModel::weibull(2.0, 1.0), 1.0, 1 - std::exp(-1.0)},
      {NoiseModel::gamma(2.0, 1.0), 1.0, 1 - 2 * std::exp(-1.0)},
      {NoiseModel::truncated_normal(0.0, 1.0, -1.0, 2.0), 0.0, (0.5 - phi(-1.0)) / (phi(2.0) - phi(-1.0))},
      {NoiseModel::poisson(3.0), 2.5, std::exp(-3.0) * (1 + 3 + 4.5)},
      {NoiseModel::binomial(10, 0.3), 3.5, 0.6496107184},
  };
  const std::uint64_t n = 100000;
  for (auto& c : cases) {
    ASSERT_TRUE(c.model);
    LiftingRegistry reg;
    reg.insert("x", *c.model, NoiseInteraction::Additive);
    auto k = gpu_count_satisfying(parse_ok(("x <= " + std::to_string(c.q)).c_str()), trace, reg, n, 7);
    ASSERT_TRUE(k) << k.error().display();
    SCOPED_TRACE(c.model->debug_string());
    expect_binomial(*k, n, c.p);
  }
}

TEST(GpuCount, TruncatedNormalPastTheSinglePrecisionRangeDrawsItsNearBound) {
  REQUIRE_GPU();
  // The nearer bound 1e40 or 3.4029e38 standard deviations out (past the f32
  // maximum of 3.4028e38), the mirrored tail, and a far bound alone past it:
  // every draw lies at the nearer bound, and the device counts them.
  struct Case {
    double mean, sd, lower, upper;
    const char* body;
  } cases[] = {{0, 1e-30, 1e10, 2e10, "x < 1.5e10"},
               {0, 1e-30, -2e10, -1e10, "x > -1.5e10"},
               {0, 1e-28, 3.4029e10, 4e10, "x < 3.6e10"},
               {0, 1e-28, 3.39e10, 3.41e10, "x < 3.4e10"}};
  auto trace = make_trace({0.0}, {{"x", {0.0}}});
  const std::uint64_t n = 100000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    LiftingRegistry reg;
    reg.insert("x", *NoiseModel::truncated_normal(c.mean, c.sd, c.lower, c.upper), NoiseInteraction::Additive);
    auto k = gpu_count_satisfying(parse_ok(c.body), trace, reg, n, 7);
    ASSERT_TRUE(k) << k.error().display();
    EXPECT_EQ(*k, n);
  }
}

TEST(GpuCount, BetaDrawsBelowTheNormalRangeAreUndecided) {
  REQUIRE_GPU();
  // About 46% of Beta(1e-3, 1e-3) draws lie below 1e-38, where the device
  // gives 0 and the CPU does not: thresholds among them are not the device's.
  auto trace = make_trace({0.0}, {{"x", {0.0}}});
  LiftingRegistry reg;
  reg.insert("x", *NoiseModel::beta(1e-3, 1e-3), NoiseInteraction::Additive);
  for (const char* body : {"x < 0", "x * 1e30 > 1e-20"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(gpu_count_satisfying(parse_ok(body), trace, reg, 100000, 7));
  }
  auto k = gpu_count_satisfying(parse_ok("x > 0.5"), trace, reg, 100000, 7);
  ASSERT_TRUE(k) << k.error().display();
  expect_binomial(*k, 100000, 0.5);
}

TEST(GpuCount, DrawsScaledAfterFallingBelowTheNormalRangeAreUndecided) {
  REQUIRE_GPU();
  // A gamma or Weibull draw whose small power fell below 1e-38 is 0 on the
  // device and then multiplied by the scale; a log-normal one is 0 past the
  // range of exp. A threshold among such draws, also through a nominal value
  // of 2^100 that multiplies them exactly, is not the device's to count; one
  // above 1e-38 times the scale is.
  struct Case {
    NoiseModel model;
    NoiseInteraction interaction;
    double base;
    const char* body;
    bool on_gpu;
  };
  const auto A = NoiseInteraction::Additive, M = NoiseInteraction::Multiplicative;
  const Case cases[] = {
      {*NoiseModel::gamma(0.01, 1.0), A, 0.0, "x * 1e30 > 1e-20", false},
      {*NoiseModel::gamma(1e-3, 1e30), A, 0.0, "x > 1e-20", false},
      {*NoiseModel::gamma(0.01, 1.0), M, 0x1p100, "x > 1.2676506002282294e-20", false},
      {*NoiseModel::weibull(0.05, 1e10), A, 0.0, "x > 1e-35", false},
      {*NoiseModel::log_normal(-100.0, 1.0), M, 0x1p100, "x > 1.2676506002282294e-14", false},
      {*NoiseModel::gamma(1e-3, 1e30), A, 0.0, "x > 1e-5", true},
      {*NoiseModel::gamma(0.01, 1.0), M, 0x1p100, "x > 1.2676506002282294e0", true},
      {*NoiseModel::weibull(0.05, 1e10), A, 0.0, "x > 1e-25", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto trace = make_trace({0.0}, {{"x", {c.base}}});
    LiftingRegistry reg;
    reg.insert("x", c.model, c.interaction);
    auto k = gpu_count_satisfying(parse_ok(c.body), trace, reg, 100000, 7);
    EXPECT_EQ(k.has_value(), c.on_gpu) << (k ? "" : k.error().display());
  }
}

TEST(GpuCount, StudentTWithChiSquareBelowTheNormalRangeIsLeftToTheCpu) {
  REQUIRE_GPU();
  // df 0.05: chi-square falls below 1e-38 in about a tenth of the draws,
  // whose offsets then lie anywhere beyond 1e18 |z| times the scale; the
  // quotient's floor of 1e-38 once gave them all 1e38 |z| times the scale and
  // counted them as exact.
  auto trace = make_trace({0.0}, {{"x", {0.0}}});
  LiftingRegistry reg;
  reg.insert("x", *NoiseModel::student_t(0.05, 0.0, 1e-30), NoiseInteraction::Additive);
  auto k = gpu_count_satisfying(parse_ok("x > 1e-10"), trace, reg, 100000, 7);
  ASSERT_FALSE(k);
  EXPECT_NE(k.error().display().find("closer to the threshold than single precision resolves"), std::string::npos)
      << k.error().display();
}

TEST(GpuCount, TemporalMatchesAnalytic) {
  REQUIRE_GPU();
  auto trace = make_trace({0.0, 0.5, 1.0, 1.5}, {{"x", {0.0, 0.0, 0.0, 5.0}}});
  LiftingRegistry reg;
  reg.insert("x", *NoiseModel::gaussian(0.0, 1.0), NoiseInteraction::Additive);
  const std::uint64_t n = 100000;
  // Samples at 0, 0.5 and 1 lie in the window; each exceeds -1 independently.
  auto k = gpu_count_satisfying(parse_ok("always[0, 1] (x > -1)"), trace, reg, n, 3);
  ASSERT_TRUE(k) << k.error().display();
  expect_binomial(*k, n, std::pow(phi(1.0), 3));
  auto e = gpu_count_satisfying(parse_ok("eventually[0.5, 1] (x > 1)"), trace, reg, n, 3);
  ASSERT_TRUE(e) << e.error().display();
  expect_binomial(*e, n, 1 - std::pow(phi(1.0), 2));
}

// Without noise every draw is the trace itself: the GPU count is all or
// nothing, and the sign of the CPU robustness says which.
TEST(GpuCount, TemporalNodesAgreeWithTheCpuEvaluator) {
  REQUIRE_GPU();
  auto trace = make_trace({0.0, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5},
                          {{"x", {1.0, 2.0, 3.0, -1.0, 2.0, 4.0, -2.0, 1.0}},
                           {"y", {-1.0, -1.0, 2.0, 1.0, -3.0, 1.0, 2.0, -1.0}}});
  LiftingRegistry reg;
  reg.insert("x", *NoiseModel::dirac(0.0), NoiseInteraction::Additive);
  const char* formulas[] = {"always[0.5, 1.5] (x > 1.5)", "eventually[0, 1] (x > 2.5)", "always[4, 5] (x > 0)",
                            "eventually[4, 5] (x > 0)", "next (next (next (x > 0)))", "(x > 0) until (y > 1.5)",
                            "(x > 1.5) until (y > 1.5)", "(x > 0) until[1, 2] (y > 0)",
                            "(x > 0) until[0.5, 0.5] (y > 0)", "(x > -1.5) until[3, 4] (y > 0)",
                            "eventually (historically[0, 1] (x > 0))", "always (once (x > 2.5))",
                            "eventually ((y > 0) since (x > 2.5))", "eventually ((x > 0) since[1, 2] (y > 1.5))",
                            "always ((x > 0) -> (eventually[0, 1] (y > 0)))", "not (eventually[0, 1] (y > 0))"};
  const std::uint64_t n = 256;
  for (const char* text : formulas) {
    const Formula f = parse_ok(text);
    auto cpu = robustness_at_zero(f, trace);
    ASSERT_TRUE(cpu) << text;
    ASSERT_GT(std::fabs(*cpu), 0.25) << text << ": pick a case away from the boundary";
    auto k = gpu_count_satisfying(f, trace, reg, n, 1);
    ASSERT_TRUE(k) << text << ": " << k.error().display();
    EXPECT_EQ(*k, *cpu >= 0 ? n : 0u) << text << " (CPU robustness " << *cpu << ")";
  }
}

TEST(GpuCount, RefusalsBeforeAnyDevice) {
  LiftingRegistry reg;
  auto one = make_trace({0.0}, {{"x", {0.0}}});
  auto r = plan_gpu_count(parse_ok("always (x > 0)"), one, reg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "could not transpile to a GPU shader: a temporal window needs at least two samples, got 1");
  std::vector<double> t513(513), zeros(513, 0.0);
  for (std::size_t i = 0; i < t513.size(); ++i) t513[i] = static_cast<double>(i);
  auto long_trace = make_trace(t513, {{"x", zeros}});
  r = plan_gpu_count(parse_ok("always (x > 0)"), long_trace, reg);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("trace length 513 exceeds the GPU temporal limit of 512"), std::string::npos);
  std::vector<double> t20 = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
  auto wide = make_trace(t20, {{"x", std::vector<double>(20, 0.0)}});
  // 20 samples and more than 409 nodes pass every other limit.
  std::string text = "always (x > 0)";
  for (int i = 0; i < 140; ++i) text += " and always (x > 0)";
  r = plan_gpu_count(parse_ok(text.c_str()), wide, reg);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("temporal nodes over 20 samples, past the GPU private-memory budget"),
            std::string::npos);
  reg.insert("x", *NoiseModel::bootstrap({1.0, 2.0}), NoiseInteraction::Additive);
  r = plan_gpu_count(parse_ok("x > 0"), one, reg);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("bootstrap"), std::string::npos);
}

TEST(GpuCount, DrawsTheCpuWouldFailFallBack) {
  REQUIRE_GPU();
  LiftingRegistry reg;
  reg.insert("x", *NoiseModel::uniform(-1.0, 1.0), NoiseInteraction::Additive);
  auto trace = make_trace({0.0}, {{"x", {0.0}}, {"z", {0.0}}});
  // A power of a negative base (or of zero to a power not above zero) has no
  // defined value in WGSL; the CPU gives x^3 < 0 for x < 0.
  for (const char* text : {"x / z > 0", "sqrt(x) > -1", "ln(x) > -100", "x ^ 3 > -2", "x ^ 2 < 2", "z ^ -1 > 0",
                           "z ^ 0 > 0"}) {
    auto k = gpu_count_satisfying(parse_ok(text), trace, reg, 100000, 1);
    EXPECT_FALSE(k) << text;
  }
  // A positive base keeps the power on the GPU.
  LiftingRegistry positive;
  positive.insert("x", *NoiseModel::uniform(1.0, 2.0), NoiseInteraction::Additive);
  auto k = gpu_count_satisfying(parse_ok("x ^ 3 > 3.375"), trace, positive, 100000, 1);
  ASSERT_TRUE(k) << k.error().display();
  expect_binomial(*k, 100000, 0.5);  // x above 1.5
  // A lifted value past the single-precision range.
  LiftingRegistry big;
  big.insert("x", *NoiseModel::uniform(1.0, 2.0), NoiseInteraction::Multiplicative);
  auto huge = make_trace({0.0}, {{"x", {1e38 * 3}}});
  EXPECT_FALSE(gpu_count_satisfying(parse_ok("x > 0"), huge, big, 100000, 1));
}

#include "gpu/splitting.hpp"

TEST(GpuSplitting, WindowLength) {
  EXPECT_EQ(splitting_window_length(0.5, 10, 2.0), 5u);
  EXPECT_EQ(splitting_window_length(0.5, 10, std::nullopt), 11u);
  EXPECT_EQ(splitting_window_length(0.5, 10, 100.0), 11u);
  EXPECT_EQ(splitting_window_length(1.0, 10, 0.0), 1u);
  // 0.1 added three times exceeds 0.3 in double precision, by less than the
  // slack with which the CPU's splitter takes in the step at 0.3.
  EXPECT_EQ(splitting_window_length(0.1, 10, 0.3), 4u);
  EXPECT_EQ(splitting_window_length(0.1, 10, 0.3 - 2e-9), 3u);
  EXPECT_EQ(splitting_window_length(0.1, 10, 0.2999999995), 4u);
  // Of the bounds 0.1, 0.2, ..., 10.0, each takes in the step at its own time.
  for (int k = 1; k <= 100; ++k)
    EXPECT_EQ(splitting_window_length(0.1, 200, k / 10.0), static_cast<std::uint64_t>(k) + 1) << k;
}

TEST(GpuSplitting, NaNScoresAreRefused) {
  const float ok[] = {1.0f, -INFINITY, INFINITY};
  EXPECT_TRUE(check_split_scores(ok, 0));
  const float bad[] = {1.0f, NAN};
  auto r = check_split_scores(bad, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "GPU run failed: particle 1 scored NaN in round 3; a splitting level needs scores that are numbers");
  // The kernels' mark of a simulation the device ended early.
  const float cut[] = {1.0f, 2.0f, std::bit_cast<float>(kCutShortScoreBits), NAN};
  r = check_split_scores(cut, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "GPU run failed: the device stopped the simulation of particle 2 early in round 2; the window has more "
            "steps than the device runs in one pass: shorten the window or the horizon");
  // A binomial draw loops once per trial: with more trials than the passes
  // over the variables, the trials are named; with fewer, the window.
  SplitStepLoops loops;
  loops.steps = 70;
  loops.variable_passes = 2;
  loops.binomial_source = 1;
  loops.binomial_trials = 1000;
  r = check_split_scores(cut, 2, loops);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "GPU run failed: the device stopped the simulation of particle 2 early in round 2; noise source 1 draws "
            "1000 binomial trials at each of 70 steps, more loop passes than the device runs in one pass: lower the "
            "trials, or shorten the window or the horizon");
  loops.binomial_trials = 2;
  r = check_split_scores(cut, 2, loops);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("the window has more steps"), std::string::npos) << r.error().display();
  auto text = splitting_shader_source(walk_model(), parse_ok("x < 3"), vars({"x"}));
  ASSERT_TRUE(text);
  EXPECT_NE(text->first.find("bitcast<f32>(0x7fc0c0ffu)"), std::string::npos);
  EXPECT_EQ(kCutShortScoreBits, 0x7fc0c0ffu);
}

// A device that cuts a loop short may do so in any of them, the passes over
// the variables too (in the last step that leaves the trajectory's row partly
// unwritten while the step loop ends as it should): every loop of the
// splitting shader keeps its counter outside, so that its end can be checked.
TEST(GpuSplitting, EveryLoopOfTheShaderIsChecked) {
  std::vector<SimExpr> init(3, SimExpr::constant(0.0));
  std::vector<SimExpr> adv = {SimExpr::binary(SimExpr::Kind::Add, SimExpr::prev(0), SimExpr::noise(0)),
                              SimExpr::prev(0), SimExpr::prev(1)};
  std::vector<NoiseModel> noise = {*NoiseModel::gaussian(0.0, 1.0)};
  auto model = SimModel::make({"x", "y", "z"}, 1.0, 10, std::move(init), std::move(adv), std::move(noise));
  ASSERT_TRUE(model);
  auto text = splitting_shader_source(*model, parse_ok("z < 3"), vars({"x", "y", "z"}));
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(text->first.find("for (var "), std::string::npos);
  // From the precision check on: the kernels' own loops (the samplers' before
  // it raise draw_fault), each followed by the check of its own condition.
  const std::string own = text->first.substr(text->first.find("fn split_check"));
  std::map<std::string, int> loops, checks;
  const std::regex loop(R"(for \(; ([^;]+);)"), check(R"(note_loop_cut\(([^)&]+?)( &&[^)]*)?\);)");
  for (auto it = std::sregex_iterator(own.begin(), own.end(), loop); it != std::sregex_iterator(); ++it)
    ++loops[(*it)[1]];
  for (auto it = std::sregex_iterator(own.begin(), own.end(), check); it != std::sregex_iterator(); ++it)
    ++checks[(*it)[1]];
  EXPECT_EQ(loops, checks) << own;
  EXPECT_EQ(loops["d < 3u"], 5) << own;
}

namespace {

// Independent reference of the generator prelude.
std::uint32_t ref_mul_hi(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(a) * b) >> 32);
}
std::uint32_t ref_init(std::uint32_t x, std::uint32_t y, std::uint32_t seed) {
  std::uint32_t key = seed ^ 0xDEADBEEFu;
  for (std::uint32_t r = 0; r < 10; ++r) {
    const std::uint32_t k = key + r * 0x9E3779B9u;
    const std::uint32_t hi = ref_mul_hi(x, 0xD256D193u);
    const std::uint32_t lo = x * 0xD256D193u;
    x = hi ^ k ^ y;
    y = lo;
  }
  const std::uint32_t s = x ^ y;
  return s == 0 ? 1 : s;
}
std::uint32_t ref_xorshift(std::uint32_t& s) {
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}

}  // namespace

TEST(GpuDevice, GeneratorPreludeMatchesReference) {
  REQUIRE_GPU();
  const std::string shader = std::string(kGeneratorPrelude) + R"(
@group(0) @binding(0) var<storage, read_write> out: array<u32>;

@compute @workgroup_size(1)
fn main() {
    out[0] = mul_hi(0xFFFFFFFFu, 0xFFFFFFFFu);
    out[1] = mul_hi(0x10000u, 0x10000u);
    out[2] = mul_hi(0x12345678u, 0x9ABCDEF0u);
    for (var i = 0u; i < 8u; i = i + 1u) {
        out[3u + i] = init_rng(i * 977u, 42u);
        out[11u + i] = init_rng_tiled(i * 977u, 3u, 42u);
        out[19u + i] = u32(init_rng_tiled(i * 977u, 0u, 42u) == init_rng(i * 977u, 42u));
    }
    var s = init_rng(5u, 7u);
    for (var i = 0u; i < 4u; i = i + 1u) {
        out[27u + i] = xorshift32(&s);
    }
}
)";
  auto adapter = request_gpu_adapter();
  ASSERT_TRUE(adapter);
  auto device = request_gpu_device(std::move(*adapter), "prelude test");
  ASSERT_TRUE(device);
  GpuProgramSpec spec{shader, "m", "l", "pl", {{0, GpuBinding::Storage}}, {{"p", "main"}}};
  auto program = device->build_program(spec);
  ASSERT_TRUE(program) << program.error();
  const std::uint64_t bytes = 4 * 31;
  GpuBuffer out = device->create_buffer("out", bytes, gpu_usage::Storage | gpu_usage::CopySrc);
  GpuBuffer back = device->create_buffer("back", bytes, gpu_usage::MapRead | gpu_usage::CopyDst);
  const std::pair<std::uint32_t, GpuBuffer*> entries[] = {{0, &out}};
  GpuBindGroup group = device->bind("g", *program, entries);
  const GpuDispatch pass[] = {{"p", 0, 1}};
  const GpuCopy copy[] = {{&out, 0, &back, 0, bytes}};
  auto read = device->run_and_read("e", *program, group, pass, copy, back, bytes);
  ASSERT_TRUE(read) << read.error().message;
  std::vector<std::uint32_t> v(31);
  std::memcpy(v.data(), read->data(), bytes);
  EXPECT_EQ(v[0], 0xFFFFFFFEu);
  EXPECT_EQ(v[1], 1u);
  EXPECT_EQ(v[2], ref_mul_hi(0x12345678u, 0x9ABCDEF0u));
  for (std::uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(v[3 + i], ref_init(i * 977u, 42u, 42u)) << i;
    EXPECT_EQ(v[11 + i], ref_init(i * 977u, 3u ^ 42u, 42u)) << i;
    EXPECT_EQ(v[19 + i], 1u);
  }
  std::uint32_t s = ref_init(5u, 7u, 7u);
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(v[27 + i], ref_xorshift(s));
}

TEST(GpuCount, TilesCountEveryDraw) {
  REQUIRE_GPU();
  // One full tile of 65,535 workgroups and a second tile of one draw.
  auto trace = make_trace({0.0}, {{"x", {1.0}}});
  LiftingRegistry reg;
  reg.insert("x", *NoiseModel::uniform(0.0, 1.0), NoiseInteraction::Additive);
  auto k = gpu_count_satisfying(parse_ok("x >= 1"), trace, reg, kGpuTileDraws + 1, 1);
  ASSERT_TRUE(k) << k.error().display();
  EXPECT_EQ(*k, kGpuTileDraws + 1);
}

TEST(GpuCount, SinglePrecisionLimits) {
  REQUIRE_GPU();
  LiftingRegistry reg;
  reg.insert("x", *NoiseModel::gaussian(0.0, 1.0), NoiseInteraction::Additive);
  const std::uint64_t n = 100000;
  // Far above the noise scale every draw is undecided; at 1e4 few are.
  auto big = gpu_count_satisfying(parse_ok("x > 100000000.5"), make_trace({0.0}, {{"x", {1e8}}}), reg, n, 1);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().display().find("single precision cannot carry this run: "), std::string::npos)
      << big.error().display();
  auto ordinary = gpu_count_satisfying(parse_ok("x > 10000.5"), make_trace({0.0}, {{"x", {1e4}}}), reg, n, 1);
  ASSERT_TRUE(ordinary) << ordinary.error().display();
  expect_binomial(*ordinary, n, 1 - phi(0.5));
  // A product that underflows to 0, and one that does not.
  auto zero = make_trace({0.0}, {{"x", {0.0}}});
  EXPECT_FALSE(gpu_count_satisfying(parse_ok("x * 1e-30 * 1e-30 > 0"), zero, reg, n, 1));
  auto small = gpu_count_satisfying(parse_ok("x * 1e-15 * 1e-15 > 0"), zero, reg, n, 1);
  ASSERT_TRUE(small) << small.error().display();
  expect_binomial(*small, n, 0.5);
  // exp past its clamp is a fault; below it the count stands.
  EXPECT_FALSE(gpu_count_satisfying(parse_ok("exp(x) > 1e38"), make_trace({0.0}, {{"x", {100.0}}}), reg, n, 1));
  auto e = gpu_count_satisfying(parse_ok("exp(x) > 1e35"), make_trace({0.0}, {{"x", {80.0}}}), reg, n, 1);
  ASSERT_TRUE(e) << e.error().display();
  expect_binomial(*e, n, 1 - phi(35 * std::log(10.0) - 80));
  // A standard deviation below the f32 range is refused before any device.
  LiftingRegistry tiny;
  tiny.insert("x", *NoiseModel::gaussian(0.0, 1e-50), NoiseInteraction::Additive);
  EXPECT_FALSE(plan_gpu_count(parse_ok("x > 0"), zero, tiny));
  // Time stamps near 2^24: a window end of 3 falls on the next stamp.
  std::vector<double> t(8);
  for (std::size_t i = 0; i < 8; ++i) t[i] = 16777216.0 + 2.0 * static_cast<double>(i);
  auto far = make_trace(t, {{"x", std::vector<double>(8, 0.0)}});
  EXPECT_FALSE(plan_gpu_count(parse_ok("always[0, 3] (x < 1)"), far, reg));
  auto w = gpu_count_satisfying(parse_ok("always[0, 4] (x < 1)"), far, reg, n, 1);
  ASSERT_TRUE(w) << w.error().display();
  expect_binomial(*w, n, std::pow(phi(1.0), 3));
}

namespace {

// A bounded window of a few whole time units.
std::string whole_interval(std::mt19937& rng) {
  const std::uint32_t a = rng() % 3;
  return "[" + std::to_string(a) + ", " + std::to_string(a + rng() % 4) + "]";
}

// A formula over x with exactly `windows` window operators (always,
// eventually, once, historically, until), each window from `interval`,
// drawn from `rng` (its raw output, so the draws are the same everywhere).
std::string window_formula(std::mt19937& rng, int windows,
                           std::string (*interval_of)(std::mt19937&) = whole_interval) {
  auto pick = [&rng](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  auto interval = [&] { return interval_of(rng); };
  if (windows == 0) {
    static const char* atoms[] = {"x < 1", "x < 0.5", "x < 1.5", "x > -1", "x > -0.5", "x < 2"};
    return atoms[pick(6)];
  }
  const std::uint32_t shape = windows >= 2 ? pick(4) : pick(2);
  if (shape == 0) {
    static const char* ops[] = {"always", "eventually", "once", "historically"};
    return std::string(ops[pick(4)]) + interval() + " (" + window_formula(rng, windows - 1, interval_of) + ")";
  }
  if (shape == 1) {
    const int left = static_cast<int>(pick(static_cast<std::uint32_t>(windows)));
    return "(" + window_formula(rng, left, interval_of) + ") until" + interval() + " (" +
           window_formula(rng, windows - 1 - left, interval_of) + ")";
  }
  const int left = 1 + static_cast<int>(pick(static_cast<std::uint32_t>(windows - 1)));
  return "(" + window_formula(rng, left, interval_of) + (shape == 2 ? ") and (" : ") or (") +
         window_formula(rng, windows - left, interval_of) + ")";
}

// A bound k 2^-10 (a multiple of the stamps' spacing in the test below)
// moved by less than the CPU's slack of 1e-9, by more, or not at all; written
// with all its digits.
double near_stamp(std::mt19937& rng, std::uint32_t k) {
  static const double shifts[] = {-2e-9, -5.6e-10, 0.0, 5.6e-10, 2e-9};
  return std::max(0.0, static_cast<double>(k) * 0x1p-10 + shifts[rng() % 5]);
}

std::string all_digits(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

std::string near_stamp_interval(std::mt19937& rng) {
  const std::uint32_t a = rng() % 3, b = a + rng() % 4;
  const double lo = near_stamp(rng, a), hi = std::max(lo, near_stamp(rng, b));
  return "[" + all_digits(lo) + ", " + all_digits(hi) + "]";
}

// |k_gpu / n_gpu - k_cpu / n_cpu| within five standard errors of the pooled
// proportion.
void expect_same_proportion(std::uint64_t k_gpu, std::uint64_t n_gpu, std::uint64_t k_cpu, std::uint64_t n_cpu,
                            const std::string& what) {
  const double pg = static_cast<double>(k_gpu) / n_gpu, pc = static_cast<double>(k_cpu) / n_cpu;
  const double p = static_cast<double>(k_gpu + k_cpu) / (n_gpu + n_cpu);
  const double sd = std::sqrt(p * (1 - p) * (1.0 / n_gpu + 1.0 / n_cpu));
  EXPECT_LE(std::fabs(pg - pc), 5 * sd) << what << ": GPU " << pg << ", CPU " << pc;
}

}  // namespace

// Formulas with two or three window nodes, from short traces to the longest the
// device takes: the GPU count agrees with the CPU's within sampling error.
TEST(GpuCount, WindowNodesOverLongTracesAgreeWithTheCpu) {
  REQUIRE_GPU();
  std::mt19937 rng(20261214u);
  const std::size_t lengths[] = {8, 8, 8, 255, 256, 300, 512};
  for (std::size_t k = 0; k < std::size(lengths); ++k) {
    const std::size_t T = lengths[k];
    const std::string text = window_formula(rng, 2 + static_cast<int>(k % 2));
    std::vector<double> times(T), zeros(T, 0.0);
    for (std::size_t i = 0; i < T; ++i) times[i] = static_cast<double>(i);
    auto trace = make_trace(times, {{"x", zeros}});
    LiftingRegistry reg;
    reg.insert("x", *NoiseModel::gaussian(0.0, 1.0), NoiseInteraction::Additive);
    const Formula f = parse_ok(text);
    const std::uint64_t n_gpu = 4000, n_cpu = 20000;
    auto gpu = gpu_count_satisfying(f, trace, reg, n_gpu, 7);
    ASSERT_TRUE(gpu) << text << " over " << T << ": " << gpu.error().display();
    SmcConfig settings;
    settings.samples = n_cpu;
    settings.seed = 7;
    auto cpu = count_satisfying_parallel(f, trace, reg, settings);
    ASSERT_TRUE(cpu) << text;
    expect_same_proportion(*gpu, n_gpu, *cpu, n_cpu, text + " over " + std::to_string(T));
  }
}

// Window ends at, just inside and just outside the slack around the stamps
// (multiples of 2^-10, from three starting times): wherever the device keeps
// the run, it counts what the CPU counts; where single precision cannot place
// an end, the run is refused before any device (and goes to the CPU).
TEST(GpuCount, WindowEndsNearSampleTimesAgreeWithTheCpu) {
  REQUIRE_GPU();
  std::mt19937 rng(20260301u);
  const double starts[] = {0.0, 1.0, 3.5};
  int on_device = 0, cases = 0;
  for (int c = 0; c < 18; ++c) {
    const std::size_t T = 8;
    std::vector<double> times(T), zeros(T, 0.0);
    for (std::size_t i = 0; i < T; ++i) times[i] = starts[c % 3] + static_cast<double>(i) * 0x1p-10;
    const std::string text = window_formula(rng, 1 + c % 2, near_stamp_interval);
    auto trace = make_trace(times, {{"x", zeros}});
    LiftingRegistry reg;
    reg.insert("x", *NoiseModel::gaussian(0.0, 1.0), NoiseInteraction::Additive);
    const Formula f = parse_ok(text);
    const std::string what = text + " from " + all_digits(times[0]);
    ++cases;
    const std::uint64_t n_gpu = 4000, n_cpu = 12000;
    auto gpu = gpu_count_satisfying(f, trace, reg, n_gpu, 7);
    if (!gpu) {
      EXPECT_NE(gpu.error().display().find("a window end falls elsewhere among the time stamps"), std::string::npos)
          << what << ": " << gpu.error().display();
      continue;
    }
    ++on_device;
    SmcConfig settings;
    settings.samples = n_cpu;
    settings.seed = 7;
    auto cpu = count_satisfying_parallel(f, trace, reg, settings);
    ASSERT_TRUE(cpu) << what;
    expect_same_proportion(*gpu, n_gpu, *cpu, n_cpu, what);
  }
  // The check refuses only the ends that f32 rounds across a stamp.
  EXPECT_GE(on_device, cases / 2);
}

// Sums of 60 to 72 variables of several families, binomials of 1000 trials
// among them: a draw loops once per trial, and past the device's cap on the
// loop passes of one invocation the run must be refused, never miscounted.
// The sum of 65 or 66 such binomials passes the cap on a software device.
TEST(GpuCount, ManyVariablesAgreeWithTheCpu) {
  REQUIRE_GPU();
  struct Family {
    NoiseModel model;
    double mean;
  };
  const Family families[] = {{*NoiseModel::gaussian(0.0, 1.0), 0.0}, {*NoiseModel::uniform(0.0, 1.0), 0.5},
                             {*NoiseModel::poisson(5.0), 5.0},         {*NoiseModel::binomial(10, 0.5), 5.0},
                             {*NoiseModel::binomial(1000, 0.5), 500.0}, {*NoiseModel::gamma(2.0, 1.0), 2.0}};
  const std::size_t binomial_1000 = 4;
  std::mt19937 rng(20260302u);
  const std::uint64_t n_gpu = 4000, n_cpu = 8000;
  for (int c = 0; c < 8; ++c) {
    // Cases 0 and 1 draw binomials of 1000 trials only.
    const std::size_t V = c == 0 ? 65 : c == 1 ? 66 : 60 + rng() % 13;
    LiftingRegistry reg;
    std::vector<std::string> names(V);
    std::vector<kvtest::Column> columns;
    std::string sum;
    double mean = 0.0;
    for (std::size_t v = 0; v < V; ++v) {
      const Family& fam = families[c < 2 ? binomial_1000 : rng() % std::size(families)];
      names[v] = (v < 10 ? "v0" : "v") + std::to_string(v);
      columns.push_back({names[v].c_str(), {0.0}});
      reg.insert(names[v], fam.model, NoiseInteraction::Additive);
      sum += (v ? " + " : "") + names[v];
      mean += fam.mean;
    }
    const std::string text = sum + " > " + all_digits(mean + 0.5);
    auto trace = make_trace({0.0}, std::move(columns));
    const Formula f = parse_ok(text);
    auto gpu = gpu_count_satisfying(f, trace, reg, n_gpu, 3);
    if (!gpu) {
      EXPECT_NE(gpu.error().display().find("a draw met a value the CPU evaluates differently"), std::string::npos)
          << V << " variables: " << gpu.error().display();
      continue;
    }
    if (c < 2) {
      // The sum is Binomial(1000 V, 1/2) and 1000 V is even: the chance of
      // passing the middle is half of all but the middle's own mass.
      const double N = 1000.0 * static_cast<double>(V);
      const double middle = std::exp(std::lgamma(N + 1) - 2 * std::lgamma(N / 2 + 1) - N * std::log(2.0));
      expect_binomial(*gpu, n_gpu, (1 - middle) / 2);
      continue;
    }
    SmcConfig settings;
    settings.samples = n_cpu;
    settings.seed = 3;
    auto cpu = count_satisfying_parallel(f, trace, reg, settings);
    ASSERT_TRUE(cpu) << text;
    expect_same_proportion(*gpu, n_gpu, *cpu, n_cpu, std::to_string(V) + " variables");
  }
  // One binomial variable over 70 samples: as many trials per draw, in the
  // temporal kernel.
  std::vector<double> times(70);
  for (std::size_t i = 0; i < times.size(); ++i) times[i] = static_cast<double>(i);
  auto trace = make_trace(times, {{"x", std::vector<double>(70, 0.0)}});
  LiftingRegistry reg;
  reg.insert("x", families[binomial_1000].model, NoiseInteraction::Additive);
  const Formula f = parse_ok("always (x < 539.5)");
  auto gpu = gpu_count_satisfying(f, trace, reg, n_gpu, 3);
  if (!gpu) {
    EXPECT_NE(gpu.error().display().find("a draw met a value the CPU evaluates differently"), std::string::npos)
        << gpu.error().display();
  } else {
    SmcConfig settings;
    settings.samples = n_cpu;
    settings.seed = 3;
    auto cpu = count_satisfying_parallel(f, trace, reg, settings);
    ASSERT_TRUE(cpu);
    expect_same_proportion(*gpu, n_gpu, *cpu, n_cpu, "70 samples of one binomial variable");
  }
}

// Unbounded windows nested three deep over 256 samples make a quadratic number
// of loop passes per draw, past what a software device runs in one invocation.
// The device either finishes them or reports the draw, never a wrong count.
TEST(GpuCount, LoopsTheDeviceCutsShortAreReported) {
  REQUIRE_GPU();
  const std::size_t T = 256;
  std::vector<double> times(T), zeros(T, 0.0);
  for (std::size_t i = 0; i < T; ++i) times[i] = static_cast<double>(i);
  auto trace = make_trace(times, {{"x", zeros}});
  LiftingRegistry reg;
  reg.insert("x", *NoiseModel::gaussian(0.0, 1.0), NoiseInteraction::Additive);
  // True exactly when the last sample is below 0.
  const std::uint64_t n = 4000;
  auto k = gpu_count_satisfying(parse_ok("eventually (always (eventually (x < 0)))"), trace, reg, n, 3);
  if (k) expect_binomial(*k, n, 0.5);
  else EXPECT_NE(k.error().display().find("a draw met a value the CPU evaluates differently"), std::string::npos)
      << k.error().display();
}

// Steps of dt summed one at a time, as the CPU's splitter keeps them, and
// window bounds k dt as a user writes them in decimal, some moved by less or
// more than the slack: GPU splitting simulates exactly the steps that the
// CPU's window from time 0 reads.
TEST(GpuSplitting, WindowLengthTakesTheStepsOfTheCpuWindow) {
  std::mt19937 rng(20260303u);
  const int hundredths[] = {1, 5, 10, 15, 20, 30, 35, 45, 70, 110};
  const double shifts[] = {-2e-9, -5.6e-10, 0.0, 5.6e-10, 2e-9};
  const std::uint64_t H = 300;
  for (int c = 0; c < 2000; ++c) {
    const int m = hundredths[rng() % std::size(hundredths)];
    const double dt = m / 100.0;
    const int k = static_cast<int>(rng() % 250);
    const double bound = std::max(0.0, (k * m) / 100.0 + shifts[rng() % std::size(shifts)]);
    std::vector<double> times(H + 1, 0.0);
    for (std::size_t j = 1; j <= H; ++j) times[j] = times[j - 1] + dt;
    const Formula f = parse_ok(("always[0, " + all_digits(bound) + "] (x < 2)").c_str());
    const std::size_t last = horizon_index(f, 0, times, H + 1);
    EXPECT_EQ(splitting_window_length(dt, H, bound), last + 1) << "dt " << dt << ", bound " << all_digits(bound);
  }
}

// A long dispatch goes out in pieces paced by the device's speed; the draws
// follow from their indices alone, so counts, undecided draws and faults come
// out the same for every split, down to one workgroup a submission.
TEST(GpuCount, CountsDoNotDependOnHowADispatchIsSplit) {
  REQUIRE_GPU();
  std::vector<double> t50(50), zeros50(50, 0.0);
  for (std::size_t i = 0; i < 50; ++i) t50[i] = static_cast<double>(i);
  struct Case {
    const char* formula;
    Trace trace;
    std::uint64_t n;
  };
  const Case cases[] = {
      {"x > 0.75", make_trace({0.0}, {{"x", {0.25}}}), 5000},
      {"always[0, 5] (x < 2)", make_trace(t50, {{"x", zeros50}}), 3000},
      {"(x < 1.5) until[1, 4] (x > 1)", make_trace(t50, {{"x", zeros50}}), 3000},
      // A few undecided draws, which stand; all of them undecided; a fault.
      {"x > 10000.5", make_trace({0.0}, {{"x", {1e4}}}), 20000},
      {"x > 100000000.5", make_trace({0.0}, {{"x", {1e8}}}), 20000},
      {"x / (x - x) > 0", make_trace({0.0}, {{"x", {1.0}}}), 3000},
  };
  LiftingRegistry reg;
  reg.insert("x", *NoiseModel::gaussian(0.0, 1.0), NoiseInteraction::Additive);
  for (const auto& c : cases) {
    auto plan = plan_gpu_count(parse_ok(c.formula), c.trace, reg);
    ASSERT_TRUE(plan) << c.formula;
    ASSERT_TRUE(plan->device) << c.formula;
    auto ctx = build_count_pipelines(plan->shader, plan->temporal, std::move(*plan->device));
    ASSERT_TRUE(ctx) << c.formula;
    auto outcome = [&](const GpuPacing& pacing) {
      auto k = run_count_kernels(*ctx, plan->base_state, plan->noise_table, plan->times, c.n, 11, pacing);
      return k ? std::to_string(*k) : k.error().display();
    };
    const std::string paced = outcome({});
    for (std::uint32_t split : {1u, 7u, 65535u}) {
      GpuPacing pacing;
      pacing.fixed_workgroups = split;
      EXPECT_EQ(outcome(pacing), paced) << c.formula << " in pieces of " << split;
    }
  }
}

TEST(GpuSplitting, EstimateDoesNotDependOnHowARoundIsSplit) {
  REQUIRE_GPU();
  const SimModel model = walk_model();
  const Formula f = parse_ok("P >= 0.9 (always (x < 6))");
  RareEventConfig settings;
  settings.particles = 1000;
  settings.seed = 5;
  auto paced = check_rare_event_gpu(f, model, settings);
  ASSERT_TRUE(paced) << paced.error().display();
  EXPECT_GT(paced->levels, 0u);
  for (std::uint32_t split : {1u, 3u}) {
    GpuPacing pacing;
    pacing.fixed_workgroups = split;
    auto r = check_rare_event_gpu(f, model, settings, pacing);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(std::bit_cast<std::uint64_t>(r->violation_probability),
              std::bit_cast<std::uint64_t>(paced->violation_probability))
        << split;
    EXPECT_EQ(r->levels, paced->levels) << split;
  }
}
