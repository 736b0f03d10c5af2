#pragma once
// The two values every synthesis engine works on: the input box and the model
// that rolls a flat input sequence out into a trace.
//
// A flat input sequence holds the inputs of every step of the horizon one
// after another: the w values of step 0, then those of step 1, and so on.
// Coordinate i of a box limits coordinate i of such a sequence.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.hpp"
#include "signal/trace.hpp"

namespace kv {

// An invalid setting of the synthesis engines ("invalid synthesis configuration: ...").
CoreError synthesis_error(std::string message);

// A lower and an upper limit per coordinate. Every box made by `make` or
// `unbounded` has lists of one length, no NaN limit and lower <= upper
// everywhere; infinite limits are allowed.
struct Bounds {
  std::vector<double> lower;
  std::vector<double> upper;

  static Result<Bounds> make(std::vector<double> lower, std::vector<double> upper);
  static Bounds unbounded(std::size_t dimension);
  // `unbounded` for a dimension from the user: refuses one whose limits cannot
  // be held in memory, before reserving them.
  static Result<Bounds> checked_unbounded(std::uint64_t dimension);

  // Clamps the first min(point, lower, upper) coordinates; a NaN coordinate
  // becomes its lower limit. Coordinates past the box are left alone.
  void clamp_in_place(std::span<double> point) const;

  // The box as rows G u <= h: per coordinate an upper row (+1) and then a lower
  // row (-1), for each finite limit.
  struct Inequalities {
    std::vector<std::vector<double>> g;
    std::vector<double> h;
  };
  Inequalities to_inequalities() const;
};

// x_{t+1} = A x_t + B u_t over `horizon` steps. Made valid by SystemModel.linear:
// n >= 1 rows of A with n entries, n rows of B with w entries each, n names,
// dt finite and positive, 1 <= horizon, and horizon * w and horizon + 1
// representable as sizes.
struct LinearModel {
  std::vector<std::vector<double>> a;
  std::vector<std::vector<double>> b;
  std::vector<double> x0;
  std::vector<std::string> variables;
  double dt = 1.0;
  std::uint64_t horizon = 1;

  std::size_t input_width() const { return b.empty() ? 0 : b.front().size(); }
};

// A model the engines roll inputs through. Immutable after construction and
// shared by handle.
class Dynamics {
 public:
  virtual ~Dynamics() = default;
  // The length of the flat input sequence (horizon x per-step width).
  virtual std::size_t input_len() const = 0;
  virtual std::span<const double> initial_state() const = 0;
  // Rolls `inputs` out from `initial` into a trace of horizon + 1 samples.
  virtual Result<Trace> simulate(std::span<const double> initial, std::span<const double> inputs) const = 0;
  virtual std::optional<LinearModel> as_linear() const = 0;
};

class LinearDynamics final : public Dynamics {
 public:
  explicit LinearDynamics(LinearModel model) : m_(std::move(model)) {}
  std::size_t input_len() const override;
  std::span<const double> initial_state() const override { return m_.x0; }
  Result<Trace> simulate(std::span<const double> initial, std::span<const double> inputs) const override;
  std::optional<LinearModel> as_linear() const override { return m_; }
  const LinearModel& model() const { return m_; }

 private:
  LinearModel m_;
};

using DynamicsHandle = std::shared_ptr<const Dynamics>;

// Checks the parts of a linear model in the order their messages are reported
// and builds it. Fails with synthesis_error.
Result<DynamicsHandle> make_linear_model(std::vector<std::vector<double>> a, std::vector<std::vector<double>> b,
                                         std::vector<double> x0, std::vector<std::string> variables, double dt,
                                         std::uint64_t horizon);

}  // namespace kv
