// Streaming pieces that Python cannot reach directly: the junction rules, the
// verdict conversion, buffer capacities and the lifted node's counting.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "formula/parser.hpp"
#include "monitor/verdict.hpp"
#include "semantics/stream.hpp"

namespace {

using kv::StreamVerdict;
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Stream, JunctionRules) {
  EXPECT_EQ(kv::combine_implies(StreamVerdict::exact(2), StreamVerdict::exact(-1)), StreamVerdict::exact(-1));
  EXPECT_EQ(kv::combine_implies(StreamVerdict::bounded(-1, 3), StreamVerdict::exact(0)), StreamVerdict::bounded(0, 1));
  EXPECT_EQ(kv::combine_and(StreamVerdict::bounded(-1, 3), StreamVerdict::exact(2)), StreamVerdict::bounded(-1, 2));
  EXPECT_EQ(kv::combine_or(StreamVerdict::bounded(-1, 3), StreamVerdict::exact(2)), StreamVerdict::bounded(2, 3));
  EXPECT_EQ(kv::combine_and(StreamVerdict::exact(NAN), StreamVerdict::exact(2)), StreamVerdict::exact(2));
}

TEST(Stream, VerdictToRobustness) {
  auto r = kv::verdict_to_robustness(StreamVerdict::bounded(-1, 3));
  EXPECT_EQ(r.value, 1);
  EXPECT_FALSE(r.resolved);
  EXPECT_TRUE(r.satisfied);
  r = kv::verdict_to_robustness(StreamVerdict::bounded(-1.7e308, 1.7e308));
  EXPECT_EQ(r.value, 0);
  EXPECT_TRUE(r.satisfied);
  // Exactly at half the largest double the plain sum is still taken.
  const double half = std::numeric_limits<double>::max() / 2;
  EXPECT_EQ(kv::verdict_to_robustness(StreamVerdict::bounded(half, half)).value, half);
  r = kv::verdict_to_robustness(StreamVerdict::unknown());
  EXPECT_TRUE(std::isnan(r.value));
  EXPECT_FALSE(r.satisfied);
  EXPECT_EQ(kv::verdict_to_robustness(StreamVerdict::bounded(-kInf, 2)).value, -kInf);
  EXPECT_EQ(kv::verdict_to_robustness(StreamVerdict::bounded(2, kInf)).value, kInf);
  r = kv::verdict_to_robustness(StreamVerdict::exact(0.0));
  EXPECT_TRUE(r.resolved && r.satisfied);
  EXPECT_EQ(r.lower, 0);
  EXPECT_EQ(r.upper, 0);
}

TEST(Stream, WindowCapacity) {
  EXPECT_EQ(kv::window_capacity(0.1), 26u);
  EXPECT_EQ(kv::window_capacity(0.01), 16u);
  EXPECT_EQ(kv::window_capacity(2), 512u);
  EXPECT_EQ(kv::window_capacity(100), 4096u);
  EXPECT_EQ(kv::window_capacity(0), 16u);
  EXPECT_EQ(kv::window_capacity(kInf), 16u);
}

TEST(Stream, Lookahead) {
  auto la = kv::stream_lookahead(*kv::parse_formula("always[0, 1](eventually[0, 2](x > 0)) && next(y > 0)"));
  ASSERT_TRUE(la);
  EXPECT_EQ(la->time, 3);
  EXPECT_EQ(la->steps, 1u);
  EXPECT_FALSE(kv::stream_lookahead(*kv::parse_formula("always(x > 0)")));
  la = kv::stream_lookahead(*kv::parse_formula("(x > 0) until[1, 4] (y > 0)"));
  EXPECT_EQ(la->time, 4);
}

TEST(Stream, LiftedSettingsAndCounting) {
  const auto f = *kv::parse_formula("P >= 0.9 (x > 0)");
  kv::LiftingRegistry registry;
  kv::SmcConfig config;
  config.samples = 0;
  auto m = kv::StreamMonitor::make_lifted(f, registry, config);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().display(),
            "invalid statistical model checking configuration: samples must be at least 1; a verdict from zero draws "
            "has no evidence behind it");
  config.samples = 50;
  config.confidence = 1;
  m = kv::StreamMonitor::make_lifted(f, registry, config);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().display(),
            "invalid statistical model checking configuration: confidence 1 must lie between 0 and 1, exclusive; for "
            "a 95% interval use 0.95");
  config.confidence = 0.95;
  m = kv::StreamMonitor::make_lifted(f, registry, config);
  ASSERT_TRUE(m);
  const double one = 1, minus = -1;
  EXPECT_EQ(*m->update_packed(0, {&one, 1}), StreamVerdict::exact(kInf));
  EXPECT_EQ(m->last_probability(), 1.0);
  EXPECT_EQ(*m->update_packed(1, {&minus, 1}), StreamVerdict::exact(-kInf));
  EXPECT_EQ(m->last_probability(), 0.0);
  m->reset();
  EXPECT_FALSE(m->last_probability());
}

}  // namespace
