// Formula and term classes.
#include "formula.hpp"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "classes.hpp"
#include "formula/parser.hpp"
#include "semantics/dense.hpp"
#include "semantics/robustness.hpp"
#include "signal.hpp"
#include "util/display.hpp"

namespace kvpy {

KV_CLASS_GETTER(Expr)
KV_CLASS_GETTER(Formula)

namespace {

// Both height checks share this, so formula and term refusals differ only in the noun, e.g. "term
// is nested deeper than N levels" with N printed from kv::kMaxTreeDepth.
std::string too_tall(const char* what) {
  return std::string(what) + " is nested deeper than " + kv::fmt_uint(kv::kMaxTreeDepth) + " levels";
}

}  // namespace

void check_formula_height(std::size_t height) {
  // A height equal to kv::kMaxTreeDepth is still accepted; only a strictly greater one raises
  // EvaluationError, which unwinds the caller as a C++ exception.
  if (height > kv::kMaxTreeDepth) raise_evaluation(too_tall("formula"));
}

void check_term_height(std::size_t height) {
  if (height > kv::kMaxTreeDepth) raise_evaluation(too_tall("term"));
}

PyObject* new_formula(kv::Formula&& tree) {
  // The builders below add one level over operands already known to fit, but this tree was not
  // assembled through them, so its whole height is measured here before it is wrapped.
  check_formula_height(kv::formula_height(tree));
  return Class<FormulaCls>::wrap(std::move(tree));
}

namespace {

// ---------------------------------------------------------------------------
// Formula

PyObject* wrap_formula(kv::Formula&& tree) { return Class<FormulaCls>::wrap(std::move(tree)); }

// Refuses a new node over these operands when it would be too tall; runs
// before anything is copied.
void check_over(std::initializer_list<const kv::Formula*> operands) {
  // The new node sits one level above its tallest operand, so operands of heights 3 and 5 give 6.
  // Because the check runs before Make, a refused tree is never built or copied.
  std::size_t tallest = 0;
  for (const kv::Formula* f : operands) tallest = std::max(tallest, kv::formula_height(*f));
  check_formula_height(tallest + 1);
}

// Window arguments `lower` (default 0) and `upper` (unbounded when omitted or
// None) at positions `lo` and `lo + 1`, validated.
kv::Interval window_arg(Args& a, std::size_t lo) {
  // Interval::make validates the pair and unwrap raises its error, so a bad window is refused
  // before any tree work starts.
  const double lower = a.given(lo) ? a.f64(lo) : 0.0;
  std::optional<double> upper;
  if (!a.absent(lo + 1)) upper = a.f64(lo + 1);
  return unwrap(kv::Interval::make(lower, upper));
}

PyObject* parse(PyObject*, Args& a) {
  const std::string text = a.str(0);
  return wrap_formula(unwrap(kv::parse_formula(text)));
}

template <kv::Formula (*Make)(kv::Interval, kv::Formula)>
PyObject* one_sided(PyObject* self, Args& a) {
  // Self is borrowed, then the window is read and validated, then the height is checked, so a bad
  // window is reported even for a tree already at the height limit.
  FormulaArg f(self);
  kv::Interval window = window_arg(a, 0);
  check_over({&*f});
  return wrap_formula(Make(window, *f));
}

template <kv::Formula (*Make)(kv::Interval, kv::Formula, kv::Formula)>
PyObject* two_sided(PyObject* self, Args& a) {
  FormulaArg f(self);
  // other is the first explicit argument and must be a Formula (a TypeError naming "other"
  // otherwise), which moves the window to positions 1 and 2.
  FormulaArg other(a.raw(0), "other");
  kv::Interval window = window_arg(a, 1);
  check_over({&*f, &*other});
  return wrap_formula(Make(window, *f, *other));
}

PyObject* next(PyObject* self) {
  FormulaArg f(self);
  check_over({&*f});
  return wrap_formula(kv::Formula::make_next(*f));
}

PyObject* probability(PyObject* self, Args& a) {
  FormulaArg f(self);
  // Conversions happen in read order: a non-number threshold is reported before a non-str op,
  // while the range check below runs only after both have converted.
  const double threshold = a.f64(0);
  const std::string op = a.given(1) ? a.str(1) : std::string(">=");
  // The range test is negated so that NaN, for which both comparisons are false, is refused too; 0
  // and 1 themselves are allowed.
  if (!(threshold >= 0.0 && threshold <= 1.0))
    raise_evaluation("probability threshold " + kv::fmt_float(threshold) + " is outside [0, 1]");
  kv::ProbabilityComparison cmp;
  // Only these four spellings are accepted; anything else, even "=>" or "==", raises before the
  // height check.
  if (op == ">=")
    cmp = kv::ProbabilityComparison::GreaterEqual;
  else if (op == ">")
    cmp = kv::ProbabilityComparison::Greater;
  else if (op == "<=")
    cmp = kv::ProbabilityComparison::LessEqual;
  else if (op == "<")
    cmp = kv::ProbabilityComparison::Less;
  else
    raise_evaluation("probability comparison must be one of >=, >, <=, <, got '" + op + "'");
  check_over({&*f});
  return wrap_formula(kv::Formula::make_probabilistic(cmp, threshold, *f));
}

// The evaluation methods read the trace in place: shared access to both the
// formula and the trace for the length of the call.
struct Evaluation {
  // Members initialise in declaration order, so the formula is borrowed before the trace, and
  // trace_arg type-checks first so a non-Trace gives a TypeError naming "trace".
  FormulaArg formula;
  Shared<TraceCls> trace;
  Evaluation(PyObject* self, Args& a) : formula(self), trace(trace_arg(a.raw(0))) {}
  static PyObject* trace_arg(PyObject* o) {
    Class<TraceCls>::cast(o, "trace");
    return o;
  }
};

PyObject* robustness(PyObject* self, Args& a) {
  Evaluation e(self, a);
  return to_py(unwrap(kv::robustness_at_zero(*e.formula, *e.trace)));
}

PyObject* robustness_signal(PyObject* self, Args& a) {
  Evaluation e(self, a);
  // Written straight into the array handed out.
  double* data = nullptr;
  // The array is sized to the trace and left unfilled, so robustness_signal_into must write every
  // slot. Ref drops it if evaluation raises, and release hands the reference to Python only after
  // success, so no second buffer or copy is needed.
  Ref array = Ref::steal(f64_array_empty(e.trace->len(), &data));
  unwrap(kv::robustness_signal_into(*e.formula, *e.trace, {data, e.trace->len()}));
  return array.release();
}

PyObject* robustness_dense(PyObject* self, Args& a) {
  Evaluation e(self, a);
  return to_py(unwrap(kv::robustness_dense_at_zero(*e.formula, *e.trace)));
}

PyObject* robustness_dense_signal(PyObject* self, Args& a) {
  Evaluation e(self, a);
  // The result vector is moved into f64_array, so a long signal is wrapped without a copy once it
  // passes that function's size threshold.
  return f64_array(unwrap(kv::dense_robustness_signal(*e.formula, *e.trace)));
}

PyObject* violations(PyObject* self, Args& a) {
  Evaluation e(self, a);
  // The violation spans come from the full discrete robustness signal, matched sample for sample
  // against the trace's time stamps.
  const std::vector<double> values = unwrap(kv::robustness_signal(*e.formula, *e.trace));
  return interval_list(kv::violation_spans(e.trace->times(), values));
}

// These three back read-only properties, and each one recomputes its value from the tree on every
// access.
PyObject* depth(const kv::Formula& f) { return to_py_u64(kv::formula_depth(f)); }
PyObject* is_temporal(const kv::Formula& f) { return to_py_bool(kv::has_temporal_operator(f)); }
PyObject* variables(const kv::Formula& f) { return str_list(kv::sorted_variables(f)); }

PyObject* invert(PyObject* self) {
  // Slot functions are installed raw with b.slot, so each wraps its body in boundary, with nullptr
  // as the value to hand back to Python when the body throws.
  return boundary([&]() -> PyObject* {
    FormulaArg f(self);
    check_over({&*f});
    return wrap_formula(kv::Formula::make_not(*f));
  }, nullptr);
}

// No reflected form: both operands must be formulas.
template <kv::Formula (*Make)(kv::Formula, kv::Formula)>
PyObject* connective(PyObject* l, PyObject* r) {
  return boundary([&]() -> PyObject* {
    // Returning NotImplemented lets Python try the other operand and then raise its own TypeError,
    // so f & 3 fails with Python's message rather than one from this binding.
    if (!Class<FormulaCls>::check(l) || !Class<FormulaCls>::check(r)) return Py_NewRef(Py_NotImplemented);
    FormulaArg a(l);
    FormulaArg b(r);
    check_over({&*a, &*b});
    return wrap_formula(Make(*a, *b));
  }, nullptr);
}

PyObject* formula_str(PyObject* self) {
  // str(f) is the plain display text; repr wraps the same text in a quoted Formula.parse(...)
  // call.
  return boundary([&]() -> PyObject* { return to_py_str(FormulaArg(self)->display()); }, nullptr);
}

std::string formula_repr(const kv::Formula& f) {
  // append_quoted escapes quotes, backslashes and unprintable characters, so a display containing
  // a quote still yields one string literal, e.g. a"b becomes Formula.parse("a\"b").
  std::string out = "Formula.parse(";
  append_quoted(out, f.display());
  out += ')';
  return out;
}

// ---------------------------------------------------------------------------
// Expr

PyObject* wrap_expr(kv::Expr&& term) { return Class<ExprCls>::wrap(std::move(term)); }

// The operand rule of arithmetic, comparisons, min and max: a copy of a term,
// or a literal of anything with a float conversion.
kv::Expr coerce_expr(PyObject* x) {
  // An existing term is copied into the new tree. PyFloat_AsDouble accepts floats, ints and
  // objects with __float__ or __index__; a genuine -1.0 passes because no error is pending.
  if (Class<ExprCls>::check(x)) return kv::Expr(*Shared<ExprCls>(x));
  const double v = PyFloat_AsDouble(x);
  if (v == -1.0 && PyErr_Occurred()) {
    // The conversion's own error, for example from a str, goes through clear_exception_or_throw
    // first and is then replaced by one uniform TypeError.
    clear_exception_or_throw();
    raise_type_error("expected an expression or a number");
  }
  return kv::Expr::literal(v);
}

kv::Expr make_binary(kv::BinaryOp op, kv::Expr l, kv::Expr r) {
  // This is the check_over rule for terms: heights 2 and 4 give a node of height 5, checked before
  // the operands are moved into it.
  check_term_height(std::max(kv::expr_height(l), kv::expr_height(r)) + 1);
  return kv::Expr::binary(op, std::move(l), std::move(r));
}

kv::Expr make_call(std::string name, std::vector<kv::Expr> args) {
  // With no arguments the call node would have height 1; the callers here pass one or two.
  std::size_t tallest = 0;
  for (const kv::Expr& e : args) tallest = std::max(tallest, kv::expr_height(e));
  check_term_height(tallest + 1);
  return kv::Expr::call(std::move(name), std::move(args));
}

PyObject* var(PyObject*, Args& a) { return wrap_expr(kv::Expr::variable(a.str(0))); }

PyObject* constant(PyObject*, Args& a) { return wrap_expr(kv::Expr::literal(a.f64(0))); }

PyObject* call(PyObject* self, Args& a) {
  // The name is not checked here; self becomes the single argument of the call node.
  Shared<ExprCls> e(self);
  std::string name = a.str(0);
  std::vector<kv::Expr> args;
  args.push_back(*e);
  return wrap_expr(make_call(std::move(name), std::move(args)));
}

template <const char* Name>
PyObject* function(PyObject* self) {
  Shared<ExprCls> e(self);
  std::vector<kv::Expr> args;
  args.push_back(*e);
  return wrap_expr(make_call(Name, std::move(args)));
}

template <const char* Name>
PyObject* pair_function(PyObject* self, Args& a) {
  // The other operand goes through coerce_expr, so e.min(2) and e.min(other_term) both work, and
  // self is always the first argument.
  Shared<ExprCls> e(self);
  std::vector<kv::Expr> args;
  args.push_back(*e);
  args.push_back(coerce_expr(a.raw(0)));
  return wrap_expr(make_call(Name, std::move(args)));
}

// A template argument of pointer type needs an object with static storage, so these named arrays
// are used rather than string literals.
constexpr char kSin[] = "sin";
constexpr char kCos[] = "cos";
constexpr char kTan[] = "tan";
constexpr char kSqrt[] = "sqrt";
constexpr char kExp[] = "exp";
constexpr char kLog[] = "log";
constexpr char kLn[] = "ln";
constexpr char kFloor[] = "floor";
constexpr char kCeil[] = "ceil";
constexpr char kMin[] = "min";
constexpr char kMax[] = "max";
constexpr char kAbs[] = "abs";

// Either operand may be the term (the reflected forms); the other is coerced.
// Never NotImplemented: an unsuitable operand is this operation's TypeError.
template <kv::BinaryOp Op>
PyObject* arithmetic(PyObject* l, PyObject* r) {
  // For 2 - e Python calls this slot with l = 2 and r = e; coercing in argument order keeps the
  // literal on the left, giving Sub(2, e) rather than Sub(e, 2).
  return boundary([&]() -> PyObject* {
    kv::Expr left = coerce_expr(l);
    kv::Expr right = coerce_expr(r);
    return wrap_expr(make_binary(Op, std::move(left), std::move(right)));
  }, nullptr);
}

// pow(e, x, m) ignores m.
PyObject* power(PyObject* l, PyObject* r, PyObject*) { return arithmetic<kv::BinaryOp::Pow>(l, r); }

PyObject* negative(PyObject* self) {
  return boundary([&]() -> PyObject* {
    kv::Expr operand(*Shared<ExprCls>(self));
    // Negation is encoded as 0 - e, so -e is one level taller than e and counts against the term
    // limit.
    return wrap_expr(make_binary(kv::BinaryOp::Sub, kv::Expr::literal(0.0), std::move(operand)));
  }, nullptr);
}

PyObject* absolute(PyObject* self) {
  // abs(e) builds the same "abs" call node that function<kAbs> builds.
  return boundary([&]() -> PyObject* { return function<kAbs>(self); }, nullptr);
}

// Python reflects a comparison with a number on the left before calling it,
// so `self` is always the term.
PyObject* compare(PyObject* self, PyObject* other, int op) {
  return boundary([&]() -> PyObject* {
    kv::Comparison cmp = kv::Comparison::Less;
    switch (op) {
      case Py_LT: cmp = kv::Comparison::Less; break;
      case Py_LE: cmp = kv::Comparison::LessEqual; break;
      // Equality also builds a predicate: e == 3 returns a Formula rather than a bool, so terms do
      // not compare by value in ordinary Python code.
      case Py_EQ: cmp = kv::Comparison::Equal; break;
      case Py_NE: cmp = kv::Comparison::NotEqual; break;
      case Py_GT: cmp = kv::Comparison::Greater; break;
      case Py_GE: cmp = kv::Comparison::GreaterEqual; break;
      // The six rich-comparison codes map one to one; any other code is an internal fault, not a
      // TypeError.
      default: fault("unknown rich comparison code");
    }
    kv::Expr lhs(*Shared<ExprCls>(self));
    kv::Expr rhs = coerce_expr(other);
    // The predicate is checked against the formula limit even though its operands are terms,
    // because its height is one above the taller side.
    check_formula_height(std::max(kv::expr_height(lhs), kv::expr_height(rhs)) + 1);
    return wrap_formula(kv::Formula::make_predicate(std::move(lhs), cmp, std::move(rhs)));
  }, nullptr);
}

std::string expr_repr(const kv::Expr& e) { return "Expr(" + e.display() + ")"; }

}  // namespace

void FormulaCls::define(TypeBuilder& b) {
  using F = kv::Formula;
  // Each docstring starts with a signature line ended by \n--\n; its parameter list ($self
  // skipped, = marking a default) is in the form Params::from_signature reads.
  b.static_method<&parse>("parse", "parse(text)\n--\n\nParse a formula from its textual syntax.");
  property<FormulaCls, &depth>(b, "depth");
  property<FormulaCls, &is_temporal>(b, "is_temporal");
  property<FormulaCls, &variables>(b, "variables");
  b.method<&one_sided<&F::make_always>>(
      "always", "always($self, lower=0.0, upper=None)\n--\n\nHolds at every point of [lower, upper].");
  b.method<&one_sided<&F::make_eventually>>(
      "eventually", "eventually($self, lower=0.0, upper=None)\n--\n\nHolds at some point of [lower, upper].");
  b.method<&one_sided<&F::make_historically>>(
      "historically",
      "historically($self, lower=0.0, upper=None)\n--\n\nHeld at every past point of [lower, upper].");
  b.method<&one_sided<&F::make_once>>(
      "once", "once($self, lower=0.0, upper=None)\n--\n\nHeld at some past point of [lower, upper].");
  b.method0<&next>("next", "next($self)\n--\n\n");
  b.method<&two_sided<&F::make_until>>("until", "until($self, other, lower=0.0, upper=None)\n--\n\n");
  b.method<&two_sided<&F::make_since>>("since", "since($self, other, lower=0.0, upper=None)\n--\n\n");
  b.method<&probability>("probability",
                         "probability($self, threshold, op=\">=\")\n--\n\n"
                         "Wrap the formula in a probabilistic operator.");
  b.method<&robustness>("robustness",
                        "robustness($self, trace)\n--\n\nRobustness of the trace under discrete-time semantics.");
  b.method<&robustness_dense>("robustness_dense",
                              "robustness_dense($self, trace)\n--\n\nRobustness under dense-time semantics.");
  b.method<&robustness_signal>("robustness_signal", "robustness_signal($self, trace)\n--\n\nRobustness at every sample.");
  b.method<&robustness_dense_signal>("robustness_dense_signal",
                                     "robustness_dense_signal($self, trace)\n--\n\n");
  b.method<&violations>("violations",
                        "violations($self, trace)\n--\n\nThe time spans where the formula does not hold.");
  define_formula_stats(b);
  define_formula_synthesis(b);
  define_formula_json(b);
  // The operators map to connectives: ~f is not, f & g is and, f | g is or, f >> g is implies.
  b.slot(Py_nb_invert, reinterpret_cast<void*>(&invert));
  b.slot(Py_nb_and, reinterpret_cast<void*>(&connective<&F::make_and>));
  b.slot(Py_nb_or, reinterpret_cast<void*>(&connective<&F::make_or>));
  b.slot(Py_nb_rshift, reinterpret_cast<void*>(&connective<&F::make_implies>));
  b.slot(Py_tp_str, reinterpret_cast<void*>(&formula_str));
  set_repr<FormulaCls, &formula_repr>(b);
}

void ExprCls::define(TypeBuilder& b) {
  using Op = kv::BinaryOp;
  b.static_method<&var>("var", "var(name)\n--\n\nA reference to a trace variable.");
  b.static_method<&constant>("constant", "constant(value)\n--\n\nA constant value.");
  b.method<&call>("call", "call($self, name)\n--\n\n");
  b.method0<&function<kSin>>("sin", "sin($self)\n--\n\n");
  b.method0<&function<kCos>>("cos", "cos($self)\n--\n\n");
  b.method0<&function<kTan>>("tan", "tan($self)\n--\n\n");
  b.method0<&function<kSqrt>>("sqrt", "sqrt($self)\n--\n\n");
  b.method0<&function<kExp>>("exp", "exp($self)\n--\n\n");
  b.method0<&function<kLog>>("log", "log($self)\n--\n\n");
  b.method0<&function<kLn>>("ln", "ln($self)\n--\n\n");
  b.method0<&function<kFloor>>("floor", "floor($self)\n--\n\n");
  b.method0<&function<kCeil>>("ceil", "ceil($self)\n--\n\n");
  b.method<&pair_function<kMin>>("min", "min($self, other)\n--\n\nThe smaller of this term and another.");
  b.method<&pair_function<kMax>>("max", "max($self, other)\n--\n\nThe larger of this term and another.");
  b.slot(Py_nb_negative, reinterpret_cast<void*>(&negative));
  b.slot(Py_nb_absolute, reinterpret_cast<void*>(&absolute));
  b.slot(Py_nb_add, reinterpret_cast<void*>(&arithmetic<Op::Add>));
  b.slot(Py_nb_subtract, reinterpret_cast<void*>(&arithmetic<Op::Sub>));
  b.slot(Py_nb_multiply, reinterpret_cast<void*>(&arithmetic<Op::Mul>));
  b.slot(Py_nb_true_divide, reinterpret_cast<void*>(&arithmetic<Op::Div>));
  b.slot(Py_nb_remainder, reinterpret_cast<void*>(&arithmetic<Op::Mod>));
  b.slot(Py_nb_power, reinterpret_cast<void*>(&power));
  b.slot(Py_tp_richcompare, reinterpret_cast<void*>(&compare));
  set_repr<ExprCls, &expr_repr>(b);
}

}  // namespace kvpy
