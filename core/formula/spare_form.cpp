#include "formula/spare_form.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <unordered_map>
#include <vector>

#include "formula/parser.hpp"
#include "formula/printer.hpp"
#include "util/display.hpp"

namespace kv {

namespace {

// A cost is the highest nesting count that the parser reaches while it reads a
// text, counted from the count it had before entering the grammar level where
// the text starts. Costs past the limit only need to stay past it, so sums are
// capped to keep them from overflowing.
using Cost = std::int32_t;
constexpr Cost kCap = Cost{1} << 24;
Cost plus(Cost a, Cost b) { return std::min(a + b, kCap); }

// Formula grammar levels, loosest first, and what entering each adds to the
// parser's count.
enum Level : std::uint8_t { Imp, Dis, Con, Unt, Sin, Una, Atm };
constexpr std::array<Cost, 7> kLevelEntry = {1, 0, 0, 1, 1, 0, 1};
// Term grammar levels, loosest first, and what entering each adds.
enum TermLevel : std::uint8_t { Sum, Prod, Pow, Prim };
constexpr std::array<Cost, 4> kTermEntry = {0, 0, 1, 1};

// A flat chain whose last operand sits behind more than this many operators
// is past the limit whatever the operand, so splits further down are not tried.
constexpr std::size_t kWindow = kMaxNesting + 1;

Level native_level(FormulaKind k) {
  switch (k) {
    case FormulaKind::Predicate:
    case FormulaKind::Not:
    case FormulaKind::Probabilistic: return Atm;
    case FormulaKind::Always:
    case FormulaKind::Eventually:
    case FormulaKind::Historically:
    case FormulaKind::Once:
    case FormulaKind::Next: return Una;
    case FormulaKind::Since: return Sin;
    case FormulaKind::Until: return Unt;
    case FormulaKind::And: return Con;
    case FormulaKind::Or: return Dis;
    case FormulaKind::Implies: return Imp;
  }
  return Atm;
}

const Formula::Box* left_of(const Formula& f) {
  if (const auto* n = f.get_if<Formula::And>()) return &n->left;
  if (const auto* n = f.get_if<Formula::Or>()) return &n->left;
  return nullptr;
}
const Formula& right_of(const Formula& f) {
  if (const auto* n = f.get_if<Formula::And>()) return *n->right;
  return *f.get_if<Formula::Or>()->right;
}

// Chains of left-associative term operators: + and - share one, *, / and %
// another.
int family(const Expr& e) {
  const auto* b = e.get_if<Expr::Binary>();
  if (!b) return 0;
  switch (b->op) {
    case BinaryOp::Add:
    case BinaryOp::Sub: return 1;
    case BinaryOp::Mul:
    case BinaryOp::Div:
    case BinaryOp::Mod: return 2;
    case BinaryOp::Pow: return 0;
  }
  return 0;
}

// The parser's unary minus: 0 - x with a literal zero that prints as "0".
bool is_negation(const Expr& e) {
  const auto* b = e.get_if<Expr::Binary>();
  if (!b || b->op != BinaryOp::Sub) return false;
  const auto* lit = b->left->get_if<Expr::Literal>();
  return lit && lit->value == 0.0 && !std::signbit(lit->value);
}

struct FormulaCost {
  std::array<Cost, 7> spare{};  // the spare form, by the level it is read at
  std::uint32_t flat = 0;       // And, Or: chain operators written flat, this one included
};

struct TermCost {
  std::array<Cost, 4> spare{};
  std::uint32_t flat = 0;       // +, -, *, /, %: chain operators written flat, this one included
  bool negation_minus = false;  // a negation behind an operator is written -x rather than (0 - x)
  bool negation_alone = false;  // a negation at the sum level is written -x rather than 0 - x
};

// Fills the levels around a node's own one: looser levels only add their
// entries; tighter ones need parentheses around the node.
template <std::size_t N>
void fill_levels(std::array<Cost, N>& c, std::size_t native, const std::array<Cost, N>& entry, Cost paren_entry) {
  for (std::size_t k = native; k-- > 0;) c[k] = plus(entry[k], c[k + 1]);
  if (native + 1 < N) {
    c[N - 1] = plus(paren_entry, c[0]);
    for (std::size_t k = N - 1; k-- > native + 1;) c[k] = plus(entry[k], c[k + 1]);
  }
}

// The best split of a flat chain. spine[0] is the chain's top node, spine[m]
// the deepest node looked at; unit(k) is the cost of spine[k] (or, for k equal
// to the spine's length, of the chain's first operand) written as one operand,
// operand(k) that of the right operand of spine[k]. Writing spine[0..s-1] flat
// after the unit spine[s] costs max(unit(s), max over k < s of (s - k) +
// operand(k)). Returns the cost and s.
template <class Unit, class Operand>
std::pair<Cost, std::uint32_t> best_split(std::size_t length, Unit unit, Operand operand) {
  Cost best = kCap;
  std::uint32_t best_s = 1;
  Cost behind = -kCap;  // max over k < s of (s - k) + operand(k)
  for (std::size_t s = 1; s <= length; ++s) {
    behind = std::max(plus(behind, 1), plus(1, operand(s - 1)));
    const Cost c = std::max(unit(s), behind);
    // Ties go to the longer flat run: fewer parentheses.
    if (c <= best) {
      best = c;
      best_s = static_cast<std::uint32_t>(s);
    }
  }
  return {best, best_s};
}

// Visits every formula and term node of a tree after its children, left
// before right, without recursion.
struct Visit {
  const Formula* f;
  const Expr* e;
  bool done;
};

template <class OnFormula, class OnTerm>
void post_order(const Formula& root, OnFormula on_formula, OnTerm on_term) {
  std::vector<Visit> stack{{&root, nullptr, false}};
  while (!stack.empty()) {
    const Visit v = stack.back();
    stack.pop_back();
    if (v.done) {
      if (v.f) on_formula(*v.f);
      else on_term(*v.e);
      continue;
    }
    stack.push_back({v.f, v.e, true});
    if (v.e) {
      if (const auto* b = v.e->get_if<Expr::Binary>()) {
        stack.push_back({nullptr, b->right.get(), false});
        stack.push_back({nullptr, b->left.get(), false});
      } else if (const auto* c = v.e->get_if<Expr::Call>()) {
        for (std::size_t k = c->args.size(); k-- > 0;) stack.push_back({nullptr, &c->args[k], false});
      }
      continue;
    }
    std::visit(
        [&](const auto& n) {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, Predicate>) {
            stack.push_back({nullptr, &n.rhs, false});
            stack.push_back({nullptr, &n.lhs, false});
          } else if constexpr (std::is_same_v<T, Formula::Not> || std::is_same_v<T, Formula::Next>) {
            stack.push_back({n.child.get(), nullptr, false});
          } else if constexpr (requires { n.left; }) {
            stack.push_back({n.right.get(), nullptr, false});
            stack.push_back({n.left.get(), nullptr, false});
          } else {
            stack.push_back({n.body.get(), nullptr, false});
          }
        },
        v.f->node);
  }
}

// The nesting count that the canonical text of a tree reaches, from the
// printer's rules: formula operators fully parenthesised, terms flat where
// precedence allows. One pass over the tree that keeps the results of finished
// subtrees on value stacks, since this runs for every formula printed.
class CanonicalCost {
 public:
  Cost of(const Formula& root) {
    post_order(root, [&](const Formula& f) { formula(f); }, [&](const Expr& e) { term(e); });
    // Read from the implication level down to the outermost operator:
    // implication, until and since each add one.
    return plus(3, formulas_.back());
  }

 private:
  struct Term {
    std::array<Cost, 4> at{};  // by the level the text is read at
    std::uint32_t chain = 0;   // +, -, *, /, %: operators of the flat chain up to this one
  };

  Cost pop_formula() {
    const Cost c = formulas_.back();
    formulas_.pop_back();
    return c;
  }
  Term pop_term() {
    const Term t = terms_.back();
    terms_.pop_back();
    return t;
  }

  // Costs are those of the text read at the unary level: every formula's
  // canonical text is an atom or a prefix operator there.
  void formula(const Formula& f) {
    Cost c = 0;
    switch (f.kind()) {
      case FormulaKind::Predicate: {
        const Term r = pop_term();
        const Term l = pop_term();
        c = plus(1, std::max(l.at[Sum], r.at[Sum]));
        break;
      }
      case FormulaKind::Not: c = plus(5, pop_formula()); break;  // not, then a group around the operand
      case FormulaKind::Probabilistic:
      case FormulaKind::Next:
      case FormulaKind::Always:
      case FormulaKind::Eventually:
      case FormulaKind::Historically:
      case FormulaKind::Once: c = plus(4, pop_formula()); break;  // a group around the operand
      case FormulaKind::Since: {
        const Cost r = pop_formula(), l = pop_formula();
        c = plus(4, std::max(l, plus(1, r)));
        break;
      }
      case FormulaKind::Until: {
        const Cost r = pop_formula(), l = pop_formula();
        c = plus(3, std::max(plus(1, l), plus(2, r)));
        break;
      }
      case FormulaKind::And:
      case FormulaKind::Or:
      case FormulaKind::Implies: {
        const Cost r = pop_formula(), l = pop_formula();
        c = plus(2, std::max(plus(2, l), plus(3, r)));
        break;
      }
    }
    formulas_.push_back(c);
  }

  void term(const Expr& e) {
    Term t;
    std::size_t native = Prim;
    switch (e.kind()) {
      case ExprKind::Literal:
        // A literal with its sign bit set prints with a minus sign in front.
        t.at[Prim] = std::signbit(e.get_if<Expr::Literal>()->value) ? 2 : 1;
        break;
      case ExprKind::Variable: t.at[Prim] = 1; break;
      case ExprKind::Call: {
        Cost args = 0;
        for (std::size_t k = e.get_if<Expr::Call>()->args.size(); k-- > 0;) args = std::max(args, pop_term().at[Sum]);
        t.at[Prim] = plus(1, args);
        break;
      }
      case ExprKind::Binary: {
        const Term r = pop_term();
        const Term l = pop_term();
        const int fam = family(e);
        if (fam == 0) {  // ^: the base a primary, the exponent a power
          native = Pow;
          t.at[Pow] = plus(1, std::max(l.at[Prim], r.at[Pow]));
          break;
        }
        // The whole chain is written flat; the left operand continues it.
        native = fam == 1 ? Sum : Prod;
        const std::size_t operand = fam == 1 ? Prod : Pow;
        const bool continues = family(*e.get_if<Expr::Binary>()->left) == fam;
        t.chain = continues ? l.chain + 1 : 1;
        const Cost ops = static_cast<Cost>(std::min<std::uint32_t>(t.chain, kCap));
        t.at[native] = std::max(continues ? l.at[native] : l.at[operand], plus(ops, r.at[operand]));
        break;
      }
    }
    fill_levels(t.at, native, kTermEntry, 1);
    terms_.push_back(t);
  }

  std::vector<Cost> formulas_;
  std::vector<Term> terms_;
};

class Costs {
 public:
  std::unordered_map<const Formula*, FormulaCost> formulas;
  std::unordered_map<const Expr*, TermCost> terms;

  void run(const Formula& root) {
    post_order(root, [&](const Formula& f) { formula(f); }, [&](const Expr& e) { term(e); });
  }

 private:
  void formula(const Formula& f) {
    FormulaCost c;
    const Level native = native_level(f.kind());
    Cost& own = c.spare[native];
    const auto sp = [&](const Formula& g, Level l) { return formulas.at(&g).spare[l]; };
    switch (f.kind()) {
      case FormulaKind::Predicate: {
        const auto& p = std::get<Predicate>(f.node);
        const TermCost& l = terms.at(&p.lhs);
        const TermCost& r = terms.at(&p.rhs);
        own = plus(1, std::max(l.spare[Sum], r.spare[Sum]));
        break;
      }
      case FormulaKind::Not: {
        const Formula& child = *std::get<Formula::Not>(f.node).child;
        own = plus(1, sp(child, Atm));
        break;
      }
      case FormulaKind::Probabilistic: {
        const Formula& body = *std::get<Formula::Probabilistic>(f.node).body;
        own = plus(1, sp(body, Imp));
        break;
      }
      case FormulaKind::Next:
      case FormulaKind::Always:
      case FormulaKind::Eventually:
      case FormulaKind::Historically:
      case FormulaKind::Once: {
        const Formula* body = nullptr;
        std::visit(
            [&](const auto& n) {
              if constexpr (requires { n.body; }) body = n.body.get();
              else if constexpr (requires { n.child; }) body = n.child.get();
            },
            f.node);
        own = sp(*body, Atm);
        break;
      }
      case FormulaKind::Since: {
        const auto& n = std::get<Formula::Since>(f.node);
        own = plus(1, std::max(sp(*n.left, Una), sp(*n.right, Sin)));
        break;
      }
      case FormulaKind::Until: {
        const auto& n = std::get<Formula::Until>(f.node);
        own = plus(1, std::max(sp(*n.left, Sin), sp(*n.right, Unt)));
        break;
      }
      case FormulaKind::Implies: {
        const auto& n = std::get<Formula::Implies>(f.node);
        own = plus(1, std::max(sp(*n.left, Dis), sp(*n.right, Imp)));
        break;
      }
      case FormulaKind::And:
      case FormulaKind::Or: {
        const FormulaKind kind = f.kind();
        const Level operand = kind == FormulaKind::And ? Unt : Con;
        std::vector<const Formula*> spine{&f};
        while (spine.size() < kWindow) {
          const Formula& below = **left_of(*spine.back());
          if (below.kind() != kind) break;
          spine.push_back(&below);
        }
        const std::size_t length = spine.size();
        auto [cost, s] = best_split(
            length,
            [&](std::size_t k) {
              return k < length ? sp(*spine[k], operand) : sp(**left_of(*spine[length - 1]), operand);
            },
            [&](std::size_t k) { return sp(right_of(*spine[k]), operand); });
        own = cost;
        c.flat = s;
        break;
      }
    }
    fill_levels(c.spare, native, kLevelEntry, kLevelEntry[Atm]);
    formulas.emplace(&f, c);
  }

  void term(const Expr& e) {
    TermCost c;
    const auto sp = [&](const Expr& t, TermLevel l) { return terms.at(&t).spare[l]; };
    switch (e.kind()) {
      case ExprKind::Literal: {
        // A literal with its sign bit set prints with a minus sign in front.
        const Cost own = std::signbit(e.get_if<Expr::Literal>()->value) ? 2 : 1;
        c.spare[Prim] = own;
        fill_levels(c.spare, Prim, kTermEntry, 1);
        break;
      }
      case ExprKind::Variable:
        c.spare[Prim] = 1;
        fill_levels(c.spare, Prim, kTermEntry, 1);
        break;
      case ExprKind::Call: {
        Cost spare = 0;
        for (const Expr& a : e.get_if<Expr::Call>()->args) spare = std::max(spare, sp(a, Sum));
        c.spare[Prim] = plus(1, spare);
        fill_levels(c.spare, Prim, kTermEntry, 1);
        break;
      }
      case ExprKind::Binary: {
        const auto& b = *e.get_if<Expr::Binary>();
        const int fam = family(e);
        if (fam == 0) {  // ^, right-associative
          c.spare[Pow] = plus(1, std::max(sp(*b.left, Prim), sp(*b.right, Pow)));
          fill_levels(c.spare, Pow, kTermEntry, 1);
          break;
        }
        const TermLevel native = fam == 1 ? Sum : Prod;
        const TermLevel operand = fam == 1 ? Prod : Pow;
        // Chains may be split.
        std::vector<const Expr*> spine{&e};
        while (spine.size() < kWindow) {
          const Expr& below = *spine.back()->get_if<Expr::Binary>()->left;
          if (family(below) != fam) break;
          spine.push_back(&below);
        }
        const std::size_t length = spine.size();
        auto [cost, s] = best_split(
            length,
            [&](std::size_t k) {
              return k < length ? sp(*spine[k], operand) : sp(*spine[length - 1]->get_if<Expr::Binary>()->left, operand);
            },
            [&](std::size_t k) { return sp(*spine[k]->get_if<Expr::Binary>()->right, operand); });
        c.flat = s;
        c.spare[native] = cost;
        fill_levels(c.spare, native, kTermEntry, 1);
        if (is_negation(e)) {
          // -x: the minus is a primary, and x one too.
          const Cost minus = plus(1, sp(*b.right, Prim));
          if (minus < c.spare[Prim]) {
            c.negation_minus = true;
            c.spare[Prim] = minus;
            for (std::size_t k = Prim; k-- > Sum;) {
              if (k == Sum) {
                const Cost alone = plus(kTermEntry[Sum], c.spare[Prod]);
                if (alone < c.spare[Sum]) {
                  c.negation_alone = true;
                  c.spare[Sum] = alone;
                }
              } else {
                c.spare[k] = plus(kTermEntry[k], c.spare[k + 1]);
              }
            }
          }
        }
        break;
      }
    }
    terms.emplace(&e, c);
  }
};

// Writes the spare form from a work list, as the canonical printer does.
class SpareWriter {
 public:
  SpareWriter(const Costs& costs, std::string& out) : costs_(costs), out_(out) {}

  void run(const Formula& root) {
    items_.push_back(Item::formula(&root, Imp));
    while (!items_.empty()) {
      const Item it = items_.back();
      items_.pop_back();
      switch (it.kind) {
        case Item::Text: out_ += it.text; break;
        case Item::Number: append_float(out_, it.number); break;
        case Item::Window: it.interval->fmt(out_); break;
        case Item::Term: expand(*it.expr, static_cast<TermLevel>(it.level)); break;
        case Item::Node: expand(*it.node, static_cast<Level>(it.level)); break;
      }
    }
  }

 private:
  struct Item {
    enum Kind : std::uint8_t { Text, Number, Window, Term, Node } kind;
    std::uint8_t level = 0;
    std::string_view text;
    double number = 0.0;
    const Interval* interval = nullptr;
    const Expr* expr = nullptr;
    const Formula* node = nullptr;

    static Item of(std::string_view s) { return Item{Text, 0, s}; }
    static Item of(double v) { return Item{Number, 0, {}, v}; }
    static Item of(const Interval* i) { return Item{Window, 0, {}, 0.0, i}; }
    static Item term(const Expr* e, TermLevel l) { return Item{Term, l, {}, 0.0, nullptr, e}; }
    static Item formula(const Formula* f, Level l) { return Item{Node, l, {}, 0.0, nullptr, nullptr, f}; }
  };

  void emit(std::initializer_list<Item> parts) {
    for (auto it = parts.end(); it != parts.begin();) items_.push_back(*--it);
  }

  void expand(const Formula& f, Level at) {
    using S = std::string_view;
    if (at > native_level(f.kind())) {
      emit({Item::of(S("(")), Item::formula(&f, Imp), Item::of(S(")"))});
      return;
    }
    switch (f.kind()) {
      case FormulaKind::Predicate: {
        const auto& p = std::get<Predicate>(f.node);
        emit({Item::term(&p.lhs, Sum), Item::of(S(" ")), Item::of(comparison_symbol(p.op)), Item::of(S(" ")),
              Item::term(&p.rhs, Sum)});
        return;
      }
      case FormulaKind::Not:
        emit({Item::of(S("not ")), Item::formula(std::get<Formula::Not>(f.node).child.get(), Atm)});
        return;
      case FormulaKind::Next:
        emit({Item::of(S("next ")), Item::formula(std::get<Formula::Next>(f.node).child.get(), Atm)});
        return;
      case FormulaKind::Always: return prefix(std::get<Formula::Always>(f.node), "always");
      case FormulaKind::Eventually: return prefix(std::get<Formula::Eventually>(f.node), "eventually");
      case FormulaKind::Historically: return prefix(std::get<Formula::Historically>(f.node), "historically");
      case FormulaKind::Once: return prefix(std::get<Formula::Once>(f.node), "once");
      case FormulaKind::Probabilistic: {
        const auto& p = std::get<Formula::Probabilistic>(f.node);
        emit({Item::of(S("P")), Item::of(probability_comparison_symbol(p.op)), Item::of(p.threshold),
              Item::of(S("(")), Item::formula(p.body.get(), Imp), Item::of(S(")"))});
        return;
      }
      case FormulaKind::Since: {
        const auto& n = std::get<Formula::Since>(f.node);
        emit({Item::formula(n.left.get(), Una), Item::of(S(" since")), Item::of(&n.interval), Item::of(S(" ")),
              Item::formula(n.right.get(), Sin)});
        return;
      }
      case FormulaKind::Until: {
        const auto& n = std::get<Formula::Until>(f.node);
        emit({Item::formula(n.left.get(), Sin), Item::of(S(" until")), Item::of(&n.interval), Item::of(S(" ")),
              Item::formula(n.right.get(), Unt)});
        return;
      }
      case FormulaKind::Implies: {
        const auto& n = std::get<Formula::Implies>(f.node);
        emit({Item::formula(n.left.get(), Dis), Item::of(S(" implies ")), Item::formula(n.right.get(), Imp)});
        return;
      }
      case FormulaKind::And:
      case FormulaKind::Or: {
        const bool conj = f.kind() == FormulaKind::And;
        const Level operand = conj ? Unt : Con;
        const S word = conj ? S(" and ") : S(" or ");
        // The top `flat` operators are written flat; what lies below them is
        // one operand. Pushed in reverse: last operand first.
        const Formula* node = &f;
        for (std::uint32_t k = costs_.formulas.at(&f).flat; k-- > 0;) {
          items_.push_back(Item::formula(&right_of(*node), operand));
          items_.push_back(Item::of(word));
          node = left_of(*node)->get();
        }
        items_.push_back(Item::formula(node, operand));
        return;
      }
    }
  }

  template <class N>
  void prefix(const N& n, std::string_view word) {
    emit({Item::of(word), Item::of(&n.interval), Item::of(std::string_view(" ")), Item::formula(n.body.get(), Atm)});
  }

  void expand(const Expr& e, TermLevel at) {
    using S = std::string_view;
    switch (e.kind()) {
      case ExprKind::Literal: append_float(out_, e.get_if<Expr::Literal>()->value); return;
      case ExprKind::Variable: out_ += e.get_if<Expr::Variable>()->name; return;
      case ExprKind::Call: {
        const auto& c = *e.get_if<Expr::Call>();
        out_ += c.name;
        out_ += '(';
        items_.push_back(Item::of(S(")")));
        for (std::size_t i = c.args.size(); i-- > 0;) {
          items_.push_back(Item::term(&c.args[i], Sum));
          if (i > 0) items_.push_back(Item::of(S(", ")));
        }
        return;
      }
      case ExprKind::Binary: break;
    }
    const auto& b = *e.get_if<Expr::Binary>();
    const int fam = family(e);
    const TermCost& cost = costs_.terms.at(&e);
    if (is_negation(e) && (at == Sum ? cost.negation_alone : cost.negation_minus)) {
      emit({Item::of(S("-")), Item::term(b.right.get(), Prim)});
      return;
    }
    const TermLevel native = fam == 0 ? Pow : fam == 1 ? Sum : Prod;
    if (at > native) {
      emit({Item::of(S("(")), Item::term(&e, Sum), Item::of(S(")"))});
      return;
    }
    if (fam == 0) {
      emit({Item::term(b.left.get(), Prim), Item::of(S(" ^ ")), Item::term(b.right.get(), Pow)});
      return;
    }
    const TermLevel operand = fam == 1 ? Prod : Pow;
    const Expr* node = &e;
    for (std::uint32_t k = cost.flat; k-- > 0;) {
      const auto& nb = *node->get_if<Expr::Binary>();
      items_.push_back(Item::term(nb.right.get(), operand));
      items_.push_back(Item::of(S(" ")));
      items_.push_back(Item::of(binary_op_symbol(nb.op)));
      items_.push_back(Item::of(S(" ")));
      node = nb.left.get();
    }
    items_.push_back(Item::term(node, operand));
  }

  const Costs& costs_;
  std::string& out_;
  std::vector<Item> items_;
};

}  // namespace

std::optional<std::string> spare_form(const Formula& formula) {
  if (CanonicalCost().of(formula) <= static_cast<Cost>(kMaxNesting)) return std::nullopt;
  Costs costs;
  costs.run(formula);
  if (costs.formulas.at(&formula).spare[Imp] > static_cast<Cost>(kMaxNesting)) return std::nullopt;
  std::string out;
  SpareWriter(costs, out).run(formula);
  return out;
}

}  // namespace kv
