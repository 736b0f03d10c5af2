#include "synthesis/qp.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "util/display.hpp"
#include "util/interrupt.hpp"
#include "util/interrupt_poll.hpp"

namespace kv::qp {

namespace {

CoreError qp_error(std::string message) { return CoreError::invalid_config(std::move(message), "quadratic program"); }

std::string shape(std::size_t r, std::size_t c) { return fmt_uint(r) + "x" + fmt_uint(c); }

// w = q + G' lambda: G' lambda is summed over the rows in order (row by row,
// so every entry adds in row order), then q is added.
void dual_direction(const Dual& d, std::span<const double> lambda, std::vector<double>& w) {
  w.assign(d.n, 0.0);
  for (std::size_t k = 0; k < d.m; ++k) {
    const double lk = lambda[k];
    const double* gk = d.g.data() + k * d.n;
    for (std::size_t i = 0; i < d.n; ++i) w[i] += gk[i] * lk;
  }
  for (std::size_t i = 0; i < d.n; ++i) w[i] = d.q[i] + w[i];
}

// s = P^-1 w, entry i the dot product of column i with w.
void apply_inverse(const Dual& d, const std::vector<double>& w, std::vector<double>& s) {
  s.resize(d.n);
  for (std::size_t i = 0; i < d.n; ++i) {
    const double* ci = d.inverse.data() + i * d.n;
    double acc = 0.0;
    for (std::size_t j = 0; j < d.n; ++j) acc += ci[j] * w[j];
    s[i] = acc;
  }
}

double dot(std::span<const double> a, std::span<const double> b) {
  double acc = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) acc += a[i] * b[i];
  return acc;
}

// Multipliers live in [0, +inf): a NaN coordinate restarts at 0.
void clamp_multipliers(std::vector<double>& lambda) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  for (double& l : lambda) l = std::isnan(l) ? 0.0 : std::min(inf, std::max(0.0, l));
}

}  // namespace

std::pair<double, std::vector<double>> dual_value_and_gradient(const Dual& d, std::span<const double> lambda) {
  std::vector<double> w, s;
  dual_direction(d, lambda, w);
  apply_inverse(d, w, s);
  const double value = -0.5 * dot(s, w) - dot(d.h, lambda);
  std::vector<double> grad(d.m);
  for (std::size_t k = 0; k < d.m; ++k) {
    const double* gk = d.g.data() + k * d.n;
    grad[k] = -dot(std::span<const double>(gk, d.n), s) - d.h[k];
  }
  return {value, std::move(grad)};
}

Result<std::vector<double>> solve(const Rows& p, std::span<const double> q, const Rows& g, std::span<const double> h,
                                  std::uint64_t max_iters, WorkDeadline* deadline) {
  const std::size_t n = q.size();
  const std::size_t m = h.size();
  bool p_ok = p.size() == n;
  for (std::size_t i = 0; p_ok && i < p.size(); ++i) p_ok = p[i].size() == n;
  if (!p_ok)
    return fail(qp_error("P must be " + shape(n, n) + " to match q of length " + fmt_uint(n) + ", but it is " +
                         shape(p.size(), p.empty() ? 0 : p[0].size())));
  bool g_ok = g.size() == m;
  for (std::size_t k = 0; g_ok && k < g.size(); ++k) g_ok = g[k].size() == n;
  if (!g_ok)
    return fail(qp_error("G must be " + shape(m, n) +
                         ", one row per constraint in h and one column per variable, but it is " +
                         shape(g.size(), g.empty() ? 0 : g[0].size())));

  // The rows exist, so n * n and m * n cannot overflow.
  Dual d;
  d.n = n;
  d.m = m;
  d.q = q;
  d.h = h;
  d.inverse.resize(n * n);
  if (n > 0) {
    std::vector<double> flat(n * n);
    for (std::size_t i = 0; i < n; ++i) std::copy(p[i].begin(), p[i].end(), flat.begin() + i * n);
    // One factorisation serves every unit vector: each column is bit for bit
    // the Cholesky solve of that unit vector.
    auto factor = numerics::cholesky_factor(flat, n, deadline);
    if (!factor) return fail(std::move(factor.error()));
    std::vector<double> e(n, 0.0), y(n);
    InterruptPoll poll;
    for (std::size_t i = 0; i < n; ++i) {
      if (poll(static_cast<std::uint64_t>(n) * n)) return fail(CoreError::interrupted());
      if (deadline && deadline->passed(static_cast<std::uint64_t>(n) * n)) return std::vector<double>{};
      e[i] = 1.0;
      numerics::cholesky_substitute(*factor, n, e, std::span<double>(d.inverse.data() + i * n, n), y);
      e[i] = 0.0;
    }
  }
  d.g.resize(m * n);
  for (std::size_t k = 0; k < m; ++k) std::copy(g[k].begin(), g[k].end(), d.g.begin() + k * n);

  // Projected gradient ascent on the dual, from zero multipliers.
  std::vector<double> current(m, 0.0);
  clamp_multipliers(current);
  auto [value, grad] = dual_value_and_gradient(d, current);
  std::vector<double> best = current;
  double best_value = value;
  double step = 1.0;
  std::vector<double> trial(m);
  // One trial: G'lambda, P^-1 w and G s.
  const std::uint64_t trial_work = 2 * static_cast<std::uint64_t>(m) * n + static_cast<std::uint64_t>(n) * n + m;
  for (std::uint64_t done = 0; done < max_iters;) {
    if (deadline && deadline->passed(trial_work)) return std::vector<double>{};
    if (interrupted()) return fail(CoreError::interrupted());
    for (std::size_t k = 0; k < m; ++k) trial[k] = current[k] + step * grad[k];
    clamp_multipliers(trial);
    auto [tv, tg] = dual_value_and_gradient(d, trial);
    ++done;
    if (tv > value) {
      current.swap(trial);
      grad = std::move(tg);
      value = tv;
      if (value > best_value) {
        best = current;
        best_value = value;
      }
      step *= 1.2;
    } else {
      step *= 0.5;
      // On an infeasible program accepted trials can grow the step past the
      // largest double; halving infinity never reaches the floor.
      if (step < 1e-12 || !std::isfinite(step)) break;
    }
  }

  std::vector<double> w, s;
  dual_direction(d, best, w);
  apply_inverse(d, w, s);
  for (double& v : s) v = -v;
  return s;
}

}  // namespace kv::qp
