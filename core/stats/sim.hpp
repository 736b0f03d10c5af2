#pragma once
// Declarative stochastic models: the SimExpr term language, SimModel (named
// variables with init and advance expressions over noise sources) and the
// StochasticSystem form that the sampling subsystems consume.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "signal/trace.hpp"
#include "stats/noise.hpp"
#include "stats/rng.hpp"

namespace kv {

// An immutable expression tree. The nodes are stored flat in postfix order
// (every subtree is a contiguous run ending at its root), so copying,
// releasing, checking, printing and evaluating never recurse and no depth of
// tree can exhaust the stack.
class SimExpr {
 public:
  enum class Kind : std::uint8_t { Prev, Time, Const, Add, Sub, Mul, Div, Call, Noise };

  // The function table; `Unknown` stands for any other name.
  enum class Fn : std::uint8_t { Abs, Sqrt, Exp, Ln, Log, Sin, Cos, Tan, Floor, Ceil, Min, Max, Pow, Unknown };

  struct Node {
    Kind kind;
    Fn fn = Fn::Unknown;        // Call: the function its name resolves to
    std::uint64_t index = 0;    // Prev, Noise: the index; Call: slot of the name in names()
    double value = 0.0;         // Const
    std::size_t arity = 0;      // children: 2 for Add..Div, the argument count for Call
    std::size_t size = 1;       // nodes of the subtree rooted here; it spans [i + 1 - size, i]
    // Nonzero on the first node of a call argument that evaluation never
    // reads: the size of that argument, which evaluation skips.
    std::size_t dead = 0;
  };

  static SimExpr prev(std::uint64_t index);
  static SimExpr time();
  static SimExpr constant(double value);
  static SimExpr noise(std::uint64_t index);
  // Kind is Add, Sub, Mul or Div.
  static SimExpr binary(Kind kind, SimExpr left, SimExpr right);
  static SimExpr call(std::string name, std::vector<SimExpr> args);

  SimExpr clone() const { return *this; }

  // Checks indices, names and argument counts against a model, depth first
  // and left to right, a call's name before its arguments. Failures are
  // CoreError::InvalidConfig with the context "sim model".
  Status validate(std::size_t variable_count, std::size_t noise_count, bool allow_prev) const;

  // Never fails: guarded operations substitute values, and an index out of
  // range reads NaN. Noise nodes draw from `rng` in evaluation order (left
  // operand before right, arguments in order, unused arguments never).
  // Reads only its arguments and writes only `rng`.
  double eval(std::span<const double> previous_state, double time, std::span<const NoiseModel> noise_models,
              NoiseRng& rng) const;

  // "Add(Prev(0), Const(1.0))"; a call's name is written by `quote`, which
  // adds the double quotes and escapes.
  using Quote = void (*)(std::string& out, std::string_view text);
  void debug_text(std::string& out, Quote quote) const;

  std::span<const Node> nodes() const { return nodes_; }
  std::size_t root() const { return nodes_.size() - 1; }
  const std::string& name(const Node& call) const { return names_[call.index]; }

  // The function a name denotes and the number of arguments it takes.
  static Fn resolve(std::string_view name);
  static std::size_t fn_arity(Fn fn);

 private:
  SimExpr() = default;
  void append(const SimExpr& other);

  std::vector<Node> nodes_;
  std::vector<std::string> names_;
  std::size_t stack_need_ = 1;  // evaluation stack height
};

// Applies a function of the table to its arguments (NaN where one is missing).
double apply_sim_fn(SimExpr::Fn fn, double x, double y);

// A checked, immutable declarative model.
struct SimModel {
  std::vector<std::string> variables;
  std::vector<SimExpr> init;
  std::vector<SimExpr> advance;
  std::vector<NoiseModel> noise;
  double dt = 1.0;
  std::uint64_t horizon = 1;

  // Checks in a fixed order; the first failure is the error
  // (CoreError::InvalidConfig, context "sim model").
  static Result<SimModel> make(std::vector<std::string> variables, double dt, std::uint64_t horizon,
                               std::vector<SimExpr> init, std::vector<SimExpr> advance,
                               std::vector<NoiseModel> noise);

  // One trajectory of horizon + 1 samples. Throws std::bad_alloc before any
  // work when the columns cannot be held in memory.
  Result<Trace> simulate(NoiseRng& rng) const;
  Result<Trace> simulate(std::uint64_t seed) const {
    NoiseRng rng(seed);
    return simulate(rng);
  }
};

// A stochastic model as two opaque operations. Both take the caller's
// generator and keep no state, so one system may run on many threads at once
// when each passes its own generator.
struct StochasticSystem {
  using Init = std::function<std::vector<double>(NoiseRng&)>;
  using Step = std::function<std::vector<double>(std::span<const double> state, double time, NoiseRng&)>;

  std::vector<std::string> variables;
  Init init;
  Step step;
  double dt = 1.0;
  std::uint64_t horizon = 1;

  // The model checks on dt, horizon and names (context "stochastic system").
  static Result<StochasticSystem> make(std::vector<std::string> variables, Init init, Step step, double dt,
                                       std::uint64_t horizon);

  // The loop of SimModel::simulate over the two operations: for a system made
  // from a model, the same trace for the same generator state.
  Result<Trace> simulate(NoiseRng& rng) const;
  Result<Trace> simulate(std::uint64_t seed) const {
    NoiseRng rng(seed);
    return simulate(rng);
  }
};

// The system whose operations evaluate copies of the model's expressions
// over copies of its noise sources.
Result<StochasticSystem> to_stochastic_system(const SimModel& model);

}  // namespace kv
