/*
 * Reads JSON text through JsonReader's cursor `i_` over `s_`, and writes JSON numbers and strings.
 * Read routines look at the next byte with skip_ws and advance `i_` only as they consume. Errors
 * carry a line and column worked out by `at` from a byte index. Nesting draws on the `depth_left_`
 * budget through enter and leave, and every successful enter must be matched by a leave.
 * skip_value steps over a whole value without recursion by keeping its own stack of open
 * containers. Free helpers built on the reader read tagged variants (a string, or an object with
 * one key), f64 values and opening brackets.
 */
#include "util/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "util/display.hpp"
#include "util/utf8.hpp"

namespace kv::json {

std::string JsonError::display() const {
  if (!has_position()) return message;
  std::string s = message;
  s += " at line ";
  s += fmt_uint(line);
  s += " column ";
  s += fmt_uint(column);
  return s;
}

double Number::as_double() const {
  switch (kind) {
    case Kind::UInt: return static_cast<double>(u);
    case Kind::Int: return static_cast<double>(i);
    case Kind::Float: return f;
  }
  return f;
}

// Adds ".0" to finite values that fmt_float printed without a point, so 1.0 becomes "1.0" rather
// than "1". NaN and infinities stay as fmt_float writes them.
std::string describe_float(double v) {
  std::string s = fmt_float(v);
  if (std::isfinite(v) && s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string describe_number(const Number& n, FloatWords words) {
  switch (n.kind) {
    case Number::Kind::UInt: return "integer `" + fmt_uint(n.u) + "`";
    case Number::Kind::Int: return "integer `" + fmt_int(n.i) + "`";
    case Number::Kind::Float: {
      std::string d = "floating point `";
      if (words == FloatWords::Written) write_number(d, n.f);
      else d += describe_float(n.f);
      return d + "`";
    }
  }
  return {};
}

JsonError JsonReader::at(std::size_t index, std::string message) const {
  if (index > s_.size()) index = s_.size();
  std::size_t line_start = 0;
  std::uint64_t line = 1;
  for (std::size_t k = 0; k < index; ++k) {
    if (s_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return JsonError{std::move(message), line, static_cast<std::uint64_t>(index - line_start)};
}

JsonError JsonReader::error(std::string message) const { return at(i_, std::move(message)); }
// Places the error one byte past the cursor, as if the byte just looked at had been consumed.
JsonError JsonReader::peek_error(std::string message) const { return at(i_ + 1, std::move(message)); }
// Gives a position at the cursor to an error that was built without one, such as one from `bare`;
// an error that already has a position is kept as it is.
JsonError JsonReader::fix(JsonError e) const {
  if (e.has_position()) return e;
  return at(i_, std::move(e.message));
}

// Returns the next non-whitespace byte as 0..255 without consuming it, or -1 at the end of the
// text. Only space, tab, LF and CR are skipped.
int JsonReader::skip_ws() {
  while (i_ < s_.size()) {
    char c = s_[i_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
    ++i_;
  }
  return -1;
}

// Takes one nesting level. When the budget would reach zero, the decrement is undone before
// failing, so a refused enter needs no leave.
JStatus JsonReader::enter() {
  if (--depth_left_ <= 0) {
    ++depth_left_;
    return jfail(peek_error("recursion limit exceeded"));
  }
  return {};
}

// Only the bytes of `word` are checked. A byte right after it, as in "truex", is left for the
// caller to reject.
JStatus JsonReader::read_ident(std::string_view word) {
  // The first byte was peeked, not consumed.
  ++i_;
  for (std::size_t k = 1; k < word.size(); ++k) {
    if (i_ >= s_.size()) return jfail(error("EOF while parsing a value"));
    if (s_[i_] != word[k]) {
      // The mismatching byte is consumed so that the error column points just past it.
      ++i_;
      return jfail(error("expected ident"));
    }
    ++i_;
  }
  return {};
}

JStatus JsonReader::parse_escape(std::string& out) {
  // s_[i_ - 1] was the backslash.
  if (i_ >= s_.size()) return jfail(error("EOF while parsing a string"));
  char c = s_[i_++];
  switch (c) {
    case '"': out += '"'; return {};
    case '\\': out += '\\'; return {};
    case '/': out += '/'; return {};
    case 'b': out += '\b'; return {};
    case 'f': out += '\f'; return {};
    case 'n': out += '\n'; return {};
    case 'r': out += '\r'; return {};
    case 't': out += '\t'; return {};
    case 'u': break;
    default: return jfail(error("invalid escape"));
  }
  auto hex4 = [&]() -> JResult<std::uint32_t> {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return jfail(error("EOF while parsing a string"));
      int d = hex_digit(s_[i_++]);
      if (d < 0) return jfail(error("invalid escape"));
      v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    return v;
  };
  auto n1 = hex4();
  if (!n1) return jfail(n1.error());
  std::uint32_t cp = *n1;
  // A low surrogate (DC00 to DFFF) cannot begin an escape.
  if (cp >= 0xDC00 && cp <= 0xDFFF) return jfail(error("lone leading surrogate in hex escape"));
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (i_ >= s_.size() || s_[i_] != '\\') {
      if (i_ < s_.size()) ++i_;
      return jfail(error("unexpected end of hex escape"));
    }
    ++i_;
    if (i_ >= s_.size() || s_[i_] != 'u') {
      if (i_ < s_.size()) ++i_;
      return jfail(error("unexpected end of hex escape"));
    }
    ++i_;
    auto n2 = hex4();
    if (!n2) return jfail(n2.error());
    if (*n2 < 0xDC00 || *n2 > 0xDFFF) return jfail(error("lone leading surrogate in hex escape"));
    cp = 0x10000 + (((cp - 0xD800) << 10) | (*n2 - 0xDC00));
  }
  put_utf8(out, cp);
  return {};
}

// With no escapes, the result is a view straight into `s_`. At the first backslash, the bytes read
// so far are copied into `scratch_` and the rest is built there. Such a result holds only until
// the next string that has an escape reuses `scratch_`.
JResult<std::string_view> JsonReader::read_string() {
  ++i_;  // opening quote
  const std::size_t start = i_;
  bool escaped = false;
  for (;;) {
    if (i_ >= s_.size()) return jfail(error("EOF while parsing a string"));
    unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      if (!escaped) {
        std::string_view v = s_.substr(start, i_ - start);
        ++i_;
        return v;
      }
      ++i_;
      return std::string_view(scratch_);
    }
    if (c == '\\') {
      if (!escaped) {
        scratch_.assign(s_.data() + start, i_ - start);
        escaped = true;
      }
      ++i_;
      if (auto st = parse_escape(scratch_); !st) return jfail(st.error());
      continue;
    }
    // Raw bytes below 0x20 are not allowed inside strings; they must be escaped.
    if (c < 0x20) {
      ++i_;
      return jfail(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    std::size_t n = 1;
    if (c >= 0x80) {
      // A multi-byte sequence is checked as a whole. A length of 0 marks it invalid, and a valid
      // one is copied unchanged.
      n = utf8_length(s_, i_);
      if (n == 0) {
        ++i_;
        return jfail(error("invalid unicode code point"));
      }
    }
    if (escaped) scratch_.append(s_.data() + i_, n);
    i_ += n;
  }
}

// Follows the JSON number grammar: an optional '-', no leading zeros, and at least one digit after
// '.' and after the exponent marker. A number with no fraction or exponent becomes UInt if it fits
// in 64 bits, or Int if it is negative and fits. Everything else becomes a Float parsed from the
// whole text.
JResult<Number> JsonReader::read_number() {
  const std::size_t start = i_;
  bool neg = false;
  if (peek() == '-') {
    neg = true;
    ++i_;
  }
  auto digit = [&]() { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; };
  if (!digit()) {
    if (i_ < s_.size()) ++i_;
    return jfail(error("invalid number"));
  }
  const std::size_t int_start = i_;
  if (s_[i_] == '0') {
    ++i_;
    // A leading zero followed by a digit, as in "01", is rejected. The second digit is consumed so
    // that the error column points after it.
    if (digit()) {
      ++i_;
      return jfail(error("invalid number"));
    }
  } else {
    while (digit()) ++i_;
  }
  const std::size_t int_end = i_;
  bool is_float = false;
  long long exp10 = 0;
  std::size_t frac_start = 0, frac_end = 0;
  if (peek() == '.') {
    is_float = true;
    ++i_;
    if (!digit()) {
      if (i_ < s_.size()) ++i_;
      return jfail(error("invalid number"));
    }
    frac_start = i_;
    while (digit()) ++i_;
    frac_end = i_;
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    ++i_;
    bool eneg = false;
    if (peek() == '+' || peek() == '-') {
      eneg = peek() == '-';
      ++i_;
    }
    if (!digit()) {
      if (i_ < s_.size()) ++i_;
      return jfail(error("invalid number"));
    }
    while (digit()) {
      // The exponent stops growing once it passes 10^8, far beyond the range of a double, so a
      // long run of exponent digits cannot overflow it.
      if (exp10 < 100000000) exp10 = exp10 * 10 + (s_[i_] - '0');
      ++i_;
    }
    if (eneg) exp10 = -exp10;
  }
  Number n;
  if (!is_float) {
    std::uint64_t v = 0;
    bool overflow = false;
    for (std::size_t k = int_start; k < int_end; ++k) {
      unsigned d = static_cast<unsigned>(s_[k] - '0');
      // v * 10 + d fits in 64 bits exactly when v <= (UINT64_MAX - d) / 10. So
      // 18446744073709551615 stays an integer, while ...616 falls through to Float.
      if (v > (UINT64_MAX - d) / 10) {
        overflow = true;
        break;
      }
      v = v * 10 + d;
    }
    if (!overflow) {
      if (!neg) {
        n.kind = Number::Kind::UInt;
        n.u = v;
        return n;
      }
      // A magnitude of exactly 2^63 wraps through 0 - v to INT64_MIN. A value of -0 fails v != 0
      // and becomes the float -0.0.
      if (v != 0 && v <= (std::uint64_t{1} << 63)) {
        n.kind = Number::Kind::Int;
        n.i = static_cast<std::int64_t>(0 - v);
        return n;
      }
      // -0 and magnitudes beyond the signed range are floats.
    }
  }
  n.kind = Number::Kind::Float;
  const char* b = s_.data() + start;
  const char* e = s_.data() + i_;
  double d = 0.0;
  auto r = std::from_chars(b, e, d);
  // Out of range means overflow or underflow. The decimal exponent of the first nonzero digit
  // tells them apart. For "123e400", mag = 3 - 1 + 400 = 402 > 0, an error. For "0.00012e-400",
  // the three leading fraction zeros give mag = -400 - 3 - 1 = -404, which gives a signed zero.
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: tell them apart by the decimal magnitude.
    std::size_t k = int_start;
    while (k < int_end && s_[k] == '0') ++k;
    long long mag;
    if (k < int_end) {
      mag = static_cast<long long>(int_end - k) - 1 + exp10;
    } else {
      std::size_t z = frac_start;
      while (z < frac_end && s_[z] == '0') ++z;
      mag = exp10 - static_cast<long long>(z - frac_start) - 1;
    }
    if (mag > 0) return jfail(error("number out of range"));
    d = neg ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || r.ptr != e || !std::isfinite(d)) {
    return jfail(error("number out of range"));
  }
  n.f = d;
  return n;
}

// For the first element, anything but ']' means one follows. Later elements need a ',' and then a
// value, and ']' after the comma is a trailing comma. A closing ']' is left unconsumed for the
// caller.
JResult<bool> JsonReader::array_has_next(bool first) {
  int c = skip_ws();
  if (c < 0) return jfail(peek_error("EOF while parsing a list"));
  if (c == ']') return false;
  if (first) return true;
  if (c == ',') {
    ++i_;
    int d = skip_ws();
    if (d == ']') return jfail(peek_error("trailing comma"));
    if (d < 0) return jfail(peek_error("EOF while parsing a value"));
    return true;
  }
  return jfail(peek_error("expected `,` or `]`"));
}

// Used once a fixed number of elements has been read. A further element is reported as trailing
// characters, or as a trailing comma when a ']' follows the comma.
JStatus JsonReader::array_end() {
  int c = skip_ws();
  if (c == ']') {
    ++i_;
    return {};
  }
  if (c == ',') {
    ++i_;
    if (skip_ws() == ']') return jfail(peek_error("trailing comma"));
    return jfail(peek_error("trailing characters"));
  }
  if (c < 0) return jfail(peek_error("EOF while parsing a list"));
  return jfail(peek_error("trailing characters"));
}

// On true, the key and its colon have been consumed and the value comes next. `key_end_` keeps the
// offset just past the key's closing quote, and a closing '}' is left for the caller.
JResult<bool> JsonReader::object_next_key(bool first, std::string_view& key) {
  int c = skip_ws();
  if (c < 0) return jfail(peek_error("EOF while parsing an object"));
  if (c == '}') return false;  // left for the caller to consume
  if (!first) {
    if (c != ',') return jfail(peek_error("expected `,` or `}`"));
    ++i_;
    c = skip_ws();
  }
  if (c == '"') {
    auto k = read_string();
    if (!k) return jfail(k.error());
    key = *k;
    key_end_ = i_;
    int d = skip_ws();
    if (d == ':') {
      ++i_;
      return true;
    }
    if (d < 0) return jfail(peek_error("EOF while parsing an object"));
    return jfail(peek_error("expected `:`"));
  }
  // A '}' seen here directly follows a comma.
  if (c == '}') return jfail(peek_error("trailing comma"));
  if (c < 0) return jfail(peek_error("EOF while parsing a value"));
  return jfail(peek_error("key must be a string"));
}

// Steps over one value of any depth. `open` serves as a stack instead of recursion. When
// `count_depth` is set, each container takes a level from the budget and gives it back when it
// closes.
JStatus JsonReader::skip_value(bool count_depth) {
  // The open containers, innermost last: 'a' array, 'o' object.
  std::string open;
  for (;;) {
    int c = skip_ws();
    if (c < 0) return jfail(peek_error("EOF while parsing a value"));
    switch (c) {
      case '"': {
        auto s = read_string();
        if (!s) return jfail(s.error());
        break;
      }
      case 't': if (auto st = read_ident("true"); !st) return st; break;
      case 'f': if (auto st = read_ident("false"); !st) return st; break;
      case 'n': if (auto st = read_ident("null"); !st) return st; break;
      case '[': {
        if (count_depth)
          if (auto st = enter(); !st) return st;
        ++i_;
        auto more = array_has_next(true);
        if (!more) return jfail(more.error());
        if (*more) {
          open += 'a';
          continue;
        }
        // An empty container: the cursor is on the ']' that was just peeked, and it is consumed.
        ++i_;
        if (count_depth) leave();
        break;
      }
      case '{': {
        if (count_depth)
          if (auto st = enter(); !st) return st;
        ++i_;
        std::string_view key;
        auto more = object_next_key(true, key);
        if (!more) return jfail(more.error());
        if (*more) {
          open += 'o';
          continue;
        }
        ++i_;
        if (count_depth) leave();
        break;
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          auto n = read_number();
          if (!n) return jfail(n.error());
          break;
        }
        return jfail(peek_error("expected value"));
    }
    // A value is complete: close or continue the enclosing containers.
    for (;;) {
      if (open.empty()) return {};
      if (open.back() == 'a') {
        auto more = array_has_next(false);
        if (!more) return jfail(more.error());
        if (*more) break;
        ++i_;
      } else {
        std::string_view key;
        auto more = object_next_key(false, key);
        if (!more) return jfail(more.error());
        if (*more) break;
        ++i_;
      }
      open.pop_back();
      if (count_depth) leave();
    }
  }
}

// Consumes a scalar to describe it, so the error position falls after it. An array or object is
// named but not consumed.
JResult<std::string> JsonReader::describe_value() {
  int c = skip_ws();
  switch (c) {
    case '"': {
      auto s = read_string();
      if (!s) return jfail(s.error());
      std::string d = "string \"";
      d += *s;
      d += '"';
      return d;
    }
    case 't': if (auto st = read_ident("true"); !st) return jfail(st.error()); return std::string("boolean `true`");
    case 'f': if (auto st = read_ident("false"); !st) return jfail(st.error()); return std::string("boolean `false`");
    case 'n': if (auto st = read_ident("null"); !st) return jfail(st.error()); return std::string("null");
    case '[': return std::string("sequence");
    case '{': return std::string("map");
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = read_number();
        if (!n) return jfail(n.error());
        return describe(*n);
      }
      if (c < 0) return jfail(peek_error("EOF while parsing a value"));
      return jfail(peek_error("expected value"));
  }
}

// Builds messages such as "invalid type: integer `5`, expected f64", positioned after the value.
// If the value itself cannot be read, that read error is returned instead.
JsonError JsonReader::invalid_type(std::string_view expected) {
  auto d = describe_value();
  if (!d) return d.error();
  std::string m = "invalid type: ";
  m += *d;
  m += ", expected ";
  m += expected;
  return error(std::move(m));
}

// Example: one name gives "`a`", two give "`a` or `b`", and three or more give "one of `a`, `b`,
// `c`".
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  std::string m = "unknown variant `";
  m += name;
  m += "`, expected ";
  if (names.size() == 1) {
    m += "`" + std::string(names[0]) + "`";
  } else if (names.size() == 2) {
    m += "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    m += "one of ";
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (k) m += ", ";
      m += "`" + std::string(names[k]) + "`";
    }
  }
  return m;
}

// Every kind of number is accepted. Integers go through as_double, so magnitudes above 2^53 may
// round.
JResult<double> read_f64(JsonReader& r) {
  int c = r.skip_ws();
  if (c == '-' || (c >= '0' && c <= '9')) {
    auto n = r.read_number();
    if (!n) return jfail(n.error());
    return n->as_double();
  }
  return jfail(r.invalid_type("f64"));
}

// A JSON null gives an empty optional; anything else must read as an f64.
JResult<std::optional<double>> read_optional_f64(JsonReader& r) {
  if (r.skip_ws() == 'n') {
    if (auto st = r.read_ident("null"); !st) return jfail(st.error());
    return std::optional<double>();
  }
  auto v = read_f64(r);
  if (!v) return jfail(v.error());
  return std::optional<double>(*v);
}

namespace {

// On a miss, the error is positioned at the cursor, just past the name's closing quote.
JResult<std::size_t> match(JsonReader& r, std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t k = 0; k < names.size(); ++k)
    if (names[k] == name) return k;
  return jfail(r.error(unknown_variant(name, names)));
}

// After '{' of a tag object: the key naming the variant and its colon.
JResult<std::size_t> tag_key(JsonReader& r, std::span<const std::string_view> names) {
  if (r.skip_ws() != '"') return jfail(r.invalid_type("variant identifier"));
  auto key = r.read_string();
  if (!key) return jfail(key.error());
  auto idx = match(r, *key, names);
  if (!idx) return idx;
  int c = r.skip_ws();
  if (c == ':') {
    r.bump();
    return idx;
  }
  if (c < 0) return jfail(r.peek_error("EOF while parsing an object"));
  return jfail(r.peek_error("expected `:`"));
}

}  // namespace

// The string form carries no content and gives true. The object form has taken a depth level and
// consumed the key and colon, so the caller reads the content and then calls close_tag.
JResult<Tag> read_tag(JsonReader& r, std::span<const std::string_view> names) {
  int c = r.skip_ws();
  if (c < 0) return jfail(r.peek_error("EOF while parsing a value"));
  if (c == '"') {
    auto s = r.read_string();
    if (!s) return jfail(s.error());
    auto idx = match(r, *s, names);
    if (!idx) return jfail(idx.error());
    return Tag{*idx, true};
  }
  if (c != '{') return jfail(r.peek_error("expected value"));
  if (auto st = r.enter(); !st) return jfail(st.error());
  r.bump();
  auto idx = tag_key(r, names);
  if (!idx) return jfail(idx.error());
  return Tag{*idx, false};
}

// Consumes the '}' and gives back the level that read_tag or read_unit_variant took.
JStatus close_tag(JsonReader& r) {
  int c = r.skip_ws();
  if (c == '}') {
    r.bump();
    r.leave();
    return {};
  }
  if (c < 0) return jfail(r.error("EOF while parsing an object"));
  return jfail(r.error("expected value"));
}

JsonError bare_variant(std::string_view expected) {
  return JsonReader::bare("invalid type: unit variant, expected " + std::string(expected));
}

// Accepts "name" or {"name": null}. Any other content in the object form is an invalid type
// "unit".
JResult<std::size_t> read_unit_variant(JsonReader& r, std::span<const std::string_view> names) {
  int c = r.skip_ws();
  if (c == '"') {
    auto s = r.read_string();
    if (!s) return jfail(s.error());
    return match(r, *s, names);
  }
  if (c != '{') {
    if (c < 0) return jfail(r.peek_error("EOF while parsing a value"));
    return jfail(r.peek_error("expected value"));
  }
  if (auto st = r.enter(); !st) return jfail(st.error());
  r.bump();
  auto idx = tag_key(r, names);
  if (!idx) return idx;
  if (r.skip_ws() == 'n') {
    if (auto st = r.read_ident("null"); !st) return jfail(st.error());
  } else {
    return jfail(r.invalid_type("unit"));
  }
  if (auto st = close_tag(r); !st) return jfail(st.error());
  return idx;
}

// On success, one nesting level is taken and the '[' is consumed; the caller must leave() once the
// array is closed.
JStatus open_array(JsonReader& r, std::string_view what) {
  int c = r.skip_ws();
  if (c != '[') return jfail(r.invalid_type(what));
  if (auto st = r.enter(); !st) return st;
  r.bump();
  return {};
}

JStatus open_object(JsonReader& r, std::string_view what) {
  int c = r.skip_ws();
  if (c != '{') return jfail(r.invalid_type(what));
  if (auto st = r.enter(); !st) return st;
  r.bump();
  return {};
}

// Non-finite values become null and zeros keep their sign. Decimal exponents from -5 to 15 are
// written positionally, and others in exponent form with a sign. Examples: 1e-5 gives "0.00001",
// 1.5 gives "1.5", "1.23e+02" gives "123" plus ".0", and 1e16 gives "1e+16".
void write_number(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (v == 0.0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  const auto e = s.find('e');
  char digits[32];
  std::size_t n = 0;
  digits[n++] = s[0];
  for (std::size_t k = 2; k < e; ++k) digits[n++] = s[k];
  while (n > 1 && digits[n - 1] == '0') --n;
  int g = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), g);
  const int ni = static_cast<int>(n);
  if (g >= -5 && g <= 15) {
    if (g < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-g - 1), '0');
      out.append(digits, n);
    } else if (g < ni - 1) {
      out.append(digits, static_cast<std::size_t>(g + 1));
      out += '.';
      out.append(digits + g + 1, n - static_cast<std::size_t>(g + 1));
    } else {
      out.append(digits, n);
      out.append(static_cast<std::size_t>(g - ni + 1), '0');
      out += ".0";
    }
    return;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits + 1, n - 1);
  }
  out += 'e';
  out += g < 0 ? '-' : '+';
  char eb[8];
  auto er = std::to_chars(eb, eb + sizeof eb, g < 0 ? -g : g);
  out.append(eb, static_cast<std::size_t>(er.ptr - eb));
}

void write_string(std::string& out, std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t k = 0; k < text.size(); ++k) {
    unsigned char c = static_cast<unsigned char>(text[k]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, k - run);
    run = k + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

}  // namespace kv::json
