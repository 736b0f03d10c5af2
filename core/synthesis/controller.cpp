#include "synthesis/controller.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include "synthesis/convex.hpp"
#include "synthesis/optimize.hpp"
#include "synthesis/qp.hpp"
#include "util/display.hpp"
#include "util/interrupt.hpp"

namespace kv {

namespace {

using Clock = std::chrono::steady_clock;

double max_ignoring_nan(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

double seconds(Clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns <= 0) return 0.0;
  const auto whole = ns / 1'000'000'000;
  const auto frac = ns % 1'000'000'000;
  return static_cast<double>(whole) + static_cast<double>(frac) / 1e9;
}

// start + budget, saturated at the clock's end instead of wrapping.
Clock::time_point deadline_after(Clock::time_point start, std::uint64_t budget_ns) {
  const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - start).count();
  if (room < 0 || budget_ns >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
  return start + std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(budget_ns));
}

// The first coordinate of a plan that is not finite, if any.
std::optional<double> first_not_finite(std::span<const double> plan) {
  for (double u : plan)
    if (!std::isfinite(u)) return u;
  return std::nullopt;
}

}  // namespace

std::vector<double> shift_plan(std::span<const double> plan, std::size_t width) {
  const std::size_t len = plan.size();
  std::vector<double> out;
  out.reserve(len);
  out.insert(out.end(), plan.begin() + static_cast<std::ptrdiff_t>(width), plan.end());
  out.insert(out.end(), plan.end() - static_cast<std::ptrdiff_t>(width), plan.end());
  return out;
}

Controller::Controller(DynamicsHandle model, Formula spec, std::uint64_t input_width, std::uint64_t budget_ns,
                       std::optional<Bounds> box, SmoothConfig smoothing)
    : model_(std::move(model)),
      spec_(std::move(spec)),
      budget_ns_(budget_ns),
      smoothing_(smoothing),
      input_width_(input_width) {
  const std::size_t n = model_->input_len();
  box_ = box ? std::move(*box) : Bounds::unbounded(n);
  warm_.assign(n, 0.0);
}

std::optional<std::vector<double>> Controller::convex_plan(std::span<const double> state,
                                                           WorkDeadline& deadline) const {
  auto lin = model_->as_linear();
  if (!lin) return std::nullopt;
  const std::size_t n = static_cast<std::size_t>(lin->horizon) * lin->input_width();
  if (box_.lower.size() != n) return std::nullopt;
  const convex::AffineRollout rollout = convex::affine_rollout(*lin, state, &deadline);
  if (deadline.expired() || interrupted()) return std::nullopt;
  auto terms = convex::collect_terms(rollout, spec_, 0, &deadline);
  if (!terms) return std::nullopt;

  // The margin's weight must dominate the pull of the inputs toward zero.
  double v = 0.0;
  for (const auto& term : *terms) {
    const std::size_t m = std::min({term.coefficients.size(), box_.upper.size(), n});
    double acc = -0.0;
    for (std::size_t j = 0; j < m; ++j)
      acc += std::fabs(term.coefficients[j]) *
             max_ignoring_nan(std::fabs(box_.lower[j]), std::fabs(box_.upper[j]));
    const double s = std::fabs(term.constant) + acc;
    if (!std::isnan(s)) v = std::max(v, s);
  }
  const double weight = std::isfinite(v) ? std::max(2.0 * v, 100.0) : 100.0;

  // Variables u_0 .. u_{n-1} and the margin r: minimise 1/2 (|u|^2 + r^2) - W r
  // with r <= a.u + c for every term.
  qp::Rows p(n + 1, std::vector<double>(n + 1, 0.0));
  for (std::size_t i = 0; i <= n; ++i) p[i][i] = 1.0;
  std::vector<double> q(n + 1, 0.0);
  q[n] = -weight;
  auto [g, h] = box_.to_inequalities();
  for (auto& row : g) row.push_back(0.0);
  for (const auto& term : *terms) {
    std::vector<double> row(term.coefficients.size() + 1);
    for (std::size_t j = 0; j < term.coefficients.size(); ++j) row[j] = -term.coefficients[j];
    row.back() = 1.0;
    g.push_back(std::move(row));
    h.push_back(term.constant);
  }
  if (deadline.passed(static_cast<std::uint64_t>(g.size() + 1) * (n + 1))) return std::nullopt;
  auto solved = qp::solve(p, q, g, h, 4000, &deadline);
  if (!solved || deadline.expired()) return std::nullopt;
  std::vector<double> plan(solved->begin(), solved->begin() + static_cast<std::ptrdiff_t>(n));
  box_.clamp_in_place(plan);
  // A model whose roll-out overflows hands the program infinite coefficients
  // and constants; its answer then holds NaN, which the clamp turns into an
  // infinite lower limit. No such plan can be applied, nor warm-start a later
  // call, so the gradient path plans instead and reports the roll-out's own
  // error when it cannot score even its start.
  if (first_not_finite(plan)) return std::nullopt;
  return plan;
}

Result<std::vector<double>> Controller::gradient_plan(std::span<const double> state, bool spent) const {
  const auto start = Clock::now();
  const auto deadline = spent ? start : deadline_after(start, budget_ns_);
  const SmoothContext context{spec_, *model_, state, smoothing_};
  const GradientObjective objective = [&](std::span<const double> x) {
    return finite_difference_gradient(context, x);
  };

  auto first = projected_gradient_ascent(objective, warm_, box_, 1);
  if (!first) return fail(std::move(first.error()));
  std::vector<double> best = first->point;
  std::vector<double> current = std::move(first->point);
  double best_value = first->value;
  std::uint64_t done = 1;
  for (;;) {
    if (!(Clock::now() < deadline) || done >= iteration_cap_) break;
    const double elapsed = seconds(Clock::now() - start);
    const auto now = Clock::now();
    const double remaining = now < deadline ? seconds(deadline - now) : 0.0;
    const double per = elapsed / static_cast<double>(done);
    std::uint64_t trials = 8;
    if (per > 0.0) trials = static_cast<std::uint64_t>(std::clamp(remaining / per, 1.0, 8.0));
    auto batch = projected_gradient_ascent(objective, current, box_, trials);
    if (!batch) return fail(std::move(batch.error()));
    const double before = best_value;
    if (batch->value > best_value) {
      best = batch->point;
      best_value = batch->value;
    }
    current = std::move(batch->point);
    done += trials;
    if (batch->value - before < 1e-9) break;
  }
  // The ascent scores no trial that is not finite, so only a box pinned at an
  // infinity leaves such a coordinate here, and only when the roll-out records
  // no state: otherwise it has failed on that input already. The input is
  // refused with the error the roll-out gives for it.
  if (auto bad = first_not_finite(best)) return fail(CoreError::non_finite("value", *bad));
  return best;
}

Result<std::vector<double>> Controller::control(std::span<const double> state) {
  const std::size_t len = model_->input_len();
  if (input_width_ == 0 || input_width_ > len)
    return fail(CoreError::invalid_config(
        "input width " + fmt_uint(input_width_) + " must be in 1..=" + fmt_uint(len), "controller"));
  const std::size_t width = static_cast<std::size_t>(input_width_);

  // The convex path is exact but its cost grows with the cube of the input
  // length, so it too runs against the budget. Cut short, it has spent the
  // budget: the gradient path then makes only its unconditional first trial
  // from the warm start, so the call ends within about the budget and one
  // trial. A convex attempt that is refused quickly leaves the gradient path
  // its whole budget, as before.
  WorkDeadline deadline(deadline_after(Clock::now(), budget_ns_));
  std::vector<double> plan;
  Path path = Path::Convex;
  if (auto convex = convex_plan(state, deadline)) {
    plan = std::move(*convex);
  } else {
    // A convex attempt given up on Ctrl-C ends the call: no other path starts.
    if (interrupted()) return fail(CoreError::interrupted());
    auto ascended = gradient_plan(state, deadline.expired());
    if (!ascended) return fail(std::move(ascended.error()));
    plan = std::move(*ascended);
    path = Path::Gradient;
  }
  // A call that saw Ctrl-C anywhere fails, so it must leave the controller as
  // it was.
  if (interrupted()) return fail(CoreError::interrupted());
  last_path_ = path;
  warm_ = shift_plan(plan, width);
  plan.resize(width);
  return plan;
}

}  // namespace kv
