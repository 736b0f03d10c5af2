// Affine forms and the big-M encoding of a formula over a linear model.
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <variant>

#include "synthesis/milp.hpp"
#include "util/display.hpp"
#include "synthesis/term_fold.hpp"
#include "util/slack.hpp"

namespace kv::milp {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

CoreError milp_error(std::string message) { return CoreError::invalid_config(std::move(message), "MILP synthesis"); }

// max that ignores a NaN operand (the other one wins).
double max_ignoring_nan(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

// --- arithmetic shared by both kinds of form

template <class F>
F scaled(F f, double s) {
  for (auto& [k, c] : f.terms) c *= s;
  f.constant *= s;
  return f;
}

template <class F>
F sum(F a, const F& b) {
  for (const auto& [k, c] : b.terms) a.terms[k] += c;
  a.constant += b.constant;
  return a;
}

AffineForm difference(AffineForm a, const AffineForm& b) { return sum(std::move(a), scaled(b, -1.0)); }

SignalAffineForm difference(SignalAffineForm a, const SignalAffineForm& b) {
  for (const auto& [k, c] : b.terms) a.terms[k] -= c;
  a.constant -= b.constant;
  return a;
}

template <class F>
std::optional<F> product(const F& a, const F& b) {
  if (!a.terms.empty() && !b.terms.empty()) return std::nullopt;
  if (!a.terms.empty()) return scaled(a, b.constant);
  return scaled(b, a.constant);
}

std::optional<AffineForm> quotient(const AffineForm& a, const AffineForm& b) {
  if (!b.terms.empty() || b.constant == 0.0) return std::nullopt;
  return scaled(a, 1.0 / b.constant);
}

std::optional<SignalAffineForm> quotient(const SignalAffineForm& a, const SignalAffineForm& b) {
  if (!b.terms.empty() || b.constant == 0.0) return std::nullopt;
  SignalAffineForm out = a;
  for (auto& [k, c] : out.terms) c /= b.constant;
  out.constant /= b.constant;
  return out;
}

constexpr const char* kNotAffineCall = "the MILP backend supports only affine predicate terms; a function call is not affine";
constexpr const char* kNotAffineProduct =
    "the MILP backend supports only affine predicate terms; a product of two state-dependent terms is nonlinear";
constexpr const char* kNotAffineDivisor =
    "the MILP backend divides an affine term only by a nonzero constant; a variable divisor is nonlinear";
constexpr const char* kNotAffinePower = "the MILP backend supports only affine predicate terms; modulo and power are nonlinear";
constexpr const char* kNotAState =
    "the MILP backend's predicate names a signal the affine model does not carry as a state component";

// Every predicate whose two sides have a form, in tree order (left operand
// before right), operands of every operator included.
void collect_differences(const Formula& f, std::vector<SignalAffineForm>& out) {
  std::vector<const Formula*> todo{&f};
  while (!todo.empty()) {
    const Formula* g = todo.back();
    todo.pop_back();
    if (const auto* p = g->get_if<Predicate>()) {
      auto l = signal_form(p->lhs);
      if (!l) continue;
      auto r = signal_form(p->rhs);
      if (!r) continue;
      out.push_back(difference(std::move(*l), *r));
      continue;
    }
    const auto kids = g->children();
    for (std::size_t i = kids.count; i-- > 0;) todo.push_back(kids.items[i]);
  }
}

// The window of steps [t + lo, t + hi] on the grid k x dt, k = 0 ... horizon,
// widened at both ends by the time slack the robustness semantics use.
std::vector<std::uint64_t> window_steps(const MilpModel& model, std::uint64_t t, double lo, double hi) {
  const double ta = static_cast<double>(t) * model.dt;
  const double low = slack_below(lo + ta);
  const double s = ta + hi;
  const double high = slack_above(s);
  std::vector<std::uint64_t> steps;
  for (std::uint64_t k = 0; k <= model.horizon; ++k) {
    const double at = static_cast<double>(k) * model.dt;
    if (!(at >= low)) continue;
    if (!std::isinf(s) && !(at <= high)) continue;
    steps.push_back(k);
  }
  return steps;
}

}  // namespace

// ---------------------------------------------------------------------------
// The model's building blocks

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? UINT64_MAX : out;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

// Rows and columns of the root's dense tableau, counted without wrapping.
struct Shape {
  std::uint64_t rows = 0, cols = 0;
  Shape& operator+=(Shape o) {
    rows = saturating_add(rows, o.rows);
    cols = saturating_add(cols, o.cols);
    return *this;
  }
  Shape times(std::uint64_t k) const { return {saturating_mul(rows, k), saturating_mul(cols, k)}; }
};

// The counts follow the relaxation's column map: a variable with a finite
// lower bound is one column, and a bound row with its slack and artificial
// columns when the upper bound is finite too; one with only a finite upper
// bound is one column; a free one is two. A row brings its artificial column,
// and a slack column unless it is an equality.
Shape variable_shape(double lo, double hi) {
  if (std::isfinite(lo)) return std::isfinite(hi) ? Shape{1, 3} : Shape{0, 1};
  return {0, std::isfinite(hi) ? std::uint64_t{1} : std::uint64_t{2}};
}

Shape constraint_shape(ConstraintKind kind) { return {1, kind == ConstraintKind::Equal ? 1u : 2u}; }

}  // namespace

bool MilpModel::oversized() const {
  std::uint64_t cells = 0;
  return __builtin_mul_overflow(tableau_rows, tableau_cols, &cells) || cells > max_cells;
}

std::size_t MilpModel::add_variable(double lo, double hi) {
  const Shape s = variable_shape(lo, hi);
  tableau_rows = saturating_add(tableau_rows, s.rows);
  tableau_cols = saturating_add(tableau_cols, s.cols);
  lower.push_back(lo);
  upper.push_back(hi);
  cost.push_back(0.0);
  return lower.size() - 1;
}

void MilpModel::add_constraint(std::span<const std::pair<std::size_t, double>> terms, double rhs,
                               ConstraintKind kind) {
  const Shape s = constraint_shape(kind);
  tableau_rows = saturating_add(tableau_rows, s.rows);
  tableau_cols = saturating_add(tableau_cols, s.cols);
  constraints.push_back(Constraint{{terms.begin(), terms.end()}, rhs, kind});
}

void MilpModel::add_state_step(std::size_t n) {
  std::vector<std::size_t> step(n);
  for (std::size_t i = 0; i < n; ++i) step[i] = add_variable(-kInf, kInf);
  states.push_back(std::move(step));
}

RobustnessTerm MilpModel::variable_equal_to(const AffineForm& f) {
  const std::size_t v = add_variable(-kInf, kInf);
  std::vector<std::pair<std::size_t, double>> terms;
  terms.reserve(f.terms.size() + 1);
  terms.emplace_back(v, 1.0);
  for (const auto& [k, c] : f.terms) terms.emplace_back(k, -c);
  add_constraint(terms, f.constant, ConstraintKind::Equal);
  return RobustnessTerm::make_variable(v);
}

RobustnessTerm MilpModel::negate(const RobustnessTerm& t) {
  if (t.kind == RobustnessTerm::Kind::Constant) return RobustnessTerm::make_constant(-t.constant);
  const std::size_t v = add_variable(-kInf, kInf);
  const std::pair<std::size_t, double> terms[] = {{v, 1.0}, {t.variable, 1.0}};
  add_constraint(terms, 0.0, ConstraintKind::Equal);
  return RobustnessTerm::make_variable(v);
}

RobustnessTerm MilpModel::min_max(std::span<const RobustnessTerm> terms, bool is_max) {
  std::vector<std::size_t> operands;
  for (const auto& t : terms) {
    if (t.kind == RobustnessTerm::Kind::Variable) {
      operands.push_back(t.variable);
      continue;
    }
    const double c = t.constant;
    if (std::isfinite(c)) {
      operands.push_back(add_variable(c, c));
      continue;
    }
    // An infinite constant either decides the result or drops out; NaN
    // decides a min and drops out of a max.
    if (is_max ? c > 0 : !(c > 0)) return t;
  }
  if (operands.empty()) return RobustnessTerm::make_constant(is_max ? -kInf : kInf);
  if (operands.size() == 1) return RobustnessTerm::make_variable(operands[0]);
  const std::size_t z = add_variable(-kInf, kInf);
  const double m = big_m;
  std::vector<std::pair<std::size_t, double>> choice;
  choice.reserve(operands.size());
  for (std::size_t x : operands) {
    const std::size_t bj = add_variable(0.0, 1.0);
    binaries.push_back(bj);
    const std::pair<std::size_t, double> bound[] = {{z, 1.0}, {x, -1.0}};
    if (is_max) {
      add_constraint(bound, 0.0, ConstraintKind::GreaterEqual);
      const std::pair<std::size_t, double> tie[] = {{z, 1.0}, {x, -1.0}, {bj, m}};
      add_constraint(tie, m, ConstraintKind::LessEqual);
    } else {
      add_constraint(bound, 0.0, ConstraintKind::LessEqual);
      const std::pair<std::size_t, double> tie[] = {{z, 1.0}, {x, -1.0}, {bj, -m}};
      add_constraint(tie, -m, ConstraintKind::GreaterEqual);
    }
    choice.emplace_back(bj, 1.0);
  }
  add_constraint(choice, 1.0, ConstraintKind::Equal);
  return RobustnessTerm::make_variable(z);
}

LinearProgram MilpModel::program() const { return LinearProgram{lower, upper, cost, constraints}; }

// ---------------------------------------------------------------------------
// Forms of terms

std::optional<SignalAffineForm> signal_form(const Expr& e) {
  auto leaf = [](const Expr& x) -> std::optional<SignalAffineForm> {
    if (const auto* lit = x.get_if<Expr::Literal>()) return SignalAffineForm{{}, lit->value};
    if (const auto* var = x.get_if<Expr::Variable>()) {
      SignalAffineForm f;
      f.terms.emplace(var->name, 1.0);
      return f;
    }
    return std::nullopt;  // a call
  };
  auto join = [](BinaryOp op, SignalAffineForm l, SignalAffineForm r) -> std::optional<SignalAffineForm> {
    switch (op) {
      case BinaryOp::Add: return sum(std::move(l), r);
      case BinaryOp::Sub: return difference(std::move(l), r);
      case BinaryOp::Mul: return product(l, r);
      case BinaryOp::Div: return quotient(l, r);
      case BinaryOp::Mod:
      case BinaryOp::Pow: return std::nullopt;
    }
    return std::nullopt;
  };
  return fold_term<std::optional<SignalAffineForm>>(e, leaf, join);
}

Result<AffineForm> expr_form(const MilpModel& model, const Expr& e, std::uint64_t step) {
  auto leaf = [&](const Expr& x) -> Result<AffineForm> {
    if (const auto* lit = x.get_if<Expr::Literal>()) return AffineForm{{}, lit->value};
    if (const auto* var = x.get_if<Expr::Variable>()) {
      auto it = std::find(model.names.begin(), model.names.end(), var->name);
      if (it == model.names.end()) return fail(CoreError::unsupported(kNotAState));
      AffineForm f;
      f.terms.emplace(model.states[step][static_cast<std::size_t>(it - model.names.begin())], 1.0);
      return f;
    }
    return fail(CoreError::unsupported(kNotAffineCall));
  };
  auto join = [](BinaryOp op, AffineForm l, AffineForm r) -> Result<AffineForm> {
    switch (op) {
      case BinaryOp::Add: return sum(std::move(l), r);
      case BinaryOp::Sub: return difference(std::move(l), r);
      case BinaryOp::Mul: {
        auto p = product(l, r);
        if (!p) return fail(CoreError::unsupported(kNotAffineProduct));
        return std::move(*p);
      }
      case BinaryOp::Div: {
        auto q = quotient(l, r);
        if (!q) return fail(CoreError::unsupported(kNotAffineDivisor));
        return std::move(*q);
      }
      case BinaryOp::Mod:
      case BinaryOp::Pow: return fail(CoreError::unsupported(kNotAffinePower));
    }
    return fail(CoreError::unsupported(kNotAffinePower));
  };
  return fold_term<Result<AffineForm>>(e, leaf, join);
}

std::vector<SignalAffineForm> predicate_differences(const Formula& f) {
  std::vector<SignalAffineForm> out;
  collect_differences(f, out);
  return out;
}

bool is_affine(const Formula& f) {
  std::vector<const Formula*> todo{&f};
  while (!todo.empty()) {
    const Formula* g = todo.back();
    todo.pop_back();
    switch (g->kind()) {
      case FormulaKind::Predicate: {
        const auto& p = *g->get_if<Predicate>();
        if (!signal_form(p.lhs) || !signal_form(p.rhs)) return false;
        break;
      }
      case FormulaKind::Since:
      case FormulaKind::Historically:
      case FormulaKind::Once:
      case FormulaKind::Probabilistic: return false;
      default: {
        const auto kids = g->children();
        for (std::size_t i = kids.count; i-- > 0;) todo.push_back(kids.items[i]);
      }
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// The encoding

Result<std::vector<RobustnessTerm>> window_terms(MilpModel& model, const Formula& f, std::uint64_t step, double lo,
                                                 double hi) {
  std::vector<RobustnessTerm> out;
  for (std::uint64_t k : window_steps(model, step, lo, hi)) {
    auto t = encode_formula(model, f, k);
    if (!t) return fail(std::move(t.error()));
    out.push_back(*t);
  }
  return out;
}

namespace {

constexpr const char* kPastOperators =
    "the MILP backend encodes only future-time STL; past operators (historically, once, since) are not yet encoded";
constexpr const char* kProbabilistic = "the MILP backend does not encode the probabilistic operator";

double upper_of(const Interval& i) { return i.upper ? *i.upper : kInf; }

// One operator node whose operands are being encoded. `terms` collects the
// operands' terms in the order they are encoded; an Until collects one group
// per window step (the right operand at j, then the left at t ... j - 1),
// turns each finished group into its minimum in `options`, and takes their
// maximum at the end.
struct EncodeFrame {
  const Formula* f;
  std::uint64_t t;
  std::vector<std::uint64_t> steps;  // Always, Eventually, Until: the window
  std::size_t next = 0;              // operands handed out so far (Until: groups closed)
  bool in_group = false;             // Until: the right operand of group `next` handed out
  std::uint64_t k = 0;               // Until: the next step of the left operand
  std::vector<RobustnessTerm> terms;
  std::vector<RobustnessTerm> options;
};

// The next operand of `fr` to encode, or none when all have been.
std::optional<std::pair<const Formula*, std::uint64_t>> next_operand(MilpModel& model, EncodeFrame& fr) {
  switch (fr.f->kind()) {
    case FormulaKind::Not:
      if (fr.next++ == 0) return std::pair{fr.f->get_if<Formula::Not>()->child.get(), fr.t};
      return std::nullopt;
    case FormulaKind::And:
    case FormulaKind::Or:
    case FormulaKind::Implies: {
      const auto kids = fr.f->children();
      if (fr.next < 2) return std::pair{kids.items[fr.next++], fr.t};
      return std::nullopt;
    }
    case FormulaKind::Always:
    case FormulaKind::Eventually:
      if (fr.next < fr.steps.size()) return std::pair{fr.f->children().items[0], fr.steps[fr.next++]};
      return std::nullopt;
    case FormulaKind::Until: {
      const auto& u = *fr.f->get_if<Formula::Until>();
      while (fr.next < fr.steps.size()) {
        const std::uint64_t j = fr.steps[fr.next];
        if (!fr.in_group) {
          fr.in_group = true;
          fr.k = fr.t;
          return std::pair{u.right.get(), j};
        }
        if (fr.k < j) return std::pair{u.left.get(), fr.k++};
        fr.options.push_back(model.min_max(fr.terms, false));
        fr.terms.clear();
        fr.in_group = false;
        fr.next += 1;
      }
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

// The term of a node whose operands are all encoded.
RobustnessTerm finish(MilpModel& model, EncodeFrame& fr) {
  switch (fr.f->kind()) {
    case FormulaKind::Not: return model.negate(fr.terms[0]);
    case FormulaKind::Implies: {
      const RobustnessTerm both[] = {model.negate(fr.terms[0]), fr.terms[1]};
      return model.min_max(both, true);
    }
    case FormulaKind::Or:
    case FormulaKind::Eventually: return model.min_max(fr.terms, true);
    case FormulaKind::Until: return model.min_max(fr.options, true);
    default: return model.min_max(fr.terms, false);  // And, Always
  }
}

// Starts the encoding of `formula` at `step`: a leaf's term at once, or the
// frame of an operator whose operands are still to be encoded.
Result<std::variant<RobustnessTerm, EncodeFrame>> begin_node(MilpModel& model, const Formula& formula,
                                                              std::uint64_t step) {
  using Started = std::variant<RobustnessTerm, EncodeFrame>;
  const Formula* f = &formula;
  std::uint64_t t = step;
  while (const auto* next = f->get_if<Formula::Next>()) {
    if (t >= model.horizon) return Started(RobustnessTerm::make_constant(-kInf));
    t += 1;
    f = next->child.get();
  }
  switch (f->kind()) {
    case FormulaKind::Predicate: {
      const auto& p = *f->get_if<Predicate>();
      auto l = expr_form(model, p.lhs, t);
      if (!l) return fail(std::move(l.error()));
      auto r = expr_form(model, p.rhs, t);
      if (!r) return fail(std::move(r.error()));
      AffineForm d = sum(std::move(*l), scaled(*r, -1.0));
      switch (p.op) {
        case Comparison::Less:
        case Comparison::LessEqual: return Started(model.variable_equal_to(scaled(d, -1.0)));
        case Comparison::Greater:
        case Comparison::GreaterEqual: return Started(model.variable_equal_to(d));
        case Comparison::Equal:
        case Comparison::NotEqual: {
          const RobustnessTerm both[] = {model.variable_equal_to(d), model.variable_equal_to(scaled(d, -1.0))};
          return Started(model.min_max(both, p.op == Comparison::NotEqual));
        }
      }
      return fail(CoreError::unsupported(kProbabilistic));
    }
    case FormulaKind::Since:
    case FormulaKind::Historically:
    case FormulaKind::Once: return fail(CoreError::unsupported(kPastOperators));
    case FormulaKind::Probabilistic: return fail(CoreError::unsupported(kProbabilistic));
    case FormulaKind::Always:
    case FormulaKind::Eventually:
    case FormulaKind::Until: {
      const Interval& iv = *f->interval();
      EncodeFrame fr{f, t, window_steps(model, t, iv.lower, upper_of(iv))};
      return Started(std::move(fr));
    }
    default: return Started(EncodeFrame{f, t, {}});  // Not, And, Or, Implies
  }
}

}  // namespace

// Operands are encoded depth first, in the order the operators read them,
// with an explicit work list, so formulas of any height the builders accept
// are safe on small thread stacks.
Result<RobustnessTerm> encode_formula(MilpModel& model, const Formula& formula, std::uint64_t step) {
  auto oversized = [&] { return fail(oversized_program(model.tableau_rows, model.tableau_cols, model.max_cells)); };
  auto root = begin_node(model, formula, step);
  if (!root) return fail(std::move(root.error()));
  if (model.oversized()) return oversized();
  if (auto* term = std::get_if<RobustnessTerm>(&*root)) return *term;
  std::vector<EncodeFrame> stack;
  stack.push_back(std::move(std::get<EncodeFrame>(*root)));
  for (;;) {
    EncodeFrame& top = stack.back();
    if (auto operand = next_operand(model, top)) {
      auto started = begin_node(model, *operand->first, operand->second);
      if (!started) return fail(std::move(started.error()));
      if (model.oversized()) return oversized();
      if (auto* term = std::get_if<RobustnessTerm>(&*started))
        top.terms.push_back(*term);
      else
        stack.push_back(std::move(std::get<EncodeFrame>(*started)));
      continue;
    }
    const RobustnessTerm done = finish(model, top);
    if (model.oversized()) return oversized();
    stack.pop_back();
    if (stack.empty()) return done;
    stack.back().terms.push_back(done);
  }
}

// ---------------------------------------------------------------------------
// The ending and the size of an encoding too large to build

namespace {

// The term an encoding ends in, as far as the search is concerned: a variable
// (a search runs), or one of the two infinite constants (no search runs).
// Encoded predicates are always variables, so no other constant arises.
enum class Ending : std::uint8_t { Variable, PlusInf, MinusInf };

Ending flipped(Ending e) {
  if (e == Ending::PlusInf) return Ending::MinusInf;
  if (e == Ending::MinusInf) return Ending::PlusInf;
  return Ending::Variable;
}

// What `MilpModel::min_max` makes of operands of these endings.
Ending extreme(std::span<const Ending> operands, bool is_max) {
  const Ending absorbing = is_max ? Ending::PlusInf : Ending::MinusInf;
  bool variable = false;
  for (Ending e : operands) {
    if (e == absorbing) return absorbing;
    if (e == Ending::Variable) variable = true;
  }
  return variable ? Ending::Variable : flipped(absorbing);
}

// What the building blocks of the encoding add to the tableau: a new free
// variable tied by one equality (`variable_equal_to`, and `negate` of a
// variable), and `min_max` over `k` >= 2 variables.
Shape tied_variable_shape() {
  Shape s = variable_shape(-kInf, kInf);
  s += constraint_shape(ConstraintKind::Equal);
  return s;
}

Shape min_max_shape(std::uint64_t k) {
  if (k < 2) return {};
  Shape per = variable_shape(0.0, 1.0);
  per += constraint_shape(ConstraintKind::LessEqual);
  per += constraint_shape(ConstraintKind::GreaterEqual);
  Shape s = variable_shape(-kInf, kInf);
  s += per.times(k);
  s += constraint_shape(ConstraintKind::Equal);
  return s;
}

// What `MilpModel::min_max` adds for operands of these endings: nothing when
// one is absorbing (no finite constant arises, so no operand was fixed).
Shape extreme_shape(std::span<const Ending> operands, bool is_max) {
  const Ending absorbing = is_max ? Ending::PlusInf : Ending::MinusInf;
  std::uint64_t variables = 0;
  for (Ending e : operands) {
    if (e == absorbing) return {};
    if (e == Ending::Variable) variables += 1;
  }
  return min_max_shape(variables);
}

// An encoded operand as far as the refusal is concerned: how it ends and how
// much it adds to the tableau.
struct Settled {
  Ending ending = Ending::Variable;
  Shape shape;
};

// One operator being settled: the endings of its operands so far, and the
// size of what they and the operator have added. An Until settles its left
// operand once per step, not once per group: the groups share the steps
// t ... j - 1, so `left_minus`, `left_variables` and `left_shape` hold over
// the steps t ... k - 1 settled so far. Each group encodes all of them again,
// so each adds `left_shape` to the size.
struct SettleFrame {
  const Formula* key;  // the operand as its parent handed it out, with `key_step`
  std::uint64_t key_step;
  const Formula* f;  // after the Next chain, at step t
  std::uint64_t t;
  std::vector<std::uint64_t> steps;
  std::vector<Ending> operands;  // Until: the minimum of each closed group
  std::size_t group = 0;
  bool in_group = false, right_pending = false;
  Ending right = Ending::Variable;
  std::uint64_t k = 0;
  bool left_minus = false;
  std::uint64_t left_variables = 0;
  Shape shape, right_shape, left_shape;
};

std::optional<std::pair<const Formula*, std::uint64_t>> settle_next(SettleFrame& fr) {
  const std::size_t have = fr.operands.size();
  switch (fr.f->kind()) {
    case FormulaKind::Not:
      if (have == 0) return std::pair{fr.f->get_if<Formula::Not>()->child.get(), fr.t};
      return std::nullopt;
    case FormulaKind::And:
    case FormulaKind::Or:
    case FormulaKind::Implies:
      if (have < 2) return std::pair{fr.f->children().items[have], fr.t};
      return std::nullopt;
    case FormulaKind::Always:
    case FormulaKind::Eventually:
      if (have < fr.steps.size()) return std::pair{fr.f->children().items[0], fr.steps[have]};
      return std::nullopt;
    case FormulaKind::Until: {
      const auto& u = *fr.f->get_if<Formula::Until>();
      while (fr.group < fr.steps.size()) {
        const std::uint64_t j = fr.steps[fr.group];
        if (!fr.in_group) {
          fr.in_group = true;
          fr.right_pending = true;
          if (fr.group == 0) fr.k = fr.t;
          return std::pair{u.right.get(), j};
        }
        fr.right_pending = false;
        if (fr.k < j) return std::pair{u.left.get(), fr.k};
        // The group [right at j, left at t ... j - 1] is a minimum.
        Ending g = Ending::PlusInf;
        if (fr.right == Ending::MinusInf || fr.left_minus) g = Ending::MinusInf;
        else if (fr.right == Ending::Variable || fr.left_variables > 0) g = Ending::Variable;
        fr.operands.push_back(g);
        fr.shape += fr.right_shape;
        fr.shape += fr.left_shape;
        if (g != Ending::MinusInf)
          fr.shape += min_max_shape(saturating_add(fr.left_variables, fr.right == Ending::Variable ? 1 : 0));
        fr.in_group = false;
        fr.group += 1;
      }
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

void settle_accept(SettleFrame& fr, const Settled& e) {
  if (fr.f->kind() != FormulaKind::Until) {
    fr.operands.push_back(e.ending);
    fr.shape += e.shape;
    return;
  }
  if (fr.right_pending) {
    fr.right = e.ending;
    fr.right_shape = e.shape;
    return;
  }
  fr.left_minus = fr.left_minus || e.ending == Ending::MinusInf;
  if (e.ending == Ending::Variable) fr.left_variables += 1;
  fr.left_shape += e.shape;
  fr.k += 1;
}

Settled settle_finish(const SettleFrame& fr) {
  Settled out{Ending::Variable, fr.shape};
  switch (fr.f->kind()) {
    case FormulaKind::Not:
      out.ending = flipped(fr.operands[0]);
      if (fr.operands[0] == Ending::Variable) out.shape += tied_variable_shape();
      return out;
    case FormulaKind::Implies: {
      if (fr.operands[0] == Ending::Variable) out.shape += tied_variable_shape();
      const Ending both[] = {flipped(fr.operands[0]), fr.operands[1]};
      out.ending = extreme(both, true);
      out.shape += extreme_shape(both, true);
      return out;
    }
    case FormulaKind::Or:
    case FormulaKind::Eventually:
    case FormulaKind::Until:
      out.ending = extreme(fr.operands, true);
      out.shape += extreme_shape(fr.operands, true);
      return out;
    default:  // And, Always
      out.ending = extreme(fr.operands, false);
      out.shape += extreme_shape(fr.operands, false);
      return out;
  }
}

// As `begin_node`, without adding to any program: a leaf at once, or the
// frame of an operator.
Result<std::variant<Settled, SettleFrame>> settle_begin(const MilpModel& probe, const Formula& formula,
                                                        std::uint64_t step) {
  using Started = std::variant<Settled, SettleFrame>;
  const Formula* f = &formula;
  std::uint64_t t = step;
  while (const auto* next = f->get_if<Formula::Next>()) {
    if (t >= probe.horizon) return Started(Settled{Ending::MinusInf, {}});
    t += 1;
    f = next->child.get();
  }
  switch (f->kind()) {
    case FormulaKind::Predicate: {
      // A term's form fails or not whatever the step: the probe has one step.
      const auto& p = *f->get_if<Predicate>();
      auto l = expr_form(probe, p.lhs, 0);
      if (!l) return fail(std::move(l.error()));
      auto r = expr_form(probe, p.rhs, 0);
      if (!r) return fail(std::move(r.error()));
      Settled leaf{Ending::Variable, tied_variable_shape()};
      if (p.op == Comparison::Equal || p.op == Comparison::NotEqual) {
        leaf.shape += tied_variable_shape();
        leaf.shape += min_max_shape(2);
      }
      return Started(leaf);
    }
    case FormulaKind::Since:
    case FormulaKind::Historically:
    case FormulaKind::Once: return fail(CoreError::unsupported(kPastOperators));
    case FormulaKind::Probabilistic: return fail(CoreError::unsupported(kProbabilistic));
    case FormulaKind::Always:
    case FormulaKind::Eventually:
    case FormulaKind::Until: {
      const Interval& iv = *f->interval();
      return Started(SettleFrame{&formula, step, f, t, window_steps(probe, t, iv.lower, upper_of(iv))});
    }
    default: return Started(SettleFrame{&formula, step, f, t, {}});
  }
}

// Where `encode_formula` of `formula` at step 0 would end, found without
// building the program: the first error its walk meets, or else whether the
// root is a variable or a constant, and how much the encoding adds to the
// tableau. The walk is the encoder's, in the same order, except that an
// operand already settled at a step is not walked again: it met no error the
// first time and would meet none now, and its ending and size are the same
// (the encoder shares nothing, so each occurrence adds as much again). So the
// work grows with the number of (operand, step) pairs, not with the size of
// the program, which multiplies per nesting level.
Result<Settled> encoding_ending(const MilpModel& probe, const Formula& formula) {
  struct PairHash {
    std::size_t operator()(const std::pair<const Formula*, std::uint64_t>& p) const {
      return std::hash<const Formula*>{}(p.first) ^ (std::hash<std::uint64_t>{}(p.second) * 0x9e3779b97f4a7c15u);
    }
  };
  std::unordered_map<std::pair<const Formula*, std::uint64_t>, Settled, PairHash> settled;
  auto root = settle_begin(probe, formula, 0);
  if (!root) return fail(std::move(root.error()));
  if (const auto* e = std::get_if<Settled>(&*root)) return *e;
  std::vector<SettleFrame> stack;
  stack.push_back(std::move(std::get<SettleFrame>(*root)));
  for (;;) {
    SettleFrame& top = stack.back();
    if (auto operand = settle_next(top)) {
      if (auto it = settled.find(*operand); it != settled.end()) {
        settle_accept(top, it->second);
        continue;
      }
      auto started = settle_begin(probe, *operand->first, operand->second);
      if (!started) return fail(std::move(started.error()));
      if (const auto* e = std::get_if<Settled>(&*started)) {
        settled.emplace(*operand, *e);
        settle_accept(top, *e);
      } else {
        stack.push_back(std::move(std::get<SettleFrame>(*started)));
      }
      continue;
    }
    const Settled done = settle_finish(top);
    const std::pair<const Formula*, std::uint64_t> key{top.key, top.key_step};
    stack.pop_back();
    if (stack.empty()) return done;
    settled.emplace(key, done);
    settle_accept(stack.back(), done);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The driver of the exact back end

Result<std::vector<double>> synthesize_linear(const LinearView& lin, const Formula& formula,
                                              std::span<const double> lower, std::span<const double> upper,
                                              const SearchLimits& limits, SearchStats* stats) {
  const std::size_t n = lin.x0.size();
  const std::size_t width = lin.b.empty() ? 0 : lin.b.front().size();
  std::size_t n_in = 0;
  const bool fits = !__builtin_mul_overflow(width, static_cast<std::size_t>(lin.horizon), &n_in);
  if (!fits || lower.size() != n_in)
    return fail(milp_error("bounds cover " + fmt_uint(lower.size()) + " inputs but the " + fmt_uint(lin.horizon) +
                           "-step horizon with " + fmt_uint(width) + " inputs per step needs " +
                           (fits ? fmt_uint(n_in) : std::string("more than can be counted"))));
  for (std::size_t i = 0; i < n_in; ++i)
    if (!std::isfinite(lower[i]) || !std::isfinite(upper[i]))
      return fail(milp_error("input coordinate " + fmt_uint(i) +
                             " is unbounded, so the optimal robustness is unbounded and the big-M encoding has no "
                             "finite value; pass a finite input box or use Backend::Gradient"));

  MilpModel model;
  model.horizon = lin.horizon;
  model.dt = lin.dt;
  model.max_cells = limits.max_cells;
  // The set-up stops growing once it is too large; the refusal then waits for
  // the checks that come before it.
  for (std::size_t i = 0; i < n_in && !model.oversized(); ++i)
    model.inputs.push_back(model.add_variable(lower[i], upper[i]));
  for (std::uint64_t t = 0; t <= lin.horizon && !model.oversized(); ++t) model.add_state_step(n);
  for (std::size_t i = 0; i < n && !model.oversized(); ++i) {
    const std::pair<std::size_t, double> init[] = {{model.states[0][i], 1.0}};
    model.add_constraint(init, lin.x0[i], ConstraintKind::Equal);
  }
  std::vector<std::pair<std::size_t, double>> row;
  for (std::uint64_t t = 0; t < lin.horizon && !model.oversized(); ++t) {
    for (std::size_t i = 0; i < n; ++i) {
      row.clear();
      row.emplace_back(model.states[t + 1][i], 1.0);
      for (std::size_t j = 0; j < lin.a[i].size(); ++j) row.emplace_back(model.states[t][j], -lin.a[i][j]);
      for (std::size_t k = 0; k < lin.b[i].size(); ++k)
        row.emplace_back(model.inputs[t * width + k], -lin.b[i][k]);
      model.add_constraint(row, 0.0, ConstraintKind::Equal);
    }
  }

  // Reachable span of each state component, and from it the big-M constant.
  std::vector<double> s(n), span(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = span[i] = std::fabs(lin.x0[i]);
  std::vector<double> next(n);
  for (std::uint64_t t = 0; t < lin.horizon; ++t) {
    for (std::size_t i = 0; i < n; ++i) {
      double sa = 0.0;
      for (std::size_t j = 0; j < lin.a[i].size(); ++j) sa += std::fabs(lin.a[i][j]) * s[j];
      double sb = 0.0;
      for (std::size_t k = 0; k < lin.b[i].size(); ++k) {
        const std::size_t c = t * width + k;
        sb += std::max(std::fabs(lower[c]), std::fabs(upper[c])) * std::fabs(lin.b[i][k]);
      }
      next[i] = sa + sb;
      span[i] = max_ignoring_nan(span[i], next[i]);
    }
    s.swap(next);
  }
  double widest = 0.0;
  for (const auto& d : predicate_differences(formula)) {
    double acc = 0.0;
    for (const auto& [name, c] : d.terms) {
      auto it = std::find(lin.names.begin(), lin.names.end(), name);
      const double reach = it == lin.names.end() ? 0.0 : span[static_cast<std::size_t>(it - lin.names.begin())];
      acc += std::fabs(c) * reach;
    }
    widest = max_ignoring_nan(widest, std::fabs(d.constant) + acc);
  }
  model.big_m = std::max(4.0 * widest + 1.0, 1.0);
  if (model.big_m == kInf)
    return fail(milp_error(
        "the model's reachable state span is unbounded, so the big-M encoding has no finite value; the MILP backend "
        "needs finite dynamics and a finite input box"));
  model.names = lin.names;

  // A constant root leaves every input free: each is 0 clamped into its box.
  auto clamped_zeros = [&] {
    std::vector<double> out(n_in);
    for (std::size_t i = 0; i < n_in; ++i) out[i] = std::min(upper[i], std::max(lower[i], 0.0));
    return out;
  };
  // Too large a program is refused only where the whole encoding would have
  // reached the search: its first error and a constant root still come first.
  // The building stopped part way, so the refusal gives the size of the
  // whole program, counted without building it.
  auto settle_oversized = [&]() -> Result<std::vector<double>> {
    MilpModel probe;
    probe.horizon = lin.horizon;
    probe.dt = lin.dt;
    probe.names = lin.names;
    probe.states.emplace_back(n);
    for (std::size_t i = 0; i < n; ++i) probe.states[0][i] = i;
    auto ending = encoding_ending(probe, formula);
    if (!ending) return fail(std::move(ending.error()));
    if (ending->ending != Ending::Variable) return clamped_zeros();
    Shape whole;
    for (std::size_t i = 0; i < n_in; ++i) whole += variable_shape(lower[i], upper[i]);
    const std::uint64_t steps = saturating_add(lin.horizon, 1);
    whole += variable_shape(-kInf, kInf).times(saturating_mul(steps, n));
    whole += constraint_shape(ConstraintKind::Equal).times(saturating_mul(steps, n));  // x0, then the dynamics
    whole += ending->shape;
    return fail(oversized_program(whole.rows, whole.cols, model.max_cells));
  };
  if (model.oversized()) return settle_oversized();

  auto root = encode_formula(model, formula, 0);
  if (!root) {
    if (model.oversized()) return settle_oversized();
    return fail(std::move(root.error()));
  }
  if (root->kind == RobustnessTerm::Kind::Constant) return clamped_zeros();
  model.cost[root->variable] = 1.0;
  return branch_and_bound(model.program(), model.binaries, model.inputs, limits, stats);
}

Result<std::vector<double>> synthesize(const LinearModel& model, const Formula& formula, const Bounds& box,
                                       const SearchLimits& limits, SearchStats* stats) {
  const LinearView view{model.a, model.b, model.x0, model.variables, model.dt, model.horizon};
  return synthesize_linear(view, formula, box.lower, box.upper, limits, stats);
}

}  // namespace kv::milp
