#pragma once
// The canonical text of formulas and terms.
//
// Formula operators are fully parenthesised and every temporal window
// is written out, also the default one ("always x > 0" prints as
// "always[0, inf](x > 0)"). Terms get parentheses only where precedence needs
// them. Numbers use the display form (kv::fmt_float). Parsing the printed text
// of any tree the parser produced gives back an equal tree: a formula whose
// canonical text nests deeper than the parser accepts is printed in its spare
// form instead (formula/spare_form.hpp), which reads back whenever any text of
// the tree does. The same holds for built trees whose names are non-keyword
// identifiers, whose literals are finite without a sign bit, whose windows
// pass the parser's checks and whose thresholds lie in [0, 1]. Other trees
// still print, but may not read back.
//
// The printing entry points are members of the tree types (formula/model.hpp):
// Formula::fmt / display, Expr::fmt_prec / display, Predicate::fmt and
// Interval::fmt. Printing allocates only on the sink and its own work lists
// and does not recurse, so any depth is safe.
#include <string>
#include <string_view>

#include "formula/model.hpp"

namespace kv {

// "<", "<=", ">", ">=", "==", "!=".
std::string_view comparison_symbol(Comparison op);
// ">=", ">", "<=", "<".
std::string_view probability_comparison_symbol(ProbabilityComparison op);
// "+", "-", "*", "/", "%", "^".
std::string_view binary_op_symbol(BinaryOp op);
// Add, Sub 1; Mul, Div, Mod 2; Pow 3.
unsigned binary_op_precedence(BinaryOp op);

// The text that names a division or modulo in a division-by-zero error: the
// left term standing alone, " / " or " % ", the right term standing alone. An
// operand gets no enclosing parentheses, so (x - 1) / (y - y) reads
// "x - 1 / y - y".
std::string division_text(BinaryOp op, const Expr& left, const Expr& right);

}  // namespace kv
