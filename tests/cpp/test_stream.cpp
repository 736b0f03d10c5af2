// Streaming pieces that Python cannot reach directly: the junction rules, the
// verdict conversion, buffer capacities and the lifted node's counting.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <vector>

#include "formula/parser.hpp"
#include "monitor/verdict.hpp"
#include "semantics/stream.hpp"
#include "util/interrupt.hpp"
#include "util/memory.hpp"

// This program's allocator, replaced so that a test can make one chosen
// allocation fail, as one fails when memory runs out, and can count what
// the heap holds (in the blocks that heap_block_bytes counts).
namespace {
long g_allocations_until_failure = -1;  // negative: none fails
std::size_t g_heap_bytes = 0;
constexpr std::size_t kHeader = 16;  // the size, and the alignment new gives
}  // namespace

void* operator new(std::size_t n) {
  if (g_allocations_until_failure == 0) {
    g_allocations_until_failure = -1;
    throw std::bad_alloc();
  }
  if (g_allocations_until_failure > 0) --g_allocations_until_failure;
  auto* p = static_cast<unsigned char*>(std::malloc(n + kHeader));
  if (!p) throw std::bad_alloc();
  std::memcpy(p, &n, sizeof n);
  g_heap_bytes += kv::heap_block_bytes(n);
  return p + kHeader;
}
void operator delete(void* q) noexcept {
  if (!q) return;
  auto* p = static_cast<unsigned char*>(q) - kHeader;
  std::size_t n;
  std::memcpy(&n, p, sizeof n);
  g_heap_bytes -= kv::heap_block_bytes(n);
  std::free(p);
}
void operator delete(void* q, std::size_t) noexcept { operator delete(q); }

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

namespace {

// Steps a plan of each layout over the same samples; both must answer alike,
// bit for bit (signed zeros and NaN included).
void expect_layouts_agree(const char* text, std::uint64_t seed) {
  const auto f = *kv::parse_formula(text);
  const auto symbols = kv::sorted_variables(f);
  auto fast = kv::compile_stream_node(f, symbols, kv::NodeLayout::Fast);
  auto compact = kv::compile_stream_node(f, symbols, kv::NodeLayout::Compact);
  ASSERT_TRUE(fast && compact) << text;
  std::uint64_t state = seed;
  auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<int>((state >> 33) % 9) - 4;  // small integers: ties and zeros are common
  };
  double t = 0;
  for (int k = 0; k < 400; ++k) {
    t += (next() + 5) % 3 == 0 ? 0.5 : 0.25;
    const double values[2] = {static_cast<double>(next()), static_cast<double>(next())};
    ASSERT_TRUE(fast->prepare(values) && compact->prepare(values));
    const auto a = *fast->step(t, values);
    const auto b = *compact->step(t, values);
    ASSERT_EQ(a.kind, b.kind) << text << " at " << k;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(a.lower), std::bit_cast<std::uint64_t>(b.lower)) << text << " at " << k;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(a.upper), std::bit_cast<std::uint64_t>(b.upper)) << text << " at " << k;
  }
}

TEST(Stream, LayoutsAgree) {
  const char* texts[] = {
      "always[0, 2](x > 0)",
      "eventually[0.5, 3](sqrt(x) - 1 > 0)",
      "always[0, 1](eventually[0, 1.5](x + y > 0))",
      "historically[0, 2](sqrt(x) > 1)",
      "once[0.5, 3](y > 0)",
      "once(x > 0) && historically[1, inf](y < 2)",
      "(x > 0) since[0.25, 2] (y > 0)",
      "(x > 0) until[0, 1.5] (y > 0) || always[0, 1.5](x * y > 0)",
      "!(eventually[1, 2](x - y == 0))",
  };
  std::uint64_t seed = 1;
  for (const char* text : texts)
    for (int r = 0; r < 3; ++r) expect_layouts_agree(text, seed++);
}

}  // namespace

namespace {

// A plan taken back to its mark answers from then on as a twin that never took
// the steps since, bit for bit. The steps taken back reach up to two windows
// ahead, so that the window buffers fill, grow and wrap and the sliding folds
// refold in between.
void expect_undo_returns(const char* text, kv::NodeLayout layout, std::uint64_t seed) {
  const auto f = *kv::parse_formula(text);
  const auto symbols = kv::sorted_variables(f);
  auto plan = kv::compile_stream_node(f, symbols, layout);
  auto twin = kv::compile_stream_node(f, symbols, layout);
  ASSERT_TRUE(plan && twin) << text;
  std::uint64_t state = seed;
  auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<int>((state >> 33) % 9) - 4;
  };
  double t = 0;
  for (int k = 0; k < 300; ++k) {
    if (next() >= 2) {
      plan->mark();
      // Steps that are then taken back, up to two windows long.
      const int steps = 1 + (next() + 4) * (next() + 4);
      double u = t;
      for (int j = 0; j < steps; ++j) {
        u += 0.1;
        const double values[2] = {static_cast<double>(next()), static_cast<double>(next())};
        ASSERT_TRUE(plan->prepare(values));
        ASSERT_TRUE(plan->step(u, values));
      }
      plan->undo();
    }
    t += (next() + 5) % 3 == 0 ? 0.5 : 0.25;
    const double values[2] = {static_cast<double>(next()), static_cast<double>(next())};
    ASSERT_TRUE(plan->prepare(values) && twin->prepare(values));
    const auto a = *twin->step(t, values);
    const auto b = *plan->step(t, values);
    ASSERT_EQ(a.kind, b.kind) << text << " at " << k;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(a.lower), std::bit_cast<std::uint64_t>(b.lower)) << text << " at " << k;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(a.upper), std::bit_cast<std::uint64_t>(b.upper)) << text << " at " << k;
  }
}

TEST(Stream, UndoReturnsToTheMark) {
  const char* texts[] = {
      "always[0, 2](x > 0)",
      "eventually[0.5, 3](x - 1 > 0)",
      "always[0, 1](eventually[0, 1.5](x + y > 0))",
      "always[0, 1](x > 0) && always[0, 2](y > 0)",
      "always (x > 0) || eventually[1, inf](y > 0)",
      "historically[0, 2](x > 1)",
      "once[0.5, 3](y > 0)",
      "once(x > 0) && historically[1, inf](y < 2)",
      "(x > 0) since[0.25, 2] (y > 0)",
      "(x > 0) since[0.5, inf] (y > 0)",
      "(x > 0) until[0, 1.5] (y > 0)",
      "(x > 0) until[0.5, inf] (y > 0)",
      "next (x > y)",
  };
  std::uint64_t seed = 7;
  for (const char* text : texts)
    for (auto layout : {kv::NodeLayout::Compact, kv::NodeLayout::Fast})
      for (int r = 0; r < 3; ++r) expect_undo_returns(text, layout, seed++);
}

}  // namespace

namespace {

// Calls of a lifted monitor that are taken back, one sample or several, leave
// it answering as a twin that never saw them, a reset right after one
// included: the copies and generators return to their marks when they are
// next reached.
TEST(Stream, LiftedCallsTakenBack) {
  const auto f = *kv::parse_formula("P >= 0.5 (always[0, 1](x > 0) && (x > -1) since[0.25, 2] (y > 0))");
  kv::LiftingRegistry registry;
  registry.insert("x", *kv::NoiseModel::gaussian(0.0, 1.0), kv::NoiseInteraction::Additive);
  registry.insert("y", *kv::NoiseModel::gaussian(0.0, 0.5), kv::NoiseInteraction::Additive);
  kv::SmcConfig config;
  config.samples = 64;
  config.seed = 3;
  auto a = kv::StreamMonitor::make_lifted(f, registry, config);
  auto b = kv::StreamMonitor::make_lifted(f, registry, config);
  ASSERT_TRUE(a && b);
  std::uint64_t state = 11;
  auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(static_cast<int>((state >> 33) % 9) - 4) / 2;
  };
  for (int k = 0; k < 80; ++k) {
    const double t = 0.25 * k;
    if (k % 3 == 1 || k % 7 == 5) {
      a->open();
      const int samples = k % 7 == 5 ? 12 : 1;
      for (int j = 0; j < samples; ++j) {
        const kv::StreamMonitor::Pair pairs[2] = {{"x", next()}, {"y", next()}};
        ASSERT_TRUE(a->update_opened(t + 0.1 * (j + 1), pairs));
      }
      a->take_back();
      ASSERT_EQ(a->last_probability(), b->last_probability()) << "at " << k;
    }
    if (k % 10 == 4) {
      a->reset();
      b->reset();
    }
    const kv::StreamMonitor::Pair pairs[2] = {{"x", next()}, {"y", next()}};
    const auto va = a->update(t, pairs);
    const auto vb = b->update(t, pairs);
    ASSERT_TRUE(va && vb);
    ASSERT_EQ(*va, *vb) << "at " << k;
    ASSERT_EQ(a->last_probability(), b->last_probability()) << "at " << k;
  }
}

}  // namespace

namespace {

// A lifted call whose step runs out of memory (a window buffer or a fold
// growing, a taken-back entry kept) is taken back whole: the monitor keeps
// its clock and probability, takes the same sample again, and answers from
// then on as a twin that never saw the failed call. Every allocation of the
// failing call is made to fail in turn, from the first update on, past the
// samples where the windows outgrow their first buffers.
class LiftedOutOfMemory : public ::testing::Test {
 protected:
  static constexpr int kSamples = 48;

  void SetUp() override {
    registry_.insert("x", *kv::NoiseModel::gaussian(0.0, 0.01), kv::NoiseInteraction::Additive);
    registry_.insert("y", *kv::NoiseModel::gaussian(0.0, 0.5), kv::NoiseInteraction::Additive);
    config_.samples = 8;
    config_.seed = 5;
    std::uint64_t state = 13;
    for (int k = 0; k < kSamples; ++k) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      times_.push_back(0.25 * k);
      // x falls, so the eventually window keeps every sample as a candidate.
      rows_.push_back({40.0 - k, static_cast<double>(static_cast<int>((state >> 33) % 9) - 4) / 2});
    }
    auto twin = make();
    for (int k = 0; k < kSamples; ++k) {
      time_before_.push_back(twin.last_time());
      probability_before_.push_back(twin.last_probability());
      verdicts_.push_back(*step(twin, k));
    }
  }

  kv::StreamMonitor make() const {
    // The junction delays its since branch by the eventually window too.
    const auto f = *kv::parse_formula("P >= 0.5 (eventually[0, 8](x > 0) && (x > -1) since[0.25, 2] (y > 0))");
    return *kv::StreamMonitor::make_lifted(f, registry_, config_);
  }
  // Sample k, by name or packed by turns.
  kv::Result<StreamVerdict> step(kv::StreamMonitor& m, int k) const {
    const auto& r = rows_[static_cast<std::size_t>(k)];
    if (k % 2 == 0) return m.update_packed(times_[static_cast<std::size_t>(k)], {r.data(), 2});
    const kv::StreamMonitor::Pair pairs[2] = {{"x", r[0]}, {"y", r[1]}};
    return m.update(times_[static_cast<std::size_t>(k)], pairs);
  }
  // Sample k with allocation i of the call made to fail: the verdict, or
  // none when the call threw.
  std::optional<kv::Result<StreamVerdict>> step_failing(kv::StreamMonitor& m, int k, long i) const {
    g_allocations_until_failure = i;
    std::optional<kv::Result<StreamVerdict>> v;
    try {
      v = step(m, k);
    } catch (const std::bad_alloc&) {
    }
    g_allocations_until_failure = -1;
    return v;
  }
  static void expect_same(const StreamVerdict& a, const StreamVerdict& b, int k) {
    ASSERT_EQ(a.kind, b.kind) << "at " << k;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(a.lower), std::bit_cast<std::uint64_t>(b.lower)) << "at " << k;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(a.upper), std::bit_cast<std::uint64_t>(b.upper)) << "at " << k;
  }
  // From sample k on, the monitor answers as the twin did.
  void expect_rest(kv::StreamMonitor& m, int k) const {
    for (int j = k; j < kSamples; ++j) {
      auto v = step(m, j);
      ASSERT_TRUE(v) << "at " << j;
      expect_same(*v, verdicts_[static_cast<std::size_t>(j)], j);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  kv::Trace trace_from(int k) const {
    auto t = *kv::Trace::make({times_.begin() + k, times_.end()});
    for (std::size_t i = 0; i < 2; ++i) {
      std::vector<double> column;
      for (auto r = rows_.begin() + k; r != rows_.end(); ++r) column.push_back((*r)[i]);
      EXPECT_TRUE(t.insert_signal(i == 0 ? "x" : "y", std::move(column)));
    }
    return t;
  }

  kv::LiftingRegistry registry_;
  kv::SmcConfig config_;
  std::vector<double> times_;
  std::vector<std::array<double, 2>> rows_;
  std::vector<std::optional<double>> time_before_, probability_before_;
  std::vector<StreamVerdict> verdicts_;
};

TEST_F(LiftedOutOfMemory, UpdateIsTakenBack) {
  std::size_t failures = 0;
  for (int k = 0; k < kSamples; ++k) {
    for (long i = 0;; ++i) {
      auto m = make();
      for (int j = 0; j < k; ++j) ASSERT_TRUE(step(m, j));
      if (step_failing(m, k, i)) break;
      ++failures;
      ASSERT_EQ(m.last_time(), time_before_[static_cast<std::size_t>(k)]) << "at " << k << ", allocation " << i;
      ASSERT_EQ(m.last_probability(), probability_before_[static_cast<std::size_t>(k)]) << "at " << k;
      expect_rest(m, k);
      if (HasFatalFailure()) return;
    }
  }
  // The first update takes every buffer, and later ones grow them.
  EXPECT_GT(failures, 100u);
}

// Memory stays short after a failed call: the retries fail too, each at a
// later allocation than the one before, among them those of taking back the
// failed calls' copies. Each retry is taken back whole, and the first one
// that goes through answers as the twin did.
TEST_F(LiftedOutOfMemory, RetriesThatRunOutAreTakenBack) {
  std::size_t retries = 0;
  for (int k = 0; k < kSamples; ++k) {
    for (long i = 0;; ++i) {
      auto m = make();
      for (int j = 0; j < k; ++j) ASSERT_TRUE(step(m, j));
      if (step_failing(m, k, i)) break;
      for (long r = 0;; ++r) {
        const auto v = step_failing(m, k, r);
        if (v) {
          ASSERT_TRUE(*v) << "at " << k << ", allocations " << i << " and " << r;
          expect_same(**v, verdicts_[static_cast<std::size_t>(k)], k);
          break;
        }
        ++retries;
        ASSERT_EQ(m.last_time(), time_before_[static_cast<std::size_t>(k)]) << "at " << k << ", allocation " << i;
        ASSERT_EQ(m.last_probability(), probability_before_[static_cast<std::size_t>(k)]) << "at " << k;
      }
      if (HasFatalFailure()) return;
      expect_rest(m, k + 1);
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_GT(retries, 400u);
}

TEST_F(LiftedOutOfMemory, ReplayIsTakenBack) {
  constexpr int kFirst = 10;
  const kv::Trace rest = trace_from(kFirst);
  std::size_t failures = 0;
  for (long i = 0;; ++i) {
    auto m = make();
    for (int j = 0; j < kFirst; ++j) ASSERT_TRUE(step(m, j));
    g_allocations_until_failure = i;
    bool threw = false;
    try {
      (void)m.replay(rest);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    g_allocations_until_failure = -1;
    if (!threw) break;
    ++failures;
    ASSERT_EQ(m.last_time(), time_before_[kFirst]) << "allocation " << i;
    ASSERT_EQ(m.last_probability(), probability_before_[kFirst]) << "allocation " << i;
    auto v = m.replay(rest);
    ASSERT_TRUE(v);
    ASSERT_EQ(v->size(), static_cast<std::size_t>(kSamples - kFirst));
    for (int j = kFirst; j < kSamples; ++j)
      expect_same((*v)[static_cast<std::size_t>(j - kFirst)], verdicts_[static_cast<std::size_t>(j)], j);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(failures, 10u);
}

// Ctrl-C that comes after a call's last paced look, modelled by a check that
// asks to stop on its second run: the steps run it once, at their first
// look, and the call looks once more, unpaced, before it keeps its work. It
// is then taken back whole, and the same sample is accepted afterwards.
int g_checks = 0;
bool stop_on_second_check() noexcept { return ++g_checks >= 2; }

using LiftedInterrupt = LiftedOutOfMemory;

TEST_F(LiftedInterrupt, SignalAfterTheLastPacedLookTakesTheUpdateBack) {
  for (int k = 0; k < kSamples; ++k) {
    auto m = make();
    for (int j = 0; j < k; ++j) ASSERT_TRUE(step(m, j));
    {
      g_checks = 0;
      kv::InterruptScope scope(&stop_on_second_check);
      const auto v = step(m, k);
      ASSERT_FALSE(v) << "at " << k;
      EXPECT_EQ(v.error().kind(), kv::CoreError::Kind::Interrupted);
    }
    ASSERT_EQ(m.last_time(), time_before_[static_cast<std::size_t>(k)]) << "at " << k;
    ASSERT_EQ(m.last_probability(), probability_before_[static_cast<std::size_t>(k)]) << "at " << k;
    expect_rest(m, k);
    if (HasFatalFailure()) return;
  }
}

TEST_F(LiftedInterrupt, SignalAfterTheLastPacedLookTakesTheReplayBack) {
  constexpr int kFirst = 10;
  const kv::Trace rest = trace_from(kFirst);
  auto m = make();
  for (int j = 0; j < kFirst; ++j) ASSERT_TRUE(step(m, j));
  {
    g_checks = 0;
    kv::InterruptScope scope(&stop_on_second_check);
    const auto v = m.replay(rest);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind(), kv::CoreError::Kind::Interrupted);
  }
  ASSERT_EQ(m.last_time(), time_before_[kFirst]);
  ASSERT_EQ(m.last_probability(), probability_before_[kFirst]);
  expect_rest(m, kFirst);
}

// A plain monitor cannot be taken back: taking back leaves its clock with its
// nodes, which keep every step.
TEST(Stream, PlainMonitorTakeBackKeepsItsClock) {
  auto m = kv::StreamMonitor::make(*kv::parse_formula("always[0, 1](x > 0)"));
  ASSERT_TRUE(m);
  const double one = 1;
  ASSERT_TRUE(m->update_packed(0, {&one, 1}));
  m->open();
  ASSERT_TRUE(m->update_packed(1, {&one, 1}));
  m->take_back();
  EXPECT_EQ(m->last_time(), 1.0);
  const double two = 2;
  EXPECT_FALSE(m->update_packed(1, {&two, 1}));
}

}  // namespace
namespace {

// A since plan counts the heap it holds once its window is full: with an
// upper bound, a sample's candidates and the hold after the front candidate
// are both folded over most of the window. psi falls while phi holds, so
// every sample of age stays a candidate and the front is the oldest.
TEST(Stream, SinceFootprintCoversItsHeap) {
  const char* texts[] = {"(x > 0) since[1, 2] (y > 0)", "(x > 0) since[0.5, 1] (y > 0)",
                         "(x > 0) since[0.5, inf] (y > 0)"};
  for (const char* text : texts) {
    for (auto layout : {kv::NodeLayout::Compact, kv::NodeLayout::Fast}) {
      const auto f = *kv::parse_formula(text);
      const std::size_t before = g_heap_bytes;
      auto plan = kv::compile_stream_node(f, kv::sorted_variables(f), layout);
      ASSERT_TRUE(plan);
      for (int k = 0; k < 800; ++k) {
        const double values[2] = {1.0, (1000.0 - k) / 2000};
        plan->mark();  // as a lifted copy is, so taken-back entries are kept
        ASSERT_TRUE(plan->prepare(values));
        ASSERT_TRUE(plan->step(0.004 * k, values));
        ASSERT_LE(g_heap_bytes - before, plan->footprint()) << text << " at " << k;
      }
    }
  }
}

}  // namespace
