/*
 * Maximises an objective over a box with a batched CMA-ES. Each generation draws a population from
 * a normal distribution shaped by the covariance C and step size sigma. The whole population is
 * scored in one objective call, and the mean, the evolution paths, C and sigma then move toward
 * the best-ranked steps. The scoring helpers turn a falsification or smooth objective into a batch
 * objective. They use the worker pool when timing shows it pays and map unscorable candidates to
 * kNotScored when the batch allows it. Stream is the only source of randomness, so the seed fixes
 * the whole search.
 */
#include "synthesis/cmaes.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <atomic>
#include <numeric>
#include <optional>

#include "semantics/robustness.hpp"
#include "synthesis/numerics.hpp"
#include "synthesis/smooth.hpp"
#include "util/interrupt.hpp"
#include "util/interrupt_poll.hpp"
#include "util/pool.hpp"
#include "util/display.hpp"
#include "util/memory.hpp"

namespace kv {

namespace {

CoreError cma_error(std::string message) { return CoreError::invalid_config(std::move(message), "cma_es_batched"); }

// A key whose signed order is the IEEE 754 total order of the float.
std::int64_t total_order_key(double v) {
  // For a negative value the arithmetic shift yields all ones, so every bit but the sign is
  // flipped and larger magnitudes sort lower; non-negative values keep their bits. The signed keys
  // order -inf, negatives, -0.0, +0.0, positives and +inf, with each NaN placed at the end its
  // sign bit selects.
  const auto bits = std::bit_cast<std::int64_t>(v);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

double dot(const double* a, const double* b, std::size_t n) {
  double s = 0.0;
  for (std::size_t j = 0; j < n; ++j) s += a[j] * b[j];
  return s;
}

}  // namespace

namespace cmaes {

std::uint64_t Stream::next() {
  // Each call advances the state by a fixed increment and scrambles it, so the output depends only
  // on the seed and the number of calls.
  state_ += 0x9e3779b97f4a7c15ULL;
  std::uint64_t t = state_;
  t = (t ^ (t >> 30)) * 0xbf58476d1ce4e5b9ULL;
  t = (t ^ (t >> 27)) * 0x94d049bb133111ebULL;
  return t ^ (t >> 31);
}

double Stream::normal() {
  const double u1 = uniform();
  const double u2 = uniform();
  // u1 is floored at the smallest normal double so the logarithm stays finite. Each call uses two
  // uniforms and returns one normal deviate.
  return std::sqrt(-2.0 * std::log(std::max(u1, 2.2250738585072014e-308))) * std::cos(6.283185307179586 * u2);
}

Weights recombination_weights(std::size_t mu) {
  Weights w;
  w.weights.resize(mu);
  // Weight i (counting from 1) is ln(mu + 0.5) - ln i, which is positive and decreasing; the
  // weights are then normalised to sum 1, and mueff is 1 over their sum of squares. Example with
  // mu = 2: raw weights 0.916 and 0.223, normalised 0.804 and 0.196, mueff about 1.46.
  const double top = std::log(static_cast<double>(mu) + 0.5);
  double sum = 0.0;
  for (std::size_t i = 0; i < mu; ++i) {
    w.weights[i] = top - std::log(static_cast<double>(i + 1));
    sum += w.weights[i];
  }
  double squares = 0.0;
  for (double& x : w.weights) {
    x /= sum;
    squares += x * x;
  }
  w.mueff = 1.0 / squares;
  return w;
}

std::vector<double> scale_in_eigenbasis(std::span<const double> b, std::span<const double> d,
                                        std::span<const double> v, std::size_t n) {
  // Returns the sum over i of d[i] (b_i . v) b_i, with b_i the i-th row of b, so v is scaled by
  // d[i] along each row direction; a zero in d drops that direction.
  std::vector<double> out(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double* bi = b.data() + i * n;
    const double coef = d[i] * dot(bi, v.data(), n);
    for (std::size_t j = 0; j < n; ++j) out[j] += coef * bi[j];
  }
  return out;
}

bool update_covariance(std::vector<double>& c, std::size_t n, double a, double c1, std::span<const double> pc,
                       double cmu, std::span<const double> weights, std::span<const double> ranked) {
  const std::size_t mu = weights.size();
  InterruptPoll poll;
  for (std::size_t i = 0; i < n; ++i) {
    // Polls once per row, weighted by that row's n * (mu + 1) products. On an interrupt, the rows
    // already done stay updated and false is returned.
    if (poll(static_cast<std::uint64_t>(n) * (mu + 1))) return false;
    for (std::size_t j = 0; j < n; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < mu; ++k) s += (weights[k] * ranked[k * n + i]) * ranked[k * n + j];
      double& cij = c[i * n + j];
      // Computes the new C as a C + c1 pc pc^T + cmu times the sum of w_k y_k y_k^T over the
      // ranked steps, one entry at a time.
      cij = ((c1 * pc[i]) * pc[j] + a * cij) + cmu * s;
    }
  }
  return true;
}

}  // namespace cmaes

namespace {

// Below this much estimated work a batch is scored on the calling thread:
// waking the pool costs more than it saves.
constexpr auto kPoolWorthwhile = std::chrono::microseconds(100);

// Scores every candidate with `score`, on the worker pool when the batch is
// costly enough (judged by timing the first candidate that gets a score: one
// left unscored costs next to nothing and says nothing of the others). The
// result is that of scoring them one after another: the scores in candidate
// order, or the error of the first failing candidate (later candidates may
// have been scored meanwhile; their results are dropped).
template <class Score>
Result<std::vector<double>> score_on_pool(const CandidateBatch& batch, const Score& score) {
  std::vector<double> scores(batch.count);
  std::size_t next = 0;
  auto one = std::chrono::steady_clock::duration::zero();
  while (next < batch.count) {
    const auto started = std::chrono::steady_clock::now();
    Result<double> v = score(batch[next]);
    if (!v) return fail(std::move(v.error()));
    scores[next++] = *v;
    // The comparison is by bit pattern, so only a value matching kNotScored in every bit counts as
    // unscored. Unscored candidates are not used for timing.
    if (std::bit_cast<std::uint64_t>(*v) != std::bit_cast<std::uint64_t>(kNotScored)) {
      one = std::chrono::steady_clock::now() - started;
      break;
    }
  }
  if (next == batch.count) return scores;
  const std::size_t rest = batch.count - next;
  // The rest is scored serially when the timed cost times the remaining count is under 100
  // microseconds. Example: 2 us each with 40 left gives 80 us, so the rest is scored on this
  // thread.
  if (one * rest < kPoolWorthwhile) {
    for (std::size_t k = next; k < batch.count; ++k) {
      Result<double> v = score(batch[k]);
      if (!v) return fail(std::move(v.error()));
      scores[k] = *v;
    }
    return scores;
  }
  std::vector<std::optional<CoreError>> errors(batch.count);
  std::atomic<std::size_t> first_failure{batch.count};
  std::atomic<bool> failed{false};
  parallel_for(rest, [&](const Chunk& chunk) {
    // Chunk bounds count from 0 over the rest, so next is added to get the candidate index.
    for (std::size_t k = chunk.begin + next; k < chunk.end + next; ++k) {
      // Candidates above the lowest failure so far are skipped. Lower ones keep running, so the
      // error kept is the one a serial run would meet first.
      if (k > first_failure.load(std::memory_order_relaxed) || interrupted()) return;
      Result<double> v = score(batch[k]);
      if (v) {
        scores[k] = *v;
        continue;
      }
      errors[k] = std::move(v.error());
      std::size_t seen = first_failure.load(std::memory_order_relaxed);
      while (k < seen && !first_failure.compare_exchange_weak(seen, k, std::memory_order_relaxed)) {
      }
      failed.store(true, std::memory_order_relaxed);
      return;
    }
  }, LoopOptions{.chunk = 1, .stop = &failed});
  if (interrupted()) return fail(CoreError::interrupted());
  // Returns the first error in candidate order, as a serial run would; scores of the other
  // candidates are dropped.
  for (std::size_t k = next; k < batch.count; ++k)
    if (errors[k]) return fail(std::move(*errors[k]));
  return scores;
}

// A candidate that left the doubles, or whose roll-out did, cannot be scored;
// a search that has diverged keeps going on the candidates it can score.
template <class Score>
auto spared(const CandidateBatch& batch, const Score& score) {
  return [&batch, &score](std::span<const double> candidate) -> Result<double> {
    if (!batch.spare_non_finite) return score(candidate);
    for (double v : candidate)
      if (!std::isfinite(v)) return kNotScored;
    Result<double> r = score(candidate);
    // Only a roll-out that left the doubles is spared; any other error still fails the batch.
    if (!r && rollout_not_finite(r.error())) return kNotScored;
    return r;
  };
}

}  // namespace

Result<std::vector<double>> score_batch_falsify(const FalsifyContext& context, const CandidateBatch& batch) {
  const auto score = [&](std::span<const double> candidate) -> Result<double> {
    auto trace = context.model.simulate(context.initial, candidate);
    if (!trace) return fail(std::move(trace.error()));
    auto rho = robustness_at_zero(context.formula, *trace);
    if (!rho) return fail(std::move(rho.error()));
    // The robustness is negated so that maximising drives it toward a violation.
    return -*rho;
  };
  return score_on_pool(batch, spared(batch, score));
}

Result<std::vector<double>> score_batch_smooth(const SmoothContext& context, const CandidateBatch& batch) {
  const auto score = [&](std::span<const double> candidate) { return smooth_objective(context, candidate); };
  return score_on_pool(batch, spared(batch, score));
}

Result<Optimum> cma_es_batched(const BatchObjective& objective, std::span<const double> start, const Bounds& box,
                               const CmaConfig& settings) {
  const std::size_t n = start.size();
  const double nf = static_cast<double>(n);
  // The default population is 4 + floor(3 ln n), with n below 1 treated as 1. Example: n = 10
  // gives 4 + floor(6.91) = 10.
  const std::uint64_t lambda64 =
      settings.population != 0
          ? settings.population
          : 4 + static_cast<std::uint64_t>(std::floor(3.0 * std::log(std::max(nf, 1.0))));
  // Every generation holds lambda candidates and their steps; refuse a
  // population that no buffer can hold, or that the memory cannot, before
  // allocating anything. A refusal for memory names the bound, and the
  // population only where the caller chose it: a default one follows from
  // the dimension.
  const auto population_text = [&] { return "population " + fmt_uint(lambda64); };
  const auto dimension_text = [&] { return "dimension " + fmt_uint(n); };
  const auto chosen_text = [&] { return settings.population != 0 ? population_text() : dimension_text(); };
  const auto candidates_kept = [&] { return fmt_uint(lambda64) + " candidates of " + fmt_uint(n) + " coordinates"; };
  std::size_t cells = 0;
  // The first test keeps the later size_t cast from truncating. max(n, 1) stops a zero dimension
  // from hiding an oversized population.
  if (lambda64 > std::vector<double>().max_size() ||
      !numerics::checked_product(static_cast<std::size_t>(lambda64), std::max<std::size_t>(n, 1), cells) ||
      cells > std::vector<double>().max_size())
    return fail(cma_error(population_text() + " is too large for " + fmt_uint(n) + " coordinates"));
  // xs and ys hold lambda * n doubles each, hence two doubles per cell.
  if (const auto bound = memory_shortfall(cells, 2 * sizeof(double)))
    return fail(cma_error(
        too_large_text(chosen_text(), *bound, "each generation keeps " + candidates_kept() + " and their steps")));
  // At its peak a generation holds three n x n matrices (C, and the working
  // copy and the rotations of its eigendecomposition) beside the candidates.
  const auto matrices_kept = [&] { return "the search keeps three " + fmt_uint(n) + "x" + fmt_uint(n) + " matrices"; };
  std::size_t square = 0;
  if (!numerics::checked_product(n, n, square) || square > std::vector<double>().max_size())
    return fail(cma_error(too_large_text(dimension_text(), MemoryBound::Machine, matrices_kept())));
  if (const auto bound = memory_shortfall(square, 3 * sizeof(double)))
    return fail(cma_error(too_large_text(dimension_text(), *bound, matrices_kept())));
  // Checks the combined peak of the three matrices and both candidate buffers, after checking each
  // part alone.
  if (const auto bound = memory_shortfall(
          3 * static_cast<std::uint64_t>(square) + 2 * static_cast<std::uint64_t>(cells), sizeof(double)))
    return fail(cma_error(too_large_text(dimension_text(), *bound,
                                        matrices_kept() + " and " + candidates_kept() + " with their steps")));
  const auto lambda = static_cast<std::size_t>(lambda64);
  // The better half is recombined. used never exceeds lambda, so a population of 1 recombines its
  // single candidate.
  const std::size_t mu = std::max<std::size_t>(lambda / 2, 1);
  const cmaes::Weights rw = cmaes::recombination_weights(mu);
  const double mueff = rw.mueff;
  const std::size_t used = std::min(mu, lambda);

  const double cs = (mueff + 2.0) / (mueff + nf + 5.0);
  const double damp_root = std::sqrt((mueff - 1.0) / (nf + 1.0)) - 1.0;
  const double ds = 1.0 + 2.0 * (damp_root > 0.0 ? damp_root : 0.0) + cs;
  const double cc = (4.0 + mueff / nf) / (nf + 4.0 + 2.0 * mueff / nf);
  const double c1 = 2.0 / ((nf + 1.3) * (nf + 1.3) + mueff);
  const double cmu_rank = 2.0 * (mueff - 2.0 + 1.0 / mueff) / ((nf + 2.0) * (nf + 2.0) + mueff);
  const double cmu_cap = 1.0 - c1;
  // Takes the smaller of the two rates, but uses the other one when either is NaN; std::min alone
  // would give a result that depends on operand order.
  const double cmu = std::isnan(cmu_cap) ? cmu_rank : std::isnan(cmu_rank) ? cmu_cap : std::min(cmu_cap, cmu_rank);
  // Approximates the expected norm of an n-dimensional standard normal vector, against which the
  // length of ps is judged.
  const double chi_n = std::sqrt(nf) * (1.0 - 1.0 / (4.0 * nf) + 1.0 / (21.0 * nf * nf));
  const double h_threshold = (1.4 + 2.0 / (nf + 1.0)) * chi_n;
  const double ps_factor = std::sqrt(cs * (2.0 - cs) * mueff);
  const double pc_factor = std::sqrt(cc * (2.0 - cc) * mueff);

  std::vector<double> m(start.begin(), start.end());
  // The clamped start is the point scored and kept as the first best. A non-finite start score
  // fails before C and the candidate buffers are allocated.
  box.clamp_in_place(m);
  auto first = objective(CandidateBatch{m, n, 1});
  if (!first) return fail(std::move(first.error()));
  if (first->empty()) return fail(cma_error("the batch objective returned no score for the start point"));
  if (!std::isfinite(first->front())) return fail(cma_error("the objective is not finite at the start point"));
  Optimum best{m, first->front()};

  double sigma = settings.initial_step;
  const std::string matrix = fmt_uint(n) + "x" + fmt_uint(n) + " covariance matrix";
  const std::string decomposition = "the eigendecomposition of the " + matrix;
  std::vector<double> c = allocating("the search's " + matrix, [&] { return std::vector<double>(n * n, 0.0); });
  for (std::size_t i = 0; i < n; ++i) c[i * n + i] = 1.0;
  std::vector<double> pc(n, 0.0), ps(n, 0.0), yw(n), z(n), d(n), inv_d(n);
  const std::string candidates = fmt_uint(lambda) + " candidates of " + fmt_uint(n) + " coordinates";
  std::vector<double> xs = allocating("the " + candidates, [&] { return std::vector<double>(lambda * n); });
  std::vector<double> ys = allocating("the steps of the " + candidates, [&] { return std::vector<double>(lambda * n); });
  std::vector<double> ranked(used * n);
  std::vector<std::size_t> order(lambda);
  std::vector<std::int64_t> keys(lambda);
  cmaes::Stream rng(settings.seed);

  for (std::uint64_t g = 0; g < settings.max_generations; ++g) {
    if (interrupted()) return fail(CoreError::interrupted());
    const auto eig =
        allocating(decomposition, [&] { return numerics::jacobi_eigen_flat(c, n); });
    if (!eig) return fail(eig.error());
    const std::vector<double>& b = eig->eigenvectors;
    for (std::size_t i = 0; i < n; ++i) {
      const double e = eig->eigenvalues[i];
      // Eigenvalues that are not positive get a zero root and a zero inverse, so their direction
      // is neither sampled nor used to normalise ps.
      d[i] = e > 0.0 ? std::sqrt(e) : 0.0;
      inv_d[i] = d[i] > 0.0 ? 1.0 / d[i] : 0.0;
    }

    InterruptPoll poll;
    for (std::size_t k = 0; k < lambda; ++k) {
      if (poll(2 * static_cast<std::uint64_t>(n) * n)) return fail(CoreError::interrupted());
      for (std::size_t j = 0; j < n; ++j) z[j] = rng.normal();
      double* y = ys.data() + k * n;
      double* x = xs.data() + k * n;
      std::fill(y, y + n, 0.0);
      // Computes y = B diag(d) B^T z with the rows of b as eigenvectors, giving a normal step with
      // covariance C.
      for (std::size_t i = 0; i < n; ++i) {
        const double* bi = b.data() + i * n;
        const double coef = d[i] * dot(bi, z.data(), n);
        for (std::size_t j = 0; j < n; ++j) y[j] += coef * bi[j];
      }
      // Only the candidate is clamped; the mean and covariance updates use its unclamped step y.
      for (std::size_t j = 0; j < n; ++j) x[j] = std::fma(sigma, y[j], m[j]);
      box.clamp_in_place(std::span<double>(x, n));
    }

    auto scores = objective(CandidateBatch{xs, n, lambda, true});
    if (!scores) return fail(std::move(scores.error()));
    if (scores->size() != lambda)
      return fail(cma_error("the batch objective returned " + fmt_uint(scores->size()) + " scores for " +
                            fmt_uint(lambda) + " candidates"));
    const std::vector<double>& f = *scores;
    for (std::size_t k = 0; k < lambda; ++k) {
      // The test is strictly greater, so ties keep the earlier point and a NaN score never becomes
      // the best.
      if (f[k] > best.value) {
        best.point.assign(xs.begin() + static_cast<std::ptrdiff_t>(k * n),
                          xs.begin() + static_cast<std::ptrdiff_t>((k + 1) * n));
        best.value = f[k];
      }
    }

    for (std::size_t k = 0; k < lambda; ++k) keys[k] = total_order_key(f[k]);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Sorts descending by total order and stably, so equal scores keep candidate order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t p, std::size_t q) { return keys[p] > keys[q]; });

    std::fill(yw.begin(), yw.end(), 0.0);
    for (std::size_t r = 0; r < used; ++r) {
      const double* y = ys.data() + order[r] * n;
      std::copy(y, y + n, ranked.begin() + static_cast<std::ptrdiff_t>(r * n));
      for (std::size_t j = 0; j < n; ++j) yw[j] += rw.weights[r] * y[j];
    }
    // The mean itself is not clamped; only the candidates drawn around it are.
    for (std::size_t j = 0; j < n; ++j) m[j] = m[j] + sigma * yw[j];

    // ps accumulates C^{-1/2} yw. sigma grows when ps is longer than chi_n and shrinks when it is
    // shorter.
    const std::vector<double> s = cmaes::scale_in_eigenbasis(b, inv_d, yw, n);
    double norm2 = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      ps[j] = (1.0 - cs) * ps[j] + ps_factor * s[j];
      norm2 += ps[j] * ps[j];
    }
    const double norm = std::sqrt(norm2);
    const double sigma_new = sigma * std::exp((norm / chi_n - 1.0) * cs / ds);
    // Ends the search before pc, C and sigma are updated once the next step size would fall below
    // tol_step; a tol_step of 0 or less disables this test.
    if (settings.tol_step > 0.0 && sigma_new < settings.tol_step) break;

    // h_sigma is 0 when ps is too long after correcting for its zero start over g + 1 updates. pc
    // then skips this step, and a adds back the variance that c1 would have carried.
    const double h_sigma =
        norm / std::sqrt(1.0 - std::pow(1.0 - cs, 2.0 * (static_cast<double>(g) + 1.0))) < h_threshold ? 1.0 : 0.0;
    for (std::size_t j = 0; j < n; ++j) pc[j] = (1.0 - cc) * pc[j] + h_sigma * pc_factor * yw[j];
    const double a = (1.0 - c1 - cmu) + (1.0 - h_sigma) * c1 * cc * (2.0 - cc);
    if (!cmaes::update_covariance(c, n, a, c1, pc, cmu, std::span<const double>(rw.weights).first(used), ranked))
      return fail(CoreError::interrupted());
    sigma = sigma_new;
  }
  // Returns the best point scored, which is the clamped start when no candidate scored higher or
  // max_generations is 0.
  return best;
}

}  // namespace kv
