#include "formula/spare_form.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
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

// Literals and variables. The passes below do not list them: a leaf's costs
// are constants, found where its parent needs them, and most terms are leaves.
bool is_leaf(const Expr& e) { return e.kind() == ExprKind::Literal || e.kind() == ExprKind::Variable; }

// A leaf's costs by level, the same in the canonical text and the spare form.
std::array<Cost, 4> leaf_levels(const Expr& e) {
  std::array<Cost, 4> c{};
  // A literal with its sign bit set prints with a minus sign in front.
  const auto* lit = e.get_if<Expr::Literal>();
  c[Prim] = lit && std::signbit(lit->value) ? 2 : 1;
  fill_levels(c, Prim, kTermEntry, 1);
  return c;
}

// The best split of every flat chain, found one operator at a time from the
// chain's first operator up.
//
// Number a chain's operators 1, 2, ... from the deepest one, let U(p) be the
// cost of operator p written as one operand (for p = 0: the chain's first
// operand) and R(j) that of the right operand of operator j. Writing operators
// p+1 .. i flat after the unit p costs f(p) = max(U(p), C(p)), where
// C(p) = max over p < j <= i of (j - p) + R(j): the parser counts one more for
// every operator before an operand. Operator i takes the p that minimises f,
// the smallest one on ties (the longest flat run, so the fewest parentheses),
// over the last kWindow operators.
//
// C falls strictly as p grows, and U never falls: a chained operator written
// as an operand costs at least its own best split (its brackets, or the
// shorter -x of a negation, come on top), no best split undercuts the one
// below it, and U(1) is at least U(0). So f falls while C is the larger, then
// rises with U, and the least f sits where U first reaches C, or just before.
// That point p0 only moves up as operators are added (C only grows), so one
// pointer per chain finds it, and the largest (j + R(j)) over p0 < j <= i comes
// from a queue of falling maxima: a constant amount of work per operator.
class ChainSplits {
 public:
  // A new chain above the current one; it becomes current.
  void start() {
    if (depth_ == chains_.size()) chains_.emplace_back();
    Chain& c = chains_[depth_++];
    c.unit.clear();
    c.reach.assign(1, 0);  // operators count from 1
    c.maxima.clear();
    c.head = 0;
    c.p0 = 0;
  }
  // The current chain is done; the one below becomes current.
  void end() { --depth_; }

  // The next operator i of the current chain: `unit` is U(i - 1), the cost of
  // what lies below it written as one operand; `operand` is R(i). Returns the
  // cost of operator i's best split and the number of operators it writes flat.
  std::pair<Cost, std::uint32_t> add(Cost unit, Cost operand) {
    Chain& c = chains_[depth_ - 1];
    c.unit.push_back(unit);
    const std::size_t i = c.unit.size();
    const std::int64_t reach = static_cast<std::int64_t>(i) + operand;
    c.reach.push_back(reach);
    while (c.maxima.size() > c.head && c.reach[c.maxima.back()] <= reach) c.maxima.pop_back();
    c.maxima.push_back(i);

    const std::size_t lo = i > kWindow ? i - kWindow : 0;
    // C(p), with the queue trimmed to p < j; operator i itself stays in it.
    const auto after = [&](std::size_t p) {
      while (c.maxima[c.head] <= p) ++c.head;
      return c.reach[c.maxima[c.head]] - static_cast<std::int64_t>(p);
    };
    std::size_t p0 = std::max(c.p0, lo);
    while (p0 < i && c.unit[p0] < after(p0)) ++p0;
    c.p0 = p0;

    std::size_t p;
    std::int64_t cost;
    if (p0 == i) {  // C is the larger all the way up
      p = i - 1;
      cost = std::int64_t{1} + operand;
    } else if (p0 == lo) {
      p = lo;
      cost = c.unit[lo];
    } else {
      // C(p0 - 1): the queue holds p0 < j <= i, so add j = p0 by hand.
      const std::int64_t before = std::max(c.reach[p0], c.reach[c.maxima[c.head]]) - static_cast<std::int64_t>(p0 - 1);
      if (before <= c.unit[p0]) {
        p = p0 - 1;
        cost = before;
      } else {
        p = p0;
        cost = c.unit[p0];
      }
    }
    // Past the cap every split costs the same, and ties go to the longest run.
    if (cost >= kCap) {
      p = lo;
      cost = kCap;
    }
    return {static_cast<Cost>(cost), static_cast<std::uint32_t>(i - p)};
  }

 private:
  struct Chain {
    std::vector<Cost> unit;            // U(p), p = 0 .. i - 1
    std::vector<std::int64_t> reach;   // j + R(j), j = 1 .. i (slot 0 unused)
    std::vector<std::size_t> maxima;   // from head on: operators j > p0 with falling reach
    std::size_t head = 0;
    std::size_t p0 = 0;                // the least p with U(p) >= C(p) for the last operator
  };
  // Chains nest like the tree: a chain's right operands hold chains of their
  // own, which end before the next operator of the chain comes. Kept, with
  // their buffers, for reuse.
  std::vector<Chain> chains_;
  std::size_t depth_ = 0;
};

// Calls `fn` on the child formulas of `f`, left before right; a predicate has
// none. A plain switch, as this runs on every node of every large tree printed.
template <class Fn>
void for_each_child(const Formula& f, Fn fn) {
  const auto two = [&](const auto* n) {
    fn(*n->left);
    fn(*n->right);
  };
  switch (f.kind()) {
    case FormulaKind::Predicate: return;
    case FormulaKind::Not: return fn(*f.get_if<Formula::Not>()->child);
    case FormulaKind::Next: return fn(*f.get_if<Formula::Next>()->child);
    case FormulaKind::And: return two(f.get_if<Formula::And>());
    case FormulaKind::Or: return two(f.get_if<Formula::Or>());
    case FormulaKind::Implies: return two(f.get_if<Formula::Implies>());
    case FormulaKind::Until: return two(f.get_if<Formula::Until>());
    case FormulaKind::Since: return two(f.get_if<Formula::Since>());
    case FormulaKind::Always: return fn(*f.get_if<Formula::Always>()->body);
    case FormulaKind::Eventually: return fn(*f.get_if<Formula::Eventually>()->body);
    case FormulaKind::Historically: return fn(*f.get_if<Formula::Historically>()->body);
    case FormulaKind::Once: return fn(*f.get_if<Formula::Once>()->body);
    case FormulaKind::Probabilistic: return fn(*f.get_if<Formula::Probabilistic>()->body);
  }
}

// The canonical text of a tree of n formula and term nodes nests at most
// 3 + 5n deep: no node adds more than five to the deepest count among its
// children (a `not` adds five, a chained operator one besides its operand's,
// and a term in brackets at most two more than its own). Trees this small
// therefore never need the spare form, and most trees printed are this small.
constexpr std::size_t kSmallTree = (kMaxNesting - 3) / 5;

// Whether the tree has at most kSmallTree formula and term nodes; counting
// stops past that.
bool is_small(const Formula& root) {
  struct Node {
    const Formula* f;
    const Expr* e;
  };
  std::array<Node, kSmallTree> stack;
  std::size_t top = 0, seen = 0;
  const auto push = [&](const Formula* f, const Expr* e) {
    if (++seen > kSmallTree) return false;
    stack[top++] = {f, e};
    return true;
  };
  if (!push(&root, nullptr)) return false;
  while (top > 0) {
    const Node n = stack[--top];
    if (n.e) {
      if (const auto* b = n.e->get_if<Expr::Binary>()) {
        if (!push(nullptr, b->left.get()) || !push(nullptr, b->right.get())) return false;
      } else if (const auto* c = n.e->get_if<Expr::Call>()) {
        for (const Expr& a : c->args)
          if (!push(nullptr, &a)) return false;
      }
    } else if (const auto* p = n.f->get_if<Predicate>()) {
      if (!push(nullptr, &p->lhs) || !push(nullptr, &p->rhs)) return false;
    } else {
      bool more = true;
      for_each_child(*n.f, [&](const Formula& c) { more = more && push(&c, nullptr); });
      if (!more) return false;
    }
  }
  return true;
}

// A formula or a term node.
struct NodeRef {
  const Formula* f;
  const Expr* e;
};

// Every formula node and every term node but the leaves, parents before
// their children and the right child before the left, listed without
// recursion. Read backwards, the list gives every node after its children,
// left before right: the order in which both passes below need them.
std::vector<NodeRef> pre_order(const Formula& root) {
  std::vector<NodeRef> order;
  order.reserve(4 * kSmallTree);  // the trees that get here have more than kSmallTree nodes
  std::vector<NodeRef> stack{{&root, nullptr}};
  const auto push = [&](const Expr& e) {
    if (!is_leaf(e)) stack.push_back({nullptr, &e});
  };
  while (!stack.empty()) {
    const NodeRef n = stack.back();
    stack.pop_back();
    order.push_back(n);
    if (n.e) {
      if (const auto* b = n.e->get_if<Expr::Binary>()) {
        push(*b->left);
        push(*b->right);
      } else if (const auto* c = n.e->get_if<Expr::Call>()) {
        for (const Expr& a : c->args) push(a);
      }
    } else if (const auto* p = n.f->get_if<Predicate>()) {
      push(p->lhs);
      push(p->rhs);
    } else {
      for_each_child(*n.f, [&](const Formula& c) { stack.push_back({&c, nullptr}); });
    }
  }
  return order;
}

// The nesting count that the canonical text of a tree reaches, from the
// printer's rules: formula operators fully parenthesised, terms flat where
// precedence allows. One pass over the tree that keeps the results of finished
// subtrees on value stacks, since this runs for every large formula printed.
class CanonicalCost {
 public:
  // Whether the canonical text of the tree listed by `order` (see
  // pre_order) stays within the parser's limit. A subtree never costs more
  // than the whole, so the walk stops at the first subtree past the limit.
  bool fits(const std::vector<NodeRef>& order) {
    constexpr Cost limit = static_cast<Cost>(kMaxNesting);
    for (auto n = order.rbegin(); n != order.rend(); ++n) {
      if ((n->f ? formula(*n->f) : term(*n->e)) > limit) return false;
    }
    // Read from the implication level down to the outermost operator:
    // implication, until and since each add one.
    return plus(3, formulas_.back()) <= limit;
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
  // The costs of `child`, a child of the node at hand: the last child is
  // taken first.
  Term pop_term(const Expr& child) {
    if (is_leaf(child)) return Term{leaf_levels(child), 0};
    const Term t = terms_.back();
    terms_.pop_back();
    return t;
  }

  // Costs are those of the text read at the unary level: every formula's
  // canonical text is an atom or a prefix operator there. Returns the cost.
  Cost formula(const Formula& f) {
    Cost c = 0;
    switch (f.kind()) {
      case FormulaKind::Predicate: {
        const auto& p = std::get<Predicate>(f.node);
        const Term r = pop_term(p.rhs);
        const Term l = pop_term(p.lhs);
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
    return c;
  }

  // Returns the cost at the term's own level, its least.
  Cost term(const Expr& e) {
    Term t;
    std::size_t native = Prim;
    switch (e.kind()) {
      case ExprKind::Literal:
      case ExprKind::Variable: t.at[Prim] = leaf_levels(e)[Prim]; break;  // leaves are not listed
      case ExprKind::Call: {
        const auto& c = *e.get_if<Expr::Call>();
        Cost args = 0;
        for (std::size_t k = c.args.size(); k-- > 0;) args = std::max(args, pop_term(c.args[k]).at[Sum]);
        t.at[Prim] = plus(1, args);
        break;
      }
      case ExprKind::Binary: {
        const auto& b = *e.get_if<Expr::Binary>();
        const Term r = pop_term(*b.right);
        const Term l = pop_term(*b.left);
        const int fam = family(e);
        if (fam == 0) {  // ^: the base a primary, the exponent a power
          native = Pow;
          t.at[Pow] = plus(1, std::max(l.at[Prim], r.at[Pow]));
          break;
        }
        // The whole chain is written flat; the left operand continues it.
        native = fam == 1 ? Sum : Prod;
        const std::size_t operand = fam == 1 ? Prod : Pow;
        const bool continues = family(*b.left) == fam;
        t.chain = continues ? l.chain + 1 : 1;
        const Cost ops = static_cast<Cost>(std::min<std::uint32_t>(t.chain, kCap));
        t.at[native] = std::max(continues ? l.at[native] : l.at[operand], plus(ops, r.at[operand]));
        break;
      }
    }
    fill_levels(t.at, native, kTermEntry, 1);
    terms_.push_back(t);
    return t.at[native];
  }

  std::vector<Cost> formulas_;
  std::vector<Term> terms_;
};

// What the writer needs to know of a node, kept by the node's place in
// post-order (a node's children come just before it, the last child last).
struct NodeInfo {
  std::size_t size = 1;         // listed nodes of its subtree, itself included
  std::uint32_t flat = 0;       // And, Or, +, -, *, /, %: chain operators written flat, this one included
  bool negation_minus = false;  // a negation behind an operator is written -x rather than (0 - x)
  bool negation_alone = false;  // a negation at the sum level is written -x rather than 0 - x
};

// The spare form's costs: one pass over the tree, finished subtrees on value
// stacks, and each chain split found by ChainSplits.
class Costs {
 public:
  std::vector<NodeInfo> nodes;  // in post-order
  Cost root = 0;                // the whole spare form, read at the implication level

  // `order` lists the tree as pre_order does.
  void run(const std::vector<NodeRef>& order) {
    nodes.reserve(order.size());
    for (auto n = order.rbegin(); n != order.rend(); ++n) {
      if (n->f) formula(*n->f);
      else term(*n->e);
    }
    root = formulas_.back().spare[Imp];
  }

 private:
  struct FormulaCost {
    std::array<Cost, 7> spare{};  // by the level it is read at
    std::size_t size = 1;
    bool chain = false;  // And, Or: the current chain of `chains_` is this node's
  };
  struct TermCost {
    std::array<Cost, 4> spare{};
    std::size_t size = 1;
    bool chain = false;  // +, -, *, /, %
  };

  // A parent takes its children's costs last child first. A chained child's
  // chain ends there unless the parent continues it.
  FormulaCost pop_formula(bool continue_chain = false) {
    const FormulaCost c = formulas_.back();
    formulas_.pop_back();
    if (c.chain && !continue_chain) chains_.end();
    return c;
  }
  TermCost pop_term(const Expr& child, bool continue_chain = false) {
    if (is_leaf(child)) return TermCost{leaf_levels(child), 0, false};
    const TermCost c = terms_.back();
    terms_.pop_back();
    if (c.chain && !continue_chain) chains_.end();
    return c;
  }

  void formula(const Formula& f) {
    FormulaCost c;
    NodeInfo info;
    const Level native = native_level(f.kind());
    Cost& own = c.spare[native];
    switch (f.kind()) {
      case FormulaKind::Predicate: {
        const auto& p = std::get<Predicate>(f.node);
        const TermCost r = pop_term(p.rhs), l = pop_term(p.lhs);
        own = plus(1, std::max(l.spare[Sum], r.spare[Sum]));
        c.size += l.size + r.size;
        break;
      }
      case FormulaKind::Not: {
        const FormulaCost child = pop_formula();
        own = plus(1, child.spare[Atm]);
        c.size += child.size;
        break;
      }
      case FormulaKind::Probabilistic: {
        const FormulaCost body = pop_formula();
        own = plus(1, body.spare[Imp]);
        c.size += body.size;
        break;
      }
      case FormulaKind::Next:
      case FormulaKind::Always:
      case FormulaKind::Eventually:
      case FormulaKind::Historically:
      case FormulaKind::Once: {
        const FormulaCost body = pop_formula();
        own = body.spare[Atm];
        c.size += body.size;
        break;
      }
      case FormulaKind::Since: {
        const FormulaCost r = pop_formula(), l = pop_formula();
        own = plus(1, std::max(l.spare[Una], r.spare[Sin]));
        c.size += l.size + r.size;
        break;
      }
      case FormulaKind::Until: {
        const FormulaCost r = pop_formula(), l = pop_formula();
        own = plus(1, std::max(l.spare[Sin], r.spare[Unt]));
        c.size += l.size + r.size;
        break;
      }
      case FormulaKind::Implies: {
        const FormulaCost r = pop_formula(), l = pop_formula();
        own = plus(1, std::max(l.spare[Dis], r.spare[Imp]));
        c.size += l.size + r.size;
        break;
      }
      case FormulaKind::And:
      case FormulaKind::Or: {
        const Level operand = f.kind() == FormulaKind::And ? Unt : Con;
        const FormulaCost r = pop_formula();
        const bool continues = (*left_of(f))->kind() == f.kind();
        const FormulaCost l = pop_formula(continues);
        if (!continues) chains_.start();
        const auto [cost, s] = chains_.add(l.spare[operand], r.spare[operand]);
        own = cost;
        info.flat = s;
        c.chain = true;
        c.size += l.size + r.size;
        break;
      }
    }
    fill_levels(c.spare, native, kLevelEntry, kLevelEntry[Atm]);
    info.size = c.size;
    nodes.push_back(info);
    formulas_.push_back(c);
  }

  void term(const Expr& e) {
    TermCost c;
    NodeInfo info;
    switch (e.kind()) {
      case ExprKind::Literal:
      case ExprKind::Variable: c.spare = leaf_levels(e); break;  // leaves are not listed
      case ExprKind::Call: {
        const auto& call = *e.get_if<Expr::Call>();
        Cost args = 0;
        for (std::size_t k = call.args.size(); k-- > 0;) {
          const TermCost a = pop_term(call.args[k]);
          args = std::max(args, a.spare[Sum]);
          c.size += a.size;
        }
        c.spare[Prim] = plus(1, args);
        fill_levels(c.spare, Prim, kTermEntry, 1);
        break;
      }
      case ExprKind::Binary: {
        const auto& b = *e.get_if<Expr::Binary>();
        const int fam = family(e);
        const TermCost r = pop_term(*b.right);
        if (fam == 0) {  // ^, right-associative
          const TermCost l = pop_term(*b.left);
          c.spare[Pow] = plus(1, std::max(l.spare[Prim], r.spare[Pow]));
          c.size += l.size + r.size;
          fill_levels(c.spare, Pow, kTermEntry, 1);
          break;
        }
        const TermLevel native = fam == 1 ? Sum : Prod;
        const TermLevel operand = fam == 1 ? Prod : Pow;
        // Chains may be split.
        const bool continues = family(*b.left) == fam;
        const TermCost l = pop_term(*b.left, continues);
        if (!continues) chains_.start();
        const auto [cost, s] = chains_.add(l.spare[operand], r.spare[operand]);
        info.flat = s;
        c.chain = true;
        c.size += l.size + r.size;
        c.spare[native] = cost;
        fill_levels(c.spare, native, kTermEntry, 1);
        if (is_negation(e)) {
          // -x: the minus is a primary, and x one too.
          const Cost minus = plus(1, r.spare[Prim]);
          if (minus < c.spare[Prim]) {
            info.negation_minus = true;
            c.spare[Prim] = minus;
            for (std::size_t k = Prim; k-- > Sum;) {
              if (k == Sum) {
                const Cost alone = plus(kTermEntry[Sum], c.spare[Prod]);
                if (alone < c.spare[Sum]) {
                  info.negation_alone = true;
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
    info.size = c.size;
    nodes.push_back(info);
    terms_.push_back(c);
  }

  std::vector<FormulaCost> formulas_;
  std::vector<TermCost> terms_;
  ChainSplits chains_;
};

// Writes the spare form from a work list, as the canonical printer does.
class SpareWriter {
 public:
  SpareWriter(const Costs& costs, std::string& out) : nodes_(costs.nodes), out_(out) {}

  void run(const Formula& root) {
    items_.push_back(Item::formula(&root, nodes_.size() - 1, Imp));
    while (!items_.empty()) {
      const Item it = items_.back();
      items_.pop_back();
      switch (it.kind) {
        case Item::Text: out_.append(static_cast<const char*>(it.ptr), it.n); break;
        case Item::Number: append_float(out_, it.number); break;
        case Item::Window: static_cast<const Interval*>(it.ptr)->fmt(out_); break;
        case Item::Term: expand(*static_cast<const Expr*>(it.ptr), it.n, static_cast<TermLevel>(it.level)); break;
        case Item::Node: expand(*static_cast<const Formula*>(it.ptr), it.n, static_cast<Level>(it.level)); break;
      }
    }
  }

 private:
  struct Item {
    enum Kind : std::uint8_t { Text, Number, Window, Term, Node } kind;
    std::uint8_t level = 0;
    const void* ptr = nullptr;  // the text, window, term or formula
    std::size_t n = 0;          // a text's length; a node's place in post-order
    double number = 0.0;

    static Item of(std::string_view s) { return Item{Text, 0, s.data(), s.size()}; }
    static Item of(double v) { return Item{Number, 0, nullptr, 0, v}; }
    static Item of(const Interval* i) { return Item{Window, 0, i}; }
    static Item term(const Expr* e, std::size_t at, TermLevel l) { return Item{Term, l, e, at}; }
    static Item formula(const Formula* f, std::size_t at, Level l) { return Item{Node, l, f, at}; }
  };

  // A node's children come just before it in post-order, the last child
  // last. Taken from the last one back, each child is at `next`, and the
  // child before it just before its subtree. Leaves are not listed: they have
  // no place and take none.
  std::size_t take(std::size_t& next) const {
    const std::size_t at = next;
    next -= nodes_[at].size;
    return at;
  }
  std::size_t take(const Expr& child, std::size_t& next) const { return is_leaf(child) ? 0 : take(next); }

  void emit(std::initializer_list<Item> parts) {
    for (auto it = parts.end(); it != parts.begin();) items_.push_back(*--it);
  }

  void expand(const Formula& f, std::size_t at, Level level) {
    using S = std::string_view;
    if (level > native_level(f.kind())) {
      emit({Item::of(S("(")), Item::formula(&f, at, Imp), Item::of(S(")"))});
      return;
    }
    std::size_t next = at - 1;
    switch (f.kind()) {
      case FormulaKind::Predicate: {
        const auto& p = std::get<Predicate>(f.node);
        const std::size_t rhs = take(p.rhs, next);
        emit({Item::term(&p.lhs, take(p.lhs, next), Sum), Item::of(S(" ")), Item::of(comparison_symbol(p.op)),
              Item::of(S(" ")), Item::term(&p.rhs, rhs, Sum)});
        return;
      }
      case FormulaKind::Not:
        emit({Item::of(S("not ")), Item::formula(std::get<Formula::Not>(f.node).child.get(), next, Atm)});
        return;
      case FormulaKind::Next:
        emit({Item::of(S("next ")), Item::formula(std::get<Formula::Next>(f.node).child.get(), next, Atm)});
        return;
      case FormulaKind::Always: return prefix(std::get<Formula::Always>(f.node), next, "always");
      case FormulaKind::Eventually: return prefix(std::get<Formula::Eventually>(f.node), next, "eventually");
      case FormulaKind::Historically: return prefix(std::get<Formula::Historically>(f.node), next, "historically");
      case FormulaKind::Once: return prefix(std::get<Formula::Once>(f.node), next, "once");
      case FormulaKind::Probabilistic: {
        const auto& p = std::get<Formula::Probabilistic>(f.node);
        emit({Item::of(S("P")), Item::of(probability_comparison_symbol(p.op)), Item::of(p.threshold),
              Item::of(S("(")), Item::formula(p.body.get(), next, Imp), Item::of(S(")"))});
        return;
      }
      case FormulaKind::Since: {
        const auto& n = std::get<Formula::Since>(f.node);
        const std::size_t right = take(next);
        emit({Item::formula(n.left.get(), take(next), Una), Item::of(S(" since")), Item::of(&n.interval),
              Item::of(S(" ")), Item::formula(n.right.get(), right, Sin)});
        return;
      }
      case FormulaKind::Until: {
        const auto& n = std::get<Formula::Until>(f.node);
        const std::size_t right = take(next);
        emit({Item::formula(n.left.get(), take(next), Sin), Item::of(S(" until")), Item::of(&n.interval),
              Item::of(S(" ")), Item::formula(n.right.get(), right, Unt)});
        return;
      }
      case FormulaKind::Implies: {
        const auto& n = std::get<Formula::Implies>(f.node);
        const std::size_t right = take(next);
        emit({Item::formula(n.left.get(), take(next), Dis), Item::of(S(" implies ")),
              Item::formula(n.right.get(), right, Imp)});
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
        std::size_t index = at;
        for (std::uint32_t k = nodes_[at].flat; k-- > 0;) {
          next = index - 1;
          items_.push_back(Item::formula(&right_of(*node), take(next), operand));
          items_.push_back(Item::of(word));
          node = left_of(*node)->get();
          index = take(next);
        }
        items_.push_back(Item::formula(node, index, operand));
        return;
      }
    }
  }

  template <class N>
  void prefix(const N& n, std::size_t body, std::string_view word) {
    emit({Item::of(word), Item::of(&n.interval), Item::of(std::string_view(" ")),
          Item::formula(n.body.get(), body, Atm)});
  }

  void expand(const Expr& e, std::size_t at, TermLevel level) {
    using S = std::string_view;
    std::size_t next = at - 1;
    switch (e.kind()) {
      case ExprKind::Literal: append_float(out_, e.get_if<Expr::Literal>()->value); return;
      case ExprKind::Variable: out_ += e.get_if<Expr::Variable>()->name; return;
      case ExprKind::Call: {
        const auto& c = *e.get_if<Expr::Call>();
        out_ += c.name;
        out_ += '(';
        items_.push_back(Item::of(S(")")));
        for (std::size_t i = c.args.size(); i-- > 0;) {
          items_.push_back(Item::term(&c.args[i], take(c.args[i], next), Sum));
          if (i > 0) items_.push_back(Item::of(S(", ")));
        }
        return;
      }
      case ExprKind::Binary: break;
    }
    const auto& b = *e.get_if<Expr::Binary>();
    const int fam = family(e);
    const NodeInfo& info = nodes_[at];
    if (is_negation(e) && (level == Sum ? info.negation_alone : info.negation_minus)) {
      emit({Item::of(S("-")), Item::term(b.right.get(), take(*b.right, next), Prim)});
      return;
    }
    const TermLevel native = fam == 0 ? Pow : fam == 1 ? Sum : Prod;
    if (level > native) {
      emit({Item::of(S("(")), Item::term(&e, at, Sum), Item::of(S(")"))});
      return;
    }
    if (fam == 0) {
      const std::size_t right = take(*b.right, next);
      emit({Item::term(b.left.get(), take(*b.left, next), Prim), Item::of(S(" ^ ")),
            Item::term(b.right.get(), right, Pow)});
      return;
    }
    const TermLevel operand = fam == 1 ? Prod : Pow;
    const Expr* node = &e;
    std::size_t index = at;
    for (std::uint32_t k = info.flat; k-- > 0;) {
      const auto& nb = *node->get_if<Expr::Binary>();
      next = index - 1;
      items_.push_back(Item::term(nb.right.get(), take(*nb.right, next), operand));
      items_.push_back(Item::of(S(" ")));
      items_.push_back(Item::of(binary_op_symbol(nb.op)));
      items_.push_back(Item::of(S(" ")));
      node = nb.left.get();
      index = take(*node, next);
    }
    items_.push_back(Item::term(node, index, operand));
  }

  const std::vector<NodeInfo>& nodes_;
  std::string& out_;
  std::vector<Item> items_;
};

}  // namespace

std::optional<std::string> spare_form(const Formula& formula) {
  if (is_small(formula)) return std::nullopt;
  const std::vector<NodeRef> order = pre_order(formula);
  if (CanonicalCost().fits(order)) return std::nullopt;
  Costs costs;
  costs.run(order);
  if (costs.root > static_cast<Cost>(kMaxNesting)) return std::nullopt;
  std::string out;
  SpareWriter(costs, out).run(formula);
  return out;
}

}  // namespace kv
