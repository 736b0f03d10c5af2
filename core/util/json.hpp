#pragma once
// A streaming JSON lexer: the reader stands at a byte of the text, the
// callers pull values one at a time and build their own values straight from
// the text. It keeps line and column for messages, a budget of nesting levels
// for the containers its callers open, and steps over unwanted values without
// using the stack or the budget. Shared by the template reader and the JSON
// forms of formulas and noise models, with the shortest-digit number writer.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kv::json {

// A reader failure: the message, and where the reader stood (1-based line and
// column) when it has a position.
struct JsonError {
  std::string message;
  std::uint64_t line = 0;
  std::uint64_t column = 0;  // 0: no position

  bool has_position() const { return line != 0; }
  // The message, then " at line {} column {}" when there is a position.
  std::string display() const;
};

template <class T>
using JResult = std::expected<T, JsonError>;
using JStatus = std::expected<void, JsonError>;
inline std::unexpected<JsonError> jfail(JsonError e) { return std::unexpected<JsonError>(std::move(e)); }

// A number as written: an integer literal that fits 64 bits keeps its integer
// value, every other number is a double.
struct Number {
  enum class Kind : std::uint8_t { UInt, Int, Float } kind = Kind::Float;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
  double as_double() const;
};

// How a float found in the wrong place is shown: positionally ("1e20" as
// "100000000000000000000.0"), or in the form the writers use ("1e+20"), which
// the formula and noise-model readers show.
enum class FloatWords : std::uint8_t { Positional, Written };

// "integer `5`", "integer `-5`", "floating point `2.5`".
std::string describe_number(const Number& n, FloatWords words = FloatWords::Positional);
// Float description as the messages show it: shortest digits, positional,
// with ".0" on whole numbers ("2.0", "0.1", "1e20" as "100000000000000000000.0").
std::string describe_float(double v);

class JsonReader {
 public:
  explicit JsonReader(std::string_view text, int nesting = 128, FloatWords words = FloatWords::Positional)
      : s_(text), depth_left_(nesting), words_(words) {}

  std::size_t index() const { return i_; }
  std::string_view text() const { return s_; }
  bool at_end() const { return i_ >= s_.size(); }
  // The next byte without consuming it, or -1 at the end.
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  void bump() { ++i_; }
  // Skips space, tab, line feed, carriage return; returns the next byte or -1.
  int skip_ws();

  // Errors positioned at the last consumed byte (`error`) or at the next one
  // (`peek_error`).
  JsonError error(std::string message) const;
  JsonError peek_error(std::string message) const;
  // Positioned at the end of the last object key read (before its colon):
  // where a repeated field is reported.
  JsonError key_error(std::string message) const { return at(key_end_, std::move(message)); }
  static JsonError bare(std::string message) { return JsonError{std::move(message), 0, 0}; }
  // Positions an error that has none at the reader's place.
  JsonError fix(JsonError e) const;

  // Nesting: opening a container takes a level; at one level left it fails.
  JStatus enter();
  void leave() { ++depth_left_; }

  // Reads a string at the current byte (which must be '"'); the view points
  // into the text when no escape occurs, else into the scratch buffer, and is
  // valid until the next string read.
  JResult<std::string_view> read_string();
  // Reads a number at the current byte ('-' or a digit).
  JResult<Number> read_number();
  // Consumes the rest of `word` after its first byte was peeked ("expected ident").
  JStatus read_ident(std::string_view word);

  // Before an array element: true when one follows (its comma consumed), false
  // at ']' (not consumed). `first` is true before the first element.
  JResult<bool> array_has_next(bool first);
  // Closes an array whose wanted elements are all read: ']' or
  // "trailing comma" / "trailing characters" / "EOF while parsing a list".
  JStatus array_end();
  // Object members: reads the next key and its colon (true), or stops before
  // the closing brace (false; the caller consumes it). `first` is true before
  // the first member.
  JResult<bool> object_next_key(bool first, std::string_view& key);

  // Parses one value for its syntax only, iteratively, so deep nesting never
  // grows the stack. With `count_depth` its containers take nesting levels
  // like any other; without, nesting under an ignored key is free.
  JStatus skip_value(bool count_depth = false);

  // Describes the value at the current byte for an "invalid type" message and
  // consumes it as far as needed to describe it (scalars whole; for an array or
  // object only the opening bracket).
  JResult<std::string> describe_value();
  std::string describe(const Number& n) const { return describe_number(n, words_); }
  // "invalid type: {found}, expected {expected}", positioned after the value.
  JsonError invalid_type(std::string_view expected);

 private:
  JsonError at(std::size_t index, std::string message) const;
  JStatus parse_escape(std::string& out);

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_left_;
  FloatWords words_;
  std::size_t key_end_ = 0;
  std::string scratch_;
};

// ---- Shared readings of tagged variants and records. ----

// "unknown variant `x`, expected `A`", "... expected `A` or `B`", "... expected one of `A`, `B`, `C`".
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);

// A 64-bit float: any number ("f64" in type errors).
JResult<double> read_f64(JsonReader& r);
// An optional float: null is absent.
JResult<std::optional<double>> read_optional_f64(JsonReader& r);

// The opening of a variant with content: an object whose single key names the
// variant, up to its colon (one nesting level taken), or a bare string naming
// it (`bare`; no level taken). Closed by `close_tag`.
struct Tag {
  std::size_t index = 0;
  bool bare = false;
};
JResult<Tag> read_tag(JsonReader& r, std::span<const std::string_view> names);
JStatus close_tag(JsonReader& r);
// The error for a variant with content given as a bare name; it has no
// position of its own. `expected` is "newtype variant", "tuple variant" or
// "struct variant".
JsonError bare_variant(std::string_view expected);
// An alternative without content: its name as a string, or {"Name":null}.
JResult<std::size_t> read_unit_variant(JsonReader& r, std::span<const std::string_view> names);
// Opens an array ("invalid type: {}, expected {what}" for anything else),
// taking one nesting level; close with `JsonReader::array_end` and `leave`.
JStatus open_array(JsonReader& r, std::string_view what);
// Opens an object the same way.
JStatus open_object(JsonReader& r, std::string_view what);

// Writer: the number form of the JSON texts (shortest digits, plain decimal
// for exponents -5..15 with at least one fraction digit, else d.ddde±x; zero
// as "0.0"; NaN and infinities as null) and escaped strings.
void write_number(std::string& out, double v);
void write_string(std::string& out, std::string_view text);

}  // namespace kv::json
