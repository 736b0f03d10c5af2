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
    for (std::size_t j = 0, e = std::min(g.size(), x.size()); j < e; ++j) {
      const double t = x[j] + step * g[j];
      trial[j] = std::isnan(t) ? x[j] : t;
    }
    box.clamp_in_place(trial);
    auto r = objective(trial);
    if (!r) return fail(std::move(r.error()));
    if (r->value > v) {
      x.swap(trial);
      g = std::move(r->gradient);
      v = r->value;
      step = step * kGrow;
    } else {
      step = step * kShrink;
      if (step < kSmallestStep) break;
    }
    if (++k == max_iters) break;
  }
  return Optimum{std::move(x), v};
}

}  // namespace kv
