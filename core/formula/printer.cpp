/*
 * Writes formulas and terms as text without recursing. Each entry point seeds a Printer's work
 * stack with one root Item, and run() pops items until the stack is empty: text, numbers and
 * windows go straight to the sink, while tree nodes are expanded into further items. Those items
 * are pushed in reverse so that they come out in reading order. Terms carry a precedence context
 * that decides where parentheses are needed, while formula operators are always parenthesised.
 */
#include "formula/printer.hpp"

#include <cstdint>
#include <vector>

#include "formula/spare_form.hpp"
#include "util/display.hpp"

namespace kv {

std::string_view comparison_symbol(Comparison op) {
  switch (op) {
    case Comparison::Less: return "<";
    case Comparison::LessEqual: return "<=";
    case Comparison::Greater: return ">";
    case Comparison::GreaterEqual: return ">=";
    case Comparison::Equal: return "==";
    case Comparison::NotEqual: return "!=";
  }
  return "?";
}

std::string_view probability_comparison_symbol(ProbabilityComparison op) {
  switch (op) {
    case ProbabilityComparison::GreaterEqual: return ">=";
    case ProbabilityComparison::Greater: return ">";
    case ProbabilityComparison::LessEqual: return "<=";
    case ProbabilityComparison::Less: return "<";
  }
  return "?";
}

std::string_view binary_op_symbol(BinaryOp op) {
  switch (op) {
    case BinaryOp::Add: return "+";
    case BinaryOp::Sub: return "-";
    case BinaryOp::Mul: return "*";
    case BinaryOp::Div: return "/";
    case BinaryOp::Mod: return "%";
    case BinaryOp::Pow: return "^";
  }
  return "?";
}

// Used by the printer's term expansion: a child is parenthesised when its number is below the
// context that its parent passes down.
unsigned binary_op_precedence(BinaryOp op) {
  switch (op) {
    case BinaryOp::Add:
    case BinaryOp::Sub: return 1;
    case BinaryOp::Mul:
    case BinaryOp::Div:
    case BinaryOp::Mod: return 2;
    case BinaryOp::Pow: return 3;
  }
  return 0;
}

namespace {

// The printer keeps its pending output on an explicit stack instead of the
// call stack: popping a node pushes its parts in reverse order.
class Printer {
 public:
  explicit Printer(std::string& sink) : out_(sink) {}

  // Only pushes the root item; nothing is written until run() is called.
  void formula(const Formula& f) { items_.push_back(Item::of(&f)); }
  void term(const Expr& e, unsigned context) { items_.push_back(Item::of(&e, context)); }

  void run() {
    while (!items_.empty()) {
      // Items hold pointers into the tree and views of constant strings, so the tree must outlive
      // run().
      Item it = items_.back();
      items_.pop_back();
      switch (it.kind) {
        case Item::Text: out_ += it.text; break;
        case Item::Number: append_float(out_, it.number); break;
        case Item::Window: it.interval->fmt(out_); break;
        case Item::Term: expand(*it.expr, it.context); break;
        case Item::Node: expand(*it.formula); break;
      }
    }
  }

 private:
  // A tagged record: kind selects which one of the later fields is meaningful, and context is read
  // only for Term items.
  struct Item {
    enum Kind : std::uint8_t { Text, Number, Window, Term, Node } kind;
    unsigned context = 0;
    std::string_view text;
    double number = 0.0;
    const Interval* interval = nullptr;
    const Expr* expr = nullptr;
    const Formula* formula = nullptr;

    static Item of(std::string_view s) { return Item{Text, 0, s}; }
    static Item of(double v) { return Item{Number, 0, {}, v}; }
    static Item of(const Interval* i) { return Item{Window, 0, {}, 0.0, i}; }
    static Item of(const Expr* e, unsigned context) { return Item{Term, context, {}, 0.0, nullptr, e}; }
    static Item of(const Formula* f) { return Item{Node, 0, {}, 0.0, nullptr, nullptr, f}; }
  };

  // Pushes parts so that they come out in the order given.
  void emit(std::initializer_list<Item> parts) {
    // Iterates backwards so that the first part ends up on top of the stack and is popped first.
    for (auto it = parts.end(); it != parts.begin();) items_.push_back(*--it);
  }

  void expand(const Expr& e, unsigned context) {
    switch (e.kind()) {
      case ExprKind::Literal: append_float(out_, std::get<Expr::Literal>(e.node).value); return;
      case ExprKind::Variable: out_ += std::get<Expr::Variable>(e.node).name; return;
      case ExprKind::Call: {
        auto& c = std::get<Expr::Call>(e.node);
        out_ += c.name;
        out_ += '(';
        // The name and "(" are written at once. ")" is pushed first so that it comes out last, and
        // the arguments go on in reverse with ", " between them. For f(a, b) the pops give a, ",
        // ", b, ")". Arguments get context 0 because commas already separate them.
        items_.push_back(Item::of(std::string_view(")")));
        for (std::size_t i = c.args.size(); i-- > 0;) {
          items_.push_back(Item::of(&c.args[i], 0));
          if (i > 0) items_.push_back(Item::of(std::string_view(", ")));
        }
        return;
      }
      case ExprKind::Binary: {
        auto& b = std::get<Expr::Binary>(e.node);
        unsigned p = binary_op_precedence(b.op);
        // Left operands get the operator's own precedence and right operands one more, which keeps
        // left-associative chains bare. "(a - b) - c" prints without parentheses, while "a - (b -
        // c)" keeps them because Sub's 1 is below the right context 2.
        bool paren = p < context;
        // For ^ the left context 4 parenthesises any binary base, including another power, and the
        // right context 3 leaves right-nested powers bare, so "2 ^ 3 ^ 2" reads back as Pow(2,
        // Pow(3, 2)).
        unsigned left_ctx = b.op == BinaryOp::Pow ? 4 : p;
        unsigned right_ctx = b.op == BinaryOp::Pow ? 3 : p + 1;
        if (paren) {
          out_ += '(';
          items_.push_back(Item::of(std::string_view(")")));
        }
        // A unary minus, held as Sub with a literal 0 on the left, prints as a subtraction from
        // that literal.
        emit({Item::of(b.left.get(), left_ctx), Item::of(std::string_view(" ")),
              Item::of(binary_op_symbol(b.op)), Item::of(std::string_view(" ")),
              Item::of(b.right.get(), right_ctx)});
        return;
      }
    }
  }

  void expand(const Formula& f) {
    using S = std::string_view;
    switch (f.kind()) {
      // Both sides get context 0: a comparison binds looser than any arithmetic, so no outer
      // parentheses are needed.
      case FormulaKind::Predicate: {
        auto& p = std::get<Predicate>(f.node);
        emit({Item::of(&p.lhs, 0), Item::of(S(" ")), Item::of(comparison_symbol(p.op)), Item::of(S(" ")),
              Item::of(&p.rhs, 0)});
        return;
      }
      case FormulaKind::Not:
        emit({Item::of(S("not(")), Item::of(std::get<Formula::Not>(f.node).child.get()), Item::of(S(")"))});
        return;
      case FormulaKind::Next:
        emit({Item::of(S("next(")), Item::of(std::get<Formula::Next>(f.node).child.get()), Item::of(S(")"))});
        return;
      case FormulaKind::And: return infix(std::get<Formula::And>(f.node), " and ");
      case FormulaKind::Or: return infix(std::get<Formula::Or>(f.node), " or ");
      case FormulaKind::Implies: return infix(std::get<Formula::Implies>(f.node), " implies ");
      case FormulaKind::Always: return prefix(std::get<Formula::Always>(f.node), "always");
      case FormulaKind::Eventually: return prefix(std::get<Formula::Eventually>(f.node), "eventually");
      case FormulaKind::Historically: return prefix(std::get<Formula::Historically>(f.node), "historically");
      case FormulaKind::Once: return prefix(std::get<Formula::Once>(f.node), "once");
      case FormulaKind::Until: return timed_infix(std::get<Formula::Until>(f.node), " until");
      case FormulaKind::Since: return timed_infix(std::get<Formula::Since>(f.node), " since");
      case FormulaKind::Probabilistic: {
        auto& p = std::get<Formula::Probabilistic>(f.node);
        emit({Item::of(S("P")), Item::of(probability_comparison_symbol(p.op)), Item::of(p.threshold),
              Item::of(S("(")), Item::of(p.body.get()), Item::of(S(")"))});
        return;
      }
    }
  }

  template <class N>
  void infix(const N& n, std::string_view word) {
    // Every binary formula operator is wrapped in parentheses, so precedence never decides how the
    // text reads back.
    emit({Item::of(std::string_view("(")), Item::of(n.left.get()), Item::of(word), Item::of(n.right.get()),
          Item::of(std::string_view(")"))});
  }
  template <class N>
  void prefix(const N& n, std::string_view word) {
    // The window is always written, also the default one, as the prefix keyword followed by the
    // window and the parenthesised body.
    emit({Item::of(word), Item::of(&n.interval), Item::of(std::string_view("(")), Item::of(n.body.get()),
          Item::of(std::string_view(")"))});
  }
  template <class N>
  void timed_infix(const N& n, std::string_view word) {
    emit({Item::of(std::string_view("(")), Item::of(n.left.get()), Item::of(word), Item::of(&n.interval),
          Item::of(std::string_view(" ")), Item::of(n.right.get()), Item::of(std::string_view(")"))});
  }

  std::string& out_;
  std::vector<Item> items_;
};

}  // namespace

// An empty upper bound is written as `inf`, the spelling that the parser's bound() reads back as
// an empty bound.
void Interval::fmt(std::string& sink) const {
  sink += '[';
  append_float(sink, lower);
  sink += ", ";
  if (upper) append_float(sink, *upper);
  else sink += "inf";
  sink += ']';
}

// A context of 0 suppresses the outermost parentheses; printing a term as an operand of some
// operator instead takes that operator's context.
void Expr::fmt_prec(std::string& sink, unsigned context) const {
  Printer p(sink);
  p.term(*this, context);
  p.run();
}

std::string Expr::display() const {
  std::string s;
  fmt_prec(s, 0);
  return s;
}

void Predicate::fmt(std::string& sink) const {
  lhs.fmt_prec(sink, 0);
  sink += ' ';
  sink += comparison_symbol(op);
  sink += ' ';
  rhs.fmt_prec(sink, 0);
}

void Formula::fmt(std::string& sink) const {
  // A tree whose canonical text nests too deep for the parser is written in
  // a spelling that reads back, when it has one.
  if (auto spare = spare_form(*this)) {
    sink += *spare;
    return;
  }
  Printer p(sink);
  p.formula(*this);
  p.run();
}

std::string Formula::display() const {
  std::string s;
  fmt(s);
  return s;
}

std::string division_text(BinaryOp op, const Expr& left, const Expr& right) {
  std::string s;
  // Both operands are printed with context 0, so each one has no enclosing parentheses.
  left.fmt_prec(s, 0);
  s += op == BinaryOp::Mod ? " % " : " / ";
  right.fmt_prec(s, 0);
  return s;
}

}  // namespace kv
