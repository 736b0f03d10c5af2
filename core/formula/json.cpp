/*
 * Converts formula trees, terms and intervals to and from JSON in which each node is an object
 * with one key naming its variant. The key's value is an array of parts, a struct object or a
 * single value. Writing goes through Writer, which appends fixed text at once and defers child
 * nodes onto an explicit stack, so the stack order decides the output order. Reading is recursive
 * descent over a JsonReader: read_tag picks the variant from a name table, each case reads its
 * parts in order with element checking every array slot, and close_tag ends the tagged object. The
 * name tables map enum values to names in both directions, so their order must match the enums.
 */
#include "formula/json.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace kv {

using json::JResult;
using json::JsonError;
using json::JsonReader;
using json::JStatus;
using json::jfail;

namespace {

// Order must match the case numbers in deserialize_expr: 0 Binary, 1 Call, 2 Literal, 3 Variable.
// Indices 0 and 1 are the tuple variants.
constexpr std::array<std::string_view, 4> kExprNames = {"Binary", "Call", "Literal", "Variable"};
// Indexed by the BinaryOp value when writing, and a read index is cast straight back to BinaryOp,
// so the order must match that enum.
constexpr std::array<std::string_view, 6> kOpNames = {"Add", "Sub", "Mul", "Div", "Mod", "Pow"};
// Indexed by the Comparison value in both directions, the same way as kOpNames.
constexpr std::array<std::string_view, 6> kComparisonNames = {"Less", "LessEqual", "Greater",
                                                               "GreaterEqual", "Equal", "NotEqual"};
// Indexed by ProbabilityComparison and in a different order from kComparisonNames, so the two
// tables cannot stand in for each other.
constexpr std::array<std::string_view, 4> kProbabilityNames = {"GreaterEqual", "Greater", "LessEqual", "Less"};
// Indexed by FormulaKind; deserialize_formula casts the read index straight to FormulaKind, so
// this order must match that enum exactly.
constexpr std::array<std::string_view, 13> kFormulaNames = {
    "Predicate", "Not", "And", "Or", "Implies", "Always", "Eventually", "Until", "Next", "Since",
    "Historically", "Once", "Probabilistic"};

// Writes the name without escaping, so only table names, which need none, are passed here.
void write_name(std::string& out, std::string_view name) {
  out += '"';
  out += name;
  out += '"';
}

// Errors of a bare variant name take their position from the container being
// read around them.
JsonError placed(const JsonReader& r, JsonError e) { return r.fix(std::move(e)); }

// The next element of a tuple-like array, or the invalid-length error. Like a
// missing field, a missing element is found at the closing bracket, and the
// position counts that bracket.
JStatus element(JsonReader& r, std::size_t index, std::string_view what) {
  // The flag tells the reader whether this is the first element. An error is returned when the
  // reader fails, and an invalid-length error when the array has already ended. For example, a
  // Binary array with only two items fails at index 2 with "invalid length 2, expected tuple
  // variant Expr::Binary with 3 elements".
  auto more = r.array_has_next(index == 0);
  if (!more) return jfail(more.error());
  if (!*more) return jfail(r.peek_error("invalid length " + std::to_string(index) + ", expected " + std::string(what)));
  return {};
}

// Pairs with json::open_array: leave restores the reader's nesting only once the closing bracket
// has been accepted.
JStatus close_array(JsonReader& r) {
  if (auto st = r.array_end(); !st) return st;
  r.leave();
  return {};
}

// The writer keeps its pending output on an explicit stack instead of the
// call stack, so that the tallest trees the builders accept are written on a
// small thread stack too: popping a node pushes its parts in reverse order.
class Writer {
 public:
  // Appends to out and never clears it; callers get the new text after whatever out already holds.
  explicit Writer(std::string& out) : out_(out) {}

  void formula(const Formula& f) { items_.push_back(Item::of(&f)); }
  void term(const Expr& e) { items_.push_back(Item::of(&e)); }

  // Items are taken from the back, last in first out. Each expand writes a node's head at once and
  // pushes the rest, so the head text always precedes its children. For Binary(Add, x, y) the
  // output is {"Binary":["Add", then x, then ",", then y, then "]}".
  void run() {
    while (!items_.empty()) {
      const Item it = items_.back();
      items_.pop_back();
      switch (it.kind) {
        case Item::Text: out_ += it.text; break;
        case Item::Term: expand(*it.expr); break;
        case Item::Node: expand(*it.formula); break;
      }
    }
  }

 private:
  // One pending piece: literal text, a term or a formula. The views in text point at string
  // literals or name-table entries, which outlive run.
  struct Item {
    enum Kind : std::uint8_t { Text, Term, Node } kind;
    std::string_view text;
    const Expr* expr = nullptr;
    const Formula* formula = nullptr;

    static Item of(std::string_view s) { return Item{Text, s}; }
    static Item of(const Expr* e) { return Item{Term, {}, e}; }
    static Item of(const Formula* f) { return Item{Node, {}, nullptr, f}; }
  };

  // Pushes parts so that they come out in the order given.
  void emit(std::initializer_list<Item> parts) {
    // Walks the list backwards so that its first part ends on top of the stack and is popped
    // first.
    for (auto it = parts.end(); it != parts.begin();) items_.push_back(*--it);
  }

  void expand(const Expr& expr) {
    using S = std::string_view;
    switch (expr.kind()) {
      case ExprKind::Binary: {
        // Relies on kind() agreeing with the stored alternative; the pointer from get_if is
        // dereferenced without a check.
        const auto& b = *expr.get_if<Expr::Binary>();
        out_ += "{\"Binary\":[";
        write_name(out_, kOpNames[static_cast<std::size_t>(b.op)]);
        out_ += ',';
        // The operator name is written now; the left term, the comma, the right term and the
        // closing text are deferred in that order.
        emit({Item::of(b.left.get()), Item::of(S(",")), Item::of(b.right.get()), Item::of(S("]}"))});
        return;
      }
      case ExprKind::Call: {
        const auto& c = *expr.get_if<Expr::Call>();
        out_ += "{\"Call\":[";
        json::write_string(out_, c.name);
        out_ += ",[";
        // The closing text is pushed first so it pops last. Arguments are pushed from last to
        // first with commas between them. With no arguments the output is {"Call":["f",[]]}.
        items_.push_back(Item::of(S("]]}")));
        for (std::size_t k = c.args.size(); k-- > 0;) {
          items_.push_back(Item::of(&c.args[k]));
          if (k > 0) items_.push_back(Item::of(S(",")));
        }
        return;
      }
      case ExprKind::Literal:
        out_ += "{\"Literal\":";
        json::write_number(out_, expr.get_if<Expr::Literal>()->value);
        out_ += '}';
        return;
      case ExprKind::Variable:
        out_ += "{\"Variable\":";
        json::write_string(out_, expr.get_if<Expr::Variable>()->name);
        out_ += '}';
        return;
    }
  }

  void expand(const Formula& f) {
    using S = std::string_view;
    out_ += '{';
    // The tag name comes from the node's FormulaKind; the variant alternative below then writes
    // the value.
    write_name(out_, kFormulaNames[static_cast<std::size_t>(f.kind())]);
    out_ += ':';
    std::visit(
        [&](const auto& n) {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, Predicate>) {
            out_ += "{\"lhs\":";
            // A predicate is written as a struct object. The final "}}" closes both that object
            // and the tag object: {"Predicate":{"lhs":…,"op":"Less","rhs":…}}.
            emit({Item::of(&n.lhs), Item::of(S(",\"op\":\"")), Item::of(kComparisonNames[static_cast<std::size_t>(n.op)]),
                  Item::of(S("\",\"rhs\":")), Item::of(&n.rhs), Item::of(S("}}"))});
          } else if constexpr (std::is_same_v<T, Formula::Not> || std::is_same_v<T, Formula::Next>) {
            // Not and Next are newtype variants: the child is the tag's whole value, with no array
            // around it.
            emit({Item::of(n.child.get()), Item::of(S("}"))});
          } else if constexpr (std::is_same_v<T, Formula::And> || std::is_same_v<T, Formula::Or> ||
                               std::is_same_v<T, Formula::Implies>) {
            out_ += '[';
            emit({Item::of(n.left.get()), Item::of(S(",")), Item::of(n.right.get()), Item::of(S("]}"))});
          } else if constexpr (std::is_same_v<T, Formula::Until> || std::is_same_v<T, Formula::Since>) {
            out_ += '[';
            // An interval has no child nodes, so it is written at once, ahead of the deferred
            // operands.
            serialize_interval(n.interval, out_);
            out_ += ',';
            emit({Item::of(n.left.get()), Item::of(S(",")), Item::of(n.right.get()), Item::of(S("]}"))});
          } else if constexpr (std::is_same_v<T, Formula::Probabilistic>) {
            out_ += '[';
            write_name(out_, kProbabilityNames[static_cast<std::size_t>(n.op)]);
            out_ += ',';
            // The probability operator and threshold are written at once; only the body is
            // deferred.
            json::write_number(out_, n.threshold);
            out_ += ',';
            emit({Item::of(n.body.get()), Item::of(S("]}"))});
          } else {
            // Handles the remaining alternatives, each of which holds an interval and one body.
            out_ += '[';
            serialize_interval(n.interval, out_);
            out_ += ',';
            emit({Item::of(n.body.get()), Item::of(S("]}"))});
          }
        },
        f.node);
  }

  // The Writer holds a reference to the caller's string and must not outlive it.
  std::string& out_;
  std::vector<Item> items_;
};

}  // namespace

// Appends the term's JSON to out.
void serialize_expr(const Expr& expr, std::string& out) {
  Writer w(out);
  w.term(expr);
  w.run();
}

// Always writes the object form, with null for a missing upper bound, e.g.
// {"lower":0,"upper":null}.
void serialize_interval(const Interval& interval, std::string& out) {
  out += "{\"lower\":";
  json::write_number(out, interval.lower);
  out += ",\"upper\":";
  if (interval.upper) json::write_number(out, *interval.upper);
  else out += "null";
  out += '}';
}

void serialize_formula(const Formula& f, std::string& out) {
  Writer w(out);
  w.formula(f);
  w.run();
}

// ---- Reading. ----

JResult<Expr> deserialize_expr(JsonReader& r) {
  // read_tag reads the variant key and returns its index into kExprNames.
  auto tag = json::read_tag(r, kExprNames);
  if (!tag) return jfail(tag.error());
  const std::size_t kind = tag->index;
  // When read_tag reports the bare form, the error names the form that was required. Binary and
  // Call need a tuple variant; Literal and Variable need a newtype variant.
  if (tag->bare) return jfail(json::bare_variant(kind <= 1 ? "tuple variant" : "newtype variant"));
  Expr out;
  switch (kind) {
    case 0: {  // Binary
      constexpr std::string_view what = "tuple variant Expr::Binary with 3 elements";
      if (auto st = json::open_array(r, "tuple variant Expr::Binary"); !st) return jfail(st.error());
      if (auto st = element(r, 0, what); !st) return jfail(st.error());
      auto op = json::read_unit_variant(r, kOpNames);
      if (!op) return jfail(op.error());
      if (auto st = element(r, 1, what); !st) return jfail(st.error());
      auto left = deserialize_expr(r);
      // An error from a nested term is passed through placed, so the reader sets its position.
      if (!left) return jfail(placed(r, left.error()));
      if (auto st = element(r, 2, what); !st) return jfail(st.error());
      auto right = deserialize_expr(r);
      if (!right) return jfail(placed(r, right.error()));
      if (auto st = close_array(r); !st) return jfail(st.error());
      out = Expr::binary(static_cast<BinaryOp>(*op), std::move(*left), std::move(*right));
      break;
    }
    case 1: {  // Call
      constexpr std::string_view what = "tuple variant Expr::Call with 2 elements";
      if (auto st = json::open_array(r, "tuple variant Expr::Call"); !st) return jfail(st.error());
      if (auto st = element(r, 0, what); !st) return jfail(st.error());
      // The function name must be a JSON string; any other value gives an invalid-type error.
      if (r.skip_ws() != '"') return jfail(r.invalid_type("a string"));
      auto name = r.read_string();
      if (!name) return jfail(name.error());
      std::string fname(*name);
      if (auto st = element(r, 1, what); !st) return jfail(st.error());
      if (auto st = json::open_array(r, "a sequence"); !st) return jfail(st.error());
      std::vector<Expr> args;
      // Reads the argument list to its end; an empty list gives a call with no arguments.
      for (bool first = true;; first = false) {
        auto more = r.array_has_next(first);
        if (!more) return jfail(more.error());
        if (!*more) break;
        auto a = deserialize_expr(r);
        if (!a) return jfail(placed(r, a.error()));
        args.push_back(std::move(*a));
      }
      // The loop has already found the closing bracket of the argument list, so that list is ended
      // by hand: step past the bracket, then leave its nesting. close_array then ends the outer
      // tuple.
      r.bump();
      r.leave();
      if (auto st = close_array(r); !st) return jfail(st.error());
      out = Expr::call(std::move(fname), std::move(args));
      break;
    }
    case 2: {  // Literal
      // Literal is a newtype: its value is the number itself.
      auto v = json::read_f64(r);
      if (!v) return jfail(v.error());
      out = Expr::literal(*v);
      break;
    }
    default: {  // Variable
      if (r.skip_ws() != '"') return jfail(r.invalid_type("a string"));
      auto name = r.read_string();
      if (!name) return jfail(name.error());
      out = Expr::variable(std::string(*name));
      break;
    }
  }
  // Every successful case ends here, closing the single-key tag object.
  if (auto st = json::close_tag(r); !st) return jfail(st.error());
  return out;
}

// Accepts an array [lower, upper] as well as the object form that serialize_interval writes.
JResult<Interval> deserialize_interval(JsonReader& r) {
  int c = r.skip_ws();
  Interval out;
  if (c == '[') {
    constexpr std::string_view what = "struct Interval with 2 elements";
    if (auto st = json::open_array(r, "struct Interval"); !st) return jfail(st.error());
    if (auto st = element(r, 0, what); !st) return jfail(st.error());
    auto lower = json::read_f64(r);
    if (!lower) return jfail(lower.error());
    if (auto st = element(r, 1, what); !st) return jfail(st.error());
    // The upper bound is read as an optional number, matching the null that the writer emits for a
    // missing bound.
    auto upper = json::read_optional_f64(r);
    if (!upper) return jfail(upper.error());
    if (auto st = close_array(r); !st) return jfail(st.error());
    out.lower = *lower;
    out.upper = *upper;
    return out;
  }
  if (c != '{') return jfail(r.invalid_type("struct Interval"));
  if (auto st = json::open_object(r, "struct Interval"); !st) return jfail(st.error());
  // Duplicate fields are rejected and unknown keys are skipped. Keys may come in any order.
  bool have_lower = false, have_upper = false;
  for (bool first = true;; first = false) {
    std::string_view key;
    auto more = r.object_next_key(first, key);
    if (!more) return jfail(more.error());
    if (!*more) break;
    if (key == "lower") {
      if (have_lower) return jfail(r.key_error("duplicate field `lower`"));
      have_lower = true;
      auto v = json::read_f64(r);
      if (!v) return jfail(v.error());
      out.lower = *v;
    } else if (key == "upper") {
      if (have_upper) return jfail(r.key_error("duplicate field `upper`"));
      have_upper = true;
      auto v = json::read_optional_f64(r);
      if (!v) return jfail(v.error());
      out.upper = *v;
    } else if (auto st = r.skip_value(); !st) {
      return jfail(st.error());
    }
  }
  // Only lower is required. A missing upper leaves the value a default-constructed Interval has.
  if (!have_lower) return jfail(r.peek_error("missing field `lower`"));
  // object_next_key stopped at the closing brace, so the code steps past it and leaves the
  // object's nesting by hand.
  r.bump();
  r.leave();
  return out;
}

namespace {

// Accepts an array in the order lhs, op, rhs, or an object with those three keys.
JResult<Predicate> deserialize_predicate(JsonReader& r) {
  int c = r.skip_ws();
  if (c == '[') {
    constexpr std::string_view what = "struct Predicate with 3 elements";
    if (auto st = json::open_array(r, "struct Predicate"); !st) return jfail(st.error());
    if (auto st = element(r, 0, what); !st) return jfail(st.error());
    auto lhs = deserialize_expr(r);
    if (!lhs) return jfail(placed(r, lhs.error()));
    if (auto st = element(r, 1, what); !st) return jfail(st.error());
    auto op = json::read_unit_variant(r, kComparisonNames);
    if (!op) return jfail(op.error());
    if (auto st = element(r, 2, what); !st) return jfail(st.error());
    auto rhs = deserialize_expr(r);
    if (!rhs) return jfail(placed(r, rhs.error()));
    if (auto st = close_array(r); !st) return jfail(st.error());
    return Predicate{std::move(*lhs), static_cast<Comparison>(*op), std::move(*rhs)};
  }
  if (c != '{') return jfail(r.invalid_type("struct Predicate"));
  if (auto st = json::open_object(r, "struct Predicate"); !st) return jfail(st.error());
  std::optional<Expr> lhs, rhs;
  std::optional<Comparison> op;
  for (bool first = true;; first = false) {
    std::string_view key;
    auto more = r.object_next_key(first, key);
    if (!more) return jfail(more.error());
    if (!*more) break;
    // slot refers to whichever of lhs or rhs the key names, so both share the duplicate check and
    // the parsing code.
    if (key == "lhs" || key == "rhs") {
      auto& slot = key == "lhs" ? lhs : rhs;
      if (slot) return jfail(r.key_error("duplicate field `" + std::string(key) + "`"));
      auto e = deserialize_expr(r);
      if (!e) return jfail(placed(r, e.error()));
      slot = std::move(*e);
    } else if (key == "op") {
      if (op) return jfail(r.key_error("duplicate field `op`"));
      auto v = json::read_unit_variant(r, kComparisonNames);
      if (!v) return jfail(v.error());
      op = static_cast<Comparison>(*v);
    } else if (auto st = r.skip_value(); !st) {
      return jfail(st.error());
    }
  }
  // Fields are checked in the order lhs, op, rhs, so only the first missing one is reported.
  if (!lhs) return jfail(r.peek_error("missing field `lhs`"));
  if (!op) return jfail(r.peek_error("missing field `op`"));
  if (!rhs) return jfail(r.peek_error("missing field `rhs`"));
  r.bump();
  r.leave();
  return Predicate{std::move(*lhs), *op, std::move(*rhs)};
}

// Moves a finished child onto the heap in the owning pointer type that the formula nodes hold.
Formula::Box box(Formula f) { return std::make_unique<Formula>(std::move(f)); }

}  // namespace

JResult<Formula> deserialize_formula(JsonReader& r) {
  auto tag = json::read_tag(r, kFormulaNames);
  if (!tag) return jfail(tag.error());
  const auto kind = static_cast<FormulaKind>(tag->index);
  // Predicate, Not and Next take one value; the other kinds are tuple variants.
  const bool one_value = kind == FormulaKind::Predicate || kind == FormulaKind::Not || kind == FormulaKind::Next;
  if (tag->bare) return jfail(json::bare_variant(one_value ? "newtype variant" : "tuple variant"));
  // Used in error messages, e.g. "tuple variant Formula::Until with 3 elements".
  const std::string variant = "tuple variant Formula::" + std::string(kFormulaNames[tag->index]);
  // Reads an array element as a formula and passes any error through placed, the same way term
  // elements are handled.
  auto sub = [&]() -> JResult<Formula> {
    auto f = deserialize_formula(r);
    if (!f) return jfail(placed(r, f.error()));
    return f;
  };
  // Exactly one case fills this before close_tag runs.
  std::optional<Formula> out;
  switch (kind) {
    case FormulaKind::Predicate: {
      auto p = deserialize_predicate(r);
      if (!p) return jfail(p.error());
      out.emplace(Formula::Node(std::move(*p)));
      break;
    }
    case FormulaKind::Not:
    case FormulaKind::Next: {
      auto child = deserialize_formula(r);
      if (!child) return jfail(child.error());
      if (kind == FormulaKind::Not) out.emplace(Formula::Node(Formula::Not{box(std::move(*child))}));
      else out.emplace(Formula::Node(Formula::Next{box(std::move(*child))}));
      break;
    }
    case FormulaKind::And:
    case FormulaKind::Or:
    case FormulaKind::Implies: {
      const std::string what = variant + " with 2 elements";
      if (auto st = json::open_array(r, variant); !st) return jfail(st.error());
      if (auto st = element(r, 0, what); !st) return jfail(st.error());
      auto left = sub();
      if (!left) return jfail(left.error());
      if (auto st = element(r, 1, what); !st) return jfail(st.error());
      auto right = sub();
      if (!right) return jfail(right.error());
      if (auto st = close_array(r); !st) return jfail(st.error());
      // Children are boxed only after the whole array has been read, so an error leaves nothing
      // half-built.
      auto l = box(std::move(*left));
      auto rr = box(std::move(*right));
      if (kind == FormulaKind::And) out.emplace(Formula::Node(Formula::And{std::move(l), std::move(rr)}));
      else if (kind == FormulaKind::Or) out.emplace(Formula::Node(Formula::Or{std::move(l), std::move(rr)}));
      else out.emplace(Formula::Node(Formula::Implies{std::move(l), std::move(rr)}));
      break;
    }
    case FormulaKind::Until:
    case FormulaKind::Since: {
      const std::string what = variant + " with 3 elements";
      if (auto st = json::open_array(r, variant); !st) return jfail(st.error());
      if (auto st = element(r, 0, what); !st) return jfail(st.error());
      // For Until and Since the interval comes first, then the left and right formulas.
      auto iv = deserialize_interval(r);
      if (!iv) return jfail(iv.error());
      if (auto st = element(r, 1, what); !st) return jfail(st.error());
      auto left = sub();
      if (!left) return jfail(left.error());
      if (auto st = element(r, 2, what); !st) return jfail(st.error());
      auto right = sub();
      if (!right) return jfail(right.error());
      if (auto st = close_array(r); !st) return jfail(st.error());
      auto l = box(std::move(*left));
      auto rr = box(std::move(*right));
      if (kind == FormulaKind::Until) out.emplace(Formula::Node(Formula::Until{*iv, std::move(l), std::move(rr)}));
      else out.emplace(Formula::Node(Formula::Since{*iv, std::move(l), std::move(rr)}));
      break;
    }
    case FormulaKind::Probabilistic: {
      const std::string what = variant + " with 3 elements";
      if (auto st = json::open_array(r, variant); !st) return jfail(st.error());
      if (auto st = element(r, 0, what); !st) return jfail(st.error());
      // Array order is operator name, threshold, body; the threshold is not range-checked.
      auto op = json::read_unit_variant(r, kProbabilityNames);
      if (!op) return jfail(op.error());
      if (auto st = element(r, 1, what); !st) return jfail(st.error());
      auto threshold = json::read_f64(r);
      if (!threshold) return jfail(threshold.error());
      if (auto st = element(r, 2, what); !st) return jfail(st.error());
      auto body = sub();
      if (!body) return jfail(body.error());
      if (auto st = close_array(r); !st) return jfail(st.error());
      out.emplace(Formula::Node(
          Formula::Probabilistic{static_cast<ProbabilityComparison>(*op), *threshold, box(std::move(*body))}));
      break;
    }
    // FormulaKind values left after the cases above, each with an interval and one body; the inner
    // switch picks the node type.
    default: {  // Always, Eventually, Historically, Once
      const std::string what = variant + " with 2 elements";
      if (auto st = json::open_array(r, variant); !st) return jfail(st.error());
      if (auto st = element(r, 0, what); !st) return jfail(st.error());
      auto iv = deserialize_interval(r);
      if (!iv) return jfail(iv.error());
      if (auto st = element(r, 1, what); !st) return jfail(st.error());
      auto body = sub();
      if (!body) return jfail(body.error());
      if (auto st = close_array(r); !st) return jfail(st.error());
      auto b = box(std::move(*body));
      switch (kind) {
        case FormulaKind::Always: out.emplace(Formula::Node(Formula::Always{*iv, std::move(b)})); break;
        case FormulaKind::Eventually: out.emplace(Formula::Node(Formula::Eventually{*iv, std::move(b)})); break;
        case FormulaKind::Historically: out.emplace(Formula::Node(Formula::Historically{*iv, std::move(b)})); break;
        default: out.emplace(Formula::Node(Formula::Once{*iv, std::move(b)})); break;
      }
      break;
    }
  }
  if (auto st = json::close_tag(r); !st) return jfail(st.error());
  return std::move(*out);
}

// A negative result from skip_ws means the text has ended. Any other character after the formula,
// e.g. the x in "{…} x", is an error.
JResult<Formula> formula_from_json(std::string_view text) {
  JsonReader r(text, 128, json::FloatWords::Written);
  auto f = deserialize_formula(r);
  if (!f) return f;
  if (r.skip_ws() >= 0) return jfail(r.peek_error("trailing characters"));
  return f;
}

}  // namespace kv
