/*
 * Turns formula source text into tokens. The text is first decoded into code points; a Lexer then
 * walks them, skipping white space and `#` comments. It produces identifiers, with keyword
 * spellings and their aliases folded onto keyword kinds, decimal numbers and operator punctuation.
 * Each token records the line and column where it starts. A successful run always ends with an
 * EndOfInput token; the first bad character or number stops it with a parse error. describe_kind
 * and Token::describe supply the wording used for tokens in messages.
 */
#include "formula/lexer.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "util/display.hpp"

namespace kv {

// Returns "token" for any value outside the listed enumerators.
std::string_view describe_kind(TokenKind kind) {
  switch (kind) {
    case TokenKind::Always: return "`always`";
    case TokenKind::Eventually: return "`eventually`";
    case TokenKind::Until: return "`until`";
    case TokenKind::Next: return "`next`";
    case TokenKind::Since: return "`since`";
    case TokenKind::Historically: return "`historically`";
    case TokenKind::Once: return "`once`";
    case TokenKind::And: return "`and`";
    case TokenKind::Or: return "`or`";
    case TokenKind::Not: return "`not`";
    case TokenKind::Implies: return "`implies`";
    case TokenKind::P: return "`P`";
    case TokenKind::Less: return "`<`";
    case TokenKind::LessEqual: return "`<=`";
    case TokenKind::Greater: return "`>`";
    case TokenKind::GreaterEqual: return "`>=`";
    case TokenKind::Equal: return "`==`";
    case TokenKind::NotEqual: return "`!=`";
    case TokenKind::LeftParen: return "`(`";
    case TokenKind::RightParen: return "`)`";
    case TokenKind::LeftBracket: return "`[`";
    case TokenKind::RightBracket: return "`]`";
    case TokenKind::Comma: return "`,`";
    case TokenKind::Minus: return "`-`";
    case TokenKind::Plus: return "`+`";
    case TokenKind::Star: return "`*`";
    case TokenKind::Slash: return "`/`";
    case TokenKind::Percent: return "`%`";
    case TokenKind::Caret: return "`^`";
    case TokenKind::Inf: return "`inf`";
    case TokenKind::EndOfInput: return "end of input";
    case TokenKind::Number: return "number";
    case TokenKind::Identifier: return "variable";
  }
  return "token";
}

std::string Token::describe() const {
  switch (kind) {
    case TokenKind::Identifier: return "variable `" + text + "`";
    // Number tokens show their value formatted by fmt_float rather than the text as written.
    case TokenKind::Number: return "number " + fmt_float(number);
    default: return std::string(describe_kind(kind));
  }
}

bool is_comparison(TokenKind kind) {
  switch (kind) {
    case TokenKind::Less:
    case TokenKind::LessEqual:
    case TokenKind::Greater:
    case TokenKind::GreaterEqual:
    case TokenKind::Equal:
    case TokenKind::NotEqual: return true;
    default: return false;
  }
}

namespace {

// Several spellings map to one kind. Matching is exact and case-sensitive, so G means Always while
// g stays a variable.
constexpr std::pair<std::string_view, TokenKind> kKeywords[] = {
    {"always", TokenKind::Always},
    {"globally", TokenKind::Always},
    {"G", TokenKind::Always},
    {"eventually", TokenKind::Eventually},
    {"finally", TokenKind::Eventually},
    {"F", TokenKind::Eventually},
    {"until", TokenKind::Until},
    {"U", TokenKind::Until},
    {"next", TokenKind::Next},
    {"X", TokenKind::Next},
    {"since", TokenKind::Since},
    {"S", TokenKind::Since},
    {"historically", TokenKind::Historically},
    {"H", TokenKind::Historically},
    {"once", TokenKind::Once},
    {"O", TokenKind::Once},
    {"and", TokenKind::And},
    {"or", TokenKind::Or},
    {"not", TokenKind::Not},
    {"implies", TokenKind::Implies},
    {"P", TokenKind::P},
    {"inf", TokenKind::Inf},
};

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

bool is_white_space(char32_t c) {
  // ASCII white space is space plus tab through carriage return (0x09–0x0D); other code points are
  // judged by ICU.
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool is_identifier_start(char32_t c) {
  // A letter or underscore may start an identifier; outside ASCII, any alphabetic code point may.
  if (c < 0x80) return is_ascii_letter(c) || c == '_';
  return u_isUAlphabetic(static_cast<UChar32>(c));
}

bool is_identifier_continue(char32_t c) {
  if (c < 0x80) return is_ascii_letter(c) || is_ascii_digit(c) || c == '_';
  // Outside ASCII, code points in the decimal, letter-number and other-number categories may
  // continue an identifier, as may alphabetic ones.
  constexpr std::uint32_t kNumeric = U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK;
  return u_isUAlphabetic(static_cast<UChar32>(c)) || (U_GET_GC_MASK(static_cast<UChar32>(c)) & kNumeric) != 0;
}

void append_utf8(std::string& out, char32_t c) {
  char buf[4];
  std::int32_t n = 0;
  // Writes the code point as one to four UTF-8 bytes into buf, and n gives the count.
  U8_APPEND_UNSAFE(buf, n, static_cast<UChar32>(c));
  out.append(buf, static_cast<std::size_t>(n));
}

// Malformed bytes decode to U+FFFD, so decoding itself never fails.
std::vector<char32_t> decode(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  // ICU's offsets are 32-bit: walk a longer text in chunks, never cutting a
  // chunk within the last few bytes of a sequence.
  std::size_t base = 0;
  while (base < text.size()) {
    std::size_t rest = text.size() - base;
    // Each chunk is at most 2^30 bytes, which fits ICU's 32-bit lengths.
    auto len = static_cast<std::int32_t>(std::min<std::size_t>(rest, std::size_t{1} << 30));
    std::int32_t i = 0;
    while (i < len) {
      // Leave a possibly split sequence at the end of a chunk to the next one.
      if (len < static_cast<std::int64_t>(rest) && len - i < 4) break;
      UChar32 c;
      U8_NEXT_OR_FFFD(s + base, i, len, c);
      out.push_back(static_cast<char32_t>(c));
    }
    base += static_cast<std::size_t>(i);
  }
  return out;
}

// Position of the largest digit of a decimal text relative to its point
// (value = 0.d1d2... x 10^magnitude), saturated; only its sign matters, to tell
// an overflow from an underflow.
long long decimal_magnitude(std::string_view t) {
  // Worked examples: "123e5" gives 5 + 3 = 8, "0.001" gives -2, and "0.0" gives 0.
  std::size_t e = t.find_first_of("eE");
  std::string_view mantissa = t.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::size_t k = e + 1;
    bool negative = false;
    if (k < t.size() && (t[k] == '+' || t[k] == '-')) negative = t[k++] == '-';
    // The exponent is capped at 10^12, so a long run of exponent digits cannot overflow.
    for (; k < t.size(); ++k) exponent = std::min(exponent * 10 + (t[k] - '0'), 1'000'000'000'000LL);
    if (negative) exponent = -exponent;
  }
  std::size_t dot = mantissa.find('.');
  std::string_view whole = mantissa.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
  std::size_t lead = whole.find_first_not_of('0');
  if (lead != std::string_view::npos) return exponent + static_cast<long long>(whole.size() - lead);
  std::size_t zeros = frac.find_first_not_of('0');
  if (zeros == std::string_view::npos) return 0;
  return exponent - static_cast<long long>(zeros);
}

// Correctly rounded value of a scanned decimal text; nullopt when it overflows.
std::optional<double> decimal_value(std::string_view t) {
  double v = 0.0;
  // The general format accepts the digits, single point and optional exponent that the lexer
  // scans.
  auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // "1e400" has magnitude 401 and is reported as overflow; "1e-400" has a negative magnitude and
    // becomes 0.0.
    if (decimal_magnitude(t) > 0) return std::nullopt;
    return 0.0;  // underflow rounds to zero
  }
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) {
    // Only lexer-scanned text reaches here, so a rejection is treated as an internal fault rather
    // than a parse error.
    throw InternalFault("scanned number text was not a decimal number");
  }
  return v;
}

class Lexer {
 public:
  // The text is decoded once, so positions and columns count code points, not bytes.
  explicit Lexer(std::string_view text) : cps_(decode(text)) {}

  Result<std::vector<Token>> run() {
    std::vector<Token> tokens;
    for (;;) {
      skip_blank();
      if (i_ == cps_.size()) {
        // The end token carries the position reached after the trailing blanks and comments.
        tokens.push_back(Token{TokenKind::EndOfInput, {}, 0.0, line_, column_});
        return tokens;
      }
      auto token = next();
      if (!token) return std::unexpected(std::move(token.error()));
      tokens.push_back(std::move(*token));
    }
  }

 private:
  // Past the end it returns 0xFFFFFFFF, which matches no digit, dot or operator, so lookahead ends
  // the scanning loops.
  char32_t at(std::size_t k) const { return k < cps_.size() ? cps_[k] : 0xFFFFFFFF; }
  char32_t peek(std::size_t ahead = 0) const { return at(i_ + ahead); }
  void bump() {
    // Each code point advances the column by one; a newline starts the next line at column 1.
    if (cps_[i_] == U'\n') {
      ++line_;
      column_ = 1;
    } else {
      ++column_;
    }
    ++i_;
  }

  void skip_blank() {
    while (i_ < cps_.size()) {
      char32_t c = cps_[i_];
      if (is_white_space(c)) {
        bump();
      } else if (c == U'#') {
        while (i_ < cps_.size() && cps_[i_] != U'\n') bump();
      } else {
        return;
      }
    }
  }

  Result<Token> next() {
    Token t;
    t.line = line_;
    t.column = column_;
    // Errors report the token's starting position, not the point where scanning failed.
    auto error = [&](std::string message) { return fail(CoreError::parse(std::move(message), t.line, t.column)); };
    char32_t c = peek();

    if (is_identifier_start(c)) {
      while (i_ < cps_.size() && is_identifier_continue(cps_[i_])) {
        append_utf8(t.text, cps_[i_]);
        bump();
      }
      t.kind = TokenKind::Identifier;
      for (auto& [word, kind] : kKeywords) {
        if (t.text == word) {
          t.kind = kind;
          t.text.clear();
          break;
        }
      }
      return t;
    }

    // A number may begin with a point, as in ".5", and takes at most one point, so "1.2.3" yields
    // 1.2 and then .3. A sign is never part of the number.
    if (is_ascii_digit(c) || (c == U'.' && is_ascii_digit(peek(1)))) {
      std::string s;
      bool dot = false;
      while (is_ascii_digit(peek()) || (peek() == U'.' && !dot)) {
        if (peek() == U'.') dot = true;
        s += static_cast<char>(peek());
        bump();
      }
      // An exponent marker must be followed by a digit, after an optional sign, so "1e" and "1e+"
      // are errors.
      if (peek() == U'e' || peek() == U'E') {
        s += static_cast<char>(peek());
        bump();
        if (peek() == U'+' || peek() == U'-') {
          s += static_cast<char>(peek());
          bump();
        }
        if (!is_ascii_digit(peek())) return error("number `" + s + "` needs a digit after the exponent");
        while (is_ascii_digit(peek())) {
          s += static_cast<char>(peek());
          bump();
        }
      }
      std::optional<double> v = decimal_value(s);
      // Only overflow reaches this error; underflow has already become zero.
      if (!v) return error("number `" + s + "` is out of range; use `inf` for an unbounded interval");
      t.kind = TokenKind::Number;
      t.number = *v;
      return t;
    }

    auto single = [&](TokenKind k) {
      bump();
      t.kind = k;
      return t;
    };
    // Consumes the first character, then the second too if it matches, and picks the kind
    // accordingly.
    auto pair = [&](char32_t second, TokenKind both, TokenKind alone) {
      bump();
      if (peek() == second) {
        bump();
        t.kind = both;
      } else {
        t.kind = alone;
      }
      return t;
    };
    switch (c) {
      case U'!': return pair(U'=', TokenKind::NotEqual, TokenKind::Not);
      // Single and doubled & and | give the same kind. "!" alone is Not, and "->" is Implies.
      case U'&': return pair(U'&', TokenKind::And, TokenKind::And);
      case U'|': return pair(U'|', TokenKind::Or, TokenKind::Or);
      case U'-': return pair(U'>', TokenKind::Implies, TokenKind::Minus);
      case U'<': return pair(U'=', TokenKind::LessEqual, TokenKind::Less);
      case U'>': return pair(U'=', TokenKind::GreaterEqual, TokenKind::Greater);
      case U'=':
        // A lone = is rejected; only == compares, so the pair call always takes both characters.
        if (peek(1) != U'=') return error("stray `=`; write `==` to compare for equality");
        return pair(U'=', TokenKind::Equal, TokenKind::Equal);
      case U'(': return single(TokenKind::LeftParen);
      case U')': return single(TokenKind::RightParen);
      case U'[': return single(TokenKind::LeftBracket);
      case U']': return single(TokenKind::RightBracket);
      case U',': return single(TokenKind::Comma);
      case U'+': return single(TokenKind::Plus);
      case U'*': return single(TokenKind::Star);
      case U'/': return single(TokenKind::Slash);
      case U'%': return single(TokenKind::Percent);
      case U'^': return single(TokenKind::Caret);
      default: break;
    }
    std::string shown;
    append_utf8(shown, c);
    // The offending code point is re-encoded as UTF-8 so it can be quoted in the message.
    return error("unexpected character `" + shown + "`");
  }

  std::vector<char32_t> cps_;
  std::size_t i_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 1;
};

}  // namespace

// Returns every token followed by EndOfInput, or the first error found.
Result<std::vector<Token>> tokenize(std::string_view text) { return Lexer(text).run(); }

}  // namespace kv
