/*
 * Exercises the formula language end to end. The lexer turns text into tokens with line and
 * column, the parser builds Formula and Expr trees under a nesting limit, and the printer turns
 * trees back into canonical text. Other tests cover tree queries such as depth and variable lists,
 * and the compilation of terms into a stack program that evaluates against variable values.
 * Helpers at the top turn text into trees or error strings, and TreeGen builds random valid trees
 * so that printing and parsing can be checked as inverses. Several tests run on a thread with a
 * deliberately small stack, so any walk whose recursion grows with input size would overflow
 * there.
 */
#include <gtest/gtest.h>

#include "test_util.hpp"
#include <pthread.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "expr.hpp"
#include "formula/lexer.hpp"
#include "formula/model.hpp"
#include "formula/parser.hpp"
#include "formula/printer.hpp"

using kv::BinaryOp;
using kv::Comparison;
using kv::CompiledExpr;
using kv::Expr;
using kv::Formula;
using kv::FormulaKind;
using kv::Interval;

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

Formula parse(std::string_view text) { return kvtest::parse_ok(text); }

// The canonical text is what display() prints for the parsed tree, so a comparison checks parsing
// and printing together.
std::string canonical(std::string_view text) { return parse(text).display(); }

// On an unexpected success this returns "parsed as" plus the tree's text, so an error-string
// comparison still fails and shows what was built.
std::string parse_error(std::string_view text) {
  auto f = kv::parse_formula(text);
  if (f) return "parsed as " + f->display();
  return f.error().display();
}

// The left term of "TERM > 0".
Expr term(const std::string& text) {
  // Only formulas can be parsed, so " > 0" is appended and the predicate's left side is taken.
  // std::get throws if the text parsed to something other than a predicate.
  Formula f = parse(text + " > 0");
  return std::get<kv::Predicate>(f.node).lhs;
}

Formula pred(const std::string& name) {
  // Built without the parser, so comparing a parsed tree against it also checks that the parser
  // makes the same tree.
  return Formula::make_predicate(Expr::variable(name), Comparison::Greater, Expr::literal(0));
}

// A 512 KiB stack for the threads of the small-stack tests.
constexpr std::size_t kSmallStack = 512 * 1024;
// The parser recurses (boundedly); AddressSanitizer's redzones make each of
// its frames several times larger.
#ifdef __SANITIZE_ADDRESS__
constexpr std::size_t kParserStack = 8 * kSmallStack;
#else
constexpr std::size_t kParserStack = kSmallStack;
#endif

}  // namespace

// ---------------------------------------------------------------- model

TEST(FormulaInterval, Make) {
  struct Case {
    double lower;
    std::optional<double> upper;
    const char* error;  // null: accepted
  } cases[] = {
      {0, std::nullopt, nullptr},
      {-0.0, std::nullopt, nullptr},
      {2, 2.0, nullptr},
      {0.5, 1e300, nullptr},
      {-1, 5.0, "an interval lower bound must be finite and at least 0, found -1"},
      {kNaN, std::nullopt, "an interval lower bound must be finite and at least 0, found NaN"},
      {kInf, std::nullopt, "an interval lower bound must be finite and at least 0, found inf"},
      {-1, kNaN, "an interval lower bound must be finite and at least 0, found -1"},
      {0, kInf, "an interval upper bound must be finite; leave it unbounded for inf, found inf"},
      {0, kNaN, "an interval upper bound must be finite; leave it unbounded for inf, found NaN"},
      {5, 2.0, "interval lower bound 5 is greater than upper bound 2"},
      {0.25, 0.125, "interval lower bound 0.25 is greater than upper bound 0.125"},
  };
  // A null error marks an accepted case, whose fields must come back unchanged. The row {-1, NaN}
  // reports the lower bound, so the lower bound is checked before the upper one. The row {0.5,
  // 1e300} shows that a finite upper bound has no cap.
  for (const Case& c : cases) {
    auto r = Interval::make(c.lower, c.upper);
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(*r, (Interval{c.lower, c.upper}));
    } else {
      ASSERT_FALSE(r.has_value()) << c.error;
      EXPECT_EQ(r.error().kind(), kv::CoreError::Kind::InvalidConfig);
      // Every refusal carries kind InvalidConfig and a fixed prefix in front of the specific
      // message.
      EXPECT_EQ(r.error().display(), std::string("invalid interval configuration: ") + c.error);
    }
  }
  // An unbounded interval is the same as a lower bound of 0 with no upper bound.
  EXPECT_EQ(Interval::make(0, std::nullopt).value(), Interval::unbounded());
  EXPECT_FALSE(Interval::make(-0.0, std::nullopt).value() == Interval::unbounded());  // bitwise: -0 is not 0
}

TEST(FormulaQueries, DepthAndOperators) {
  struct Case {
    const char* text;
    std::size_t depth;
    bool temporal;
    bool future;
  } cases[] = {
      {"x > 0", 1, false, false},
      {"not(not(x > 0))", 3, false, false},
      {"always[0, 5](x > 0 and y > 1)", 3, true, true},
      {"(a > 0 or b > 0) implies c > 0", 3, false, false},
      {"P>=0.9(x > 0)", 2, false, false},
      {"P>=0.9(always[0, inf](x > 0))", 3, true, true},
      {"historically[0, 3](x > 0) and (y > 0 since[0, inf] z > 0)", 3, true, false},
      {"once x > 0 or not (a > 0 and next b > 0)", 5, true, true},
      {"eventually x > 0", 2, true, true},
      {"x > 0 until y > 0", 2, true, true},
      {"P<0.5(once (y > 0 since z > 0))", 4, true, false},
  };
  // formula_depth counts formula nodes along the longest path, and a predicate counts 1. For
  // example, "once x > 0 or not (a > 0 and next b > 0)" gives or, not, and, next, predicate = 5.
  // Only since, once and historically are past-only, so they set the temporal flag but not the
  // future flag. P(...) sets neither flag.
  for (const Case& c : cases) {
    Formula f = parse(c.text);
    EXPECT_EQ(kv::formula_depth(f), c.depth) << c.text;
    EXPECT_EQ(kv::has_temporal_operator(f), c.temporal) << c.text;
    EXPECT_EQ(kv::has_future_operator(f), c.future) << c.text;
  }
  // formula_height also counts expression nodes. For "not (x > max(1, y ^ 2))" the path is not,
  // predicate, max, ^, y = 5, and for "a + b * c" the term path is +, *, b = 3.
  EXPECT_EQ(kv::formula_height(parse("x > 0")), 2u);
  EXPECT_EQ(kv::formula_height(parse("not (x > max(1, y ^ 2))")), 5u);
  EXPECT_EQ(kv::expr_height(term("a + b * c")), 3u);
}

TEST(FormulaQueries, Variables) {
  using V = std::vector<std::string>;
  struct Case {
    const char* text;
    V sorted;
  } cases[] = {
      {"x > 0 and (y < x and abs(z) < 1)", {"x", "y", "z"}},
      {"Speed > 0 and speed > 1", {"Speed", "speed"}},
      {"abs(1) > max(2, 3)", {}},
      {"y > 1 and x < y", {"x", "y"}},
      {"x10 > 0 and x2 > 0 and x > 0", {"x", "x10", "x2"}},
      {"é > 0 and z > 0", {"z", "é"}},  // UTF-8 bytes, not code point or locale order
      {"P>=0.5(always (b > a) until c > 0)", {"a", "b", "c"}},
  };
  // sorted_variables lists distinct names in UTF-8 byte order, so "é" (first byte 0xC3) sorts
  // after "z". Function names such as abs and max are not variables.
  for (const Case& c : cases) EXPECT_EQ(kv::sorted_variables(parse(c.text)), c.sorted) << c.text;

  V collected;
  // collect_variables appends each occurrence in reading order and keeps duplicates. The function
  // name f is not collected.
  kv::collect_variables(parse("b + a > f(c, a) or a > 0"), collected);
  EXPECT_EQ(collected, (V{"b", "a", "c", "a", "a"}));
}

TEST(FormulaModel, ValueSemantics) {
  Formula f = parse("always[0, 5](x + 1 > max(y, 2)) until P>=0.5(z == 1)");
  // The copy compares equal, and then changing the copy leaves f as it was.
  Formula copy = f;
  EXPECT_EQ(copy, f);
  copy = Formula::make_not(std::move(copy));
  EXPECT_NE(copy, f);
  // until written without a window is stored with [0, inf] and printed that way.
  EXPECT_EQ(f.display(), "(always[0, 5](x + 1 > max(y, 2)) until[0, inf] P>=0.5(z == 1))");

  // Each row differs from its partner in one detail only.
  const char* unequal[][2] = {
      {"x > 0", "x >= 0"},
      {"x > 0", "y > 0"},
      {"x > 0", "x > 1"},
      {"x > 0", "0 < x"},
      {"always[0, 1] x > 0", "always[0, 2] x > 0"},
      {"always[0, 1] x > 0", "always[0, inf] x > 0"},
      {"always[0, 1] x > 0", "always[-0, 1] x > 0"},
      {"always x > 0", "eventually x > 0"},
      {"historically x > 0", "once x > 0"},
      {"a > 0 until b > 0", "a > 0 since b > 0"},
      {"a > 0 until b > 0", "b > 0 until a > 0"},
      {"P>=0.5(x > 0)", "P>0.5(x > 0)"},
      {"P>=0.5(x > 0)", "P>=0.25(x > 0)"},
      {"f(x) > 0", "g(x) > 0"},
      {"f(x) > 0", "f(x, x) > 0"},
      {"a + b > 0", "a - b > 0"},
      {"(a + b) + c > 0", "a + (b + c) > 0"},
      {"a > 0 and b > 0", "a > 0 or b > 0"},
  };
  // Equality compares structure without normalising: "0 < x" differs from "x > 0", regrouped sums
  // differ, and a -0 window bound differs from 0.
  for (auto& row : unequal) EXPECT_NE(parse(row[0]), parse(row[1])) << row[0] << " / " << row[1];

  // Assigning a subtree to the tree that owns it.
  Expr e = term("a + b * c");
  // The source node lives inside e itself, so this assignment reads from the tree it replaces. The
  // expected value shows that the subtree survives the move.
  e = std::move(*std::get<Expr::Binary>(e.node).right);
  EXPECT_EQ(e, term("b * c"));
  // The copy form of the same self-assignment.
  e = *std::get<Expr::Binary>(e.node).left;
  EXPECT_EQ(e, term("b"));
  Formula g = parse("not (a > 0 and b > 0)");
  g = std::move(*std::get<Formula::Not>(g.node).child);
  EXPECT_EQ(g, parse("a > 0 and b > 0"));
  g = *std::get<Formula::And>(g.node).right;
  EXPECT_EQ(g, parse("b > 0"));

  // interval() points to the node's window, and is null for next, which has none. children().count
  // is 2 for a binary connective and 0 for a predicate.
  EXPECT_EQ(parse("a > 0 until[1, 2] b > 0").interval()->upper, 2.0);
  EXPECT_EQ(parse("next a > 0").interval(), nullptr);
  EXPECT_EQ(parse("a > 0 since b > 0").children().count, 2u);
  EXPECT_EQ(parse("a > 0").children().count, 0u);
}

TEST(FormulaModel, FixedCodes) {
  // Variant positions are the codes that JSON forms and switches rely on.
  struct Case {
    const char* text;
    FormulaKind kind;
  } cases[] = {
      {"x > 0", FormulaKind::Predicate},         {"not x > 0", FormulaKind::Not},
      {"a > 0 and b > 0", FormulaKind::And},     {"a > 0 or b > 0", FormulaKind::Or},
      {"a > 0 -> b > 0", FormulaKind::Implies},  {"G a > 0", FormulaKind::Always},
      {"F a > 0", FormulaKind::Eventually},      {"a > 0 U b > 0", FormulaKind::Until},
      {"X a > 0", FormulaKind::Next},            {"a > 0 S b > 0", FormulaKind::Since},
      {"H a > 0", FormulaKind::Historically},    {"O a > 0", FormulaKind::Once},
      {"P>0(a > 0)", FormulaKind::Probabilistic},
  };
  // The table is listed in variant order, so each row's kind must equal its index. The rows use
  // the one-letter aliases, so alias lexing is checked at the same time.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(parse(cases[i].text).kind(), cases[i].kind);
    EXPECT_EQ(static_cast<std::size_t>(cases[i].kind), i);
  }
  EXPECT_EQ(term("f(x)").kind(), kv::ExprKind::Call);
  // These pin chosen enumerator values; reordering an enum breaks them.
  EXPECT_EQ(static_cast<int>(kv::ExprKind::Variable), 3);
  EXPECT_EQ(static_cast<int>(Comparison::NotEqual), 5);
  EXPECT_EQ(static_cast<int>(kv::ProbabilityComparison::Less), 3);
  EXPECT_EQ(static_cast<int>(BinaryOp::Pow), 5);
  EXPECT_EQ(static_cast<int>(kv::TokenKind::EndOfInput), 31);
  EXPECT_EQ(static_cast<int>(kv::Opcode::MaxConnective), 23);
}

// ---------------------------------------------------------------- lexer

namespace {

// Renders each token's describe() with its 1-based line:column, joined by " | ". If tokenizing
// fails, it returns the lexer's error message.
std::string token_list(std::string_view text) {
  auto tokens = kv::tokenize(text);
  if (!tokens) return tokens.error().display();
  std::string s;
  for (const kv::Token& t : *tokens) {
    if (!s.empty()) s += " | ";
    s += t.describe() + " @" + std::to_string(t.line) + ":" + std::to_string(t.column);
  }
  return s;
}

}  // namespace

// Columns count code points, not bytes. In "größe x² Ⅻa", x² starts at column 7, and a tab counts
// as one column. Comments run to the end of the line. The end-of-input token sits one past the
// last character.
TEST(FormulaLexer, TokensAndPositions) {
  struct Case {
    const char* text;
    const char* tokens;
  } cases[] = {
      {"", "end of input @1:1"},
      {"  # only a comment", "end of input @1:19"},
      {"x>1", "variable `x` @1:1 | `>` @1:2 | number 1 @1:3 | end of input @1:4"},
      {"x >= 1", "variable `x` @1:1 | `>=` @1:3 | number 1 @1:6 | end of input @1:7"},
      {"a\n  b", "variable `a` @1:1 | variable `b` @2:3 | end of input @2:4"},
      {"\tx\n", "variable `x` @1:2 | end of input @2:1"},
      {"a\rb", "variable `a` @1:1 | variable `b` @1:3 | end of input @1:4"},  // a lone CR is blank, not a line end
      {"x > 1 # limit", "variable `x` @1:1 | `>` @1:3 | number 1 @1:5 | end of input @1:14"},
      {"a # c\nb", "variable `a` @1:1 | variable `b` @2:1 | end of input @2:2"},
      {"G globally always", "`always` @1:1 | `always` @1:3 | `always` @1:12 | end of input @1:18"},
      {"F finally U X S H O P", "`eventually` @1:1 | `eventually` @1:3 | `until` @1:11 | `next` @1:13 | `since` @1:15 | "
                                "`historically` @1:17 | `once` @1:19 | `P` @1:21 | end of input @1:22"},
      {"& && | || ! -> not and or implies inf",
       "`and` @1:1 | `and` @1:3 | `or` @1:6 | `or` @1:8 | `not` @1:11 | `implies` @1:13 | `not` @1:16 | "
       "`and` @1:20 | `or` @1:24 | `implies` @1:27 | `inf` @1:35 | end of input @1:38"},
      {"<<=>>===!=!-", "`<` @1:1 | `<=` @1:2 | `>` @1:4 | `>=` @1:5 | `==` @1:7 | `!=` @1:9 | `not` @1:11 | "
                       "`-` @1:12 | end of input @1:13"},
      {"()[],+*/%^", "`(` @1:1 | `)` @1:2 | `[` @1:3 | `]` @1:4 | `,` @1:5 | `+` @1:6 | `*` @1:7 | `/` @1:8 | "
                     "`%` @1:9 | `^` @1:10 | end of input @1:11"},
      {"Always always2 g p _x inf1", "variable `Always` @1:1 | variable `always2` @1:8 | variable `g` @1:16 | "
                                     "variable `p` @1:18 | variable `_x` @1:20 | variable `inf1` @1:23 | "
                                     "end of input @1:27"},
      {"größe x² Ⅻa", "variable `größe` @1:1 | variable `x²` @1:7 | variable `Ⅻa` @1:10 | end of input @1:12"},
      {"\u00a0x\u3000\u2028y", "variable `x` @1:2 | variable `y` @1:5 | end of input @1:6"},
      {"1.2.3 2x 7. .5", "number 1.2 @1:1 | number 0.3 @1:4 | number 2 @1:7 | variable `x` @1:8 | number 7 @1:10 | "
                         "number 0.5 @1:13 | end of input @1:15"},
      {"1.50 1e-3 6.5E20 1e+2", "number 1.5 @1:1 | number 0.001 @1:6 | number 650000000000000000000 @1:11 | "
                                "number 100 @1:18 | end of input @1:22"},
  };
  // Aliases collapse to one token (G, globally, always), and keywords are case-sensitive ("Always"
  // is a variable). U+00A0, U+3000 and U+2028 are blank, and U+2028 does not start a new line.
  // "1.2.3" splits into 1.2 and 0.3, and "2x" is a number followed by a variable.
  for (const Case& c : cases) EXPECT_EQ(token_list(c.text), c.tokens) << c.text;
}

TEST(FormulaLexer, Errors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"x = 1", "parse error at line 1, column 3: stray `=`; write `==` to compare for equality"},
      {"x > = 1", "parse error at line 1, column 5: stray `=`; write `==` to compare for equality"},
      {"x $ 1", "parse error at line 1, column 3: unexpected character `$`"},
      {".x", "parse error at line 1, column 1: unexpected character `.`"},
      {"²x > 0", "parse error at line 1, column 1: unexpected character `²`"},
      {"x > ٣", "parse error at line 1, column 5: unexpected character `٣`"},
      {"x > \xff", "parse error at line 1, column 5: unexpected character `\uFFFD`"},
      {"x;", "parse error at line 1, column 2: unexpected character `;`"},
      {"größe > 0 $", "parse error at line 1, column 11: unexpected character `$`"},
      {"x > 0 and\n\ty < $", "parse error at line 2, column 6: unexpected character `$`"},
      {"x > 1e400", "parse error at line 1, column 5: number `1e400` is out of range; use `inf` for an unbounded "
                    "interval"},
      {"x > 1.7976931348623159e308", "parse error at line 1, column 5: number `1.7976931348623159e308` is out of "
                                     "range; use `inf` for an unbounded interval"},
      {"x > 1e", "parse error at line 1, column 5: number `1e` needs a digit after the exponent"},
      {"x > 2.5E+", "parse error at line 1, column 5: number `2.5E+` needs a digit after the exponent"},
      {"x > 3else", "parse error at line 1, column 5: number `3e` needs a digit after the exponent"},
      // The whole text is read before parsing: a later lexical error wins.
      {") $", "parse error at line 1, column 3: unexpected character `$`"},
  };
  // "²" may continue a name but not start one, and the Arabic-Indic digit is not a digit here. The
  // 0xFF byte is reported as U+FFFD. In "3else" the lexer reads "3e" as a number and then finds no
  // exponent digit.
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

// Decimal-to-double conversion must be correctly rounded. 9007199254740993 is 2^53 + 1, halfway
// between 2^53 and 2^53 + 2, and the tie goes to the even 2^53. Underflow quietly gives 0, while
// overflow is an error.
TEST(FormulaLexer, NumbersAreCorrectlyRounded) {
  struct Case {
    const char* text;
    double value;
  } cases[] = {
      {"0.1", 0.1},
      {"1e-400", 0.0},
      {"2.4e-324", 0.0},
      {"2.5e-324", std::numeric_limits<double>::denorm_min()},
      {"1.7976931348623158e308", std::numeric_limits<double>::max()},
      {"9007199254740993", 9007199254740992.0},  // a tie goes to even
      {"9007199254740995", 9007199254740996.0},
      {"1.00000000000000011102230246251565404236316680908203125", 1.0},  // exactly halfway
      {"1.00000000000000011102230246251565404236316680908203126", 1.0000000000000002},
      {"0.0000000000000000000000000000001e31", 1.0},
      {"00012.500", 12.5},
      {"1e-99999999999999999999", 0.0},
  };
  for (const Case& c : cases) {
    auto tokens = kv::tokenize(c.text);
    ASSERT_TRUE(tokens.has_value()) << c.text << ": " << tokens.error().display();
    ASSERT_EQ((*tokens)[0].kind, kv::TokenKind::Number) << c.text;
    // Comparing bit patterns makes -0 differ from 0 and catches a result that is off by one unit
    // in the last place.
    EXPECT_EQ(std::bit_cast<std::uint64_t>((*tokens)[0].number), std::bit_cast<std::uint64_t>(c.value)) << c.text;
  }
  // An exponent too large to hold, or 400 nines, overflows and is refused. "0." followed by 400
  // nines rounds to 1.0 and is accepted.
  EXPECT_FALSE(kv::tokenize("1e99999999999999999999").has_value());
  EXPECT_FALSE(kv::tokenize(std::string(400, '9')).has_value());
  EXPECT_TRUE(kv::tokenize("0." + std::string(400, '9')).has_value());
}

// ---------------------------------------------------------------- parser

TEST(FormulaParser, CanonicalText) {
  // The canonical form spells aliases in full and fills in [0, inf] for a missing window. It also
  // wraps every binary connective in parentheses and prints unary minus as "0 - x".
  struct Case {
    const char* text;
    const char* canonical;
  } cases[] = {
      // predicates and the comparison symbols
      {"x>1", "x > 1"},
      {"a==b", "a == b"},
      {"a != b", "a != b"},
      {"a<=b", "a <= b"},
      {"a >= b", "a >= b"},
      {"a < b", "a < b"},
      {"(x) > 0", "x > 0"},
      // temporal operators, aliases and windows
      {"always x > 0", "always[0, inf](x > 0)"},
      {"always[0,inf] x > 0", "always[0, inf](x > 0)"},
      {"G[0, 5](x > 0)", "always[0, 5](x > 0)"},
      {"globally[2, 2] x > 0", "always[2, 2](x > 0)"},
      {"always[-0, 1] x > 0", "always[-0, 1](x > 0)"},
      {"F x > 0", "eventually[0, inf](x > 0)"},
      {"finally[0.5, 2] x > 0", "eventually[0.5, 2](x > 0)"},
      {"H[1, 2] x > 0", "historically[1, 2](x > 0)"},
      {"O x > 0", "once[0, inf](x > 0)"},
      {"X x > 0", "next(x > 0)"},
      {"x > 0 U[1, 2.5] y < 3", "(x > 0 until[1, 2.5] y < 3)"},
      {"a > 0 S b > 0", "(a > 0 since[0, inf] b > 0)"},
      {"P >= 0.9 (x > 0)", "P>=0.9(x > 0)"},
      {"P<0.05(always[0,10] e > 1)", "P<0.05(always[0, 10](e > 1))"},
      {"P > -0 (x > 0)", "P>-0(x > 0)"},
      {"P <= 1 (x > 0)", "P<=1(x > 0)"},
      // connectives, precedence and associativity
      {"!(a > 0 && b > 0)", "not((a > 0 and b > 0))"},
      {"not not x > 0", "not(not(x > 0))"},
      {"a > 0 || b > 0 -> c > 0", "((a > 0 or b > 0) implies c > 0)"},
      {"x > 0 or y > 1 and z > 2", "(x > 0 or (y > 1 and z > 2))"},
      {"a > 0 & b > 0 & c > 0", "((a > 0 and b > 0) and c > 0)"},
      {"a > 0 | b > 0 | c > 0", "((a > 0 or b > 0) or c > 0)"},
      {"a > 0 implies b > 0 implies c > 0", "(a > 0 implies (b > 0 implies c > 0))"},
      {"a > 0 until b > 0 until c > 0", "(a > 0 until[0, inf] (b > 0 until[0, inf] c > 0))"},
      {"a > 0 since b > 0 since c > 0", "(a > 0 since[0, inf] (b > 0 since[0, inf] c > 0))"},
      {"a > 0 since b > 0 until c > 0", "((a > 0 since[0, inf] b > 0) until[0, inf] c > 0)"},
      {"a > 0 and b > 0 until c > 0", "(a > 0 and (b > 0 until[0, inf] c > 0))"},
      {"always x > 0 and y > 0", "(always[0, inf](x > 0) and y > 0)"},
      {"always[0, 5] x > 0 until y > 0", "(always[0, 5](x > 0) until[0, inf] y > 0)"},
      {"always (eventually x > 0)", "always[0, inf](eventually[0, inf](x > 0))"},
      {"not (always x > 0)", "not(always[0, inf](x > 0))"},
      {"(x > 0) and y > 0", "(x > 0 and y > 0)"},
      {"((x + 1) > 0)", "x + 1 > 0"},
      // terms
      {"-x ^ 2 > 0", "(0 - x) ^ 2 > 0"},
      {"x * -y > 0", "x * (0 - y) > 0"},
      {"--x > 0", "0 - (0 - x) > 0"},
      {"a - b - c > 0", "a - b - c > 0"},
      {"a - (b - c) > 0", "a - (b - c) > 0"},
      {"(a + b) * c > 0", "(a + b) * c > 0"},
      {"a + b * c > 0", "a + b * c > 0"},
      {"a / b % c * d > 0", "a / b % c * d > 0"},
      {"a / (b * c) > 0", "a / (b * c) > 0"},
      {"a ^ b ^ c > 0", "a ^ b ^ c > 0"},
      {"(a ^ b) ^ c > 0", "(a ^ b) ^ c > 0"},
      {"(a * b) ^ 2 > 0", "(a * b) ^ 2 > 0"},
      {"max(a, b + 1) > f()", "max(a, b + 1) > f()"},
      {"abs(-(x)) > 0", "abs(0 - x) > 0"},
      // numbers are shown in their display form
      {"x > 1.50", "x > 1.5"},
      {"x > 1e6", "x > 1000000"},
      {"x > 1E-3", "x > 0.001"},
      {"x > .5", "x > 0.5"},
      {"x > 7.", "x > 7"},
      {"x > 1e21", "x > 1000000000000000000000"},
      {"x > 1.5e-7", "x > 0.00000015"},
      // names, blanks and comments
      {"größe > 0 and x² > 0", "(größe > 0 and x² > 0)"},
      {"g > 0 and p > 0", "(g > 0 and p > 0)"},
      {"# first\nx\t>\r0 # last", "x > 0"},
  };
  // The precedence shown, from loosest: implies, or, and, until, since, then prefix operators.
  // Since binds tighter than until, so "a since b until c" groups as (a since b) until c. implies,
  // until and since are right-associative. In terms, unary minus binds tighter than ^.
  for (const Case& c : cases) EXPECT_EQ(canonical(c.text), c.canonical) << c.text;
}

TEST(FormulaParser, Trees) {
  // Shapes that the canonical text cannot show on its own.
  Expr neg = term("-x ^ 2");
  // Unary minus becomes a subtraction from literal 0, nested inside the power, so -x ^ 2 squares
  // the negation.
  EXPECT_EQ(neg, Expr::binary(BinaryOp::Pow,
                              Expr::binary(BinaryOp::Sub, Expr::literal(0), Expr::variable("x")),
                              Expr::literal(2)));
  Formula p = parse("P >= 0.9 (x > 0)");
  auto* prob = p.get_if<Formula::Probabilistic>();
  ASSERT_NE(prob, nullptr);
  EXPECT_EQ(prob->op, kv::ProbabilityComparison::GreaterEqual);
  EXPECT_EQ(prob->threshold, 0.9);
  EXPECT_EQ(*prob->body, pred("x"));
  // A missing window is stored as Interval::unbounded().
  EXPECT_EQ(parse("always x > 0").get_if<Formula::Always>()->interval, Interval::unbounded());
  EXPECT_EQ(parse("f() > 0").display(), "f() > 0");
  // An empty argument list gives a Call node with zero arguments, which prints back as "f()".
  EXPECT_EQ(std::get<Expr::Call>(term("f()").node).args.size(), 0u);
}

TEST(FormulaParser, Errors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "parse error at line 1, column 1: expected a value or `(`, found end of input"},
      {"# only a comment", "parse error at line 1, column 17: expected a value or `(`, found end of input"},
      {"x > 0 y > 1", "parse error at line 1, column 7: unexpected variable `y` after a complete formula"},
      {"x > 0)", "parse error at line 1, column 6: unexpected `)` after a complete formula"},
      {"1 < x < 2", "parse error at line 1, column 7: unexpected `<` after a complete formula"},
      {"x > 1.2.3", "parse error at line 1, column 8: unexpected number 0.3 after a complete formula"},
      {"2x > 0", "parse error at line 1, column 2: expected a comparison (<, <=, >, >=, ==, !=), found variable `x`"},
      {"x", "parse error at line 1, column 2: expected a comparison (<, <=, >, >=, ==, !=), found end of input"},
      {"x > 0 and", "parse error at line 1, column 10: expected a value or `(`, found end of input"},
      {"+x > 0", "parse error at line 1, column 1: expected a value or `(`, found `+`"},
      {"x > inf", "parse error at line 1, column 5: expected a value or `(`, found `inf`"},
      {"x > and", "parse error at line 1, column 5: expected a value or `(`, found `and`"},
      {"next[0, 1] x > 0", "parse error at line 1, column 5: expected a value or `(`, found `[`"},
      // keywords where a value belongs
      {"always eventually x > 0",
       "parse error at line 1, column 8: expected a value or `(`, found `eventually`; `F`, `finally`, and "
       "`eventually` are reserved for the eventually operator"},
      {"not always x > 0",
       "parse error at line 1, column 5: expected a value or `(`, found `always`; `G`, `globally`, and `always` are "
       "reserved for the always operator"},
      {"G > 0",
       "parse error at line 1, column 1: expected a value, found `always`; `G`, `globally`, and `always` are "
       "reserved for the always operator"},
      {"y > 0 and\n  X == 1",
       "parse error at line 2, column 3: expected a value, found `next`; `X` and `next` are reserved for the next "
       "operator"},
      {"x > S",
       "parse error at line 1, column 5: expected a value or `(`, found `since`; `S` and `since` are reserved for "
       "the since operator"},
      {"U > 0",
       "parse error at line 1, column 1: expected a value or `(`, found `until`; `U` and `until` are reserved for "
       "the until operator"},
      {"x < H", "parse error at line 1, column 5: expected a value or `(`, found `historically`; `H` and "
                "`historically` are reserved for the historically operator"},
      {"O != 1", "parse error at line 1, column 1: expected a value, found `once`; `O` and `once` are reserved for "
                 "the once operator"},
      {"x > P", "parse error at line 1, column 5: expected a value or `(`, found `P`; `P` is reserved for the "
                "probabilistic operator"},
      // the probabilistic operator
      {"P > 3",
       "parse error at line 1, column 1: probability threshold 3 must lie between 0 and 1; `P` is reserved for the "
       "probabilistic operator, so rename the signal if you meant a variable P"},
      {"x > 0 or P >= -0.5 (x > 0)",
       "parse error at line 1, column 10: probability threshold -0.5 must lie between 0 and 1; `P` is reserved for "
       "the probabilistic operator, so rename the signal if you meant a variable P"},
      {"P == 1", "parse error at line 1, column 3: `P` must be followed by >=, >, <=, or <, found `==`"},
      {"P >= x (y > 0)", "parse error at line 1, column 6: expected a probability threshold, found variable `x`"},
      {"P >= - x (y > 0)", "parse error at line 1, column 8: expected a probability threshold, found variable `x`"},
      {"P >= 0.9 x > 0",
       "parse error at line 1, column 10: expected `(` to open the probabilistic body, found variable `x`"},
      {"P >= 0.5 (x > 0",
       "parse error at line 1, column 16: expected `)` to close the probabilistic body, found end of input"},
      // windows
      {"always[5, 2] x > 0", "parse error at line 1, column 7: interval lower bound 5 is greater than upper bound 2"},
      {"always[-1, 2] x > 0",
       "parse error at line 1, column 7: an interval's lower bound must be at least 0, found -1"},
      {"x > 0 until[inf, 2] y > 0",
       "parse error at line 1, column 12: an interval's lower bound cannot be `inf`"},
      {"always[0] x > 0", "parse error at line 1, column 9: expected `,` between the interval bounds, found `]`"},
      {"always[0, -inf] x > 0", "parse error at line 1, column 12: expected an interval bound, found `inf`"},
      {"always[0, x] x > 0", "parse error at line 1, column 11: expected a number or `inf`, found variable `x`"},
      {"always[0, 1 x > 0", "parse error at line 1, column 13: expected `]` to close the interval, found variable `x`"},
      {"always[5, 2", "parse error at line 1, column 12: expected `]` to close the interval, found end of input"},
      // parentheses
      {"(x > 0) > 1", "parse error at line 1, column 4: expected `)` to close the parentheses, found `>`"},
      {"(x > 0", "parse error at line 1, column 7: expected `)` to close the group, found end of input"},
      {"(x > 0 and (y + 1) > 2", "parse error at line 1, column 23: expected `)` to close the group, found end of "
                                 "input"},
      {"max(a b) > 0", "parse error at line 1, column 7: expected `)` to close the argument list, found variable `b`"},
      {"max(a, ) > 0", "parse error at line 1, column 8: expected a value or `(`, found `)`"},
  };
  // Window errors point at the "[" that opens the window, not at the bad bound. In "always[0,
  // -inf]" the minus sign is consumed, and the inf after it is what gets blamed. inf is a token
  // only valid as a window bound, so "x > inf" is refused. Every operator keyword used as a value
  // draws a hint listing all of its aliases.
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

// `s` n times over, and n copies of `item` with `sep` between them: the
// texts of the nesting-limit cases.
namespace {

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// n of 0 still gives one item, because out starts as a copy of item.
std::string joined(std::string_view item, std::string_view sep, std::size_t n) {
  std::string out(item);
  for (std::size_t i = 1; i < n; ++i) (out += sep) += item;
  return out;
}

}  // namespace

TEST(FormulaParser, NestingLimit) {
  // Each construct charges a fixed number of levels against the limit of 256. Each row holds the
  // deepest accepted text, a text one step deeper, and the column of the token blamed. For
  // example, 63 groups fail at column 64, which is the x after the 63rd "(".
  const std::string limit = "formula nests deeper than the limit of 256";
  auto at = [&](std::size_t column) {
    return "parse error at line 1, column " + std::to_string(column) + ": " + limit;
  };
  struct Case {
    std::string ok;          // the deepest accepted text
    std::string too_deep;    // one step deeper
    std::size_t column;      // where the deeper one fails
  } cases[] = {
      // groups add 4 each
      {repeat("(", 62) + "x > 0" + repeat(")", 62), repeat("(", 63) + "x > 0" + repeat(")", 63), 64},
      // not and unary minus add 1 each
      {repeat("not ", 250) + "x > 0", repeat("not ", 251) + "x > 0", 251 * 4 + 1},
      {"x > " + repeat("-", 250) + "1", "x > " + repeat("-", 251) + "1", 5 + 251},
      // a flat chain adds 1 per operator while its last operand is read
      {joined("x > 0", " or ", 251), joined("x > 0", " or ", 252), 251 * 9 + 1},
      {joined("x > 0", " and ", 251), joined("x > 0", " and ", 252), 251 * 10 + 1},
      {joined("x", "+", 251) + " > 0", joined("x", "+", 252) + " > 0", 251 * 2 + 1},
      {joined("x", "%", 251) + " > 0", joined("x", "%", 252) + " > 0", 251 * 2 + 1},
      // right-associative chains add 1 per operator through recursion
      {joined("x", "^", 251) + " > 0", joined("x", "^", 252) + " > 0", 251 * 2 + 1},
      {joined("x > 0", " -> ", 251), joined("x > 0", " -> ", 252), 251 * 9 + 1},
      {joined("x > 0", " U ", 251), joined("x > 0", " U ", 252), 251 * 8 + 1},
      // term parentheses add 2 each (power and primary)
      {"x > " + repeat("(", 125) + "1" + repeat(")", 125), "x > " + repeat("(", 126) + "1" + repeat(")", 126),
       5 + 126},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(kv::parse_formula(c.ok).has_value()) << c.ok.substr(0, 40) << ": " << parse_error(c.ok);
    // For the or chain, each "x > 0 or " is 9 characters, so 251 * 9 + 1 is the first column of
    // the 252nd operand.
    EXPECT_EQ(parse_error(c.too_deep), at(c.column)) << c.too_deep.substr(0, 40);
  }
  // Past the predicate's own levels, the prefix operator itself is blamed.
  EXPECT_EQ(parse_error(repeat("not ", 300) + "x > 0"), at(253 * 4 + 1));
}

TEST(FormulaParser, HostileTextNeverCrashes) {
  // Deep and long inputs end in a parse error, not a stack overflow; the same
  // on a small thread stack.
  const std::size_t n = 1'000'000;
  // Each text is invalid and about a million characters long: unclosed or unopened parentheses,
  // prefix operators with no operand, a 125,000-operand or chain that passes the nesting limit,
  // and "G F" repeated with no body.
  std::vector<std::string> texts = {
      std::string(n, '('),
      std::string(n, '-'),
      std::string(n, '!'),
      "x > " + std::string(n, '('),
      [&] {
        std::string s;
        for (std::size_t i = 0; i < n / 8; ++i) s += "x > 0 or ";
        return s + "x > 0";
      }(),
      [&] {
        std::string s;
        for (std::size_t i = 0; i < n / 4; ++i) s += "G F ";
        return s;
      }(),
      std::string(n, ')'),
  };
  // kParserStack is larger under AddressSanitizer, as noted at its definition.
  kvtest::on_small_stack(kParserStack, [&] {
    for (const std::string& t : texts) {
      auto r = kv::parse_formula(t);
      ASSERT_FALSE(r.has_value());
      // Every failure must be a Parse error, never a crash or a different kind.
      EXPECT_EQ(r.error().kind(), kv::CoreError::Kind::Parse);
    }
    // The deepest accepted nesting parses on a small stack too.
    std::string deep;
    // Each "(not " group costs a group plus a not, so 48 of them, plus the nested term inside,
    // stays within the limit.
    for (int i = 0; i < 48; ++i) deep += "(not ";
    deep += "-(-(x)) ^ 2 > 0";
    for (int i = 0; i < 48; ++i) deep += ")";
    EXPECT_TRUE(kv::parse_formula(deep).has_value()) << parse_error(deep);
  });
}

// ---------------------------------------------------------------- printer

TEST(FormulaPrinter, BuiltTrees) {
  // Hand-built trees can hold things the parser never makes, such as negative literals,
  // infinities, NaN, keyword names and names with spaces. The printer writes them as they are,
  // without quoting.
  auto x = Expr::variable("x");
  struct Case {
    Formula formula;
    const char* text;
  };
  std::vector<Case> cases;
  cases.push_back({Formula::make_predicate(x, Comparison::Greater, Expr::literal(-3)), "x > -3"});
  cases.push_back({Formula::make_predicate(Expr::literal(kInf), Comparison::Less, Expr::literal(-kInf)),
                   "inf < -inf"});
  cases.push_back({Formula::make_predicate(Expr::literal(kNaN), Comparison::Equal, Expr::literal(-0.0)),
                   "NaN == -0"});
  cases.push_back({Formula::make_predicate(Expr::variable("always"), Comparison::NotEqual, Expr::variable("a b")),
                   "always != a b"});
  cases.push_back({Formula::make_predicate(Expr::call("f", {}), Comparison::LessEqual,
                                           Expr::call("g", {x, Expr::literal(1e21), Expr::literal(1.5e-7)})),
                   "f() <= g(x, 1000000000000000000000, 0.00000015)"});
  cases.push_back({Formula::make_until(Interval{0.5, 2.0}, pred("a"), pred("b")), "(a > 0 until[0.5, 2] b > 0)"});
  cases.push_back({Formula::make_since(Interval{}, pred("a"), pred("b")), "(a > 0 since[0, inf] b > 0)"});
  cases.push_back({Formula::make_implies(Formula::make_historically(Interval{0, 3.0}, pred("p")),
                                         Formula::make_once(Interval{}, pred("q"))),
                   "(historically[0, 3](p > 0) implies once[0, inf](q > 0))"});
  cases.push_back({Formula::make_probabilistic(kv::ProbabilityComparison::LessEqual, 0.95,
                                               Formula::make_eventually(Interval{1, 1.0}, pred("e"))),
                   "P<=0.95(eventually[1, 1](e > 0))"});
  cases.push_back({Formula::make_next(Formula::make_not(Formula::make_or(pred("a"), pred("b")))),
                   "next(not((a > 0 or b > 0)))"});
  for (const Case& c : cases) EXPECT_EQ(c.formula.display(), c.text);

  // A negative literal reads back as a subtraction: a different tree.
  EXPECT_NE(parse(cases[0].formula.display()), cases[0].formula);
  EXPECT_EQ(parse(cases[0].formula.display()).display(), "x > 0 - 3");
  // division_text joins the operands' plain display text around the operator without adding
  // parentheses. This is the same form seen in the division-by-zero messages below.
  EXPECT_EQ(kv::division_text(BinaryOp::Div, term("x - 1"), term("y - y")), "x - 1 / y - y");
  std::string sink = "<";
  // fmt_prec appends to the sink rather than replacing it. At level 3 the power is written bare,
  // while at level 2 the sum is wrapped in parentheses.
  term("(a + b) ^ c").fmt_prec(sink, 3);
  EXPECT_EQ(sink, "<(a + b) ^ c");
  EXPECT_EQ(term("a + b").display(), "a + b");
  sink.clear();
  term("a + b").fmt_prec(sink, 2);
  EXPECT_EQ(sink, "(a + b)");
}

namespace {

// Random trees within the language that printing must round-trip: names are
// non-keyword identifiers, literals finite without sign bit, windows and
// thresholds valid.
class TreeGen {
 public:
  explicit TreeGen(std::uint64_t seed) : rng_(seed) {}

  // At depth 0 or below this always returns a predicate. Otherwise it picks one of 13 kinds, in
  // the same order as FormulaKind.
  Formula formula(int depth) {
    int k = depth <= 0 ? 0 : pick(13);
    switch (k) {
      // The cast relies on Comparison having six enumerators numbered 0 to 5.
      case 0: return Formula::make_predicate(term(3), static_cast<Comparison>(pick(6)), term(3));
      case 1: return Formula::make_not(formula(depth - 1));
      case 2: return Formula::make_and(formula(depth - 1), formula(depth - 1));
      case 3: return Formula::make_or(formula(depth - 1), formula(depth - 1));
      case 4: return Formula::make_implies(formula(depth - 1), formula(depth - 1));
      case 5: return Formula::make_always(window(), formula(depth - 1));
      case 6: return Formula::make_eventually(window(), formula(depth - 1));
      case 7: return Formula::make_until(window(), formula(depth - 1), formula(depth - 1));
      case 8: return Formula::make_next(formula(depth - 1));
      case 9: return Formula::make_since(window(), formula(depth - 1), formula(depth - 1));
      case 10: return Formula::make_historically(window(), formula(depth - 1));
      case 11: return Formula::make_once(window(), formula(depth - 1));
      default: {
        // A quarter of thresholds are the edge values 1.0 or -0.0, and the rest are uniform in [0,
        // 1).
        double t = pick(4) == 0 ? (pick(2) ? 1.0 : -0.0) : std::uniform_real_distribution<double>(0, 1)(rng_);
        // The cast relies on ProbabilityComparison having four enumerators numbered 0 to 3.
        return Formula::make_probabilistic(static_cast<kv::ProbabilityComparison>(pick(4)), t, formula(depth - 1));
      }
    }
  }

  Expr term(int depth) {
    // At depth 0 or below, only a literal or a variable is chosen. The names mix case variants,
    // near-keywords such as "Always" and "inf2", and non-ASCII letters that the lexer must accept.
    // Function names need not be known functions, because only parsing is tested.
    int k = depth <= 0 ? pick(2) : pick(5);
    static const char* const kNames[] = {"x", "y1", "_t", "speed", "Speed", "Always", "always2", "größe",
                                         "x²", "π", "g", "p", "e", "E1", "inf2", "Ⅻ"};
    static const char* const kFunctions[] = {"abs", "max", "f", "ζ", "min"};
    switch (k) {
      case 0: return Expr::literal(number());
      case 1: return Expr::variable(kNames[pick(std::size(kNames))]);
      case 2: {
        std::vector<Expr> args;
        for (int i = pick(4); i > 0; --i) args.push_back(term(depth - 1));
        return Expr::call(kFunctions[pick(std::size(kFunctions))], std::move(args));
      }
      // The cast relies on BinaryOp having six enumerators numbered 0 to 5.
      default: return Expr::binary(static_cast<BinaryOp>(pick(6)), term(depth - 1), term(depth - 1));
    }
  }

  double number() {
    switch (pick(5)) {
      case 0: return static_cast<double>(pick(100));
      case 1: return std::uniform_real_distribution<double>(0, 10)(rng_);
      // pick(2098) - 1074 covers exponents -1074 to 1023, every power of two a double can hold.
      case 2: return std::ldexp(1.0, pick(2098) - 1074);  // powers of two, subnormal to huge
      default: {
        // Any finite non-negative double.
        for (;;) {
          // Shifting right clears the sign bit. A draw whose exponent bits mean inf or NaN is
          // drawn again.
          double v = std::bit_cast<double>(rng_() >> 1);
          if (std::isfinite(v)) return v;
        }
      }
    }
  }

  Interval window() {
    // A lower bound of -0.0 appears one time in six, because equality tells it apart from 0.
    double lo = pick(6) == 0 ? -0.0 : number();
    if (pick(3) == 0) return Interval{lo, std::nullopt};
    double width = pick(3) == 0 ? 0.0 : number();
    double hi = lo + width;
    // If lo + width overflows to inf, the window collapses to [lo, lo] so the upper bound stays
    // finite.
    if (!std::isfinite(hi)) hi = lo;
    return Interval{lo, hi};
  }

 private:
  // Returns a value from 0 to n - 1, taken modulo from the 64-bit draw.
  int pick(std::size_t n) { return static_cast<int>(rng_() % n); }
  std::mt19937_64 rng_;
};

}  // namespace

TEST(FormulaPrinter, RoundTripOfRandomTrees) {
  TreeGen gen(20240611);
  for (int i = 0; i < 3000; ++i) {
    // Depths cycle from 0 to 5. Interval and literal equality are bitwise, so reading back an
    // equal tree means every number printed with enough digits to recover the exact double.
    Formula f = gen.formula(i % 6);
    std::string text = f.display();
    auto back = kv::parse_formula(text);
    ASSERT_TRUE(back.has_value()) << text << "\n" << back.error().display();
    ASSERT_EQ(*back, f) << text << "\nreads back as\n" << back->display();
  }
}

TEST(FormulaPrinter, TreesAtTheNestingLimitReadBack) {
  // The deepest text of each kind that the parser accepts (see NestingLimit).
  const std::string texts[] = {
      repeat("not ", 250) + "x > 0",
      "x > " + repeat("-", 250) + "1",
      joined("x > 0", " -> ", 251),
      joined("x > 0", " U ", 251),
      joined("x > 0", " since ", 251),
      joined("x > 0", " and ", 251),
      joined("x", "^", 251) + " > 0",
      "-x" + repeat(" + 1", 249) + " > 0",
      repeat("(", 62) + "x > 0" + repeat(")", 62),
      "x > " + repeat("(", 125) + "1" + repeat(")", 125),
      repeat("(not ", 48) + "-(-(x)) ^ 2 > 0" + repeat(")", 48),
  };
  for (const std::string& t : texts) {
    Formula f = parse(t);
    std::string printed = f.display();
    auto back = kv::parse_formula(printed);
    ASSERT_TRUE(back.has_value()) << t.substr(0, 40) << " -> " << printed.substr(0, 80) << ": "
                                  << back.error().display();
    EXPECT_EQ(*back, f) << printed.substr(0, 80);
  }
  // Shallow trees keep the fully parenthesised text.
  EXPECT_EQ(parse("not not x > 0 -> a > 0 U b > 0").display(), "(not(not(x > 0)) implies (a > 0 until[0, inf] b > 0))");
  // At 50 nots the printer writes not(...) groups, and at 51 it drops to bare prefixes. With a
  // group and a not each, 50 × 5 = 250 levels fits, while 51 would reach 255 before the predicate.
  EXPECT_EQ(parse(repeat("not ", 50) + "x > 0").display(), repeat("not(", 50) + "x > 0" + repeat(")", 50));
  EXPECT_EQ(parse(repeat("not ", 51) + "x > 0").display(), repeat("not ", 51) + "x > 0");

  // A chain far longer than any flat text allows reads back split into
  // groups, printed on a small stack.
  kvtest::on_small_stack(kParserStack, [&] {
    // A left-deep and chain of 5,001 predicates is far past 251 flat operands. It prints as nested
    // groups, and reading it back must give the same left-deep tree.
    Formula chain = pred("x");
    for (int i = 0; i < 5000; ++i) chain = Formula::make_and(std::move(chain), pred("y"));
    std::string printed = chain.display();
    auto back = kv::parse_formula(printed);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, chain);
    EXPECT_TRUE(printed.starts_with("(((")) << printed.substr(0, 80);
  });
}

TEST(FormulaParser, RandomTextGivesTreeOrErrorAndRoundTrips) {
  // Token soup, and printed trees with random damage: whatever parses must
  // print to a text that parses back to the same tree.
  static const char* const kFragments[] = {
      "x",  "y",   "0",  "1.5",    "(",      ")",    "[",     "]",    ",",   "and", "or",    "not", "->",
      "&&", "G",   "F",  "always", "until",  "S",    "since", "next", "P",   ">=",  ">",     "<",   "==",
      "!=", "+",   "-",  "*",      "/",      "%",    "^",     "inf",  "max", "abs", " ",     "\n",  "#c\n",
      "2",  "0.9", "ü",  "$",      "=",      "\xff", "\t",    ".",    "1e",  "e",   "x > 0", "(x > 0)"};
  std::mt19937_64 rng(7);
  TreeGen gen(11);
  auto fragment = [&] { return std::string(kFragments[rng() % std::size(kFragments)]); };
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    // Even iterations join random fragments. Odd iterations damage a printed tree by deleting up
    // to five characters, inserting a fragment, or duplicating a nearby slice.
    if (i % 2 == 0) {
      for (int k = static_cast<int>(rng() % 24); k >= 0; --k) {
        text += fragment();
        if (rng() % 2) text += ' ';
      }
    } else {
      text = gen.formula(static_cast<int>(rng() % 4)).display();
      for (int k = static_cast<int>(rng() % 3); k > 0; --k) {
        std::size_t at = rng() % (text.size() + 1);
        switch (rng() % 3) {
          case 0: text.erase(at, rng() % 6); break;
          case 1: text.insert(at, fragment()); break;
          default: text.insert(at, text.substr(at, rng() % 12)); break;
        }
      }
    }
    auto r = kv::parse_formula(text);
    if (!r) {
      // Every failure is a Parse error, and n1() and n2() are both at least 1.
      EXPECT_EQ(r.error().kind(), kv::CoreError::Kind::Parse);
      EXPECT_GE(r.error().n1(), 1u);
      EXPECT_GE(r.error().n2(), 1u);
      continue;
    }
    ++parsed;
    std::string printed = r->display();
    auto again = kv::parse_formula(printed);
    ASSERT_TRUE(again.has_value()) << text << " -> " << printed << ": " << again.error().display();
    ASSERT_EQ(*again, *r) << text << " -> " << printed;
  }
  // At least 2,000 of the 20,000 texts must parse, so the round-trip check is not left with almost
  // nothing to test.
  EXPECT_GT(parsed, 2000);
}

// ---------------------------------------------------------------- deep trees

TEST(FormulaModel, DeepTreesOnSmallStack) {
  // Ten times the builders' limit: every walk must be iterative.
  const std::size_t depth = kv::kMaxTreeDepth * 10;
  kvtest::on_small_stack(kSmallStack, [&] {
    // Terms: a left-deep sum, a right-deep power tower, nested calls.
    Expr sum = Expr::variable("x");
    // Each step wraps the previous sum as the left operand, so expr_height is depth + 1.
    for (std::size_t i = 0; i < depth; ++i) sum = Expr::binary(BinaryOp::Add, std::move(sum), Expr::literal(1));
    Expr tower = Expr::variable("y");
    // The tower is right-deep: each step puts the previous tower on the right of a power.
    for (std::size_t i = 0; i < depth; ++i) tower = Expr::binary(BinaryOp::Pow, Expr::literal(1), std::move(tower));
    Expr calls = Expr::variable("z");
    for (std::size_t i = 0; i < depth; ++i) {
      std::vector<Expr> args;
      args.push_back(std::move(calls));
      calls = Expr::call("abs", std::move(args));
    }
    EXPECT_EQ(kv::expr_height(sum), depth + 1);

    // Formulas: a mix of every unary and binary shape over those terms.
    Formula f = Formula::make_predicate(sum, Comparison::Greater, tower);
    // The five shapes cycle. The deep child sits on the left of and but on the right of since, so
    // walks of both sides are exercised.
    for (std::size_t i = 0; i < depth; ++i) {
      switch (i % 5) {
        case 0: f = Formula::make_not(std::move(f)); break;
        case 1: f = Formula::make_always(Interval{0, 1.0}, std::move(f)); break;
        case 2: f = Formula::make_and(std::move(f), pred("a")); break;
        case 3: f = Formula::make_since(Interval{}, pred("b"), std::move(f)); break;
        default: f = Formula::make_probabilistic(kv::ProbabilityComparison::Less, 0.5, std::move(f)); break;
      }
    }
    f = Formula::make_or(std::move(f), Formula::make_predicate(calls, Comparison::Less, Expr::literal(0)));

    Formula copy = f;
    EXPECT_TRUE(copy == f);
    // other shares f's left subtree but differs on the right, so equality must compare all the way
    // down to find the difference.
    Formula other = Formula::make_or(*std::get<Formula::Or>(f.node).left, pred("c"));
    EXPECT_FALSE(other == f);

    // depth wrappers plus the or root plus the predicate gives depth + 2. Height adds the sum's
    // depth + 1 term nodes, so it is 2 * depth + 3.
    EXPECT_EQ(kv::formula_depth(f), depth + 2);
    EXPECT_EQ(kv::formula_height(f), 2 * depth + 3);
    EXPECT_EQ(kv::sorted_variables(f), (std::vector<std::string>{"a", "b", "x", "y", "z"}));
    EXPECT_TRUE(kv::has_temporal_operator(f));
    EXPECT_TRUE(kv::has_future_operator(f));

    std::string text = f.display();
    // depth is a multiple of 10, so the outermost wrapper (i = depth - 1) is a probabilistic node,
    // and the one under it is a since with the predicate on b on its left.
    EXPECT_EQ(text.substr(0, 12), "(P<0.5((b > ");
    EXPECT_TRUE(text.ends_with("abs(z" + std::string(depth, ')') + " < 0)"));

    std::vector<std::string> vars{"x", "y", "z"};
    CompiledExpr program;
    // The three terms are compiled into the same program one after another. The sum leaves one
    // slot, and the tower then pushes depth + 1 operands before its powers run, which gives depth
    // + 2 slots.
    ASSERT_TRUE(kv::compile_expr(sum, program, vars).has_value());
    ASSERT_TRUE(kv::compile_expr(tower, program, vars).has_value());
    ASSERT_TRUE(kv::compile_expr(calls, program, vars).has_value());
    program.size_stack();
    EXPECT_EQ(program.stack.size(), depth + 2);
    std::vector<double> values{0.5, 2, -3};
    // The last of the three terms is left on top; the bottom is the sum.
    EXPECT_EQ(program.eval(values).value(), 0.5 + static_cast<double>(depth));
  });
}

// ---------------------------------------------------------------- compiled terms

namespace {

// Compiles one term against the names, sizes the stack and evaluates. A compile error is passed
// through as the result.
kv::Result<double> run(const std::string& text, std::vector<std::string> vars, std::vector<double> values) {
  CompiledExpr p;
  if (auto s = kv::compile_expr(term(text), p, vars); !s) return std::unexpected(s.error());
  p.size_stack();
  return p.eval(values);
}

}  // namespace

TEST(CompiledExpr, Program) {
  CompiledExpr p;
  std::vector<std::string> vars{"x", "y"};
  ASSERT_TRUE(kv::compile_expr(term("x + 2 * y"), p, vars).has_value());
  using kv::Instruction;
  using kv::Opcode;
  // The program is postfix. load(i) reads the i-th entry of the value list, and each operator pops
  // its operands and pushes the result.
  EXPECT_EQ(p.instructions, (std::vector<Instruction>{Instruction::load(0), Instruction::constant(2),
                                                      Instruction::load(1), Instruction::plain(Opcode::Multiply),
                                                      Instruction::plain(Opcode::Add)}));
  // x, 2 and y are all on the stack before the multiply, so the depth is 3. size_stack sets the
  // stack to that many zeros.
  EXPECT_EQ(p.max_stack_depth(), 3u);
  p.size_stack();
  EXPECT_EQ(p.stack, (std::vector<double>{0, 0, 0}));
  std::vector<double> v{1, 3};
  EXPECT_EQ(p.eval(v).value(), 7.0);

  CompiledExpr q;
  ASSERT_TRUE(kv::compile_expr(term("a / b % (c - d)"), q, std::vector<std::string>{"a", "b", "c", "d"}));
  // texts stores the display text of each division or modulo for its error message, and the divide
  // instruction refers to entry 0. The text drops the brackets around c - d, as division_text
  // does.
  EXPECT_EQ(q.texts, (std::vector<std::string>{"a / b", "a / b % c - d"}));
  EXPECT_EQ(q.instructions[2], Instruction::with_text(Opcode::Divide, 0));
}

TEST(CompiledExpr, Values) {
  struct Case {
    const char* text;
    double x;
    double expected;
  } cases[] = {
      {"x + 2 * x", 1, 3},
      {"x - 10", 1, -9},
      {"2 ^ x", 10, 1024},
      {"x % 3", 7, 1},
      {"x % 3", -7, -1},  // fmod keeps the sign of the dividend
      {"x / 4", 1, 0.25},
      {"abs(x)", -2, 2},
      {"sqrt(x)", 4, 2},
      {"exp(x)", 0, 1},
      {"ln(x)", 1, 0},
      {"log(x)", 100, 2},
      {"sin(x)", 0, 0},
      {"cos(x)", 0, 1},
      {"tan(x)", 0, 0},
      {"floor(x)", -1.5, -2},
      {"ceil(x)", -1.5, -1},
      {"min(x, 2)", 1, 1},
      {"max(x, 2)", 1, 2},
      {"ln(x)", 0, -kInf},
      {"0 ^ (0 - x)", 1, kInf},
      {"min(x, 2)", kNaN, 2},
      {"max(2, x)", kNaN, 2},
  };
  for (const Case& c : cases) {
    auto r = run(c.text, {"x"}, {c.x});
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().display();
    // % keeps the dividend's sign. ln(0) gives -inf and 0 ^ -1 gives inf, values rather than
    // errors. A NaN operand of min or max yields the other operand.
    EXPECT_EQ(*r, c.expected) << c.text << " at " << c.x;
  }
  // sqrt(-1) and division by NaN give NaN rather than an error; only a zero divisor is an error.
  EXPECT_TRUE(std::isnan(run("sqrt(x)", {"x"}, {-1}).value()));
  EXPECT_TRUE(std::isnan(run("x / z", {"x", "z"}, {1, kNaN}).value()));
  EXPECT_TRUE(std::isnan(run("min(x, x)", {"x"}, {kNaN}).value()));
  double a = run("abs(x)", {"x"}, {-0.0}).value();
  // abs(-0) clears the sign.
  EXPECT_FALSE(std::signbit(a));
  // Equal operands: the left one wins, which tells -0 from 0.
  EXPECT_TRUE(std::signbit(run("min(x, 0)", {"x"}, {-0.0}).value()));
  EXPECT_FALSE(std::signbit(run("max(0, x)", {"x"}, {-0.0}).value()));
  // With a repeated name the first entry is used.
  EXPECT_EQ(run("a", {"a", "a"}, {1, 2}).value(), 1.0);
}

TEST(CompiledExpr, Errors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"x / (y - y)", "division by zero while evaluating `x / y - y`"},
      {"x % 0", "division by zero while evaluating `x % 0`"},
      {"x / -0", "division by zero while evaluating `x / 0 - 0`"},
      {"max(x)", "function `max` takes 2 argument(s) but got 1"},
      {"sqrt(x, y)", "function `sqrt` takes 1 argument(s) but got 2"},
      {"hypot(x, y)", "unknown function `hypot` applied to 2 argument(s); supported functions are abs, sqrt, exp, "
                      "ln, log, sin, cos, tan, floor, ceil, min, max"},
      {"Abs(x)", "unknown function `Abs` applied to 1 argument(s); supported functions are abs, sqrt, exp, ln, log, "
                 "sin, cos, tan, floor, ceil, min, max"},
      {"w + 1", "no value available for variable `w`; add a signal named `w` to the trace, or include it in the "
                "streaming update"},
      // the first failure in postfix order; a call is checked before its arguments
      {"w + max(x)", "no value available for variable `w`; add a signal named `w` to the trace, or include it in "
                     "the streaming update"},
      {"max(w) + v", "function `max` takes 2 argument(s) but got 1"},
      {"f(w)", "unknown function `f` applied to 1 argument(s); supported functions are abs, sqrt, exp, ln, log, "
               "sin, cos, tan, floor, ceil, min, max"},
  };
  for (const Case& c : cases) {
    // Every case runs with x = 1 and y = 2, so y - y is 0. "x / -0" parses as x / (0 - 0), and its
    // message prints that as "x / 0 - 0".
    auto r = run(c.text, {"x", "y"}, {1, 2});
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().display(), c.error) << c.text;
  }
  CompiledExpr empty_list;
  // With an empty name list, any variable is missing.
  EXPECT_EQ(kv::compile_expr(term("x"), empty_list, {}).error().kind(), kv::CoreError::Kind::MissingVariable);
}

TEST(CompiledExpr, MonitorOpcodes) {
  using kv::Instruction;
  using kv::Opcode;
  // Each program loads x = 4, pushes 1, and then runs the given tail.
  auto program = [](std::vector<Instruction> tail) {
    CompiledExpr p;
    p.instructions = {Instruction::load(0), Instruction::constant(1)};
    p.instructions.insert(p.instructions.end(), tail.begin(), tail.end());
    p.size_stack();
    return p;
  };
  std::vector<double> x{4};
  struct Case {
    Comparison op;
    double expected;
  } compares[] = {
      {Comparison::Less, -3}, {Comparison::LessEqual, -3}, {Comparison::Greater, 3},
      {Comparison::GreaterEqual, 3}, {Comparison::Equal, -3}, {Comparison::NotEqual, 3},
  };
  // Comparisons yield signed margins. Less gives 1 - 4 = -3 and Greater gives 4 - 1 = 3. Equal
  // gives -|4 - 1| = -3 and NotEqual gives 3.
  for (const Case& c : compares) EXPECT_EQ(program({Instruction::compare(c.op)}).eval(x).value(), c.expected);
  EXPECT_EQ(program({Instruction::compare(Comparison::Less), Instruction::plain(Opcode::Negate)}).eval(x).value(), 3);
  // MinConnective and MaxConnective keep the smaller or larger of the two values: 1 and 4.
  EXPECT_EQ(program({Instruction::plain(Opcode::MinConnective)}).eval(x).value(), 1);
  EXPECT_EQ(program({Instruction::plain(Opcode::MaxConnective)}).eval(x).value(), 4);

  // Broken preconditions are faults, not reads out of bounds.
  CompiledExpr p = program({Instruction::plain(Opcode::Add)});
  std::vector<double> none;
  // load(0) with an empty value list, an emptied stack, and an Add with nothing pushed each throw
  // InternalFault.
  EXPECT_THROW((void)p.eval(none), kv::InternalFault);
  p.stack.clear();
  EXPECT_THROW((void)p.eval(x), kv::InternalFault);
  CompiledExpr q;
  q.instructions = {Instruction::plain(Opcode::Add)};
  q.size_stack();
  EXPECT_THROW((void)q.eval(x), kv::InternalFault);
}
