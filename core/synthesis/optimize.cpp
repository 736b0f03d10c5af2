#include "synthesis/optimize.hpp"

#include <algorithm>
#include <cmath>

#include "synthesis/smooth.hpp"
#include "util/interrupt.hpp"

namespace kv {

namespace {
constexpr double kProbe = 1e-6;
constexpr double kProbeSpan = 2e-6;
constexpr double kGrow = 1.2;
constexpr double kShrink = 0.5;
constexpr double kSmallestStep = 1e-12;
}  // namespace

Result<double> smooth_objective(const SmoothContext& context, std::span<const double> inputs) {
  auto trace = context.model.simulate(context.initial, inputs);
  if (!trace) return fail(std::move(trace.error()));
  return smooth_robustness_at_zero(context.formula, *trace, context.smoothing.temperature, context.smoothing.kind);
}

Result<ValueGradient> finite_difference_gradient(const SmoothContext& context, std::span<const double> inputs) {
  auto f0 = smooth_objective(context, inputs);
  if (!f0) return fail(std::move(f0.error()));
  ValueGradient out{*f0, std::vector<double>(inputs.size(), 0.0)};
  std::vector<double> w(inputs.begin(), inputs.end());
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (interrupted()) return fail(CoreError::interrupted());
    const double s = w[i];
    w[i] = s + kProbe;
    auto up = smooth_objective(context, w);
    if (!up) return fail(std::move(up.error()));
    w[i] = s + (-kProbe);
    auto down = smooth_objective(context, w);
    if (!down) return fail(std::move(down.error()));
    w[i] = s;
    out.gradient[i] = (*up - *down) / kProbeSpan;
  }
  return out;
}

bool rollout_not_finite(const CoreError& error) { return error.kind() == CoreError::Kind::NonFinite; }

Result<Optimum> projected_gradient_ascent(const GradientObjective& objective, std::span<const double> start,
                                          const Bounds& box, std::uint64_t max_iters) {
  std::vector<double> x(start.begin(), start.end());
  box.clamp_in_place(x);
  auto first = objective(x);
  if (!first) return fail(std::move(first.error()));
  double v = first->value;
  std::vector<double> g = std::move(first->gradient);
  if (max_iters == 0) return Optimum{std::move(x), v};
  double step = 1.0;
  std::vector<double> trial;
  for (std::uint64_t k = 0;;) {
    if (interrupted()) return fail(CoreError::interrupted());
    trial = x;
    // A NaN gradient entry says nothing about where to go; moving that
    // coordinate to the box's lower limit (where the clamp puts a NaN) could
    // leave the model's domain altogether, so it stays where it was.
    const std::size_t e = std::min(g.size(), x.size());
    for (std::size_t j = 0; j < e; ++j) {
      const double t = x[j] + step * g[j];
      trial[j] = std::isnan(t) ? x[j] : t;
    }
    box.clamp_in_place(trial);
    // An infinite gradient entry sends its coordinate to an infinite side of
    // the box at any step, so that coordinate stays too. A finite entry whose
    // step overflows makes the trial fail, and the halved step may not.
    bool finite = true;
    for (std::size_t j = 0; j < trial.size(); ++j) {
      if (std::isfinite(trial[j])) continue;
      if (j < e && !std::isfinite(g[j])) trial[j] = x[j];
      finite = finite && std::isfinite(trial[j]);
    }
    bool rose = false;
    if (finite) {
      auto r = objective(trial);
      if (!r && !rollout_not_finite(r.error())) return fail(std::move(r.error()));
      if (r && r->value > v) {
        rose = true;
        x.swap(trial);
        g = std::move(r->gradient);
        v = r->value;
      }
    }
    if (rose) {
      step = step * kGrow;
    } else {
      step = step * kShrink;
      // An overflowed step stays infinite when halved, so every later trial
      // would repeat this one.
      if (step < kSmallestStep || !std::isfinite(step)) break;
    }
    if (++k == max_iters) break;
  }
  return Optimum{std::move(x), v};
}

}  // namespace kv
