/*
 * Turns delimited text into a Trace. RecordReader splits the text into records of field views, the
 * first record is taken as the header, and find_time_column picks the time column from it. Every
 * later record must have the header's field count. Each cell is trimmed and parsed by
 * parse_decimal, which checks its own numeric grammar before std::from_chars. The parsed columns
 * go to assemble_trace, and read_delimited_file adds file reading, UTF-8 validation and the path
 * on errors.
 */
#include "signal/csv.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "signal/columns.hpp"
#include "util/display.hpp"

namespace kv {

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// memchr jumps from one LF to the next; a CR alone is not counted.
std::uint64_t count_newlines(const char* p, std::size_t n) {
  std::uint64_t k = 0;
  const char* end = p + n;
  while (p < end) {
    const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (!hit) break;
    ++k;
    p = static_cast<const char*>(hit) + 1;
  }
  return k;
}

// Splits text into records: double-quote quoting with doubled quotes inside,
// records ended by LF, CR or CR LF, blank lines skipped, nothing trimmed. An
// unterminated quote runs to the end of the text. Field text points into the
// input unless quotes had to be removed from its middle.
class RecordReader {
 public:
  // The stop table marks the bytes that end unquoted field text: the delimiter, CR and LF.
  RecordReader(std::string_view text, char delimiter, std::size_t start)
      : p_(text.data()), n_(text.size()), pos_(start), delim_(delimiter) {
    for (unsigned char c : {static_cast<unsigned char>(delimiter), static_cast<unsigned char>('\r'),
                            static_cast<unsigned char>('\n')})
      stop_[c] = true;
  }

  // False at the end of the text.
  bool next() {
    spans_.clear();
    buf_.clear();
    // The byte and line where this call began scanning, before any blank lines below are skipped;
    // the field-count error reports these.
    start_byte_ = pos_;
    start_line_ = line_;
    // A LF right after the CR that ended the previous record belongs to that terminator and counts
    // its line.
    if (after_cr_) {
      after_cr_ = false;
      if (pos_ < n_ && p_[pos_] == '\n') {
        ++pos_;
        ++line_;
      }
    }
    // Blank lines are skipped, and only LF advances the line count. A line holding only a
    // delimiter is not blank and yields two empty fields.
    while (pos_ < n_ && (p_[pos_] == '\n' || p_[pos_] == '\r')) {
      if (p_[pos_] == '\n') ++line_;
      ++pos_;
    }
    if (pos_ >= n_) return false;
    for (;;) {
      Span s{pos_, 0, false};
      if (pos_ < n_ && p_[pos_] == '"')
        s = read_quoted();
      else
        s.len = scan_plain() - s.off;
      spans_.push_back(s);
      // The last record may end at the end of the text with no terminator.
      if (pos_ >= n_) return true;
      // Fields stop only at stop bytes, so c is the delimiter, LF or CR. Example: a record "a,"
      // ended by LF yields "a" and an empty field.
      char c = p_[pos_++];
      if (c == delim_) continue;
      if (c == '\n')
        ++line_;
      else
        after_cr_ = true;
      return true;
    }
  }

  std::size_t field_count() const { return spans_.size(); }
  // Owned fields view buf_ and stay valid only until the next call to next, which clears it; the
  // others view the input text.
  std::string_view field(std::size_t i) const {
    const Span& s = spans_[i];
    return s.owned ? std::string_view(buf_).substr(s.off, s.len) : std::string_view(p_ + s.off, s.len);
  }
  std::uint64_t start_byte() const { return start_byte_; }
  std::uint64_t start_line() const { return start_line_; }

 private:
  // off indexes the text when owned is false and buf_ when true, so buf_ may reallocate without
  // breaking earlier spans of the record.
  struct Span {
    std::size_t off, len;
    bool owned;
  };

  // Advances past unquoted field text; returns where it ends.
  std::size_t scan_plain() {
    while (pos_ < n_ && !stop_[static_cast<unsigned char>(p_[pos_])]) ++pos_;
    return pos_;
  }

  // At an opening quote.
  Span read_quoted() {
    // Newlines inside quotes are counted so that later records report the right line.
    std::size_t start = ++pos_;
    const void* hit = std::memchr(p_ + pos_, '"', n_ - pos_);
    if (!hit) {
      line_ += count_newlines(p_ + pos_, n_ - pos_);
      pos_ = n_;
      // With no closing quote, the field is everything after the opening quote.
      return {start, n_ - start, false};
    }
    std::size_t q = static_cast<std::size_t>(static_cast<const char*>(hit) - p_);
    line_ += count_newlines(p_ + pos_, q - pos_);
    pos_ = q + 1;
    // Most quoted fields end here: the closing quote is followed by a stop byte or the end, so the
    // field is a plain view between the quotes.
    if (pos_ >= n_ || stop_[static_cast<unsigned char>(p_[pos_])]) return {start, q - start, false};
    // The field continues past the closing quote: build it apart.
    std::size_t off = buf_.size();
    buf_.append(p_ + start, q - start);
    // Example: "a""b" followed by a comma builds a, then one quote for the doubled pair, then b up
    // to the next quote, giving a"b. "ab"c"d followed by a comma gives abc"d.
    for (;;) {
      if (pos_ < n_ && p_[pos_] == '"') {
        // A doubled quote stands for one; the quoted part goes on.
        buf_ += '"';
        std::size_t from = ++pos_;
        hit = std::memchr(p_ + pos_, '"', n_ - pos_);
        std::size_t to = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - p_) : n_;
        line_ += count_newlines(p_ + from, to - from);
        buf_.append(p_ + from, to - from);
        pos_ = hit ? to + 1 : n_;
        if (!hit) break;
        continue;
      }
      if (pos_ >= n_ || stop_[static_cast<unsigned char>(p_[pos_])]) break;
      // Text after a closing quote is plain field text, quotes included.
      std::size_t from = pos_;
      scan_plain();
      buf_.append(p_ + from, pos_ - from);
      break;
    }
    return {off, buf_.size() - off, true};
  }

  const char* p_;
  std::size_t n_;
  std::size_t pos_;
  char delim_;
  bool stop_[256] = {};
  bool after_cr_ = false;
  std::uint64_t line_ = 1;
  std::uint64_t start_byte_ = 0, start_line_ = 1;
  std::vector<Span> spans_;
  std::string buf_;
};

// lower must already be lower case; only s is folded, and only A to Z.
bool equals_ascii_nocase(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal beyond the largest double or below the smallest: the order of
// magnitude of its leading digit tells which, as it can never be near zero.
double out_of_range_value(std::string_view mantissa, std::size_t int_digits, std::string_view exponent_part) {
  // Leading zeros of the mantissa are counted, skipping the point, and the exponent is capped at
  // 10^9 so it cannot overflow. Example: 1e400 gives order 1 - 0 - 1 + 400 = 400, so infinity;
  // 0.001e-400 gives 1 - 3 - 1 - 400 = -403, so zero. The caller applies the sign.
  std::int64_t first_nonzero = 0;
  for (char c : mantissa) {
    if (c == '.') continue;
    if (c != '0') break;
    ++first_nonzero;
  }
  std::int64_t exponent = 0;
  bool negative = false;
  for (char c : exponent_part) {
    if (c == '-') negative = true;
    if (is_digit(c)) exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
  }
  if (negative) exponent = -exponent;
  std::int64_t order = static_cast<std::int64_t>(int_digits) - first_nonzero - 1 + exponent;
  return order >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

}  // namespace

// Accepts an optional sign followed by either inf, infinity or nan in any case, or digits with an
// optional point and at least one digit, then an optional exponent that must have digits.
// Whitespace is not allowed. Examples: .5 and 5. pass, while . and 1e fail.
std::optional<double> parse_decimal(std::string_view text) {
  const char* b = text.data();
  const char* e = b + text.size();
  bool negative = false;
  // The sign is stripped here and applied at the end, so -0 keeps its sign and a second sign as in
  // +-1 fails; std::from_chars itself takes no leading plus.
  if (b < e && (*b == '+' || *b == '-')) negative = *b++ == '-';
  if (b == e) return std::nullopt;
  std::string_view body(b, static_cast<std::size_t>(e - b));
  double v;
  if (!is_digit(*b) && *b != '.') {
    if (equals_ascii_nocase(body, "inf") || equals_ascii_nocase(body, "infinity"))
      v = std::numeric_limits<double>::infinity();
    else if (equals_ascii_nocase(body, "nan"))
      v = std::numeric_limits<double>::quiet_NaN();
    else
      return std::nullopt;
    return negative ? -v : v;
  }
  // Check the grammar here: from_chars alone would also take "nan(...)" forms.
  const char* p = b;
  std::size_t digits = 0;
  while (p < e && is_digit(*p)) ++p, ++digits;
  const std::size_t int_digits = digits;
  if (p < e && *p == '.') {
    ++p;
    while (p < e && is_digit(*p)) ++p, ++digits;
  }
  if (digits == 0) return std::nullopt;
  const char* exp_at = p;
  if (p < e && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < e && (*p == '+' || *p == '-')) ++p;
    const char* exp = p;
    while (p < e && is_digit(*p)) ++p;
    if (p == exp) return std::nullopt;
  }
  if (p != e) return std::nullopt;
  auto [ptr, ec] = std::from_chars(b, e, v, std::chars_format::general);
  // A magnitude too large or too small for a double becomes infinity or zero rather than a
  // failure.
  if (ec == std::errc::result_out_of_range) {
    v = out_of_range_value(std::string_view(b, static_cast<std::size_t>(exp_at - b)), int_digits,
                           std::string_view(exp_at, static_cast<std::size_t>(e - exp_at)));
  } else if (ec != std::errc() || ptr != e) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

Result<double> parse_cell(std::string_view field, std::uint64_t row, std::string_view label) {
  // The error quotes the trimmed text and carries the row but no path.
  std::string_view t = trim_unicode_space(field);
  if (auto v = parse_decimal(t)) return *v;
  std::string msg = "row " + fmt_uint(row) + ": could not parse ";
  msg += label;
  msg += " value '";
  msg += t;
  msg += "'";
  return fail(ingest_failure(std::move(msg), row));
}

Result<Trace> parse_delimited_text(std::string_view text, char delimiter) {
  // A leading UTF-8 byte order mark is skipped before the header.
  std::size_t start = text.starts_with(kUtf8Bom) ? kUtf8Bom.size() : 0;
  RecordReader reader(text, delimiter, start);
  if (!reader.next()) return fail(ingest_failure("the input has no columns"));

  // The header fixes the width that every later record must match; it is at least 1, since a
  // record always has a field.
  const std::size_t width = reader.field_count();
  std::vector<std::string> header;
  header.reserve(width);
  // Copied into strings because views into the reader's buffer die at the next call to next.
  for (std::size_t i = 0; i < width; ++i) header.emplace_back(reader.field(i));
  std::vector<std::string_view> names(header.begin(), header.end());
  const std::size_t time_index = find_time_column(names).value_or(0);

  // signal_index[k] is the field position of columns[k], which keep header order without the time
  // column.
  std::vector<std::size_t> signal_index;
  Columns columns;
  for (std::size_t i = 0; i < width; ++i) {
    if (i == time_index) continue;
    signal_index.push_back(i);
    columns.push_back({header[i], {}});
  }

  // A record that parses holds at least one byte per field plus a separator
  // after each, which bounds the estimate whatever the line count says.
  std::size_t estimate = std::min<std::size_t>(count_newlines(text.data(), text.size()) + 1, text.size() / (2 * width) + 1);
  // Example: 1000 bytes of blank lines hold 1000 LF, but with width 10 the second bound caps the
  // reservation at 51.
  std::vector<double> times;
  times.reserve(estimate);
  for (NamedColumn& c : columns) c.values.reserve(estimate);

  std::uint64_t records = 0;
  while (reader.next()) {
    // The header is row 1 and the first data record row 2. Blank lines are not counted, so the
    // message also gives the physical line and byte.
    const std::uint64_t row = records + 2;
    ++records;
    if (reader.field_count() != width) {
      std::string msg = "row " + fmt_uint(row) + ": CSV error: record " + fmt_uint(records) +
                        " (line: " + fmt_uint(reader.start_line()) + ", byte: " + fmt_uint(reader.start_byte()) +
                        "): found record with " + fmt_uint(reader.field_count()) +
                        " fields, but the previous record has " + fmt_uint(width) + " fields";
      return fail(ingest_failure(std::move(msg), row));
    }
    // The first cell that fails to parse ends the whole read.
    auto t = parse_cell(reader.field(time_index), row, "time");
    if (!t) return fail(std::move(t.error()));
    times.push_back(*t);
    for (std::size_t k = 0; k < signal_index.size(); ++k) {
      auto v = parse_cell(reader.field(signal_index[k]), row, columns[k].name);
      if (!v) return fail(std::move(v.error()));
      columns[k].values.push_back(*v);
    }
  }
  // A header-only input still goes on, with empty columns.
  return assemble_trace(std::move(times), std::move(columns));
}

Result<Trace> read_delimited_file(std::string_view path, char delimiter) {
  auto bytes = read_file_bytes(path);
  // Open and read failures alike are reported as "could not open the file".
  if (!bytes) return fail(open_file_failure(bytes.error().description, path));
  // Invalid UTF-8 anywhere rejects the file before parsing.
  if (!is_valid_utf8(*bytes)) return fail(open_file_failure("stream did not contain valid UTF-8", path));
  return attach_path(parse_delimited_text(*bytes, delimiter), path);
}

}  // namespace kv
