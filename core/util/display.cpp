/*
 * Turns numbers into text. append_float takes the shortest round-trip digits that scientific
 * to_chars gives and lays them out positionally around the decimal point. append_float_debug
 * switches to exponent form for very large or very small magnitudes, and otherwise calls
 * append_float and adds ".0" when no point appeared. The fmt_ functions wrap these appenders, or
 * to_chars for integers, in a fresh string.
 */
#include "util/display.hpp"

#include <charconv>
#include <cmath>

namespace kv {

void append_float(std::string& out, double v) {
  if (std::isnan(v)) { out += "NaN"; return; }
  if (std::isinf(v)) { out += v < 0 ? "-inf" : "inf"; return; }
  // Shortest round-trip digits first, then laid out positionally: fixed-format
  // to_chars would print the exact binary value of large numbers (1e23 as
  // 99999999999999991611392) instead of the shortest digits.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  auto e = s.find('e');
  std::string digits;
  digits += s[0];
  // When the mantissa has more than one digit, its fraction digits follow the '.', as in "1.5e+02"
  // (e = 3), which gives digits "15"; "1e+02" has e = 1 and adds nothing.
  if (e > 1) digits.append(s.substr(2, e - 2));  // skip the '.'
  int exp = 0;
  // The '+' is skipped because from_chars takes no leading plus. In "1.5e+02", exp = 2, point = 3
  // and n = 2, so the second branch gives "150".
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp);
  // value = 0.d1d2...dn * 10^(exp+1)
  const int point = exp + 1;
  const int n = static_cast<int>(digits.size());
  // Example: 1e-7 is "1e-07", so point = -6, giving "0." plus six zeros plus "1". -0.0 is
  // "-0e+00", which gives "-" then "0".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point), std::string::npos);
  }
}

std::string fmt_float(double v) {
  std::string s;
  append_float(s, v);
  return s;
}

void append_float_debug(std::string& out, double v) {
  if (std::isnan(v)) { out += "NaN"; return; }
  if (std::isinf(v)) { out += v < 0 ? "-inf" : "inf"; return; }
  double a = std::fabs(v);
  char buf[400];
  // Zero is kept out so that it prints "0.0". Example: 1e-5 is "1e-05" from to_chars; the sign and
  // leading zeros of the exponent are dropped, giving "1e-5".
  if (a != 0.0 && (a >= 1e16 || a < 1e-4)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
    auto e = s.find('e');
    out.append(s.substr(0, e));
    out += 'e';
    std::string_view exp = s.substr(e + 1);
    if (!exp.empty() && exp[0] == '-') { out += '-'; exp.remove_prefix(1); }
    else if (!exp.empty() && exp[0] == '+') exp.remove_prefix(1);
    while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
    out.append(exp);
    return;
  }
  const size_t start = out.size();
  append_float(out, v);
  // The search starts at `start` so that a '.' already in `out` before this call does not count.
  if (out.find('.', start) == std::string::npos) out += ".0";
}

std::string fmt_float_debug(double v) {
  std::string s;
  append_float_debug(s, v);
  return s;
}

std::string fmt_uint(std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string fmt_int(std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace kv
