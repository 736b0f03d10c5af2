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
  Cost canonical = 0;           // the canonical text, read at the unary level
  std::uint32_t flat = 0;       // And, Or: chain operators written flat, this one included
};

struct TermCost {
  std::array<Cost, 4> spare{};
  std::array<Cost, 4> canonical{};
  std::uint32_t flat = 0;       // +, -, *, /, %: chain operators written flat, this one included
  std::uint32_t chain = 0;      // operators of the chain up to this one
  Cost canonical_chain = 0;     // the canonical flat chain up to this one, at its own level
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

class Costs {
 public:
  std::unordered_map<const Formula*, FormulaCost> formulas;
  std::unordered_map<const Expr*, TermCost> terms;

  void run(const Formula& root) {
    struct Visit {
      const Formula* f;
      const Expr* e;
      bool done;
    };
    std::vector<Visit> stack{{&root, nullptr, false}};
    while (!stack.empty()) {
      Visit v = stack.back();
      stack.pop_back();
      if (v.done) {
        if (v.f) formula(*v.f);
        else term(*v.e);
        continue;
      }
      stack.push_back({v.f, v.e, true});
      if (v.e) {
        if (const auto* b = v.e->get_if<Expr::Binary>()) {
          stack.push_back({nullptr, b->right.get(), false});
          stack.push_back({nullptr, b->left.get(), false});
        } else if (const auto* c = v.e->get_if<Expr::Call>()) {
          for (const Expr& a : c->args) stack.push_back({nullptr, &a, false});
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

 private:
  void formula(const Formula& f) {
    FormulaCost c;
    const Level native = native_level(f.kind());
    Cost& own = c.spare[native];
    const auto sp = [&](const Formula& g, Level l) { return formulas.at(&g).spare[l]; };
    const auto canon = [&](const Formula& g) { return formulas.at(&g).canonical; };
    switch (f.kind()) {
      case FormulaKind::Predicate: {
        const auto& p = std::get<Predicate>(f.node);
        const TermCost& l = terms.at(&p.lhs);
        const TermCost& r = terms.at(&p.rhs);
        own = plus(1, std::max(l.spare[Sum], r.spare[Sum]));
        c.canonical = plus(1, std::max(l.canonical[Sum], r.canonical[Sum]));
        break;
      }
      case FormulaKind::Not: {
        const Formula& child = *std::get<Formula::Not>(f.node).child;
        own = plus(1, sp(child, Atm));
        c.canonical = plus(5, canon(child));  // not, then a group around the child
        break;
      }
      case FormulaKind::Probabilistic: {
        const Formula& body = *std::get<Formula::Probabilistic>(f.node).body;
        own = plus(1, sp(body, Imp));
        c.canonical = plus(4, canon(body));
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
        c.canonical = plus(4, canon(*body));  // a group around the operand
        break;
      }
      case FormulaKind::Since: {
        const auto& n = std::get<Formula::Since>(f.node);
        own = plus(1, std::max(sp(*n.left, Una), sp(*n.right, Sin)));
        c.canonical = plus(4, std::max(canon(*n.left), plus(1, canon(*n.right))));
        break;
      }
      case FormulaKind::Until: {
        const auto& n = std::get<Formula::Until>(f.node);
        own = plus(1, std::max(sp(*n.left, Sin), sp(*n.right, Unt)));
        c.canonical = plus(3, std::max(plus(1, canon(*n.left)), plus(2, canon(*n.right))));
        break;
      }
      case FormulaKind::Implies: {
        const auto& n = std::get<Formula::Implies>(f.node);
        own = plus(1, std::max(sp(*n.left, Dis), sp(*n.right, Imp)));
        c.canonical = plus(2, std::max(plus(2, canon(*n.left)), plus(3, canon(*n.right))));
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
        const Formula& left = **left_of(f);
        c.canonical = plus(2, std::max(plus(2, canon(left)), plus(3, canon(right_of(f)))));
        break;
      }
    }
    fill_levels(c.spare, native, kLevelEntry, kLevelEntry[Atm]);
    formulas.emplace(&f, c);
  }

  void term(const Expr& e) {
    TermCost c;
    const auto sp = [&](const Expr& t, TermLevel l) { return terms.at(&t).spare[l]; };
    const auto canon = [&](const Expr& t, TermLevel l) { return terms.at(&t).canonical[l]; };
    switch (e.kind()) {
      case ExprKind::Literal: {
        // A literal with its sign bit set prints with a minus sign in front.
        const Cost own = std::signbit(e.get_if<Expr::Literal>()->value) ? 2 : 1;
        c.spare[Prim] = c.canonical[Prim] = own;
        fill_levels(c.spare, Prim, kTermEntry, 1);
        fill_levels(c.canonical, Prim, kTermEntry, 1);
        break;
      }
      case ExprKind::Variable:
        c.spare[Prim] = c.canonical[Prim] = 1;
        fill_levels(c.spare, Prim, kTermEntry, 1);
        fill_levels(c.canonical, Prim, kTermEntry, 1);
        break;
      case ExprKind::Call: {
        Cost spare = 0, canonical = 0;
        for (const Expr& a : e.get_if<Expr::Call>()->args) {
          spare = std::max(spare, sp(a, Sum));
          canonical = std::max(canonical, canon(a, Sum));
        }
        c.spare[Prim] = plus(1, spare);
        c.canonical[Prim] = plus(1, canonical);
        fill_levels(c.spare, Prim, kTermEntry, 1);
        fill_levels(c.canonical, Prim, kTermEntry, 1);
        break;
      }
      case ExprKind::Binary: {
        const auto& b = *e.get_if<Expr::Binary>();
        const int fam = family(e);
        if (fam == 0) {  // ^, right-associative
          c.spare[Pow] = plus(1, std::max(sp(*b.left, Prim), sp(*b.right, Pow)));
          c.canonical[Pow] = plus(1, std::max(canon(*b.left, Prim), canon(*b.right, Pow)));
          fill_levels(c.spare, Pow, kTermEntry, 1);
          fill_levels(c.canonical, Pow, kTermEntry, 1);
          break;
        }
        const TermLevel native = fam == 1 ? Sum : Prod;
        const TermLevel operand = fam == 1 ? Prod : Pow;
        // The canonical text writes the whole chain flat.
        const bool continues = family(*b.left) == fam;
        c.chain = continues ? terms.at(b.left.get()).chain + 1 : 1;
        const Cost first = continues ? terms.at(b.left.get()).canonical_chain : canon(*b.left, operand);
        c.canonical_chain = std::max(first, plus(static_cast<Cost>(std::min<std::uint32_t>(c.chain, kCap)),
                                                 canon(*b.right, operand)));
        c.canonical[native] = c.canonical_chain;
        fill_levels(c.canonical, native, kTermEntry, 1);
        // The spare form may split the chain.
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
  Costs costs;
  costs.run(formula);
  const FormulaCost& root = costs.formulas.at(&formula);
  // The canonical text is read from the implication level down to its
  // outermost operator: implication, until and since each add one.
  if (plus(3, root.canonical) <= static_cast<Cost>(kMaxNesting)) return std::nullopt;
  if (root.spare[Imp] > static_cast<Cost>(kMaxNesting)) return std::nullopt;
  std::string out;
  SpareWriter(costs, out).run(formula);
  return out;
}

}  // namespace kv
