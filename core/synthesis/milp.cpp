// Dense two-phase simplex and depth-first branch and bound.
#include <cmath>
#include <limits>

#include "synthesis/milp.hpp"
#include "synthesis/numerics.hpp"
#include "util/display.hpp"
#include "util/interrupt.hpp"

namespace kv::milp {

namespace {

// Marks columns that must never enter the basis: nonbasic artificial columns in phase 2.
constexpr double kInf = std::numeric_limits<double>::infinity();
// One tolerance for pricing, for the ratio test and its ties, for choosing a pivot when
// artificials are driven out, and for deciding whether a binary is fractional.
constexpr double kEps = 1e-9;

bool finite(double v) { return std::isfinite(v); }

// How a variable becomes non-negative columns: FromLower uses y = x - lower, FromUpper uses y =
// upper - x, and Split uses x = y[c] - y[c + 1].
enum class ColumnKind : std::uint8_t { FromLower, FromUpper, Split };

// `column` is each variable's first structural column, `structural` is the total column count, and
// `bound_rows` counts the variables with both bounds finite, each of which needs a row y <= upper
// - lower.
struct ColumnMap {
  std::vector<ColumnKind> kind;
  std::vector<std::size_t> column;
  std::size_t structural = 0;
  std::size_t bound_rows = 0;
};

// Example: the bounds [0, 1], [-inf, 3] and [-inf, inf] give columns 0, 1 and 2 (the free variable
// takes 2 and 3), with structural 4 and bound_rows 1.
ColumnMap column_map(std::span<const double> lower, std::span<const double> upper) {
  ColumnMap map;
  const std::size_t n = lower.size();
  map.kind.resize(n);
  map.column.resize(n);
  for (std::size_t v = 0; v < n; ++v) {
    map.column[v] = map.structural;
    if (finite(lower[v])) {
      map.kind[v] = ColumnKind::FromLower;
      map.structural += 1;
      if (finite(upper[v])) map.bound_rows += 1;
    } else if (finite(upper[v])) {
      map.kind[v] = ColumnKind::FromUpper;
      map.structural += 1;
    } else {
      map.kind[v] = ColumnKind::Split;
      map.structural += 2;
    }
  }
  return map;
}

// Rows and columns of the tableau of a program under these bounds, or false
// when the count does not fit a size.
bool tableau_shape(const LinearProgram& program, const ColumnMap& map, std::size_t& rows, std::size_t& cols) {
  // Every row is a bound row or a constraint, and each has one artificial column. Each
  // non-equality row also gets a slack column. Example: 4 structural columns, 1 bound row and
  // constraints {<=, =} give 3 rows and 4 + 2 + 3 = 9 columns.
  std::size_t inequality = map.bound_rows;
  for (const auto& c : program.constraints)
    if (c.kind != ConstraintKind::Equal) inequality += 1;
  if (__builtin_add_overflow(map.bound_rows, program.constraints.size(), &rows)) return false;
  if (__builtin_add_overflow(map.structural, inequality, &cols)) return false;
  if (__builtin_add_overflow(cols, rows, &cols)) return false;
  return true;
}

}  // namespace

// Scales row p so the entry at column q is 1, then removes column q from every other row and from
// rhs. The caller must pick a non-zero pivot entry.
void pivot(Tableau& tab, std::size_t p, std::size_t q) {
  const std::size_t n = tab.cols;
  double* rp = tab.row(p);
  const double a = rp[q];
  // Only the pivot row's non-zero entries change other rows: subtracting a
  // product with a zero leaves a finite entry as it was.
  std::vector<std::size_t> nz;
  for (std::size_t k = 0; k < n; ++k) {
    rp[k] = rp[k] / a;
    if (rp[k] != 0.0) nz.push_back(k);
  }
  tab.rhs[p] = tab.rhs[p] / a;
  const double bp = tab.rhs[p];
  for (std::size_t i = 0; i < tab.rows; ++i) {
    if (i == p) continue;
    double* ri = tab.row(i);
    const double f = ri[q];
    if (f == 0.0) continue;  // a NaN is not skipped
    for (std::size_t k : nz) ri[k] -= rp[k] * f;
    tab.rhs[i] -= f * bp;
  }
  tab.basis[p] = q;
}

// Maximises cost . x from the current basis, which must already be feasible (rhs >= 0). `pivots`
// accumulates across calls, so phase 1 and phase 2 share one cap.
SimplexEnd simplex(Tableau& tab, std::span<const double> cost, std::uint64_t& pivots, std::uint64_t pivot_cap,
                   WorkDeadline* deadline) {
  const std::size_t m = tab.rows, n = tab.cols;
  std::vector<double> cb(m);
  std::vector<std::size_t> priced_rows;
  // Pricing and one pivot touch at most every cell once.
  const std::uint64_t work = static_cast<std::uint64_t>(m) * n + n;
  for (;;) {
    if (deadline && deadline->passed(work)) return SimplexEnd::Deadline;
    // An interrupted call gives the relaxation up; the search then stops at
    // its next node.
    if (interrupted()) return SimplexEnd::PivotCap;
    priced_rows.clear();
    for (std::size_t r = 0; r < m; ++r) {
      // The basic cost of each row. The reduced cost of column c is then cost[c] minus the sum of
      // cb[r] * t[r][c].
      const double c = cost[tab.basis[r]];
      // An artificial basic column of phase 2 must not multiply a zero into NaN.
      cb[r] = c == -kInf ? -1e18 : c;
      // A row whose basic cost is zero adds only zeros to a finite tableau's prices.
      if (cb[r] != 0.0) priced_rows.push_back(r);
    }
    // Bland's rule takes the first improving column, so pricing stops there.
    std::size_t enter = n;
    for (std::size_t c = 0; c < n; ++c) {
      if (cost[c] == -kInf) continue;
      double priced = 0.0;
      const double* col = tab.t.data() + c;
      for (std::size_t r : priced_rows) priced += cb[r] * col[r * n];
      if (cost[c] - priced > kEps) {
        enter = c;
        break;
      }
    }
    if (enter == n) return SimplexEnd::Optimal;

    // Ratio test: the smallest rhs / a over entries a > kEps. Ratios within kEps of each other
    // count as ties, and a tie goes to the row whose basic column index is smaller, as Bland's
    // rule requires.
    std::size_t leave = m;
    double best = kInf;
    for (std::size_t r = 0; r < m; ++r) {
      const double a = tab.row(r)[enter];
      if (!(a > kEps)) continue;
      const double ratio = tab.rhs[r] / a;
      if (best - kEps > ratio) {
        leave = r;
        best = ratio;
      } else if (leave != m && best + kEps > ratio && tab.basis[r] < tab.basis[leave]) {
        leave = r;
        best = ratio;
      }
    }
    // The entering column improves the objective and has no positive entry, so it can grow without
    // limit.
    if (leave == m) return SimplexEnd::Unbounded;
    // The cap is checked before the pivot, so `pivots` never exceeds `pivot_cap`.
    if (pivots >= pivot_cap) return SimplexEnd::PivotCap;
    ++pivots;
    pivot(tab, leave, enter);
  }
}

// Runs phase 1 to remove the artificials, then phase 2 on the program's objective, and maps the
// shifted columns back to the program's variables.
std::optional<Relaxation> solve_relaxation(const LinearProgram& program, std::span<const double> lower,
                                           std::span<const double> upper, WorkDeadline* deadline) {
  const ColumnMap map = column_map(lower, upper);
  const std::size_t ns = map.structural;
  const std::size_t nvars = lower.size();

  // Rows over the structural columns, with their right sides and senses.
  std::size_t m = 0, ncols = 0;
  // Size overflow is reported as an allocation failure.
  if (!tableau_shape(program, map, m, ncols)) throw std::bad_alloc();
  std::vector<double> dense;
  std::size_t cells = 0;
  if (!numerics::checked_product(m, ns, cells)) throw std::bad_alloc();
  dense.assign(cells, 0.0);
  std::vector<double> b(m);
  std::vector<ConstraintKind> sense(m);
  std::size_t r = 0;
  // The bound rows come first, one for each variable whose upper bound is also finite: y <= upper
  // - lower.
  for (std::size_t v = 0; v < nvars; ++v) {
    if (map.kind[v] == ColumnKind::FromLower && finite(upper[v])) {
      dense[r * ns + map.column[v]] = 1.0;
      b[r] = upper[v] - lower[v];
      sense[r] = ConstraintKind::LessEqual;
      ++r;
    }
  }
  for (const auto& con : program.constraints) {
    double* row = dense.data() + r * ns;
    double shift = 0.0;
    // Terms are rewritten over the shifted columns, and their constant parts move into `shift`.
    // Example: a term (v, 2) with lower 1 adds 2 to the row and 2 to the shift, so rhs 5 becomes
    // 3. A repeated variable adds again.
    for (const auto& [v, a] : con.terms) {
      const std::size_t c = map.column[v];
      switch (map.kind[v]) {
        case ColumnKind::FromLower:
          row[c] += a;
          shift += a * lower[v];
          break;
        case ColumnKind::FromUpper:
          row[c] -= a;
          shift += a * upper[v];
          break;
        case ColumnKind::Split:
          row[c] += a;
          row[c + 1] -= a;
          break;
      }
    }
    b[r] = con.rhs - shift;
    sense[r] = con.kind;
    ++r;
  }

  std::vector<double> objective(ns, 0.0);
  double offset = 0.0;
  for (std::size_t v = 0; v < nvars; ++v) {
    // The objective gets the same substitution, and its constant part collects in `offset`.
    const double cost = program.cost[v];
    if (cost == 0.0) continue;
    const std::size_t c = map.column[v];
    switch (map.kind[v]) {
      case ColumnKind::FromLower:
        objective[c] += cost;
        offset += cost * lower[v];
        break;
      case ColumnKind::FromUpper:
        objective[c] -= cost;
        offset += cost * upper[v];
        break;
      case ColumnKind::Split:
        objective[c] += cost;
        objective[c + 1] -= cost;
        break;
    }
  }

  // Tableau: structural, then one slack per inequality row, then one
  // artificial per row, each row starting on its artificial column.
  Tableau tab;
  tab.rows = m;
  tab.cols = ncols;
  if (!numerics::checked_product(m, ncols, cells)) throw std::bad_alloc();
  tab.t.assign(cells, 0.0);
  tab.rhs.resize(m);
  tab.basis.resize(m);
  const std::size_t art0 = ncols - m;
  std::size_t slack = ns;
  for (std::size_t i = 0; i < m; ++i) {
    // A row with a negative right side is negated so rhs >= 0, which makes the basis of
    // artificials feasible. Its slack is negated with it. Example: x <= -2 becomes -x - s + art =
    // 2.
    const double sigma = b[i] < 0.0 ? -1.0 : 1.0;
    double* row = tab.row(i);
    const double* src = dense.data() + i * ns;
    for (std::size_t c = 0; c < ns; ++c) row[c] = src[c] * sigma;
    tab.rhs[i] = sigma * b[i];
    if (sense[i] == ConstraintKind::LessEqual) row[slack++] = sigma;
    else if (sense[i] == ConstraintKind::GreaterEqual) row[slack++] = -sigma;
    row[art0 + i] = 1.0;
    tab.basis[i] = art0 + i;
  }
  // Releases the staging matrix before the solve.
  dense = {};
  const std::uint64_t pivot_work = static_cast<std::uint64_t>(m) * ncols;
  if (deadline && deadline->passed(pivot_work)) return std::nullopt;

  // Generous: Bland's rule needs far fewer pivots unless rounding makes it cycle.
  const std::uint64_t cap = 50 * static_cast<std::uint64_t>(m + ncols) + 1000;
  std::uint64_t pivots = 0;

  std::vector<double> cost(ncols, 0.0);
  // Phase 1 maximises minus the sum of the artificials, and reaches 0 exactly when the rows are
  // feasible.
  for (std::size_t c = art0; c < ncols; ++c) cost[c] = -1.0;
  if (simplex(tab, cost, pivots, cap, deadline) != SimplexEnd::Optimal) return std::nullopt;
  double infeasibility = 0.0;
  // Only basic artificials can be non-zero, so their rhs values sum to the remaining
  // infeasibility.
  for (std::size_t i = 0; i < m; ++i)
    if (tab.basis[i] >= art0) infeasibility += tab.rhs[i];
  if (infeasibility > 1e-6) return std::nullopt;

  // Pivots each artificial still basic, at zero level, onto any non-artificial column with an
  // entry above kEps. If its row has no such entry, the artificial stays basic, and phase 2 prices
  // it at -1e18.
  for (std::size_t i = 0; i < m; ++i) {
    if (tab.basis[i] < art0) continue;
    if (deadline && deadline->passed(pivot_work)) return std::nullopt;
    const double* row = tab.row(i);
    for (std::size_t c = 0; c < art0; ++c) {
      if (std::fabs(row[c]) > kEps) {
        pivot(tab, i, c);
        break;
      }
    }
  }

  // Phase 2: objective on the structural columns, zero on the slacks, and -inf on the artificials
  // so none re-enters.
  for (std::size_t c = 0; c < ncols; ++c) cost[c] = c < ns ? objective[c] : (c < art0 ? 0.0 : -kInf);
  if (simplex(tab, cost, pivots, cap, deadline) != SimplexEnd::Optimal) return std::nullopt;

  // Nonbasic columns are 0. Slack and artificial values are dropped.
  std::vector<double> y(ns, 0.0);
  for (std::size_t i = 0; i < m; ++i)
    if (tab.basis[i] < ns) y[tab.basis[i]] = tab.rhs[i];
  Relaxation out;
  out.x.resize(nvars);
  for (std::size_t v = 0; v < nvars; ++v) {
    const std::size_t c = map.column[v];
    switch (map.kind[v]) {
      case ColumnKind::FromLower: out.x[v] = lower[v] + y[c]; break;
      case ColumnKind::FromUpper: out.x[v] = upper[v] - y[c]; break;
      case ColumnKind::Split: out.x[v] = y[c] - y[c + 1]; break;
    }
  }
  double sum = 0.0;
  for (std::size_t c = 0; c < ns; ++c) sum += objective[c] * y[c];
  // Restores the constant that the bound shift took out of the objective.
  out.value = offset + sum;
  return out;
}

CoreError oversized_program(std::uint64_t rows, std::uint64_t cols, std::uint64_t max_cells) {
  // A count that reached the largest integer has stopped there.
  auto count = [](std::uint64_t v) { return (v == UINT64_MAX ? "at least " : "") + fmt_uint(v); };
  return CoreError::invalid_config("the encoded program needs a dense tableau of " + count(rows) + " rows by " +
                                       count(cols) + " columns, more than the " + fmt_uint(max_cells) +
                                       " cells the search allows; shorten the horizon or the formula's windows",
                                   "MILP synthesis");
}

// Depth-first search over nodes that differ only in the bounds of fixed binaries. Every node is a
// full relaxation solved from scratch, and all nodes share one work deadline.
Result<std::vector<double>> branch_and_bound(const LinearProgram& program, std::span<const std::size_t> binaries,
                                             std::span<const std::size_t> inputs, const SearchLimits& limits,
                                             SearchStats* stats) {
  auto failure = [] {
    return fail(CoreError::invalid_config(
        "the encoded program was infeasible at the root, which the dynamics and bounds should never produce",
        "MILP synthesis"));
  };

  // The dense tableau is sized before the clock starts: a long horizon with
  // nested windows could otherwise ask for gigabytes. Branching only fixes
  // binaries, which keeps every node's shape the root's.
  {
    const ColumnMap map = column_map(program.lower, program.upper);
    std::size_t rows = 0, cols = 0, cells = 0;
    if (!tableau_shape(program, map, rows, cols) || !numerics::checked_product(rows, cols, cells) ||
        cells > limits.max_cells)
      return fail(oversized_program(rows, cols, limits.max_cells));
  }

  // A huge budget saturates instead of wrapping the clock.
  WorkDeadline deadline = WorkDeadline::after(WorkDeadline::Clock::now(), limits.budget);

  struct Node {
    std::vector<double> lower, upper;
  };
  std::vector<Node> stack;
  // The root uses the program's own bounds.
  stack.push_back({program.lower, program.upper});
  std::uint64_t solved = 0;
  // `incumbent` is the best relaxation with all binaries integral, and `best` is the best
  // relaxation at any node, kept as a fallback.
  std::optional<Relaxation> incumbent, best;
  bool exhausted = true;
  bool cut_short = false;

  while (!stack.empty()) {
    if (interrupted()) return fail(CoreError::interrupted());
    Node node = std::move(stack.back());
    stack.pop_back();
    // Once the node cap or the deadline is reached, the popped node and all nodes still waiting
    // are dropped unsolved, and the search is no longer proven.
    if (solved >= limits.max_nodes || deadline.passed_now()) {
      stack.clear();
      exhausted = false;
      break;
    }
    solved += 1;
    auto rel = solve_relaxation(program, node.lower, node.upper, &deadline);
    // A relaxation cut short by the deadline is dropped with the nodes left.
    if (deadline.expired()) {
      // A relaxation that the deadline cut short is not counted as solved.
      solved -= 1;
      cut_short = true;
      stack.clear();
      exhausted = false;
      break;
    }
    // Nodes that are infeasible, unbounded or out of pivots are pruned.
    if (!rel) continue;
    if (!best || rel->value > best->value) best = *rel;
    // A bound that is not more than kEps above the incumbent cannot improve on it.
    if (incumbent && incumbent->value + kEps >= rel->value) continue;
    std::size_t branch = SIZE_MAX;
    // Branches on the first binary, in the order `binaries` lists them, whose value lies strictly
    // between kEps and 0.999999999.
    for (std::size_t b : binaries) {
      const double x = rel->x[b];
      if (kEps < x && x < 0.999999999) {
        branch = b;
        break;
      }
    }
    if (branch == SIZE_MAX) {
      if (!incumbent || rel->value > incumbent->value) incumbent = std::move(*rel);
      continue;
    }
    // The 0 branch is pushed first, so the 1 branch is popped and explored next.
    Node zero = node;
    zero.lower[branch] = zero.upper[branch] = 0.0;
    node.lower[branch] = node.upper[branch] = 1.0;
    stack.push_back(std::move(zero));
    stack.push_back(std::move(node));
  }
  if (interrupted()) return fail(CoreError::interrupted());
  if (stats) {
    stats->solved = solved;
    // Proven only when every node was explored and some node gave an integral solution.
    stats->proven = exhausted && incumbent.has_value();
  }

  // Falls back to the best fractional relaxation when no integral one was found.
  const Relaxation* chosen = incumbent ? &*incumbent : (best ? &*best : nullptr);
  if (!chosen && cut_short)
    return fail(CoreError::invalid_config("the search reached its time limit of " +
                                              fmt_float(static_cast<double>(limits.budget.count()) / 1e9) +
                                              " s before it solved the first relaxation; shorten the horizon or "
                                              "the formula's windows, or use Backend::Gradient",
                                          "MILP synthesis"));
  // Reached when no node yielded a relaxation and the deadline cut no relaxation short.
  if (!chosen) return failure();
  std::vector<double> out;
  out.reserve(inputs.size());
  // Returns only the input variables, in the order `inputs` lists them.
  for (std::size_t v : inputs) out.push_back(chosen->x[v]);
  return out;
}

}  // namespace kv::milp
