#pragma once
// Comma- and tab-separated traces: one header row naming the columns, one
// column of times, every other column a signal.
#include <cstdint>
#include <optional>
#include <string_view>

#include "error.hpp"
#include "signal/trace.hpp"

namespace kv {

// `text` is UTF-8; `delimiter` is ',' or '\t'. Errors carry no path.
Result<Trace> parse_delimited_text(std::string_view text, char delimiter);

// Reads the whole file (which must be UTF-8) and parses it; errors carry `path`.
Result<Trace> read_delimited_file(std::string_view path, char delimiter);

// One field as a number: trimmed of Unicode white space, then a plain decimal
// or inf / infinity / nan. Failure names the data row and `label`.
Result<double> parse_cell(std::string_view field, std::uint64_t row, std::string_view label);

// The decimal grammar alone, on text that is already trimmed: optional sign,
// digits with optional fraction and exponent, or the words inf, infinity, nan
// in any case. Results are correctly rounded; overflow gives an infinity.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace kv
