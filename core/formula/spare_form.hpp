#pragma once
// A second text of a formula, for trees whose fully parenthesised canonical
// text nests deeper than the parser accepts although the tree itself came from
// (or could come from) a text within the limit.
//
// The canonical text spends several of the parser's nesting levels on every
// group of parentheses, so a chain of 51 `not` or `implies` reads back only in
// a leaner spelling. The spare form is a spelling of the same tree that reaches
// the least nesting the parser can count for it: parentheses only where the
// grammar needs them, long flat chains split into groups where that lowers the
// count, and a unary minus written as `-x` or `0 - x`, whichever costs less. So
// whenever any text of a tree is within the limit, its spare form is too.
#include <optional>
#include <string>

#include "formula/model.hpp"

namespace kv {

// The spare form of `formula` when its canonical text exceeds the parser's
// nesting limit and the spare form does not; nothing otherwise (the canonical
// text reads back, or no text of the tree does).
std::optional<std::string> spare_form(const Formula& formula);

}  // namespace kv
