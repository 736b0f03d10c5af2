#pragma once
// The formula language's one tree type: formulas of thirteen operators over
// predicates that compare arithmetic terms.
//
// Trees are plain values. Every node owns its children exclusively (no sharing,
// no parent links); copying a tree copies all of it, and nothing here changes a
// tree in place. Copy, destruction, equality, printing and the queries below
// walk trees with an explicit work list instead of the call stack, so a tree
// of any depth is safe on a small thread stack. Code that does recurse over
// trees (evaluators, serialisers) may rely on builders refusing trees taller
// than `kMaxTreeDepth` (see `formula_height`).
//
// Invariant: the child pointers of `Expr::Binary` and of the formula nodes are
// never null. A tree that has been moved from may only be assigned to or
// destroyed.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "error.hpp"

namespace kv {

// The tallest tree (formula and term nodes on one root-to-leaf path, see
// `formula_height`) that builders accept. Deeper trees are refused so that
// recursive consumers stay within a modest stack.
inline constexpr std::size_t kMaxTreeDepth = 10000;

// Codes are fixed: JSON forms and every switch use these numbers.
enum class Comparison : std::uint8_t {
  Less = 0,          // <
  LessEqual = 1,     // <=
  Greater = 2,       // >
  GreaterEqual = 3,  // >=
  Equal = 4,         // ==
  NotEqual = 5,      // !=
};

// Deliberately ordered differently from Comparison; never convert between them.
enum class ProbabilityComparison : std::uint8_t {
  GreaterEqual = 0,  // >=
  Greater = 1,       // >
  LessEqual = 2,     // <=
  Less = 3,          // <
};

enum class BinaryOp : std::uint8_t {
  Add = 0,  // +
  Sub = 1,  // -
  Mul = 2,  // *
  Div = 3,  // /
  Mod = 4,  // %
  Pow = 5,  // ^
};

// Time window of a temporal operator, in the time unit of the traces. Forward
// from the current time for Always, Eventually and Until; backward for Since,
// Historically and Once. Absent `upper` means unbounded.
//
// Windows made by `make` and by the parser have a finite `lower` >= 0 and, when
// present, a finite `upper` >= `lower`. Windows read from JSON are not checked,
// so evaluators may rely on no more than finiteness.
struct Interval {
  double lower = 0.0;
  std::optional<double> upper;

  // The validated constructor. Fails with CoreError::InvalidConfig (context
  // word "interval") for a lower bound that is not finite or is negative
  // (-0.0 passes), an upper bound that is not finite, or lower > upper.
  static Result<Interval> make(double lower, std::optional<double> upper);

  // The default window: [0, unbounded).
  static Interval unbounded() { return Interval{}; }

  // "[lower, upper]", or "[lower, inf]" when unbounded.
  void fmt(std::string& sink) const;

  // Bit-for-bit equality of the bounds (so -0 differs from 0, NaN equals NaN).
  friend bool operator==(const Interval& a, const Interval& b);
};

// The message for a window whose lower bound exceeds its upper bound; shared
// by `Interval::make` and the parser.
std::string interval_order_message(double lower, double upper);

enum class ExprKind : std::uint8_t { Binary = 0, Call = 1, Literal = 2, Variable = 3 };

// An arithmetic term. There is no unary minus node: the parser writes `-x` as
// Binary(Sub, Literal 0, x). A Call names its function by text; neither the
// name nor the argument count is restricted here (evaluators check them).
class Expr {
 public:
  struct Binary {
    BinaryOp op;
    std::unique_ptr<Expr> left;
    std::unique_ptr<Expr> right;
  };
  struct Call {
    std::string name;
    std::vector<Expr> args;
  };
  struct Literal {
    double value;
  };
  struct Variable {
    std::string name;  // UTF-8 signal name
  };
  // Alternative index == ExprKind code.
  using Node = std::variant<Binary, Call, Literal, Variable>;

  // Literal 0.
  Expr() : node(Literal{0.0}) {}
  explicit Expr(Node n) : node(std::move(n)) {}

  static Expr literal(double value);
  static Expr variable(std::string name);
  static Expr binary(BinaryOp op, Expr left, Expr right);
  static Expr call(std::string name, std::vector<Expr> args);

  Expr(const Expr& other);
  Expr(Expr&& other) noexcept = default;
  Expr& operator=(const Expr& other);
  Expr& operator=(Expr&& other) noexcept;
  ~Expr();

  ExprKind kind() const { return static_cast<ExprKind>(node.index()); }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&node);
  }

  // Writes the term with the fewest parentheses that keep its structure.
  // `context` is the precedence of the surrounding operator position; 0 for a
  // term standing alone. Defined with the printer.
  void fmt_prec(std::string& sink, unsigned context) const;
  // The term standing alone (context 0).
  std::string display() const;

  // Structural, bit-for-bit equality (literals compared by their bits).
  friend bool operator==(const Expr& a, const Expr& b);

  Node node;
};

struct Predicate {
  Expr lhs;
  Comparison op;
  Expr rhs;

  // lhs, " ", the comparison symbol, " ", rhs. Defined with the printer.
  void fmt(std::string& sink) const;
  friend bool operator==(const Predicate& a, const Predicate& b);
};

enum class FormulaKind : std::uint8_t {
  Predicate = 0,
  Not = 1,
  And = 2,
  Or = 3,
  Implies = 4,
  Always = 5,
  Eventually = 6,
  Until = 7,
  Next = 8,
  Since = 9,
  Historically = 10,
  Once = 11,
  Probabilistic = 12,
};

class Formula {
 public:
  using Box = std::unique_ptr<Formula>;

  struct Not {
    Box child;
  };
  struct And {
    Box left, right;
  };
  struct Or {
    Box left, right;
  };
  struct Implies {
    Box left, right;  // antecedent, consequent
  };
  struct Always {
    Interval interval;
    Box body;
  };
  struct Eventually {
    Interval interval;
    Box body;
  };
  struct Until {
    Interval interval;
    Box left, right;
  };
  struct Next {
    Box child;
  };
  struct Since {
    Interval interval;
    Box left, right;
  };
  struct Historically {
    Interval interval;
    Box body;
  };
  struct Once {
    Interval interval;
    Box body;
  };
  struct Probabilistic {  // written `P` in text
    ProbabilityComparison op;
    double threshold;
    Box body;
  };
  // Alternative index == FormulaKind code.
  using Node = std::variant<Predicate, Not, And, Or, Implies, Always, Eventually, Until, Next, Since,
                            Historically, Once, Probabilistic>;

  explicit Formula(Node n) : node(std::move(n)) {}

  static Formula make_predicate(Expr lhs, Comparison op, Expr rhs);
  static Formula make_not(Formula child);
  static Formula make_and(Formula left, Formula right);
  static Formula make_or(Formula left, Formula right);
  static Formula make_implies(Formula left, Formula right);
  static Formula make_always(Interval interval, Formula body);
  static Formula make_eventually(Interval interval, Formula body);
  static Formula make_until(Interval interval, Formula left, Formula right);
  static Formula make_next(Formula child);
  static Formula make_since(Interval interval, Formula left, Formula right);
  static Formula make_historically(Interval interval, Formula body);
  static Formula make_once(Interval interval, Formula body);
  static Formula make_probabilistic(ProbabilityComparison op, double threshold, Formula body);

  Formula(const Formula& other);
  Formula(Formula&& other) noexcept = default;
  Formula& operator=(const Formula& other);
  Formula& operator=(Formula&& other) noexcept;
  ~Formula();

  FormulaKind kind() const { return static_cast<FormulaKind>(node.index()); }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&node);
  }

  // The child formulas in order (left before right); none for a predicate.
  struct Children {
    std::array<const Formula*, 2> items{};
    std::size_t count = 0;
    const Formula* const* begin() const { return items.data(); }
    const Formula* const* end() const { return items.data() + count; }
  };
  Children children() const;
  // The window of Always, Eventually, Until, Since, Historically and Once;
  // null for the other variants.
  const Interval* interval() const;

  // The canonical text: formula operators fully parenthesised, terms minimally;
  // the spare form instead when only that one is within the parser's nesting
  // limit. Defined with the printer.
  void fmt(std::string& sink) const;
  std::string display() const;

  // Structural, bit-for-bit equality.
  friend bool operator==(const Formula& a, const Formula& b);

  Node node;
};

// Releases a tree with all its children (any depth). Destroying a Formula does
// the same; this spelling exists for call sites that hand a tree over.
inline void drop_formula(Formula formula) { (void)formula; }

// Formula nodes on the longest path from the root to a predicate; terms do not
// count. A predicate has depth 1.
std::size_t formula_depth(const Formula& formula);

// Nodes on the longest root-to-leaf path, counting formula nodes and the term
// nodes inside predicates. Builders compare it with kMaxTreeDepth.
std::size_t formula_height(const Formula& formula);
std::size_t expr_height(const Expr& term);

// Appends the name of every Variable term, in tree order (left before right,
// lhs before rhs, call arguments in order), duplicates kept. Function names are
// not variables.
void collect_variables(const Formula& formula, std::vector<std::string>& names);
void collect_variables(const Expr& term, std::vector<std::string>& names);

// The variable names sorted by their UTF-8 bytes, each once: the order of a
// Trace's signal map, and the index order of compiled terms.
std::vector<std::string> sorted_variables(const Formula& formula);

// Whether the tree holds any of Always, Eventually, Until, Next, Since,
// Historically, Once.
bool has_temporal_operator(const Formula& formula);

// Whether the tree holds any of Always, Eventually, Until, Next.
bool has_future_operator(const Formula& formula);

}  // namespace kv
