#pragma once
// The receding-horizon controller: each call plans a whole input sequence
// from the measured state and returns its first step. The plan comes from one
// QP when the model is linear and the formula lies in the convex fragment,
// else from projected gradient ascent on the smooth robustness run in batches
// sized to end near the deadline.
#include <cstdint>
#include <span>
#include <vector>

#include "error.hpp"
#include "formula/model.hpp"
#include "synthesis/config.hpp"
#include "synthesis/model.hpp"
#include "util/deadline.hpp"

namespace kv {

// The plan moved one step earlier, its last step repeated: plan[w..] then
// plan[L-w..]. Requires w <= plan.size().
std::vector<double> shift_plan(std::span<const double> plan, std::size_t width);

class Controller {
 public:
  enum class Path : std::uint8_t { None, Convex, Gradient };

  // `box` of any length; none means unbounded over the whole input sequence.
  Controller(DynamicsHandle model, Formula spec, std::uint64_t input_width, std::uint64_t budget_ns,
             std::optional<Bounds> box, SmoothConfig smoothing);

  // The first `input_width` inputs of the plan for `state`. A failure leaves
  // the warm start as it was.
  Result<std::vector<double>> control(std::span<const double> state);

  // Bounds each gradient path by a count of ascent trials as well as by the
  // budget. With a budget that outlasts the trials, a plan then no longer
  // depends on the machine's speed or load.
  void set_iteration_cap(std::uint64_t cap) { iteration_cap_ = cap; }

  const std::vector<double>& warm_start() const { return warm_; }
  Path last_path() const { return last_path_; }

 private:
  // None when the convex path does not apply, or when `deadline` passes
  // before its plan is found (the deadline then tells).
  std::optional<std::vector<double>> convex_plan(std::span<const double> state, WorkDeadline& deadline) const;
  // `spent`: the budget is gone already, so only the first trial runs.
  Result<std::vector<double>> gradient_plan(std::span<const double> state, bool spent) const;

  DynamicsHandle model_;
  Formula spec_;
  Bounds box_;
  std::vector<double> warm_;
  std::uint64_t budget_ns_;
  SmoothConfig smoothing_;
  std::uint64_t input_width_;
  std::uint64_t iteration_cap_ = UINT64_MAX;
  Path last_path_ = Path::None;
};

}  // namespace kv
