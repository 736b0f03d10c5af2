#pragma once
// Arithmetic terms compiled into a flat stack program over variables addressed
// by index, for per-sample evaluation without name lookups, recursion or
// allocation (the streaming monitors run one per incoming sample).
//
// `compile_expr` emits the term opcodes (LoadVariable .. Max); the monitors add
// Compare, Negate and the connective min/max themselves when they compile
// predicates and boolean operators into the same program, size the scratch
// stack (`size_stack`) and check the length of the value slice before each run.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "formula/model.hpp"

namespace kv {

// Codes are fixed.
enum class Opcode : std::uint8_t {
  LoadVariable = 0,  // push values[operand]
  Constant = 1,      // push the float whose bits are the operand
  Add = 2,
  Subtract = 3,
  Multiply = 4,
  Power = 5,   // pow(l, r)
  Divide = 6,  // l / r; r == 0 fails; operand = index of the term's text
  Modulo = 7,  // fmod(l, r); r == 0 fails; operand = index of the term's text
  Abs = 8,
  Sqrt = 9,
  Exp = 10,
  Ln = 11,
  Log = 12,  // base 10
  Sin = 13,
  Cos = 14,
  Tan = 15,
  Floor = 16,
  Ceil = 17,
  Min = 18,  // ignores one NaN operand; equal operands give l
  Max = 19,
  Compare = 20,  // robustness of `l sub r`, sub = Comparison code
  Negate = 21,   // flips the sign bit
  MinConnective = 22,
  MaxConnective = 23,
};

// The change of stack height an instruction makes.
int stack_effect(Opcode op);

struct Instruction {
  Opcode opcode = Opcode::Constant;
  std::uint8_t sub = 0;        // Comparison code; Compare only
  std::uint64_t operand = 0;  // variable index, text index, or float bits

  static Instruction load(std::size_t index) { return {Opcode::LoadVariable, 0, index}; }
  static Instruction constant(double value) { return {Opcode::Constant, 0, std::bit_cast<std::uint64_t>(value)}; }
  static Instruction plain(Opcode op) { return {op, 0, 0}; }
  static Instruction with_text(Opcode op, std::size_t text_index) { return {op, 0, text_index}; }
  static Instruction compare(Comparison op) { return {Opcode::Compare, static_cast<std::uint8_t>(op), 0}; }

  double constant_value() const { return std::bit_cast<double>(operand); }
  friend bool operator==(const Instruction&, const Instruction&) = default;
};

struct CompiledExpr {
  std::vector<Instruction> instructions;
  std::vector<std::string> texts;  // printed term of each division and modulo
  std::vector<double> stack;       // scratch, at least max_stack_depth() long

  // Largest height of a running stack that starts at 0 and adds each
  // instruction's effect in order.
  std::size_t max_stack_depth() const;
  // Sizes the scratch stack to exactly max_stack_depth() zeros.
  void size_stack();

  // Runs the program over one value per variable index and returns the value
  // at the bottom of the stack. Fails only with CoreError::DivisionByZero
  // (a zero divisor of / or %; a NaN divisor gives NaN). Allocates nothing but
  // that error's text. Preconditions: `values` covers every loaded index, the
  // scratch stack is sized, the program is well formed; breaking one is a
  // fault (InternalFault), never a read out of bounds.
  Result<double> eval(std::span<const double> values);
};

// The functions terms may call, with their argument count and opcode.
struct BuiltinFunction {
  std::string_view name;
  std::size_t arity;
  Opcode opcode;
};
// Exact, case-sensitive match; null for any other name.
const BuiltinFunction* find_builtin(std::string_view name);

// Robustness of `l op r`: r - l for < and <=, l - r for > and >=, -|l - r| for
// ==, |l - r| for !=.
double compare_robustness(Comparison op, double l, double r);

// Appends the postfix code of `term` to `program`, resolving each variable to
// the index of its first byte-wise equal entry in `variables` (normally
// sorted_variables of the formula). Fails with CoreError::MissingVariable,
// CoreError::UnknownFunction or CoreError::Arity, the first failure in
// postfix order; a call's name and count are checked before its arguments.
// On failure what was appended stays; discard the whole program.
Status compile_expr(const Expr& term, CompiledExpr& program, std::span<const std::string> variables);

// compile_expr with each variable's index given by `resolve`: none for a
// variable that is missing (CoreError::MissingVariable).
using ResolveVariable = std::function<std::optional<std::size_t>(const std::string&)>;
Status compile_expr_resolved(const Expr& term, CompiledExpr& program, const ResolveVariable& resolve);

}  // namespace kv
