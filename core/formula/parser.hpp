#pragma once
// Formula text to tree.
//
// Grammar, loosest first (keywords stand for all their spellings):
//
//   implication := disjunction [ implies implication ]          right-assoc
//   disjunction := conjunction { or conjunction }               left-assoc
//   conjunction := until_level { and until_level }              left-assoc
//   until_level := since_level [ until [interval] until_level ] right-assoc
//   since_level := unary [ since [interval] since_level ]       right-assoc
//   unary       := (always | eventually | historically | once) [interval] atom
//                | next atom | atom
//   atom        := not atom | P cmp threshold ( implication )
//                | ( implication ) | predicate
//   predicate   := sum comparison sum
//   sum         := product { (+ | -) product }
//   product     := power { (* | / | %) power }
//   power       := primary [ ^ power ]                           right-assoc
//   primary     := number | name | name ( [sum {, sum}] ) | ( sum ) | - primary
//
// An atom starting with "(" is a parenthesised term when the token after the
// matching ")" is a comparison or an arithmetic operator, and a group
// otherwise. A unary minus becomes Binary(Sub, Literal 0, operand). Nesting is
// counted and limited (kMaxNesting), so no text can exhaust the stack: any
// input yields a tree or a CoreError::Parse naming the line and column of the
// offending token's first character.
#include <cstddef>
#include <string_view>

#include "error.hpp"
#include "formula/model.hpp"

namespace kv {

// The parser's nesting limit. `x > 0` alone uses 6; each group of parentheses
// adds 4, each `not` or unary minus 1, each chained binary operator 1.
inline constexpr std::size_t kMaxNesting = 256;

Result<Formula> parse_formula(std::string_view text);

}  // namespace kv
