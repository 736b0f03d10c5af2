/*
 * Compiles arithmetic terms into postfix instructions and runs them on a fixed scratch stack.
 * `compile_expr_resolved` walks the term tree without recursion and appends instructions, with
 * `compile_expr` supplying it a name lookup. Before `eval`, the caller must call `size_stack`,
 * which reads each opcode's net effect from `stack_effect`. `eval` also uses that same table to
 * dispatch: opcodes with effect 0 run as unary, the rest as binary. `eval` reads values by index
 * and uses `texts` only to name a zero divisor. Any malformed program ends in InternalFault rather
 * than an out-of-range access.
 */
#include "expr.hpp"

#include "util/minmax.hpp"

#include <cmath>
#include <utility>

#include "formula/printer.hpp"

namespace kv {

// Each opcode must be listed with its true effect. A missing one returns 0, so sizing undercounts
// it and `eval` sends it down the unary path, where it faults as unknown.
int stack_effect(Opcode op) {
  switch (op) {
    case Opcode::LoadVariable:
    case Opcode::Constant: return 1;
    case Opcode::Add:
    case Opcode::Subtract:
    case Opcode::Multiply:
    case Opcode::Power:
    case Opcode::Divide:
    case Opcode::Modulo:
    case Opcode::Min:
    case Opcode::Max:
    case Opcode::Compare:
    case Opcode::MinConnective:
    case Opcode::MaxConnective: return -1;
    case Opcode::Abs:
    case Opcode::Sqrt:
    case Opcode::Exp:
    case Opcode::Ln:
    case Opcode::Log:
    case Opcode::Sin:
    case Opcode::Cos:
    case Opcode::Tan:
    case Opcode::Floor:
    case Opcode::Ceil:
    case Opcode::Negate: return 0;
  }
  return 0;
}

// Example: a + b * c compiles to Load a, Load b, Load c, Multiply, Add. The heights run 1, 2, 3,
// 2, 1, so the depth is 3. The running height is signed, so a program that underflows does not
// wrap to a huge size.
std::size_t CompiledExpr::max_stack_depth() const {
  long long height = 0, deepest = 0;
  for (const Instruction& in : instructions) {
    height += stack_effect(in.opcode);
    if (height > deepest) deepest = height;
  }
  return static_cast<std::size_t>(deepest);
}

// `assign` replaces the old contents, so recompiling to a shorter program shrinks the stack too.
void CompiledExpr::size_stack() { stack.assign(max_stack_depth(), 0.0); }

namespace {

// Each entry gives the name, argument count and opcode. Only min and max take two arguments.
constexpr BuiltinFunction kBuiltins[] = {
    {"abs", 1, Opcode::Abs},     {"sqrt", 1, Opcode::Sqrt},   {"exp", 1, Opcode::Exp}, {"ln", 1, Opcode::Ln},
    {"log", 1, Opcode::Log},     {"sin", 1, Opcode::Sin},     {"cos", 1, Opcode::Cos}, {"tan", 1, Opcode::Tan},
    {"floor", 1, Opcode::Floor}, {"ceil", 1, Opcode::Ceil},   {"min", 2, Opcode::Min}, {"max", 2, Opcode::Max},
};

Opcode opcode_of(BinaryOp op) {
  switch (op) {
    case BinaryOp::Add: return Opcode::Add;
    case BinaryOp::Sub: return Opcode::Subtract;
    case BinaryOp::Mul: return Opcode::Multiply;
    case BinaryOp::Div: return Opcode::Divide;
    case BinaryOp::Mod: return Opcode::Modulo;
    case BinaryOp::Pow: return Opcode::Power;
  }
  // Reached only for a value outside the enum's listed members.
  throw InternalFault("binary operator of unknown kind");
}

[[noreturn]] void malformed(const char* what) { throw InternalFault(std::string("compiled term: ") + what); }

}  // namespace

// A linear scan over the twelve names that stops at the first exact match.
const BuiltinFunction* find_builtin(std::string_view name) {
  for (const BuiltinFunction& f : kBuiltins)
    if (f.name == name) return &f;
  return nullptr;
}

// A positive result means the comparison holds. For x <= 0.2, x = 0.1 gives 0.1 and x = 0.3 gives
// -0.1. Equality is never positive: it is 0 at exact equality and negative otherwise.
double compare_robustness(Comparison op, double l, double r) {
  switch (op) {
    case Comparison::Less:
    case Comparison::LessEqual: return r - l;
    case Comparison::Greater:
    case Comparison::GreaterEqual: return l - r;
    case Comparison::Equal: return -std::fabs(l - r);
    case Comparison::NotEqual: return std::fabs(l - r);
  }
  malformed("comparison of unknown kind");
}

Status compile_expr(const Expr& term, CompiledExpr& program, std::span<const std::string> variables) {
  // The span is captured as a view, so `variables` must outlive the call. With variables {"v",
  // "x"}, the name "x" resolves to 1; a name not found gives nullopt.
  return compile_expr_resolved(term, program, [variables](const std::string& name) -> std::optional<std::size_t> {
    std::size_t k = 0;
    while (k < variables.size() && variables[k] != name) ++k;
    if (k == variables.size()) return std::nullopt;
    return k;
  });
}

Status compile_expr_resolved(const Expr& term, CompiledExpr& program, const ResolveVariable& resolve) {
  // Postfix emission with an explicit stack: terms built from Python can be
  // deeper than the call stack allows. A node is visited twice: on the way
  // down (checks, leaves) and, for operators, on the way up (emission).
  struct Frame {
    const Expr* e;
    bool up;
  };
  // Items are popped from the back, so each push sequence is written in reverse of the wanted
  // visiting order.
  std::vector<Frame> todo{{&term, false}};
  while (!todo.empty()) {
    auto [e, up] = todo.back();
    todo.pop_back();
    switch (e->kind()) {
      case ExprKind::Literal:
        program.instructions.push_back(Instruction::constant(std::get<Expr::Literal>(e->node).value));
        break;
      case ExprKind::Variable: {
        const std::string& name = std::get<Expr::Variable>(e->node).name;
        const std::optional<std::size_t> k = resolve(name);
        if (!k) return fail(CoreError::missing_variable(name));
        program.instructions.push_back(Instruction::load(*k));
        break;
      }
      case ExprKind::Binary: {
        auto& b = std::get<Expr::Binary>(e->node);
        if (!up) {
          // The parent's up visit is pushed first, then right, then left, so the left operand is
          // emitted first. For example, a - b yields Load a, Load b, Subtract.
          todo.push_back({e, true});
          todo.push_back({b.right.get(), false});
          todo.push_back({b.left.get(), false});
          break;
        }
        Opcode op = opcode_of(b.op);
        if (op == Opcode::Divide || op == Opcode::Modulo) {
          // The printed term is stored now, and the instruction keeps its index, the slot just
          // appended. `eval` then needs no printer to report a zero divisor.
          program.texts.push_back(division_text(b.op, *b.left, *b.right));
          program.instructions.push_back(Instruction::with_text(op, program.texts.size() - 1));
        } else {
          program.instructions.push_back(Instruction::plain(op));
        }
        break;
      }
      case ExprKind::Call: {
        auto& c = std::get<Expr::Call>(e->node);
        const BuiltinFunction* f = find_builtin(c.name);
        // On the up visit `f` is non-null, because the down visit already returned on an unknown
        // name.
        if (up) {
          program.instructions.push_back(Instruction::plain(f->opcode));
          break;
        }
        if (!f) return fail(CoreError::unknown_function(c.name, c.args.size()));
        if (c.args.size() != f->arity) return fail(CoreError::arity(c.name, f->arity, c.args.size()));
        todo.push_back({e, true});
        // Arguments are pushed last to first so the first argument is compiled first. This keeps l
        // and r in the order `eval` pops them.
        for (std::size_t i = c.args.size(); i-- > 0;) todo.push_back({&c.args[i], false});
        break;
      }
    }
  }
  return {};
}

Result<double> CompiledExpr::eval(std::span<const double> values) {
  double* s = stack.data();
  const std::size_t capacity = stack.size();
  std::size_t h = 0;
  auto push = [&](double v) {
    // Checked on every push, so a stack smaller than the program needs faults instead of writing
    // past the buffer.
    if (h == capacity) malformed("scratch stack too small");
    s[h++] = v;
  };
  auto need = [&](std::size_t n) {
    if (h < n) malformed("stack underflow");
  };
  for (const Instruction& in : instructions) {
    switch (in.opcode) {
      case Opcode::LoadVariable:
        if (in.operand >= values.size()) malformed("variable index beyond the values");
        push(values[in.operand]);
        continue;
      case Opcode::Constant: push(in.constant_value()); continue;
      default: break;
    }
    // Effect 0 means unary here: it replaces the top value in place and leaves the height
    // unchanged.
    if (stack_effect(in.opcode) == 0) {
      need(1);
      double& x = s[h - 1];
      switch (in.opcode) {
        case Opcode::Abs: x = std::fabs(x); break;
        case Opcode::Sqrt: x = std::sqrt(x); break;
        case Opcode::Exp: x = std::exp(x); break;
        case Opcode::Ln: x = std::log(x); break;
        case Opcode::Log: x = std::log10(x); break;
        case Opcode::Sin: x = std::sin(x); break;
        case Opcode::Cos: x = std::cos(x); break;
        case Opcode::Tan: x = std::tan(x); break;
        case Opcode::Floor: x = std::floor(x); break;
        case Opcode::Ceil: x = std::ceil(x); break;
        case Opcode::Negate: x = -x; break;
        default: malformed("unknown opcode");
      }
      continue;
    }
    need(2);
    // `r` is the top value and `l` the one beneath it. The result overwrites `l`, so the height
    // drops by one.
    double r = s[--h];
    double& l = s[h - 1];
    switch (in.opcode) {
      case Opcode::Add: l = l + r; break;
      case Opcode::Subtract: l = l - r; break;
      case Opcode::Multiply: l = l * r; break;
      case Opcode::Power: l = std::pow(l, r); break;
      case Opcode::Divide:
      case Opcode::Modulo:
        // Only an exact zero fails; -0.0 also compares equal to 0.0 and fails. A NaN divisor
        // passes and gives NaN.
        if (r == 0.0) {
          if (in.operand >= texts.size()) malformed("text index beyond the texts");
          return fail(CoreError::division_by_zero(texts[in.operand]));
        }
        l = in.opcode == Opcode::Divide ? l / r : std::fmod(l, r);
        break;
      case Opcode::Min:
      case Opcode::MinConnective: l = nan_min(l, r); break;
      case Opcode::Max:
      case Opcode::MaxConnective: l = nan_max(l, r); break;
      case Opcode::Compare:
        // `sub` must be a Comparison code no greater than NotEqual's, or the cast below would name
        // no member.
        if (in.sub > static_cast<std::uint8_t>(Comparison::NotEqual)) malformed("comparison of unknown kind");
        l = compare_robustness(static_cast<Comparison>(in.sub), l, r);
        break;
      default: malformed("unknown opcode");
    }
  }
  // The result is taken from the bottom of the stack, not the top. Any values a malformed program
  // leaves above it are ignored.
  if (h == 0) malformed("program left nothing on the stack");
  return s[0];
}

}  // namespace kv
