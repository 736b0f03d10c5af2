/*
 * Tests the batched CMA-ES search through a Counting objective, which records how many candidates
 * each call receives and scores each candidate by how close it is to the all-ones point. The tests
 * check the recombination weights against their log formula. They check that two identical runs
 * converge and give the same results bit for bit. They check how many objective calls a generation
 * limit or a step tolerance yields, and how the search refuses malformed or non-finite scores.
 */
#include <gtest/gtest.h>

#include "test_util.hpp"

#include <cmath>
#include <vector>

#include "synthesis/cmaes.hpp"

namespace {

// Each objective call increments calls and appends its candidate count to sizes, so tests can read
// both the call total and the batch size of each call, including the first.
struct Counting {
  std::size_t calls = 0;
  std::vector<std::size_t> sizes;
  // Minus the squared distance to (1, 1, ...): the search maximises it.
  kv::Result<std::vector<double>> operator()(const kv::CandidateBatch& batch) {
    ++calls;
    sizes.push_back(batch.count);
    std::vector<double> out(batch.count);
    for (std::size_t k = 0; k < batch.count; ++k) {
      double s = 0.0;
      for (double v : batch[k]) s += (v - 1.0) * (v - 1.0);
      out[k] = -s;
    }
    return out;
  }
};

// Starts at the origin with n coordinates in an unbounded box; the lambda takes c by reference, so
// its counters still hold after the search returns.
kv::Result<kv::Optimum> run(Counting& c, std::size_t n, kv::CmaConfig cfg) {
  const std::vector<double> start(n, 0.0);
  return kv::cma_es_batched([&](const kv::CandidateBatch& b) { return c(b); }, start, kv::Bounds::unbounded(n), cfg);
}

}  // namespace

// For 3, raw weight i is ln(3.5) − ln(i+1), about 1.2528, 0.5596 and 0.1542. Normalised to sum 1,
// these give about 0.637, 0.285 and 0.078, and mueff = 1/Σw² ≈ 2.03.
TEST(Cmaes, Weights) {
  const auto w = kv::cmaes::recombination_weights(3);
  const double raw[] = {std::log(3.5), std::log(3.5) - std::log(2.0), std::log(3.5) - std::log(3.0)};
  const double sum = raw[0] + raw[1] + raw[2];
  double sq = 0.0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_DOUBLE_EQ(w.weights[i], raw[i] / sum);
    sq += w.weights[i] * w.weights[i];
  }
  EXPECT_DOUBLE_EQ(w.mueff, 1.0 / sq);
  const auto one = kv::cmaes::recombination_weights(1);
  EXPECT_EQ(one.weights, std::vector<double>{1.0});
  EXPECT_EQ(one.mueff, 1.0);
}

TEST(Cmaes, ConvergesAndRepeats) {
  Counting a, b;
  kv::CmaConfig cfg;
  cfg.max_generations = 400;
  auto ra = run(a, 6, cfg);
  auto rb = run(b, 6, cfg);
  ASSERT_TRUE(ra.has_value() && rb.has_value());
  // A value above −1e-12 means the squared distance to (1, …, 1) is below 1e-12.
  EXPECT_GT(ra->value, -1e-12);
  for (double v : ra->point) EXPECT_NEAR(v, 1.0, 1e-6);
  // Equal call counts and bit-identical points show that two runs with the same config follow the
  // same path.
  EXPECT_EQ(a.calls, b.calls);
  ASSERT_EQ(ra->point.size(), rb->point.size());
  for (std::size_t i = 0; i < ra->point.size(); ++i) EXPECT_TRUE(kvtest::same_bits(ra->point[i], rb->point[i]));
  // 4 + floor(3 ln 6) = 9 candidates per generation.
  EXPECT_EQ(a.sizes.front(), 1u);
  EXPECT_EQ(a.sizes.back(), 9u);
}

TEST(Cmaes, GenerationCounts) {
  kv::CmaConfig cfg;
  // With no generations, only the start point is scored, so the objective is called once.
  cfg.max_generations = 0;
  Counting zero;
  ASSERT_TRUE(run(zero, 3, cfg).has_value());
  EXPECT_EQ(zero.calls, 1u);

  // tol_step 0 disables the early stop, so the 7 generations plus the start call make 8 calls,
  // each of 4 + floor(3 ln 2) = 6 candidates.
  cfg.max_generations = 7;
  cfg.tol_step = 0.0;
  Counting all;
  ASSERT_TRUE(run(all, 2, cfg).has_value());
  EXPECT_EQ(all.calls, 8u);
  EXPECT_EQ(all.sizes.back(), 6u);

  // With a zero initial step every candidate equals the start; the test expects a 1e-11 step
  // tolerance to stop after one generation, giving 2 calls.
  cfg.initial_step = 0.0;
  cfg.tol_step = 1e-11;
  Counting still;
  auto r = run(still, 2, cfg);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(still.calls, 2u);
  EXPECT_EQ(r->point, (std::vector<double>{0.0, 0.0}));  // equal scores never replace the best

  // An empty start runs every generation on empty candidates.
  cfg = kv::CmaConfig{};
  cfg.max_generations = 5;
  Counting empty;
  auto e = run(empty, 0, cfg);
  ASSERT_TRUE(e.has_value());
  // Five generations plus the start call give 6 calls.
  EXPECT_EQ(empty.calls, 6u);
  EXPECT_TRUE(e->point.empty());

  cfg.population = 1;
  Counting single;
  ASSERT_TRUE(run(single, 3, cfg).has_value());
  EXPECT_EQ(single.sizes.back(), 1u);
}

// Three refusals: an empty score list for the start point, 2 scores where a one-dimensional
// generation has 4 + floor(3 ln 1) = 4 candidates, and a NaN score at the start.
TEST(Cmaes, ObjectiveFailures) {
  const std::vector<double> start = {0.0};
  const auto box = kv::Bounds::unbounded(1);
  auto none = kv::cma_es_batched([](const kv::CandidateBatch&) -> kv::Result<std::vector<double>> { return {}; },
                                 start, box, {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(),
            "invalid cma_es_batched configuration: the batch objective returned no score for the start point");
  auto wrong = kv::cma_es_batched(
      [](const kv::CandidateBatch& b) -> kv::Result<std::vector<double>> {
        return std::vector<double>(b.count == 1 ? 1 : 2, 0.0);
      },
      start, box, {});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().display(),
            "invalid cma_es_batched configuration: the batch objective returned 2 scores for 4 candidates");
  auto nan = kv::cma_es_batched(
      [](const kv::CandidateBatch& b) -> kv::Result<std::vector<double>> {
        return std::vector<double>(b.count, NAN);
      },
      start, box, {});
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().display(), "invalid cma_es_batched configuration: the objective is not finite at the start point");
}

TEST(Cmaes, StreamMatchesTheReferenceGenerator) {
  // Reference outputs of SplitMix64 from seed 0.
  kv::cmaes::Stream s(0);
  EXPECT_EQ(s.next(), 0xe220a8397b1dcdafULL);
  EXPECT_EQ(s.next(), 0x6e789e6aa1b965f4ULL);
  EXPECT_EQ(s.next(), 0x06c45d188009454fULL);
}
