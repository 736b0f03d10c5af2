#pragma once
// The JSON form of formulas, predicates, intervals and terms: one compact pass
// each way, written straight into a byte buffer and read straight from the
// text with the shared JSON lexer (no document tree in between). The reader
// checks no ranges: bounds, thresholds and names are taken as written.
#include <string>
#include <string_view>

#include "formula/model.hpp"
#include "util/json.hpp"

namespace kv {

void serialize_expr(const Expr& expr, std::string& out);
void serialize_interval(const Interval& interval, std::string& out);
void serialize_formula(const Formula& formula, std::string& out);

// Read one value at the reader's position; on success the reader stands just
// after it with its nesting as before.
json::JResult<Expr> deserialize_expr(json::JsonReader& r);
json::JResult<Interval> deserialize_interval(json::JsonReader& r);
json::JResult<Formula> deserialize_formula(json::JsonReader& r);

// A whole text holding one formula and nothing but white space after it.
json::JResult<Formula> formula_from_json(std::string_view text);

}  // namespace kv
