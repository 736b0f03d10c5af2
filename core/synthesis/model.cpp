/*
 * Defines box bounds on a state vector and a discrete linear model, next x = A·x + B·u, which it
 * rolls out into a trace of named signals. Bounds::make rejects inputs that clamp_in_place and
 * to_inequalities cannot handle: mismatched lengths, NaN, or a lower limit above its upper.
 * make_linear_model checks matrix shapes, names, dt and horizon once, and then freezes the model
 * behind a shared handle. simulate reads its inputs as horizon consecutive blocks of input_width
 * values, one block per step.
 */
#include "synthesis/model.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/display.hpp"
#include "util/memory.hpp"

namespace kv {

CoreError synthesis_error(std::string message) { return CoreError::invalid_config(std::move(message), "synthesis"); }

Result<Bounds> Bounds::make(std::vector<double> lower, std::vector<double> upper) {
  // The lengths are compared first, so the per-coordinate loops below always index both vectors in
  // range. Infinities are accepted, so lower -inf with upper 3 is a valid coordinate.
  if (lower.size() != upper.size()) return fail(synthesis_error("lower and upper bounds must have the same length"));
  // Every coordinate is tested for NaN before any is tested for order.
  for (std::size_t i = 0; i < lower.size(); ++i) {
    if (std::isnan(lower[i]) || std::isnan(upper[i]))
      return fail(synthesis_error("bound at coordinate " + fmt_uint(i) + " is NaN (lower " + fmt_float(lower[i]) +
                                  ", upper " + fmt_float(upper[i]) + "); use a finite value or an infinity"));
  }
  for (std::size_t i = 0; i < lower.size(); ++i) {
    if (lower[i] > upper[i]) return fail(synthesis_error("every lower bound must be at most its upper bound"));
  }
  return Bounds{std::move(lower), std::move(upper)};
}

// Each coordinate spans [-inf, +inf]. to_inequalities therefore returns no rows for this box, and
// clamping only turns NaN into -inf.
Bounds Bounds::unbounded(std::size_t dimension) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  return Bounds{std::vector<double>(dimension, -inf), std::vector<double>(dimension, inf)};
}

Result<Bounds> Bounds::checked_unbounded(std::uint64_t dimension) {
  // The size is checked before anything is allocated; when memory_shortfall reports a bound, that
  // bound is put into the error text instead.
  if (const auto bound = memory_shortfall(dimension, 2 * sizeof(double)))
    return fail(synthesis_error(
        too_large_text("dimension " + fmt_uint(dimension), *bound, "the box keeps two limits per coordinate")));
  return unbounded(static_cast<std::size_t>(dimension));
}

// Only the first min(point, lower, upper) coordinates are touched, and any extra entries of point
// keep their values.
void Bounds::clamp_in_place(std::span<double> point) const {
  const std::size_t m = std::min({point.size(), lower.size(), upper.size()});
  for (std::size_t i = 0; i < m; ++i) {
    // A box that breaks its invariant cannot be clamped against meaningfully.
    if (!(lower[i] <= upper[i])) throw InternalFault("clamp into a box whose lower limit is not below its upper");
    const double v = point[i];
    // NaN goes to the lower limit. With limits [0, 5], the value 7 becomes 5, -2 becomes 0 and NaN
    // becomes 0.
    point[i] = std::isnan(v) ? lower[i] : std::min(upper[i], std::max(lower[i], v));
  }
}

// Produces rows of G·x <= h. A finite upper limit yields e_i with h = upper, and a finite lower
// limit yields -e_i with h = -lower. For lower [0, -inf] and upper [5, inf], g is {[1,0], [-1,0]}
// and h is {5, 0}.
Bounds::Inequalities Bounds::to_inequalities() const {
  Inequalities out;
  const std::size_t n = lower.size(), m = std::min(lower.size(), upper.size());
  for (std::size_t i = 0; i < m; ++i) {
    if (std::isfinite(upper[i])) {
      std::vector<double> row(n, 0.0);
      row[i] = 1.0;
      out.g.push_back(std::move(row));
      out.h.push_back(upper[i]);
    }
    if (std::isfinite(lower[i])) {
      std::vector<double> row(n, 0.0);
      row[i] = -1.0;
      out.g.push_back(std::move(row));
      out.h.push_back(-lower[i]);
    }
  }
  return out;
}

std::size_t LinearDynamics::input_len() const {
  // make_linear_model has checked that the product fits.
  return static_cast<std::size_t>(m_.horizon) * m_.input_width();
}

Result<Trace> LinearDynamics::simulate(std::span<const double> initial, std::span<const double> inputs) const {
  const std::size_t w = m_.input_width();
  const std::size_t steps = static_cast<std::size_t>(m_.horizon);
  const std::size_t expected = input_len();
  if (inputs.size() != expected) return fail(CoreError::packed_length(expected, inputs.size()));

  std::vector<double> x(initial.begin(), initial.end());
  std::vector<double> next;
  const std::size_t m = initial.size();
  std::vector<std::vector<double>> columns(m);
  for (auto& c : columns) c.reserve(steps + 1);
  std::vector<double> times;
  times.reserve(steps + 1);

  const std::size_t rows = std::min(m_.a.size(), m_.b.size());
  double t = 0.0;
  // The state is recorded before the step is taken, so the trace has horizon + 1 samples. For
  // horizon 2 and dt 0.5, times are 0, 0.5 and 1.0, summed one dt at a time.
  for (std::size_t k = 0;; ++k) {
    // After the first step x has rows entries, which may differ from the initial length, so
    // recording is limited to both.
    const std::size_t recorded = std::min(m, x.size());
    for (std::size_t j = 0; j < recorded; ++j) columns[j].push_back(x[j]);
    times.push_back(t);
    if (k == steps) break;
    t = t + m_.dt;
    // Step k reads inputs[k·w, k·w + w). The length check above keeps this subspan inside inputs.
    const std::span<const double> u = inputs.subspan(k * w, w);
    next.assign(rows, 0.0);
    for (std::size_t j = 0; j < rows; ++j) {
      const std::vector<double>& arow = m_.a[j];
      const std::vector<double>& brow = m_.b[j];
      double ax = 0.0;
      // Each dot product stops at the shorter of the matrix row and the vector.
      for (std::size_t i = 0, e = std::min(arow.size(), x.size()); i < e; ++i) ax += arow[i] * x[i];
      double bu = 0.0;
      for (std::size_t i = 0, e = std::min(brow.size(), w); i < e; ++i) bu += brow[i] * u[i];
      next[j] = ax + bu;
    }
    x.swap(next);
  }

  // Times are validated before from_valid_times is called, which skips that check.
  if (auto st = check_times(times); !st) return fail(std::move(st.error()));
  Trace trace = Trace::from_valid_times(std::move(times));
  // Signals are named in order, and only columns with both a name and a recorded value are
  // inserted.
  for (std::size_t j = 0, e = std::min(m_.variables.size(), m); j < e; ++j) {
    if (auto st = trace.insert_signal(m_.variables[j], std::move(columns[j])); !st) return fail(std::move(st.error()));
  }
  return trace;
}

Result<DynamicsHandle> make_linear_model(std::vector<std::vector<double>> a, std::vector<std::vector<double>> b,
                                         std::vector<double> x0, std::vector<std::string> variables, double dt,
                                         std::uint64_t horizon) {
  const std::size_t n = x0.size();
  if (n == 0) return fail(synthesis_error("the initial state must have at least one component"));
  bool a_ok = a.size() == n;
  for (const auto& row : a) a_ok = a_ok && row.size() == n;
  if (!a_ok) {
    const std::string ns = fmt_uint(n);
    return fail(synthesis_error("A must be " + ns + "x" + ns + " to match the " + ns + "-component state, but it is " +
                                fmt_uint(a.size()) + "x" + fmt_uint(a.empty() ? 0 : a.front().size())));
  }
  const std::size_t w = b.empty() ? 0 : b.front().size();
  bool b_ok = b.size() == n;
  for (const auto& row : b) b_ok = b_ok && row.size() == w;
  if (!b_ok)
    return fail(synthesis_error("B must have " + fmt_uint(n) + " rows, one per state, each the same width, but it has " +
                                fmt_uint(b.size()) + " rows"));
  if (variables.size() != n)
    return fail(synthesis_error("there must be one variable name per state component: " + fmt_uint(n) +
                                " expected, " + fmt_uint(variables.size()) + " given"));
  if (!(std::isfinite(dt) && dt > 0.0)) return fail(synthesis_error("dt must be finite and positive"));
  if (horizon == 0) return fail(synthesis_error("horizon must be positive"));
  // A roll-out holds horizon + 1 samples per state and the input sequence
  // horizon * w values; refuse sizes no vector can hold before anything is made.
  const std::uint64_t most = std::vector<double>().max_size() - 1;
  // With most = max_size − 1, horizon + 1 samples fit. Because of integer division, passing
  // horizon <= most / w guarantees horizon·w <= most.
  if (horizon > most || (w > 0 && horizon > most / w))
    return fail(synthesis_error("horizon " + fmt_uint(horizon) + " with " + fmt_uint(w) +
                                " inputs per step is too large to roll out"));
  LinearModel model{std::move(a), std::move(b), std::move(x0), std::move(variables), dt, horizon};
  // The model moves into a const LinearDynamics. Every copy of the handle shares that one
  // immutable instance.
  return DynamicsHandle(std::make_shared<const LinearDynamics>(std::move(model)));
}

}  // namespace kv
