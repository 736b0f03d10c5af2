/*
 * Gives formula and term trees their value behaviour and answers queries about them: validated
 * windows, deep copies, teardown, bit-for-bit equality, depth and height, variable lists and
 * operator tests. The walks keep their own vector as a stack instead of recursing. Copies are
 * built post-order onto a `done` stack, so a parent is assembled only after its children's copies
 * are complete. Destructors detach descendants onto a work list so that each node dies with no
 * children. Formula walks go through `children()` and `interval()`, which find fields by name, so
 * every node struct with `child`, `body`, `left`/`right` or `interval` is handled by the same
 * code.
 */
#include "formula/model.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "util/display.hpp"

namespace kv {

// `kind()` casts the variant index straight to the enum, so these spot checks fail the build if
// the alternative order drifts from the enum codes.
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(ExprKind::Variable), Expr::Node>,
                             Expr::Variable>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(FormulaKind::Until), Formula::Node>,
                             Formula::Until>);
static_assert(std::is_same_v<
              std::variant_alternative_t<static_cast<std::size_t>(FormulaKind::Probabilistic), Formula::Node>,
              Formula::Probabilistic>);

namespace {

// Compares raw bit patterns rather than using `==`: -0.0 (sign bit set) differs from 0.0, and a
// NaN equals a NaN with the same bits.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

}  // namespace

// ---------------------------------------------------------------- Interval

Result<Interval> Interval::make(double lower, std::optional<double> upper) {
  static const char* kContext = "interval";
  // `!isfinite` rejects NaN and both infinities. `-0.0 < 0.0` is false, so make(-0.0, 5) succeeds
  // while make(-1, nullopt) fails.
  if (!std::isfinite(lower) || lower < 0.0) {
    return fail(CoreError::invalid_config(
        "an interval lower bound must be finite and at least 0, found " + fmt_float(lower), kContext));
  }
  // A window with no upper bound is unbounded, and there is nothing to order it against.
  if (!upper) return Interval{lower, std::nullopt};
  if (!std::isfinite(*upper)) {
    return fail(CoreError::invalid_config(
        "an interval upper bound must be finite; leave it unbounded for inf, found " + fmt_float(*upper), kContext));
  }
  // Equal bounds pass, so [2, 2] is accepted and [3, 2] fails.
  if (lower > *upper) return fail(CoreError::invalid_config(interval_order_message(lower, *upper), kContext));
  return Interval{lower, upper};
}

std::string interval_order_message(double lower, double upper) {
  return "interval lower bound " + fmt_float(lower) + " is greater than upper bound " + fmt_float(upper);
}

bool operator==(const Interval& a, const Interval& b) {
  // The lower bits and the presence of `upper` must match; after that, a missing `a.upper` means
  // `b.upper` is missing too.
  if (!same_bits(a.lower, b.lower) || a.upper.has_value() != b.upper.has_value()) return false;
  return !a.upper || same_bits(*a.upper, *b.upper);
}

// ---------------------------------------------------------------- Expr

namespace {

// Moves the children of `e` out into `work`, leaving `e` childless. The caller
// then lets `e` go; since it has no children, its destructor does no walk.
void take_children(Expr& e, std::vector<Expr>& work) {
  // Literals and variables have no children and are left as they are. The resets free the
  // moved-from shells, which are now childless, so their destructors return at once.
  if (auto* b = std::get_if<Expr::Binary>(&e.node)) {
    if (b->left) work.push_back(std::move(*b->left));
    if (b->right) work.push_back(std::move(*b->right));
    b->left.reset();
    b->right.reset();
  } else if (auto* c = std::get_if<Expr::Call>(&e.node)) {
    for (Expr& a : c->args) work.push_back(std::move(a));
    c->args.clear();
  }
}

// True when a child has children of its own. For trees at most two levels deep, ordinary member
// destruction recurses only one level, so the destructor can skip its work list. A null pointer
// counts as a leaf, which covers moved-from shells.
bool has_grandchildren(const Expr& e) {
  auto is_leaf = [](const Expr* x) {
    if (!x) return true;
    if (auto* b = std::get_if<Expr::Binary>(&x->node)) return !b->left && !b->right;
    if (auto* c = std::get_if<Expr::Call>(&x->node)) return c->args.empty();
    return true;
  };
  if (auto* b = std::get_if<Expr::Binary>(&e.node)) return !is_leaf(b->left.get()) || !is_leaf(b->right.get());
  if (auto* c = std::get_if<Expr::Call>(&e.node)) {
    for (const Expr& a : c->args)
      if (!is_leaf(&a)) return true;
  }
  return false;
}

// Post-order copy: children are copied onto `done` before their parent is
// assembled from them.
Expr copy_expr(const Expr& root) {
  // `expanded` marks a frame whose children are already queued. On its second visit, their copies
  // sit on top of `done`.
  struct Frame {
    const Expr* e;
    bool expanded;
  };
  std::vector<Frame> todo{{&root, false}};
  std::vector<Expr> done;
  while (!todo.empty()) {
    Frame& f = todo.back();
    const Expr& e = *f.e;
    if (!f.expanded) {
      f.expanded = true;
      if (auto* b = std::get_if<Expr::Binary>(&e.node)) {
        // Right is pushed before left so that left is copied first and sits lower on `done`.
        todo.push_back({b->right.get(), false});
        todo.push_back({b->left.get(), false});
        continue;
      }
      if (auto* c = std::get_if<Expr::Call>(&e.node)) {
        for (auto it = c->args.rbegin(); it != c->args.rend(); ++it) todo.push_back({&*it, false});
        continue;
      }
    }
    // A leaf reaches this point on its first visit; an inner node reaches it on its second.
    todo.pop_back();
    if (auto* b = std::get_if<Expr::Binary>(&e.node)) {
      // Right is popped first because it was finished last. For `a + b`, `done` ends as [a', b'],
      // so right = b' and left = a'.
      auto right = std::make_unique<Expr>(std::move(done.back()));
      done.pop_back();
      auto left = std::make_unique<Expr>(std::move(done.back()));
      done.pop_back();
      done.emplace_back(Expr::Node(Expr::Binary{b->op, std::move(left), std::move(right)}));
    } else if (auto* c = std::get_if<Expr::Call>(&e.node)) {
      std::size_t n = c->args.size();
      std::vector<Expr> args;
      args.reserve(n);
      // The last n entries of `done` are the argument copies, in order. A call with no arguments
      // takes none.
      for (std::size_t i = done.size() - n; i < done.size(); ++i) args.push_back(std::move(done[i]));
      done.resize(done.size() - n);
      done.emplace_back(Expr::Node(Expr::Call{c->name, std::move(args)}));
    } else if (auto* l = std::get_if<Expr::Literal>(&e.node)) {
      done.emplace_back(Expr::Node(*l));
    } else {
      done.emplace_back(Expr::Node(std::get<Expr::Variable>(e.node)));
    }
  }
  // Only the root's copy is left on `done` at this point.
  return std::move(done.back());
}

}  // namespace

Expr Expr::literal(double value) { return Expr(Node(Literal{value})); }

Expr Expr::variable(std::string name) { return Expr(Node(Variable{std::move(name)})); }

Expr Expr::binary(BinaryOp op, Expr left, Expr right) {
  return Expr(Node(Binary{op, std::make_unique<Expr>(std::move(left)), std::make_unique<Expr>(std::move(right))}));
}

Expr Expr::call(std::string name, std::vector<Expr> args) {
  return Expr(Node(Call{std::move(name), std::move(args)}));
}

// Builds the copy without recursion, then takes it over with the defaulted move constructor.
Expr::Expr(const Expr& other) : Expr(copy_expr(other)) {}

Expr& Expr::operator=(const Expr& other) {
  // The copy is complete before `*this` changes, and self-assignment is skipped.
  if (this != &other) *this = copy_expr(other);
  return *this;
}

Expr& Expr::operator=(Expr&& other) noexcept {
  // `other` may live inside the tree being replaced; detach it first.
  Node taken = std::move(other.node);
  node = std::move(taken);
  return *this;
}

Expr::~Expr() {
  // Shallow trees fall through to default member destruction.
  if (!has_grandchildren(*this)) return;
  std::vector<Expr> work;
  take_children(*this, work);
  while (!work.empty()) {
    // Each node popped here gives its children to `work` and then dies childless at the end of the
    // iteration.
    Expr current = std::move(work.back());
    work.pop_back();
    take_children(current, work);
  }
}

bool operator==(const Expr& a, const Expr& b) {
  std::vector<std::pair<const Expr*, const Expr*>> todo{{&a, &b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    // The indices are compared first, so the `std::get` calls on `y` below cannot fail.
    if (x->node.index() != y->node.index()) return false;
    switch (x->kind()) {
      case ExprKind::Binary: {
        auto& p = std::get<Expr::Binary>(x->node);
        auto& q = std::get<Expr::Binary>(y->node);
        if (p.op != q.op) return false;
        // Right is pushed before left, so the left subtrees are compared first.
        todo.push_back({p.right.get(), q.right.get()});
        todo.push_back({p.left.get(), q.left.get()});
        break;
      }
      case ExprKind::Call: {
        auto& p = std::get<Expr::Call>(x->node);
        auto& q = std::get<Expr::Call>(y->node);
        if (p.name != q.name || p.args.size() != q.args.size()) return false;
        // Arguments are pushed in reverse so that they are compared in order.
        for (std::size_t i = p.args.size(); i-- > 0;) todo.push_back({&p.args[i], &q.args[i]});
        break;
      }
      case ExprKind::Literal:
        // Comparing by bits makes identical NaN literals equal and keeps 0 apart from -0.
        if (!same_bits(std::get<Expr::Literal>(x->node).value, std::get<Expr::Literal>(y->node).value)) return false;
        break;
      case ExprKind::Variable:
        if (std::get<Expr::Variable>(x->node).name != std::get<Expr::Variable>(y->node).name) return false;
        break;
    }
  }
  return true;
}

bool operator==(const Predicate& a, const Predicate& b) { return a.op == b.op && a.lhs == b.lhs && a.rhs == b.rhs; }

// ---------------------------------------------------------------- Formula

namespace {

// Calls `f` on every child box of the node, left before right.
template <class F>
void visit_boxes(Formula::Node& node, F&& f) {
  // Fields are found by name: `child` for Not and Next, `body` for unary windows and
  // Probabilistic, `left` and `right` for binary nodes. A Predicate has `lhs`/`rhs`, not boxes, so
  // it gets no calls.
  std::visit(
      [&](auto& n) {
        if constexpr (requires { n.child; }) f(n.child);
        if constexpr (requires { n.body; }) f(n.body);
        if constexpr (requires { n.left; }) {
          f(n.left);
          f(n.right);
        }
      },
      node);
}

Formula::Box box(Formula f) { return std::make_unique<Formula>(std::move(f)); }

// The node with the same scalar contents as `n` and the given children.
Formula::Node rebuild(const Formula::Node& n, Formula::Box first, Formula::Box second) {
  // Relies on the variant order matching FormulaKind, which the static_asserts above check in
  // part. The throw is reached only if the index matches none of the cases.
  switch (static_cast<FormulaKind>(n.index())) {
    // A predicate has no boxes; copying it goes through Expr's copy constructor, which copies
    // without recursion.
    case FormulaKind::Predicate: return std::get<Predicate>(n);  // copies the terms (iteratively)
    case FormulaKind::Not: return Formula::Not{std::move(first)};
    case FormulaKind::And: return Formula::And{std::move(first), std::move(second)};
    case FormulaKind::Or: return Formula::Or{std::move(first), std::move(second)};
    case FormulaKind::Implies: return Formula::Implies{std::move(first), std::move(second)};
    case FormulaKind::Always: return Formula::Always{std::get<Formula::Always>(n).interval, std::move(first)};
    case FormulaKind::Eventually:
      return Formula::Eventually{std::get<Formula::Eventually>(n).interval, std::move(first)};
    case FormulaKind::Until:
      return Formula::Until{std::get<Formula::Until>(n).interval, std::move(first), std::move(second)};
    case FormulaKind::Next: return Formula::Next{std::move(first)};
    case FormulaKind::Since:
      return Formula::Since{std::get<Formula::Since>(n).interval, std::move(first), std::move(second)};
    case FormulaKind::Historically:
      return Formula::Historically{std::get<Formula::Historically>(n).interval, std::move(first)};
    case FormulaKind::Once: return Formula::Once{std::get<Formula::Once>(n).interval, std::move(first)};
    case FormulaKind::Probabilistic: {
      auto& p = std::get<Formula::Probabilistic>(n);
      return Formula::Probabilistic{p.op, p.threshold, std::move(first)};
    }
  }
  throw InternalFault("formula node of unknown kind");
}

// Uses the same post-order scheme as `copy_expr`, driven by `children()`. Predicates have no
// children, so they are rebuilt on their first visit.
Formula copy_formula(const Formula& root) {
  struct Frame {
    const Formula* f;
    bool expanded;
  };
  std::vector<Frame> todo{{&root, false}};
  std::vector<Formula::Box> done;
  while (!todo.empty()) {
    Frame& fr = todo.back();
    const Formula& f = *fr.f;
    Formula::Children kids = f.children();
    if (!fr.expanded && kids.count > 0) {
      fr.expanded = true;
      for (std::size_t i = kids.count; i-- > 0;) todo.push_back({kids.items[i], false});
      continue;
    }
    todo.pop_back();
    Formula::Box first, second;
    if (kids.count == 2) {
      // For a binary node the right copy was finished last, so it is popped before the left.
      second = std::move(done.back());
      done.pop_back();
    }
    if (kids.count >= 1) {
      first = std::move(done.back());
      done.pop_back();
    }
    // `rebuild` takes the interval, operator and threshold from the source node and the boxes from
    // `done`.
    done.push_back(std::make_unique<Formula>(rebuild(f.node, std::move(first), std::move(second))));
  }
  return std::move(*done.back());
}

}  // namespace

// Each builder moves its operands into fresh boxes, so the new node owns them exclusively.
Formula Formula::make_predicate(Expr lhs, Comparison op, Expr rhs) {
  return Formula(Node(Predicate{std::move(lhs), op, std::move(rhs)}));
}
Formula Formula::make_not(Formula child) { return Formula(Node(Not{box(std::move(child))})); }
Formula Formula::make_and(Formula left, Formula right) {
  return Formula(Node(And{box(std::move(left)), box(std::move(right))}));
}
Formula Formula::make_or(Formula left, Formula right) {
  return Formula(Node(Or{box(std::move(left)), box(std::move(right))}));
}
Formula Formula::make_implies(Formula left, Formula right) {
  return Formula(Node(Implies{box(std::move(left)), box(std::move(right))}));
}
Formula Formula::make_always(Interval interval, Formula body) {
  return Formula(Node(Always{interval, box(std::move(body))}));
}
Formula Formula::make_eventually(Interval interval, Formula body) {
  return Formula(Node(Eventually{interval, box(std::move(body))}));
}
Formula Formula::make_until(Interval interval, Formula left, Formula right) {
  return Formula(Node(Until{interval, box(std::move(left)), box(std::move(right))}));
}
Formula Formula::make_next(Formula child) { return Formula(Node(Next{box(std::move(child))})); }
Formula Formula::make_since(Interval interval, Formula left, Formula right) {
  return Formula(Node(Since{interval, box(std::move(left)), box(std::move(right))}));
}
Formula Formula::make_historically(Interval interval, Formula body) {
  return Formula(Node(Historically{interval, box(std::move(body))}));
}
Formula Formula::make_once(Interval interval, Formula body) {
  return Formula(Node(Once{interval, box(std::move(body))}));
}
Formula Formula::make_probabilistic(ProbabilityComparison op, double threshold, Formula body) {
  return Formula(Node(Probabilistic{op, threshold, box(std::move(body))}));
}

// Mirrors Expr: copy without recursion, then move into place.
Formula::Formula(const Formula& other) : Formula(copy_formula(other)) {}

Formula& Formula::operator=(const Formula& other) {
  if (this != &other) *this = copy_formula(other);
  return *this;
}

Formula& Formula::operator=(Formula&& other) noexcept {
  // `other` may live inside the tree being replaced; detach it first.
  Node taken = std::move(other.node);
  node = std::move(taken);
  return *this;
}

Formula::~Formula() {
  bool grandchildren = false;
  // Predicate children own only terms, and Expr's destructor handles those without recursion, so
  // they do not force the work list. The null check covers moved-from boxes.
  for (const Formula* c : children())
    if (c && c->kind() != FormulaKind::Predicate) grandchildren = true;
  if (!grandchildren) return;
  // Detach every descendant onto a work list so that each node dies with no
  // children of its own: no recursion whatever the depth.
  std::vector<Box> work;
  visit_boxes(node, [&](Box& b) {
    if (b) work.push_back(std::move(b));
  });
  while (!work.empty()) {
    Box current = std::move(work.back());
    work.pop_back();
    // Each box popped gives up its children before it is destroyed at the end of the iteration.
    visit_boxes(current->node, [&](Box& b) {
      if (b) work.push_back(std::move(b));
    });
  }
}

Formula::Children Formula::children() const {
  Children c;
  std::visit(
      [&](const auto& n) {
        // `count` never exceeds 2, since a node has either one box or a left and right pair.
        if constexpr (requires { n.child; }) c.items[c.count++] = n.child.get();
        if constexpr (requires { n.body; }) c.items[c.count++] = n.body.get();
        if constexpr (requires { n.left; }) {
          c.items[c.count++] = n.left.get();
          c.items[c.count++] = n.right.get();
        }
      },
      node);
  return c;
}

const Interval* Formula::interval() const {
  return std::visit(
      [](const auto& n) -> const Interval* {
        // Probabilistic, Not, Next and the Boolean nodes have no `interval` field and yield null.
        if constexpr (requires { n.interval; }) return &n.interval;
        else return nullptr;
      },
      node);
}

bool operator==(const Formula& a, const Formula& b) {
  std::vector<std::pair<const Formula*, const Formula*>> todo{{&a, &b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (x->node.index() != y->node.index()) return false;
    // A predicate ends its branch, because its terms are compared by `Predicate`'s own equality.
    if (auto* p = x->get_if<Predicate>()) {
      if (!(*p == std::get<Predicate>(y->node))) return false;
      continue;
    }
    if (auto* p = x->get_if<Formula::Probabilistic>()) {
      auto& q = std::get<Formula::Probabilistic>(y->node);
      if (p->op != q.op || !same_bits(p->threshold, q.threshold)) return false;
    }
    // The indices match, so `y->interval()` is non-null whenever `x`'s is.
    if (const Interval* i = x->interval()) {
      if (!(*i == *y->interval())) return false;
    }
    Formula::Children cx = x->children(), cy = y->children();
    // Pairs are pushed in reverse so that left subtrees are compared first.
    for (std::size_t i = cx.count; i-- > 0;) todo.push_back({cx.items[i], cy.items[i]});
  }
  return true;
}

// ---------------------------------------------------------------- queries

std::size_t formula_depth(const Formula& formula) {
  // The root has depth 1. Predicates have no formula children, so terms never add to the depth:
  // G(x < 1) gives 2.
  std::vector<std::pair<const Formula*, std::size_t>> todo{{&formula, 1}};
  std::size_t deepest = 0;
  while (!todo.empty()) {
    auto [f, d] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, d);
    for (const Formula* c : f->children()) todo.push_back({c, d + 1});
  }
  return deepest;
}

namespace {

// Pushes the terms below `e` (not `e` itself) with their height.
template <class Push>
void push_subterms(const Expr& e, std::size_t h, Push&& push) {
  // Each subterm is one level below `e`, so it gets h + 1.
  if (auto* b = e.get_if<Expr::Binary>()) {
    push(b->left.get(), h + 1);
    push(b->right.get(), h + 1);
  } else if (auto* c = e.get_if<Expr::Call>()) {
    for (const Expr& a : c->args) push(&a, h + 1);
  }
}

// `base` is the height given to `term` itself. The result is base plus the term's longest path
// below it.
std::size_t expr_height_from(const Expr& term, std::size_t base) {
  std::vector<std::pair<const Expr*, std::size_t>> todo{{&term, base}};
  std::size_t tallest = 0;
  while (!todo.empty()) {
    auto [e, h] = todo.back();
    todo.pop_back();
    tallest = std::max(tallest, h);
    push_subterms(*e, h, [&](const Expr* x, std::size_t hx) { todo.push_back({x, hx}); });
  }
  return tallest;
}

}  // namespace

std::size_t expr_height(const Expr& term) { return expr_height_from(term, 1); }

// A predicate's terms start one level below it. `x < 1` at the root gives 2, and G(x < 1) gives 3.
std::size_t formula_height(const Formula& formula) {
  std::vector<std::pair<const Formula*, std::size_t>> todo{{&formula, 1}};
  std::size_t tallest = 0;
  while (!todo.empty()) {
    auto [f, h] = todo.back();
    todo.pop_back();
    if (auto* p = f->get_if<Predicate>()) {
      tallest = std::max({tallest, expr_height_from(p->lhs, h + 1), expr_height_from(p->rhs, h + 1)});
      continue;
    }
    for (const Formula* c : f->children()) todo.push_back({c, h + 1});
  }
  return tallest;
}

void collect_variables(const Expr& term, std::vector<std::string>& names) {
  std::vector<const Expr*> todo{&term};
  while (!todo.empty()) {
    const Expr* e = todo.back();
    todo.pop_back();
    if (auto* b = e->get_if<Expr::Binary>()) {
      // Right is pushed before left, so names come out in tree order.
      todo.push_back(b->right.get());
      todo.push_back(b->left.get());
    } else if (auto* c = e->get_if<Expr::Call>()) {
      for (std::size_t i = c->args.size(); i-- > 0;) todo.push_back(&c->args[i]);
    } else if (auto* v = e->get_if<Expr::Variable>()) {
      names.push_back(v->name);
    }
  }
}

void collect_variables(const Formula& formula, std::vector<std::string>& names) {
  std::vector<const Formula*> todo{&formula};
  while (!todo.empty()) {
    const Formula* f = todo.back();
    todo.pop_back();
    // Terms are walked by the Expr overload; a predicate has no formula children.
    if (auto* p = f->get_if<Predicate>()) {
      collect_variables(p->lhs, names);
      collect_variables(p->rhs, names);
      continue;
    }
    Formula::Children kids = f->children();
    for (std::size_t i = kids.count; i-- > 0;) todo.push_back(kids.items[i]);
  }
}

std::vector<std::string> sorted_variables(const Formula& formula) {
  std::vector<std::string> names;
  collect_variables(formula, names);
  // std::string compares as unsigned bytes: the UTF-8 byte order.
  std::sort(names.begin(), names.end());
  // After sorting, duplicates are adjacent, so `unique` leaves each name once. A formula with no
  // variables gives an empty list.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

namespace {

// Pre-order walk that stops at the first node whose kind satisfies `stop`.
template <class Stop>
bool any_node(const Formula& formula, Stop&& stop) {
  std::vector<const Formula*> todo{&formula};
  while (!todo.empty()) {
    const Formula* f = todo.back();
    todo.pop_back();
    if (stop(f->kind())) return true;
    Formula::Children kids = f->children();
    for (std::size_t i = kids.count; i-- > 0;) todo.push_back(kids.items[i]);
  }
  return false;
}

}  // namespace

bool has_temporal_operator(const Formula& formula) {
  // Past operators count as temporal here; Probabilistic does not.
  return any_node(formula, [](FormulaKind k) {
    switch (k) {
      case FormulaKind::Always:
      case FormulaKind::Eventually:
      case FormulaKind::Until:
      case FormulaKind::Next:
      case FormulaKind::Since:
      case FormulaKind::Historically:
      case FormulaKind::Once: return true;
      default: return false;
    }
  });
}

bool has_future_operator(const Formula& formula) {
  // Since, Historically and Once look backward in time, so they are left out.
  return any_node(formula, [](FormulaKind k) {
    return k == FormulaKind::Always || k == FormulaKind::Eventually || k == FormulaKind::Until ||
           k == FormulaKind::Next;
  });
}

}  // namespace kv
