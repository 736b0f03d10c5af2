#pragma once
// Batched CMA-ES: a (mu/mu_w, lambda) evolution strategy over a box that hands
// each generation's candidates to the objective in one call and keeps the best
// candidate ever scored. Specified to the bit: one SplitMix64 stream seeded
// with `seed`, cosine-only Box-Muller normals, x = fma(sigma, y, m), a stable
// ranking by the IEEE total order, and a Jacobi decomposition every generation.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "error.hpp"
#include "formula/model.hpp"
#include "synthesis/config.hpp"
#include "synthesis/model.hpp"
#include "synthesis/optimize.hpp"

namespace kv {

// A generation's candidates: `count` points of `dim` coordinates, one after
// another in one buffer.
struct CandidateBatch {
  std::span<const double> values;
  std::size_t dim = 0;
  std::size_t count = 0;
  // Whether a candidate that is not finite, or whose roll-out is not, goes
  // unscored (`kNotScored`) instead of failing the batch: set for the
  // generations of a search, not for its start point, whose errors all pass.
  bool spare_non_finite = false;
  std::span<const double> operator[](std::size_t k) const { return values.subspan(k * dim, dim); }
};

// The score of a candidate that was not scored: a NaN with the sign and every
// payload bit set, the least value of the IEEE 754 total order. It ranks below
// every score, -inf and computed NaNs included, and never becomes the best.
inline constexpr double kNotScored = std::bit_cast<double>(~std::uint64_t{0});

// Scores for every candidate, in candidate order, or the first error.
using BatchObjective = std::function<Result<std::vector<double>>(const CandidateBatch&)>;

// What the falsifier scores a candidate with; borrowed for one search.
struct FalsifyContext {
  const Formula& formula;
  const Dynamics& model;
  std::span<const double> initial;
};

// Minus the exact robustness at the first sample of each candidate's roll-out.
Result<std::vector<double>> score_batch_falsify(const FalsifyContext& context, const CandidateBatch& batch);
// The smooth robustness at the first sample of each candidate's roll-out.
Result<std::vector<double>> score_batch_smooth(const SmoothContext& context, const CandidateBatch& batch);

Result<Optimum> cma_es_batched(const BatchObjective& objective, std::span<const double> start, const Bounds& box,
                               const CmaConfig& settings);

namespace cmaes {

struct Weights {
  std::vector<double> weights;
  double mueff = 1.0;
};
// w_i = ln(mu + 0.5) - ln(i), normalised to sum 1; mueff = 1 / sum w_i^2.
Weights recombination_weights(std::size_t mu);

// B' diag(d) B v with the eigenvectors as the rows of B (flat, n x n).
std::vector<double> scale_in_eigenbasis(std::span<const double> b, std::span<const double> d,
                                        std::span<const double> v, std::size_t n);

// C = c1 pc pc' + a C + cmu sum_k w_k y_k y_k' over the ranked steps `ranked`
// (flat, one step of n values after another, best first). C is flat n x n.
// False when Ctrl-C stopped it part way through C.
bool update_covariance(std::vector<double>& c, std::size_t n, double a, double c1, std::span<const double> pc,
                       double cmu, std::span<const double> weights, std::span<const double> ranked);

// The generator of the search: SplitMix64 and normals from two outputs each.
class Stream {
 public:
  explicit Stream(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  double uniform() { return static_cast<double>(next() >> 11) * 0x1p-53; }
  double normal();

 private:
  std::uint64_t state_;
};

}  // namespace cmaes

}  // namespace kv
