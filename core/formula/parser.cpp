/*
 * Turns formula text into a Formula tree by recursive descent over the lexer's tokens, or returns
 * the first parse error found. parse_formula tokenizes and hands the tokens to Parser, whose
 * formula() enters the grammar at implication and descends level by level down to primary. Every
 * grammar method reads and advances the shared cursor_, adds to the shared depth_ through a Nest
 * guard, and on failure records a single error_ and returns an empty box or false. Each caller
 * passes that empty result straight up, so the first recorded error is the one formula() returns.
 */
#include "formula/parser.hpp"

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "formula/lexer.hpp"
#include "util/display.hpp"

namespace kv {

namespace {

// Marks a "(" with no matching ")" in match_; being the largest size_t, it can never be a real
// token index.
constexpr std::size_t kUnmatched = std::numeric_limits<std::size_t>::max();

// Why a keyword cannot stand where a value is expected: a signal named like
// an operator alias is the usual cause.
std::string_view keyword_note(TokenKind kind) {
  switch (kind) {
    case TokenKind::Always: return "`G`, `globally`, and `always` are reserved for the always operator";
    case TokenKind::Eventually: return "`F`, `finally`, and `eventually` are reserved for the eventually operator";
    case TokenKind::Until: return "`U` and `until` are reserved for the until operator";
    case TokenKind::Next: return "`X` and `next` are reserved for the next operator";
    case TokenKind::Since: return "`S` and `since` are reserved for the since operator";
    case TokenKind::Historically: return "`H` and `historically` are reserved for the historically operator";
    case TokenKind::Once: return "`O` and `once` are reserved for the once operator";
    case TokenKind::P: return "`P` is reserved for the probabilistic operator";
    default: return {};
  }
}

// Whether a term may continue after a ")": decides that an atom starting with
// "(" opens a term rather than a group.
bool continues_term(TokenKind kind) {
  switch (kind) {
    case TokenKind::Minus:
    case TokenKind::Plus:
    case TokenKind::Star:
    case TokenKind::Slash:
    case TokenKind::Percent:
    case TokenKind::Caret: return true;
    default: return is_comparison(kind);
  }
}

// Gives nullopt for any token that is not one of the six comparison operators, which predicate()
// reports as a missing comparison.
std::optional<Comparison> comparison_of(TokenKind kind) {
  switch (kind) {
    case TokenKind::Less: return Comparison::Less;
    case TokenKind::LessEqual: return Comparison::LessEqual;
    case TokenKind::Greater: return Comparison::Greater;
    case TokenKind::GreaterEqual: return Comparison::GreaterEqual;
    case TokenKind::Equal: return Comparison::Equal;
    case TokenKind::NotEqual: return Comparison::NotEqual;
    default: return std::nullopt;
  }
}

// Only the four ordering comparisons are accepted after `P`, so "P == 0.5 (...)" fails here at the
// `==` token.
std::optional<ProbabilityComparison> probability_comparison_of(TokenKind kind) {
  switch (kind) {
    case TokenKind::GreaterEqual: return ProbabilityComparison::GreaterEqual;
    case TokenKind::Greater: return ProbabilityComparison::Greater;
    case TokenKind::LessEqual: return ProbabilityComparison::LessEqual;
    case TokenKind::Less: return ProbabilityComparison::Less;
    default: return std::nullopt;
  }
}

// Frames stay small on purpose: the recursion may be kMaxNesting levels deep
// (a few hundred frames) and must fit a worker thread's stack. So subtrees
// travel as boxes, the first error is kept in the parser rather than in every
// return value, and messages are built in out-of-line helpers.
class Parser {
 public:
  using FormulaBox = Formula::Box;
  using ExprBox = std::unique_ptr<Expr>;

  // A stack of open "(" indices pairs each ")" with the nearest unpaired "(". In "((a)" the inner
  // "(" at index 1 gets 3 and the "(" at index 0 keeps kUnmatched; a ")" with no open "(" is
  // skipped.
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)), match_(tokens_.size(), kUnmatched) {
    // Matching parentheses, found once: the same answer as scanning forward
    // from each "(" and counting, without the quadratic cost.
    std::vector<std::size_t> open;
    for (std::size_t k = 0; k < tokens_.size(); ++k) {
      if (tokens_[k].kind == TokenKind::LeftParen) {
        open.push_back(k);
      } else if (tokens_[k].kind == TokenKind::RightParen && !open.empty()) {
        match_[open.back()] = k;
        open.pop_back();
      }
    }
  }

  // A tree with tokens still left over is an error: "x > 0 y" parses "x > 0", then fails at `y` as
  // an unexpected token after a complete formula.
  Result<Formula> formula() {
    FormulaBox f = implication();
    if (f && kind() != TokenKind::EndOfInput) fail_found("unexpected ", " after a complete formula");
    // The recorded error is checked before the box, so a finished tree followed by leftover tokens
    // still yields the error rather than the tree.
    if (error_) return fail(std::move(*error_));
    if (!f) throw InternalFault("parser failed without an error");
    return std::move(*f);
  }

 private:
  // Adds to the nesting count for as long as it lives.
  class Nest {
   public:
    // Each guard undoes only the amounts it added itself, so depth_ is back at its entry value
    // whenever a grammar method returns, by any path.
    explicit Nest(Parser& p) : p_(p) {}
    ~Nest() { p_.depth_ -= added_; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;

    // Adds one; past the limit, records the error at the current token.
    bool add() {
      // Loops call add once per chained operator, and those amounts stay in place until the loop's
      // method returns. The count therefore grows with the depth of the left-leaning chain built:
      // "a or b or c" holds 2.
      ++p_.depth_;
      ++added_;
      if (p_.depth_ <= kMaxNesting) return true;
      p_.fail_nesting();
      return false;
    }

   private:
    Parser& p_;
    std::size_t added_ = 0;
  };

  const Token& cur() const { return tokens_[cursor_]; }
  TokenKind kind() const { return tokens_[cursor_].kind; }
  // Clamped to the last token, so peeking at the end of input never indexes past the vector.
  TokenKind kind_after() const { return tokens_[std::min(cursor_ + 1, tokens_.size() - 1)].kind; }
  // The cursor stops on the EndOfInput token, so cur() and kind() stay valid after any number of
  // advances.
  void advance() {
    if (kind() != TokenKind::EndOfInput) ++cursor_;
  }

  // ---- failures: each records the first error and returns an empty box or
  // false, whichever the caller returns

  struct Failed {
    // Converts to an empty unique_ptr of any node type, or to false. This lets one `return
    // fail_...` serve grammar methods returning FormulaBox, ExprBox or bool alike.
    template <class T>
    operator std::unique_ptr<T>() const {
      return nullptr;
    }
    operator bool() const { return false; }
  };

  [[gnu::cold, gnu::noinline]] Failed fail_at(const Token& t, std::string message) {
    // Only the first failure is kept; failures recorded later, while callers unwind, leave it
    // unchanged.
    if (!error_) error_ = CoreError::parse(std::move(message), t.line, t.column);
    return {};
  }
  // before + the current token's description + after (+ "; " + note).
  [[gnu::cold, gnu::noinline]] Failed fail_found(std::string_view before, std::string_view after = {},
                                                         std::string_view note = {}) {
    std::string m(before);
    m += cur().describe();
    m += after;
    if (!note.empty()) (m += "; ") += note;
    return fail_at(cur(), std::move(m));
  }
  [[gnu::cold, gnu::noinline]] Failed fail_expected(std::string_view what) {
    return fail_found("expected " + std::string(what) + ", found ");
  }
  // Returns nothing because Nest::add reports the failure to its caller by returning false itself.
  [[gnu::cold, gnu::noinline]] void fail_nesting() {
    fail_at(cur(), "formula nests deeper than the limit of " + fmt_uint(kMaxNesting));
  }
  [[gnu::cold, gnu::noinline]] Failed fail_threshold(const Token& p, double threshold) {
    return fail_at(p, "probability threshold " + fmt_float(threshold) +
                          " must lie between 0 and 1; `P` is reserved for the probabilistic operator, so rename "
                          "the signal if you meant a variable P");
  }

  // On a mismatch the message reads "expected <what>, found <current token>" and the cursor stays
  // where it is.
  bool expect(TokenKind k, std::string_view what) {
    if (kind() != k) return fail_expected(what);
    advance();
    return true;
  }

  // ---- node builders, out of line so that no node is assembled in a
  // recursive frame

  [[gnu::noinline]] static FormulaBox connect(TokenKind op, const Interval& window, FormulaBox l, FormulaBox r) {
    // Any op other than the four listed builds a Since node, so callers pass only Implies, Or,
    // And, Until or Since.
    switch (op) {
      case TokenKind::Implies: return box(Formula::Implies{std::move(l), std::move(r)});
      case TokenKind::Or: return box(Formula::Or{std::move(l), std::move(r)});
      case TokenKind::And: return box(Formula::And{std::move(l), std::move(r)});
      case TokenKind::Until: return box(Formula::Until{window, std::move(l), std::move(r)});
      default: return box(Formula::Since{window, std::move(l), std::move(r)});
    }
  }
  // Falls through to Not for any other op; Next ignores the window.
  [[gnu::noinline]] static FormulaBox wrap(TokenKind op, const Interval& window, FormulaBox body) {
    switch (op) {
      case TokenKind::Always: return box(Formula::Always{window, std::move(body)});
      case TokenKind::Eventually: return box(Formula::Eventually{window, std::move(body)});
      case TokenKind::Historically: return box(Formula::Historically{window, std::move(body)});
      case TokenKind::Once: return box(Formula::Once{window, std::move(body)});
      case TokenKind::Next: return box(Formula::Next{std::move(body)});
      default: return box(Formula::Not{std::move(body)});
    }
  }
  [[gnu::noinline]] static FormulaBox probabilistic_node(ProbabilityComparison op, double threshold,
                                                         FormulaBox body) {
    return box(Formula::Probabilistic{op, threshold, std::move(body)});
  }
  [[gnu::noinline]] static FormulaBox predicate_node(ExprBox lhs, Comparison op, ExprBox rhs) {
    // Moves the two terms out of their boxes into the predicate, which holds Expr values rather
    // than boxes.
    return box(Predicate{std::move(*lhs), op, std::move(*rhs)});
  }
  [[gnu::noinline]] static ExprBox binary_node(BinaryOp op, ExprBox l, ExprBox r) {
    return std::make_unique<Expr>(Expr::Node(Expr::Binary{op, std::move(l), std::move(r)}));
  }
  [[gnu::noinline]] static ExprBox literal_node(double value) {
    return std::make_unique<Expr>(Expr::Node(Expr::Literal{value}));
  }
  [[gnu::noinline]] static ExprBox leaf(Expr::Node node) { return std::make_unique<Expr>(std::move(node)); }
  template <class N>
  static FormulaBox box(N&& n) {
    return std::make_unique<Formula>(Formula::Node(std::forward<N>(n)));
  }

  // ---- grammar

  FormulaBox implication() {
    Nest nest(*this);
    if (!nest.add()) return nullptr;
    FormulaBox left = disjunction();
    // The right side recurses into implication, making the operator right-associative: "a implies
    // b implies c" becomes Implies(a, Implies(b, c)).
    if (!left || kind() != TokenKind::Implies) return left;
    advance();
    FormulaBox right = implication();
    if (!right) return nullptr;
    return connect(TokenKind::Implies, Interval{}, std::move(left), std::move(right));
  }

  FormulaBox disjunction() {
    Nest nest(*this);
    // No depth is added on entry, only one for each `or`, so a plain operand passes through this
    // level for free.
    FormulaBox left = conjunction();
    while (left && kind() == TokenKind::Or) {
      if (!nest.add()) return nullptr;
      advance();
      FormulaBox right = conjunction();
      if (!right) return nullptr;
      left = connect(TokenKind::Or, Interval{}, std::move(left), std::move(right));
    }
    return left;
  }

  FormulaBox conjunction() {
    Nest nest(*this);
    FormulaBox left = until_level();
    while (left && kind() == TokenKind::And) {
      if (!nest.add()) return nullptr;
      advance();
      FormulaBox right = until_level();
      if (!right) return nullptr;
      left = connect(TokenKind::And, Interval{}, std::move(left), std::move(right));
    }
    return left;
  }

  FormulaBox until_level() { return timed_level(TokenKind::Until); }
  FormulaBox since_level() { return timed_level(TokenKind::Since); }

  // until_level and since_level: one operand, then optionally the keyword, a
  // window and the same level again (right-associative).
  FormulaBox timed_level(TokenKind op) {
    Nest nest(*this);
    if (!nest.add()) return nullptr;
    // Until's operands are since-levels, so since binds tighter: "a until b since c" becomes
    // Until(a, Since(b, c)). Since's operands are unary-levels.
    FormulaBox left = op == TokenKind::Until ? since_level() : unary();
    if (!left || kind() != op) return left;
    advance();
    Interval window;
    if (!optional_interval(window)) return nullptr;
    FormulaBox right = timed_level(op);
    if (!right) return nullptr;
    return connect(op, window, std::move(left), std::move(right));
  }

  FormulaBox unary() {
    TokenKind op = kind();
    switch (op) {
      case TokenKind::Always:
      case TokenKind::Eventually:
      case TokenKind::Historically:
      case TokenKind::Once:
      case TokenKind::Next: break;
      default: return atom();
    }
    // A keyword right before a comparison is taken as a misnamed signal: "always > 3" fails at
    // `always` with the note about reserved spellings.
    if (is_comparison(kind_after())) return fail_found("expected a value, found ", {}, keyword_note(op));
    advance();
    Interval window;
    // Only next has no window; for the others a missing "[" leaves the default unbounded window.
    if (op != TokenKind::Next && !optional_interval(window)) return nullptr;
    // The body is an atom, not another unary, so "always eventually x > 0" fails at `eventually`
    // and has to be written "always (eventually x > 0)".
    FormulaBox body = atom();
    if (!body) return nullptr;
    return wrap(op, window, std::move(body));
  }

  FormulaBox atom() {
    Nest nest(*this);
    if (!nest.add()) return nullptr;
    switch (kind()) {
      case TokenKind::Not: {
        advance();
        // Recursing into atom allows "not not x > 0"; each `not` adds one level of nesting.
        FormulaBox child = atom();
        if (!child) return nullptr;
        return wrap(TokenKind::Not, Interval{}, std::move(child));
      }
      case TokenKind::P: return probabilistic();
      case TokenKind::LeftParen: {
        std::size_t close = match_[cursor_];
        // A term starts here when the token after the matching ")" continues it. In "(x + 1) > 0"
        // the ")" is followed by `>`, so the whole thing is a predicate; in "(x > 0) and y > 1" it
        // is followed by `and`, so the parentheses open a group.
        if (close != kUnmatched && continues_term(tokens_[close + 1].kind)) return predicate();
        advance();
        FormulaBox inner = implication();
        if (!inner || !expect(TokenKind::RightParen, "`)` to close the group")) return nullptr;
        return inner;
      }
      default: return predicate();
    }
  }

  FormulaBox probabilistic() {
    // The `P` token is kept so that a bad threshold is reported at the operator rather than at the
    // number.
    const Token& p = cur();
    advance();
    auto op = probability_comparison_of(kind());
    if (!op) return fail_found("`P` must be followed by >=, >, <=, or <, found ");
    advance();
    // A leading minus is read here so that a negative threshold reaches the range check and is
    // reported as out of range.
    bool negated = kind() == TokenKind::Minus;
    if (negated) advance();
    if (kind() != TokenKind::Number) return fail_expected("a probability threshold");
    double threshold = negated ? -cur().number : cur().number;
    advance();
    // The negated form also rejects NaN. "P > 3" fails here because 3 is outside [0, 1], and the
    // message suggests renaming a signal called P.
    if (!(threshold >= 0.0 && threshold <= 1.0)) return fail_threshold(p, threshold);
    if (!expect(TokenKind::LeftParen, "`(` to open the probabilistic body")) return nullptr;
    FormulaBox body = implication();
    if (!body || !expect(TokenKind::RightParen, "`)` to close the probabilistic body")) return nullptr;
    return probabilistic_node(*op, threshold, std::move(body));
  }

  // The window after a temporal keyword: written when "[" follows, else the
  // default [0, unbounded). Not part of the recursion, so its frame may be big.
  [[gnu::noinline]] bool optional_interval(Interval& window) {
    // Set first, so the window holds a valid value even when this returns false.
    window = Interval::unbounded();
    if (kind() != TokenKind::LeftBracket) return true;
    const Token& open = cur();
    advance();
    std::optional<double> lower, upper;
    if (!bound(lower) || !expect(TokenKind::Comma, "`,` between the interval bounds") || !bound(upper) ||
        !expect(TokenKind::RightBracket, "`]` to close the interval")) {
      return false;
    }
    // Errors found after both bounds have been read are reported at the "[": "[inf, 5]" fails
    // here, "[-1, 2]" on the next check, "[5, 2]" on the order check, and "[2, inf]" gives lower 2
    // with no upper bound.
    if (!lower) return fail_at(open, "an interval's lower bound cannot be `inf`");
    if (*lower < 0.0) return fail_at(open, "an interval's lower bound must be at least 0, found " + fmt_float(*lower));
    if (upper && *lower > *upper) return fail_at(open, interval_order_message(*lower, *upper));
    window = Interval{*lower, upper};
    return true;
  }

  // A number, a negated number, or `inf` (left empty).
  bool bound(std::optional<double>& value) {
    // Cleared first so that `inf` leaves the bound empty. "-inf" fails, because only a number may
    // follow the minus.
    value.reset();
    switch (kind()) {
      case TokenKind::Number: value = cur().number; break;
      case TokenKind::Minus:
        advance();
        if (kind() != TokenKind::Number) return fail_expected("an interval bound");
        value = -cur().number;
        break;
      case TokenKind::Inf: break;
      default: return fail_found("expected a number or `inf`, found ");
    }
    advance();
    return true;
  }

  FormulaBox predicate() {
    // Exactly one comparison is allowed. In "a < b < c" this returns after "a < b", and formula()
    // then fails at the second `<`.
    ExprBox lhs = sum();
    if (!lhs) return nullptr;
    auto op = comparison_of(kind());
    if (!op) return fail_found("expected a comparison (<, <=, >, >=, ==, !=), found ");
    advance();
    ExprBox rhs = sum();
    if (!rhs) return nullptr;
    return predicate_node(std::move(lhs), *op, std::move(rhs));
  }

  ExprBox sum() {
    Nest nest(*this);
    ExprBox left = product();
    // Left-associative: "a - b - c" becomes Sub(Sub(a, b), c), with one nesting level added per
    // operator.
    while (left && (kind() == TokenKind::Plus || kind() == TokenKind::Minus)) {
      if (!nest.add()) return nullptr;
      BinaryOp op = kind() == TokenKind::Plus ? BinaryOp::Add : BinaryOp::Sub;
      advance();
      ExprBox right = product();
      if (!right) return nullptr;
      left = binary_node(op, std::move(left), std::move(right));
    }
    return left;
  }

  ExprBox product() {
    Nest nest(*this);
    ExprBox left = power();
    // The loop ends only through a return inside the switch, so the final nullptr is reached only
    // when the first power() fails.
    while (left) {
      BinaryOp op;
      switch (kind()) {
        case TokenKind::Star: op = BinaryOp::Mul; break;
        case TokenKind::Slash: op = BinaryOp::Div; break;
        case TokenKind::Percent: op = BinaryOp::Mod; break;
        default: return left;
      }
      if (!nest.add()) return nullptr;
      advance();
      ExprBox right = power();
      if (!right) return nullptr;
      left = binary_node(op, std::move(left), std::move(right));
    }
    return nullptr;
  }

  ExprBox power() {
    Nest nest(*this);
    if (!nest.add()) return nullptr;
    ExprBox base = primary();
    // The exponent recurses into power, making ^ right-associative: "2 ^ 3 ^ 2" becomes Pow(2,
    // Pow(3, 2)).
    if (!base || kind() != TokenKind::Caret) return base;
    advance();
    ExprBox exponent = power();
    if (!exponent) return nullptr;
    return binary_node(BinaryOp::Pow, std::move(base), std::move(exponent));
  }

  ExprBox primary() {
    Nest nest(*this);
    if (!nest.add()) return nullptr;
    switch (kind()) {
      case TokenKind::Number: {
        double v = cur().number;
        advance();
        return literal_node(v);
      }
      case TokenKind::Identifier: return named();
      case TokenKind::LeftParen: {
        advance();
        ExprBox inner = sum();
        if (!inner || !expect(TokenKind::RightParen, "`)` to close the parentheses")) return nullptr;
        return inner;
      }
      // Unary minus applies to a primary, so it binds tighter than ^: "-2 ^ 2" becomes Pow(Sub(0,
      // 2), 2).
      case TokenKind::Minus: {
        advance();
        ExprBox operand = primary();
        if (!operand) return nullptr;
        return binary_node(BinaryOp::Sub, literal_node(0.0), std::move(operand));
      }
      default: return fail_found("expected a value or `(`, found ", {}, keyword_note(kind()));
    }
  }

  // A variable, or a call when "(" follows the name. Out of line: its vector
  // and name stay out of the primary frame.
  [[gnu::noinline]] ExprBox named() {
    // The name is copied before advancing, since cur() then refers to the next token.
    std::string name = cur().text;
    advance();
    if (kind() != TokenKind::LeftParen) return leaf(Expr::Variable{std::move(name)});
    advance();
    std::vector<Expr> args;
    // "f()" gives an empty argument list. Arguments are read as sums separated by commas, so
    // "f(a,)" fails at the ")" that stands where a value is expected.
    if (kind() != TokenKind::RightParen) {
      for (;;) {
        ExprBox arg = sum();
        if (!arg) return nullptr;
        args.push_back(std::move(*arg));
        if (kind() != TokenKind::Comma) break;
        advance();
      }
    }
    if (!expect(TokenKind::RightParen, "`)` to close the argument list")) return nullptr;
    return leaf(Expr::Call{std::move(name), std::move(args)});
  }

  // The cursor, depth and error are shared by every grammar method and are only ever moved forward
  // by a single parse.
  std::vector<Token> tokens_;
  std::vector<std::size_t> match_;  // index of the matching ")" of each "(", or kUnmatched
  std::size_t cursor_ = 0;
  std::size_t depth_ = 0;
  std::optional<CoreError> error_;
};

}  // namespace

// Lexer errors are passed through unchanged; each Parser is built for one formula() call.
Result<Formula> parse_formula(std::string_view text) {
  auto tokens = tokenize(text);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  return Parser(std::move(*tokens)).formula();
}

}  // namespace kv
