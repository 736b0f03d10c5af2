#pragma once
// The exact synthesis back end: a formula over a linear model encoded as a
// mixed-integer linear program (big-M rows for every min and max), solved by
// depth-first branch and bound over a dense two-phase simplex.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"
#include "formula/model.hpp"
#include "synthesis/model.hpp"
#include "util/deadline.hpp"

namespace kv::milp {

// ---------------------------------------------------------------------------
// The program

enum class ConstraintKind : std::uint8_t { LessEqual = 0, GreaterEqual = 1, Equal = 2 };

struct Constraint {
  std::vector<std::pair<std::size_t, double>> terms;  // (variable, coefficient); repeats add
  double rhs = 0.0;
  ConstraintKind kind = ConstraintKind::LessEqual;
};

// Maximises sum(cost x value) within the bounds and the constraints.
struct LinearProgram {
  std::vector<double> lower;
  std::vector<double> upper;
  std::vector<double> cost;
  std::vector<Constraint> constraints;
};

// ---------------------------------------------------------------------------
// Simplex and branch and bound

// A dense tableau: `rows` x `cols` row-major, one right-hand side and one
// basic column per row.
struct Tableau {
  std::size_t rows = 0, cols = 0;
  std::vector<double> t;
  std::vector<double> rhs;
  std::vector<std::size_t> basis;
  double* row(std::size_t r) { return t.data() + r * cols; }
  const double* row(std::size_t r) const { return t.data() + r * cols; }
};

enum class SimplexEnd : std::uint8_t { Optimal, Unbounded, PivotCap, Deadline };

// Bland's rule with reduced costs recomputed each iteration; a cost of -inf
// never enters. Stops after `pivot_cap` pivots: floating-point ties can make
// even Bland's rule cycle. With a deadline, also stops once it has passed:
// one relaxation of a large tableau can take far longer than the search's
// whole budget.
SimplexEnd simplex(Tableau& tab, std::span<const double> cost, std::uint64_t& pivots, std::uint64_t pivot_cap,
                   WorkDeadline* deadline = nullptr);
void pivot(Tableau& tab, std::size_t p, std::size_t q);

struct Relaxation {
  std::vector<double> x;  // every program variable
  double value = 0.0;
};

// The relaxation of `program` within the node bounds `lower` and `upper`;
// none when it is infeasible, unbounded, runs out of pivots, or the deadline
// passes first (the deadline then tells).
std::optional<Relaxation> solve_relaxation(const LinearProgram& program, std::span<const double> lower,
                                           std::span<const double> upper, WorkDeadline* deadline = nullptr);

struct SearchLimits {
  std::uint64_t max_nodes = 200000;
  std::chrono::nanoseconds budget = std::chrono::seconds(5);
  // Cells of the dense tableau allowed before the search starts (8 bytes each).
  std::uint64_t max_cells = std::uint64_t{1} << 27;
};

struct SearchStats {
  std::uint64_t solved = 0;
  bool proven = false;  // the stack ran empty: the incumbent is optimal
};

// The refusal of a program whose dense tableau, of `rows` x `cols` cells,
// would pass `max_cells`.
CoreError oversized_program(std::uint64_t rows, std::uint64_t cols, std::uint64_t max_cells);

// The values of `inputs` in the best integral solution found (or, with none
// found when a limit strikes, in the best relaxation).
Result<std::vector<double>> branch_and_bound(const LinearProgram& program, std::span<const std::size_t> binaries,
                                             std::span<const std::size_t> inputs, const SearchLimits& limits = {},
                                             SearchStats* stats = nullptr);

// ---------------------------------------------------------------------------
// Affine forms and the encoding

struct AffineForm {
  std::map<std::size_t, double> terms;  // entries are never pruned, even at 0.0
  double constant = 0.0;
};
struct SignalAffineForm {
  std::map<std::string, double> terms;
  double constant = 0.0;
};

struct RobustnessTerm {
  enum class Kind : std::uint8_t { Constant, Variable } kind = Kind::Constant;
  double constant = 0.0;
  std::size_t variable = 0;
  static RobustnessTerm make_constant(double c) { return {Kind::Constant, c, 0}; }
  static RobustnessTerm make_variable(std::size_t v) { return {Kind::Variable, 0.0, v}; }
};

// The linear model as the encoder reads it.
struct LinearView {
  const std::vector<std::vector<double>>& a;
  const std::vector<std::vector<double>>& b;
  std::span<const double> x0;
  const std::vector<std::string>& names;
  double dt;
  std::uint64_t horizon;
};

struct MilpModel {
  std::vector<double> lower, upper, cost;
  std::vector<Constraint> constraints;
  std::vector<std::size_t> inputs;
  std::vector<std::vector<std::size_t>> states;
  std::vector<std::string> names;
  std::vector<std::size_t> binaries;
  double big_m = 1.0;
  std::uint64_t horizon = 0;
  double dt = 1.0;
  // The shape of the root's dense tableau, kept up as variables and rows are
  // added, and the cells it may have: nested windows multiply the program, so
  // its size is checked while it grows rather than once it is built.
  std::uint64_t tableau_rows = 0, tableau_cols = 0;
  std::uint64_t max_cells = UINT64_MAX;
  bool oversized() const;

  std::size_t add_variable(double lo, double hi);
  void add_constraint(std::span<const std::pair<std::size_t, double>> terms, double rhs, ConstraintKind kind);
  void add_state_step(std::size_t n);
  RobustnessTerm variable_equal_to(const AffineForm& f);
  RobustnessTerm negate(const RobustnessTerm& t);
  RobustnessTerm min_max(std::span<const RobustnessTerm> terms, bool is_max);
  LinearProgram program() const;
};

std::optional<SignalAffineForm> signal_form(const Expr& e);
Result<AffineForm> expr_form(const MilpModel& model, const Expr& e, std::uint64_t step);
std::vector<SignalAffineForm> predicate_differences(const Formula& f);
bool is_affine(const Formula& f);
Result<RobustnessTerm> encode_formula(MilpModel& model, const Formula& f, std::uint64_t step);
Result<std::vector<RobustnessTerm>> window_terms(MilpModel& model, const Formula& f, std::uint64_t step, double lo,
                                                 double hi);

// The input sequence maximising the robustness of `formula` over the roll-out
// of `model` within `box`, which must be finite and cover every input.
Result<std::vector<double>> synthesize(const LinearModel& model, const Formula& formula, const Bounds& box,
                                       const SearchLimits& limits = {}, SearchStats* stats = nullptr);

// Builds the program of `formula` over `model` within the box and searches it.
// The box must have width x horizon finite coordinates.
Result<std::vector<double>> synthesize_linear(const LinearView& model, const Formula& formula,
                                              std::span<const double> lower, std::span<const double> upper,
                                              const SearchLimits& limits = {}, SearchStats* stats = nullptr);

}  // namespace kv::milp
