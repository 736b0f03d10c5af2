#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <new>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "semantics/robustness.hpp"
#include "stats/smc.hpp"
#include "test_util.hpp"
#include "util/interrupt.hpp"
#include "util/pool.hpp"

namespace {

TEST(Pool, EveryIndexOnceAndSlotsInRange) {
  for (std::size_t n : {1u, 7u, 1000u, 100003u}) {
    for (kv::LoopOptions options : {kv::LoopOptions{}, kv::LoopOptions{1, 0}, kv::LoopOptions{0, 1}, kv::LoopOptions{13, 3}}) {
      std::vector<std::atomic<int>> hits(n);
      std::atomic<bool> bad_slot{false};
      kv::parallel_for(
          n,
          [&](const kv::Chunk& c) {
            if (c.worker >= kv::pool_size() || c.begin >= c.end) bad_slot = true;
            for (std::size_t i = c.begin; i < c.end; ++i) hits[i].fetch_add(1);
          },
          options);
      EXPECT_FALSE(bad_slot);
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << "index " << i << " of " << n;
    }
  }
  kv::parallel_for(0, [](const kv::Chunk&) { FAIL(); });
}

TEST(Pool, SlotsAreNotSharedByRunningChunks) {
  std::vector<std::atomic<int>> busy(kv::pool_size());
  std::atomic<bool> shared{false};
  kv::parallel_for(
      20000,
      [&](const kv::Chunk& c) {
        if (busy[c.worker].fetch_add(1) != 0) shared = true;
        volatile double x = 0;
        for (int k = 0; k < 200; ++k) x = x + std::sqrt(static_cast<double>(k + c.begin));
        busy[c.worker].fetch_sub(1);
      },
      kv::LoopOptions{16, 0});
  EXPECT_FALSE(shared);
}

TEST(Pool, StopFlagEndsTheHandOutAndKeepsTheChunksBelow) {
  // Index 3 * 2^40 + 5 fails; the loop is 2^62 long, so handing out the chunks
  // above it would never end. Every chunk below it must still run.
  const std::size_t failing = (std::size_t{3} << 40) + 5;
  for (kv::LoopOptions options : {kv::LoopOptions{1u << 20, 0}, kv::LoopOptions{1u << 20, 1}}) {
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> below{0}, above{0};
    options.stop = &stop;
    // Chunks before the failing one only count; the loop starts near it.
    const std::size_t offset = failing - (std::size_t{64} << 20);
    kv::parallel_for(
        std::size_t{1} << 62,
        [&](const kv::Chunk& c) {
          const std::size_t begin = c.begin + offset, end = c.end + offset;
          if (end <= failing) {
            below += 1;
          } else if (begin <= failing) {
            stop = true;
          } else {
            above += 1;
          }
        },
        options);
    EXPECT_EQ(below.load(), 64u);
    EXPECT_LE(above.load(), kv::pool_size());
  }
}

namespace {
std::atomic<int> g_checks{0};
bool stop_on_third_check() noexcept { return ++g_checks >= 3; }
bool never() noexcept { return false; }
}  // namespace

TEST(Interrupt, ChecksAreRateLimitedStickyAndScoped) {
  EXPECT_FALSE(kv::interrupted());  // no check installed
  g_checks = 0;
  {
    kv::InterruptScope scope(&stop_on_third_check);
    EXPECT_FALSE(kv::interrupted());  // the first poll checks at once
    EXPECT_EQ(g_checks.load(), 1);
    for (int k = 0; k < 100; ++k) EXPECT_FALSE(kv::interrupted());
    EXPECT_LE(g_checks.load(), 2);  // the clock holds the rest back
    while (!kv::interrupted()) {
    }
    EXPECT_TRUE(scope.fired() && kv::interrupt_fired());
    const int seen = g_checks.load();
    {
      // A call made from inside a check starts afresh and leaves the outer state as it was.
      kv::InterruptScope inner(&never);
      EXPECT_FALSE(kv::interrupted());
    }
    EXPECT_TRUE(kv::interrupted());
    EXPECT_EQ(g_checks.load(), seen);  // sticky: no further checks
  }
  EXPECT_FALSE(kv::interrupted());
}

TEST(Interrupt, TheLastLookChecksAtOnce) {
  g_checks = 0;
  kv::InterruptScope scope(&stop_on_third_check);
  EXPECT_FALSE(kv::interrupted());
  EXPECT_FALSE(kv::interrupted_now());  // at once, though the clock would hold a poll back
  EXPECT_EQ(g_checks.load(), 2);
  EXPECT_TRUE(kv::interrupted_now());
  EXPECT_TRUE(scope.fired());
}

TEST(Interrupt, StopsALoopOnEveryThread) {
  g_checks = 0;
  kv::InterruptScope scope(&stop_on_third_check);
  std::atomic<std::size_t> seen_by_body{0};
  std::atomic<std::size_t> chunks{0};
  kv::parallel_for(
      std::size_t{1} << 62,
      [&](const kv::Chunk&) {
        chunks += 1;
        // A long chunk: it gives up once the loop is interrupted.
        for (;;) {
          if (kv::interrupted()) {
            seen_by_body += 1;
            return;
          }
        }
      },
      kv::LoopOptions{1, 0});
  EXPECT_TRUE(scope.fired());
  EXPECT_EQ(seen_by_body.load(), chunks.load());
  EXPECT_LE(chunks.load(), kv::pool_size());
  // The next call's loop runs in full.
  kv::InterruptScope next(&never);
  std::atomic<std::size_t> sum{0};
  kv::parallel_for(1000, [&](const kv::Chunk& c) { sum += c.end - c.begin; });
  EXPECT_EQ(sum.load(), 1000u);
}

TEST(Pool, ExceptionReachesTheCaller) {
  EXPECT_THROW(kv::parallel_for(10000,
                                [](const kv::Chunk& c) {
                                  if (c.begin <= 5000 && 5000 < c.end) throw std::bad_alloc();
                                }),
               std::bad_alloc);
  // The pool still works afterwards.
  std::atomic<std::size_t> sum{0};
  kv::parallel_for(100, [&](const kv::Chunk& c) { sum += c.end - c.begin; });
  EXPECT_EQ(sum.load(), 100u);
}

// Loops that ask for fewer threads than the pool has, back to back: workers
// left out of one loop wake while it ends and the next begins. Run under the
// sanitizers this catches a worker that reads a finished loop's job.
TEST(Pool, ShortLoopsWithFewHelpersBackToBack) {
  std::size_t total = 0;
  for (int round = 0; round < 3000; ++round) {
    std::atomic<std::size_t> sum{0};
    kv::parallel_for(4, [&](const kv::Chunk& c) { sum += c.end - c.begin; }, kv::LoopOptions{1, 2});
    total += sum.load();
  }
  EXPECT_EQ(total, 3000u * 4u);
}

TEST(Pool, NestedLoopsRunInline) {
  std::atomic<std::size_t> total{0};
  kv::parallel_for(
      64,
      [&](const kv::Chunk& c) {
        for (std::size_t i = c.begin; i < c.end; ++i)
          kv::parallel_for(100, [&](const kv::Chunk& inner) { total += inner.end - inner.begin; });
      },
      kv::LoopOptions{4, 0});
  EXPECT_EQ(total.load(), 6400u);
}

kv::LiftingRegistry registry_with(const char* name, kv::NoiseModel model, kv::NoiseInteraction interaction) {
  kv::LiftingRegistry r;
  r.insert(name, std::move(model), interaction);
  return r;
}

TEST(Sampling, SameCountsAndValuesOnOneThreadAndOnAll) {
  auto trace = kvtest::make_trace({0, 1, 2, 3, 4, 5}, {{"x", {0, 0, 0, 0, 0, 0}}});
  auto reg = registry_with("x", *kv::NoiseModel::gaussian(0.0, 1.0), kv::NoiseInteraction::Additive);
  auto body = kvtest::parse_ok("always[0, 3] (x < 1)");
  kv::SmcConfig cfg;
  cfg.samples = 20011;
  cfg.seed = ~std::uint64_t{0} - 100;  // the draw seeds wrap past zero
  auto one = kv::count_satisfying_parallel(body, trace, reg, cfg, kv::LoopOptions{0, 1});
  auto all = kv::count_satisfying_parallel(body, trace, reg, cfg, kv::LoopOptions{7, 0});
  ASSERT_TRUE(one && all);
  EXPECT_EQ(*one, *all);
  auto v1 = kv::sample_robustness_parallel(body, trace, reg, cfg, kv::LoopOptions{0, 1});
  auto va = kv::sample_robustness_parallel(body, trace, reg, cfg, kv::LoopOptions{3, 0});
  ASSERT_TRUE(v1 && va);
  ASSERT_EQ(v1->size(), cfg.samples);
  std::uint64_t k = 0;
  for (std::size_t i = 0; i < v1->size(); ++i) {
    ASSERT_TRUE(kvtest::same_bits((*v1)[i], (*va)[i])) << i;
    k += (*v1)[i] >= 0 ? 1 : 0;
  }
  EXPECT_EQ(k, *one);
  // Draw i is the lift with seed + i.
  for (std::uint64_t i : {0ull, 100ull, 101ull, 20010ull}) {
    auto lifted = reg.lift(trace, cfg.seed + i);
    ASSERT_TRUE(lifted);
    EXPECT_TRUE(kvtest::same_bits(*kv::robustness_at_zero(body, *lifted), (*v1)[i]));
  }
}

// Draws of x = 1e308 * U(-1.8, 1.8) overflow now and then, to +inf or -inf: the
// error reported is always the one of the first failing draw.
TEST(Sampling, LowestIndexedErrorWins) {
  auto trace = kvtest::make_trace({0}, {{"x", {1e308}}});
  auto reg = registry_with("x", *kv::NoiseModel::uniform(-1.8, 1.8), kv::NoiseInteraction::Multiplicative);
  auto body = kvtest::parse_ok("x < 1");
  for (std::uint64_t seed : {1ull, 2ull, 3ull, 4ull, 5ull}) {
    kv::SmcConfig cfg;
    cfg.samples = 50000;
    cfg.seed = seed;
    std::uint64_t first = 0;
    while (reg.lift(trace, seed + first)) ++first;
    const std::string expected = reg.lift(trace, seed + first).error().display();
    for (kv::LoopOptions options : {kv::LoopOptions{0, 1}, kv::LoopOptions{1, 0}, kv::LoopOptions{64, 0}}) {
      auto k = kv::count_satisfying_parallel(body, trace, reg, cfg, options);
      ASSERT_FALSE(k);
      EXPECT_EQ(k.error().display(), expected);
      auto v = kv::sample_robustness_parallel(body, trace, reg, cfg, options);
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().display(), expected);
    }
  }
}

TEST(Sampling, DistributionSkipsNaNInExtremes) {
  const double nan = std::nan("");
  auto d = kv::robustness_distribution({1.0, nan, -2.0});
  EXPECT_TRUE(std::isnan(d.mean) && std::isnan(d.variance));
  EXPECT_EQ(d.min, -2.0);
  EXPECT_EQ(d.max, 1.0);
  d = kv::robustness_distribution({nan});
  EXPECT_EQ(d.min, INFINITY);
  EXPECT_EQ(d.max, -INFINITY);
  d = kv::robustness_distribution({INFINITY, -INFINITY});
  EXPECT_TRUE(std::isnan(d.mean));
}

}  // namespace
