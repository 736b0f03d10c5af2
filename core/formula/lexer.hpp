#pragma once
// Tokens of formula text.
//
// Text is read as Unicode code points (ill-formed UTF-8 reads as U+FFFD, one
// per maximal ill-formed subsequence). Positions are 1-based lines and columns
// counted in code points; only a line feed starts a new line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace kv {

// Codes are fixed. Identifiers carry no code in that numbering; they take the
// value after the end-of-input token.
enum class TokenKind : std::uint8_t {
  Number = 0,
  Always = 1,        // always, globally, G
  Eventually = 2,    // eventually, finally, F
  Until = 3,         // until, U
  Next = 4,          // next, X
  Since = 5,         // since, S
  Historically = 6,  // historically, H
  Once = 7,          // once, O
  And = 8,           // and, &, &&
  Or = 9,            // or, |, ||
  Not = 10,          // not, !
  Implies = 11,      // implies, ->
  P = 12,            // the probabilistic operator
  Less = 13,
  LessEqual = 14,
  Greater = 15,
  GreaterEqual = 16,
  Equal = 17,
  NotEqual = 18,
  LeftParen = 19,
  RightParen = 20,
  LeftBracket = 21,
  RightBracket = 22,
  Comma = 23,
  Minus = 24,
  Plus = 25,
  Star = 26,
  Slash = 27,
  Percent = 28,
  Caret = 29,
  Inf = 30,
  EndOfInput = 31,
  Identifier = 32,
};

struct Token {
  TokenKind kind = TokenKind::EndOfInput;
  std::string text;     // the name, for an identifier
  double number = 0.0;  // the value, for a number (finite, never negative)
  std::size_t line = 1;
  std::size_t column = 1;

  // How messages name the token: "variable `x`", "number 1.5", "`and`" (for
  // every spelling of and), "end of input".
  std::string describe() const;
};

// The description of a token kind other than identifier and number.
std::string_view describe_kind(TokenKind kind);

bool is_comparison(TokenKind kind);

// The whole text's tokens, ending with exactly one end-of-input token placed
// just after the last character. Fails with CoreError::Parse at the first
// character of the token being read.
Result<std::vector<Token>> tokenize(std::string_view text);

}  // namespace kv
