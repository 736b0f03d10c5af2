#pragma once
// Number display forms shared by every message and representation.
#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

// Shortest round-trip digits, always positional: 1.0 -> "1", 1e-7 -> "0.0000001",
// -0.0 -> "-0", NaN -> "NaN", infinities -> "inf" / "-inf".
std::string fmt_float(double v);
void append_float(std::string& out, double v);

// Debug form: shortest digits; exponent form ("1e-5", "1e16", "1.5e-7") when
// |v| >= 1e16 or 0 < |v| < 1e-4, otherwise decimal with at least one fraction
// digit ("1.0").
std::string fmt_float_debug(double v);
void append_float_debug(std::string& out, double v);

std::string fmt_uint(std::uint64_t v);
std::string fmt_int(std::int64_t v);

}  // namespace kv
