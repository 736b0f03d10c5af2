#include "semantics/discrete.hpp"

#include "util/interrupt_poll.hpp"
#include "util/memory.hpp"
#include "util/minmax.hpp"
#include "util/scan.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "expr.hpp"
#include "formula/printer.hpp"
#include "semantics/runs.hpp"
#include "semantics/window.hpp"

namespace kv {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// ------------------------------------------------------------------ terms
//
// A term is compiled, once per evaluation, by the compiler of terms into
// postfix code, and that code into a program whose loads point straight at
// the signal vectors. The program then runs over blocks of samples, each
// instruction sweeping the whole block, which keeps name lookups and tree
// walks out of the per-sample work. Anything that fails without regard to the
// sample (an unknown function, a wrong argument count, an absent signal)
// becomes a failing instruction at the place where the compiler stopped, so
// errors keep the order of a left-to-right walk.

enum class StepKind : std::uint8_t { Load, Constant, Unary, Binary, Compare, Fail };

struct Step {
  StepKind kind;
  Opcode op = Opcode::Constant;  // Unary, Binary: the operation
  Comparison cmp = Comparison::Less;
  std::uint32_t column = 0;      // Load
  double constant = 0.0;         // Constant
  std::uint32_t text = 0;        // Binary (divisors): its printed term; Fail: its error
};

// A value on the evaluation stack: a block of values (a signal's own storage
// or a scratch slot) or one constant standing for the whole block.
struct Operand {
  const double* values;
  double constant;
  bool is_constant;
};

// Whether evaluating `term` over the first `count` samples can fail: a name
// with no signal of that many values, an unknown function or a wrong number
// of arguments, or a divisor.
bool term_can_fail(const Expr& term, const Trace::SignalMap& signals, std::size_t count) {
  thread_local CompiledExpr code;  // reused: compiling evaluates nothing
  code.instructions.clear();
  code.texts.clear();
  bool short_signal = false;
  const Status st = compile_expr_resolved(term, code, [&](const std::string& name) -> std::optional<std::size_t> {
    auto it = signals.find(name);
    if (it == signals.end()) return std::nullopt;
    short_signal = short_signal || it->second.size() < count;
    return 0;
  });
  if (!st || short_signal) return true;
  for (const Instruction& in : code.instructions)
    if (in.opcode == Opcode::Divide || in.opcode == Opcode::Modulo) return true;
  return false;
}

// The nodes evaluated together as one block program: the connectives, and
// the predicates that cannot fail. A predicate that can fail keeps a program
// of its own, so that its error comes in the order of a node-by-node walk.
// Each predicate is looked at once per evaluation.
class GroupRule {
 public:
  using Memo = std::vector<std::pair<const Formula*, bool>>;  // sorted by node
  GroupRule(const Trace::SignalMap& signals, std::size_t count, Memo& memo)
      : signals_(signals), count_(count), memo_(memo) {}

  bool operator()(const Formula& f) const {
    switch (f.kind()) {
      case FormulaKind::Not:
      case FormulaKind::And:
      case FormulaKind::Or:
      case FormulaKind::Implies: return true;
      case FormulaKind::Predicate: {
        auto at = std::lower_bound(memo_.begin(), memo_.end(), &f,
                                   [](const auto& e, const Formula* k) { return std::less<>()(e.first, k); });
        if (at != memo_.end() && at->first == &f) return at->second;
        const auto& p = *f.get_if<Predicate>();
        const bool in = !term_can_fail(p.lhs, signals_, count_) && !term_can_fail(p.rhs, signals_, count_);
        memo_.insert(at, {&f, in});
        return in;
      }
      default: return false;
    }
  }

 private:
  const Trace::SignalMap& signals_;
  std::size_t count_;
  Memo& memo_;
};

class TermProgram {
 public:
  explicit TermProgram(const Trace::SignalMap& signals) : signals_(&signals) {}

  // Empty again, over `signals`, keeping the capacity of its vectors.
  void reset(const Trace::SignalMap& signals) {
    signals_ = &signals;
    steps_.clear();
    columns_.clear();
    texts_.clear();
    errors_.clear();
    height_ = depth_ = 0;
    error_.reset();
  }

  void add_term(const Expr& term);
  void add_compare(Comparison op) { push_step({StepKind::Compare, Opcode::Compare, op}); }

  // A group of connectives and predicates (see GroupRule) rooted at `top`:
  // its predicates and connectives become steps, and every other node below
  // it a load of its signal, taken from `leaves` in order, left to right.
  void add_group(const Formula& top, std::span<const std::span<const double>> leaves, const GroupRule& in_group);

  // Values at samples from to to-1 into out[0..to-from). Sets *saw_nan, when
  // given, to whether any value is NaN (checked block by block in cache).
  Status run(std::size_t from, std::size_t to, double* out, bool* saw_nan = nullptr);
  Status run(std::size_t count, double* out, bool* saw_nan = nullptr) { return run(0, count, out, saw_nan); }
  // The value at one sample.
  Result<double> run_at(std::size_t index);

 private:
  enum class Outcome { Done, Retry, Failed };
  struct Workspace;

  void push_step(Step s);
  Outcome exec(std::size_t first, std::size_t len, Workspace& ws, double* out);

  const Trace::SignalMap* signals_;
  std::vector<Step> steps_;
  struct Column {
    std::span<const double> values;
    const std::string* name;  // for error texts
  };
  std::vector<Column> columns_;
  std::vector<std::string> texts_;         // printed divisors
  std::vector<CoreError> errors_;          // of failing steps
  std::size_t height_ = 0;
  std::size_t depth_ = 0;
  std::optional<CoreError> error_;
};

struct TermProgram::Workspace {
  std::size_t stride = 1;
  std::vector<double> scratch;  // one block per stack height
  std::vector<Operand> stack;
};

void TermProgram::push_step(Step s) {
  switch (s.kind) {
    case StepKind::Load:
    case StepKind::Constant:
    case StepKind::Fail: ++height_; break;
    case StepKind::Unary: break;
    case StepKind::Binary:
    case StepKind::Compare: --height_; break;
  }
  depth_ = std::max(depth_, height_);
  steps_.push_back(s);
}

void TermProgram::add_term(const Expr& term) {
  thread_local CompiledExpr code;  // reused: compiling evaluates nothing
  code.instructions.clear();
  code.texts.clear();
  const Status st = compile_expr_resolved(term, code, [this](const std::string& name) -> std::optional<std::size_t> {
    auto it = signals_->find(name);
    if (it == signals_->end()) return std::nullopt;
    columns_.push_back({it->second, &it->first});
    return columns_.size() - 1;
  });
  for (const Instruction& in : code.instructions) {
    switch (in.opcode) {
      case Opcode::LoadVariable:
        push_step({.kind = StepKind::Load, .column = static_cast<std::uint32_t>(in.operand)});
        break;
      case Opcode::Constant: push_step({.kind = StepKind::Constant, .constant = in.constant_value()}); break;
      case Opcode::Divide:
      case Opcode::Modulo:
        texts_.push_back(std::move(code.texts[in.operand]));
        push_step({.kind = StepKind::Binary, .op = in.opcode, .text = static_cast<std::uint32_t>(texts_.size() - 1)});
        break;
      default:
        push_step({.kind = stack_effect(in.opcode) == 0 ? StepKind::Unary : StepKind::Binary, .op = in.opcode});
        break;
    }
  }
  if (!st) {
    errors_.push_back(st.error());
    push_step({.kind = StepKind::Fail, .text = static_cast<std::uint32_t>(errors_.size() - 1)});
  }
}

template <class F>
[[gnu::always_inline]] inline Operand apply1(const Operand& x, double* dst, std::size_t len, F f) {
  if (x.is_constant) return {nullptr, f(x.constant), true};
  for (std::size_t k = 0; k < len; ++k) dst[k] = f(x.values[k]);
  return {dst, 0.0, false};
}

template <class F>
[[gnu::always_inline]] inline Operand apply2(const Operand& l, const Operand& r, double* dst, std::size_t len, F f) {
  if (l.is_constant && r.is_constant) return {nullptr, f(l.constant, r.constant), true};
  if (l.is_constant) {
    for (std::size_t k = 0; k < len; ++k) dst[k] = f(l.constant, r.values[k]);
  } else if (r.is_constant) {
    for (std::size_t k = 0; k < len; ++k) dst[k] = f(l.values[k], r.constant);
  } else {
    for (std::size_t k = 0; k < len; ++k) dst[k] = f(l.values[k], r.values[k]);
  }
  return {dst, 0.0, false};
}

bool has_zero(const Operand& x, std::size_t len) {
  if (x.is_constant) return x.constant == 0.0;
  bool zero = false;
  for (std::size_t k = 0; k < len; ++k) zero |= x.values[k] == 0.0;
  return zero;
}

// Runs the program over samples first .. first+len-1. Loads and constants
// are not copied; each operation writes its block into the scratch slot of
// its stack height (stride apart), the last one straight into `out`. A zero
// divisor inside a block of several samples answers Retry: the caller replays
// the block one sample at a time, which finds the first failing sample and,
// within it, the first failing instruction. With len 1 every read is checked.
// The wide form runs where the processor has it, the choice made once, when
// the program is loaded; both compute the same numbers.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
TermProgram::Outcome TermProgram::exec(std::size_t first, std::size_t len, Workspace& ws, double* out) {
  Operand* stack = ws.stack.data();
  std::size_t h = 0;
  const std::size_t last = steps_.size() - 1;
  for (std::size_t n = 0; n <= last; ++n) {
    const Step& st = steps_[n];
    auto slot = [&](std::size_t height) { return n == last ? out : ws.scratch.data() + height * ws.stride; };
    switch (st.kind) {
      case StepKind::Load: {
        std::span<const double> col = columns_[st.column].values;
        if (first + len > col.size()) {
          error_ = CoreError::missing_variable(*columns_[st.column].name);
          return Outcome::Failed;
        }
        stack[h++] = {col.data() + first, 0.0, false};
        break;
      }
      case StepKind::Constant: stack[h++] = {nullptr, st.constant, true}; break;
      case StepKind::Fail: error_ = errors_[st.text]; return Outcome::Failed;
      case StepKind::Unary: {
        Operand& x = stack[h - 1];
        double* dst = slot(h - 1);
        switch (st.op) {
          case Opcode::Negate: x = apply1(x, dst, len, [](double v) { return -v; }); break;
          case Opcode::Abs: x = apply1(x, dst, len, [](double v) { return std::fabs(v); }); break;
          case Opcode::Sqrt: x = apply1(x, dst, len, [](double v) { return std::sqrt(v); }); break;
          case Opcode::Exp: x = apply1(x, dst, len, [](double v) { return std::exp(v); }); break;
          case Opcode::Ln: x = apply1(x, dst, len, [](double v) { return std::log(v); }); break;
          case Opcode::Log: x = apply1(x, dst, len, [](double v) { return std::log10(v); }); break;
          case Opcode::Sin: x = apply1(x, dst, len, [](double v) { return std::sin(v); }); break;
          case Opcode::Cos: x = apply1(x, dst, len, [](double v) { return std::cos(v); }); break;
          case Opcode::Tan: x = apply1(x, dst, len, [](double v) { return std::tan(v); }); break;
          case Opcode::Floor: x = apply1(x, dst, len, [](double v) { return std::floor(v); }); break;
          case Opcode::Ceil: x = apply1(x, dst, len, [](double v) { return std::ceil(v); }); break;
          default: throw InternalFault("term program: unknown function");
        }
        break;
      }
      case StepKind::Binary: {
        const Operand r = stack[--h];
        Operand& l = stack[h - 1];
        double* dst = slot(h - 1);
        switch (st.op) {
          case Opcode::Add: l = apply2(l, r, dst, len, [](double a, double b) { return a + b; }); break;
          case Opcode::Subtract: l = apply2(l, r, dst, len, [](double a, double b) { return a - b; }); break;
          case Opcode::Multiply: l = apply2(l, r, dst, len, [](double a, double b) { return a * b; }); break;
          case Opcode::Power: l = apply2(l, r, dst, len, [](double a, double b) { return std::pow(a, b); }); break;
          case Opcode::Divide:
          case Opcode::Modulo: {
            if (has_zero(r, len)) {
              if (len > 1) return Outcome::Retry;
              error_ = CoreError::division_by_zero(texts_[st.text]);
              return Outcome::Failed;
            }
            if (st.op == Opcode::Divide)
              l = apply2(l, r, dst, len, [](double a, double b) { return a / b; });
            else
              l = apply2(l, r, dst, len, [](double a, double b) { return std::fmod(a, b); });
            break;
          }
          // Lambdas, not the functions themselves, so that the loops inline them.
          case Opcode::Min: l = apply2(l, r, dst, len, [](double a, double b) { return nan_min(a, b); }); break;
          case Opcode::Max: l = apply2(l, r, dst, len, [](double a, double b) { return nan_max(a, b); }); break;
          default: throw InternalFault("term program: unknown operator");
        }
        break;
      }
      case StepKind::Compare: {
        const Operand r = stack[--h];
        Operand& l = stack[h - 1];
        double* dst = slot(h - 1);
        switch (st.cmp) {
          case Comparison::Less:
          case Comparison::LessEqual: l = apply2(l, r, dst, len, [](double a, double b) { return b - a; }); break;
          case Comparison::Greater:
          case Comparison::GreaterEqual: l = apply2(l, r, dst, len, [](double a, double b) { return a - b; }); break;
          case Comparison::Equal:
            l = apply2(l, r, dst, len, [](double a, double b) { return -std::fabs(a - b); });
            break;
          case Comparison::NotEqual:
            l = apply2(l, r, dst, len, [](double a, double b) { return std::fabs(a - b); });
            break;
        }
        break;
      }
    }
  }
  if (h != 1) throw InternalFault("term program left a malformed stack");
  const Operand& result = stack[0];
  if (result.is_constant)
    std::fill_n(out, len, result.constant);
  else if (result.values != out)
    std::copy_n(result.values, len, out);
  return Outcome::Done;
}

Status TermProgram::run(std::size_t from, std::size_t to, double* out, bool* saw_nan) {
  if (saw_nan) *saw_nan = false;
  if (to <= from) return {};
  // Blocks small enough that the scratch of a deep term stays within a fixed budget.
  constexpr std::size_t kBlock = 256;
  constexpr std::size_t kBudget = std::size_t{1} << 15;
  const std::size_t depth = std::max<std::size_t>(depth_, 1);
  // Kept per thread (at most the budget's worth) so repeated runs allocate
  // nothing; a term's built-ins evaluate through run_at, never through run.
  thread_local Workspace ws;
  ws.stride = std::clamp<std::size_t>(kBudget / depth, 1, kBlock);
  ws.scratch.resize(depth * ws.stride);
  ws.stack.resize(depth);

  // Blocks run unchecked only below the shortest loaded signal.
  std::size_t readable = to;
  for (const Column& col : columns_) readable = std::min(readable, col.values.size());
  readable = std::max(readable, from);

  auto one_by_one = [&](std::size_t a, std::size_t b) -> Status {
    for (std::size_t s = a; s < b; ++s)
      if (exec(s, 1, ws, out + (s - from)) == Outcome::Failed) return fail(std::move(*error_));
    return {};
  };
  bool nan = false;
  for (std::size_t first = from; first < readable; first += ws.stride) {
    const std::size_t len = std::min(ws.stride, readable - first);
    switch (exec(first, len, ws, out + (first - from))) {
      case Outcome::Done:
        // Checked while the block is in cache.
        if (saw_nan && !nan) nan = any_nan(out + (first - from), len);
        break;
      case Outcome::Failed: return fail(std::move(*error_));
      case Outcome::Retry:
        if (auto st = one_by_one(first, first + len); !st) return st;
        throw InternalFault("term program: a zero divisor vanished on replay");
    }
  }
  if (auto st = one_by_one(readable, to); !st) return st;
  if (saw_nan) *saw_nan = nan || any_nan(out + (readable - from), to - readable);
  return {};
}

void TermProgram::add_group(const Formula& top, std::span<const std::span<const double>> leaves,
                            const GroupRule& in_group) {
  struct Frame {
    const Formula* f;
    bool up;
  };
  thread_local std::vector<Frame> todo;  // reused: the loop below evaluates nothing
  todo.assign(1, Frame{&top, false});
  std::size_t next_leaf = 0;
  while (!todo.empty()) {
    auto [f, up] = todo.back();
    todo.pop_back();
    if (!f) {
      push_step({.kind = StepKind::Unary, .op = Opcode::Negate});
      continue;
    }
    if (!in_group(*f)) {
      columns_.push_back({leaves[next_leaf++], nullptr});  // as long as the trace: never missing
      push_step({.kind = StepKind::Load, .column = static_cast<std::uint32_t>(columns_.size() - 1)});
      continue;
    }
    if (const auto* p = f->get_if<Predicate>()) {
      add_term(p->lhs);
      add_term(p->rhs);
      add_compare(p->op);
      continue;
    }
    const Formula::Children children = f->children();
    if (!up) {
      todo.push_back({f, true});
      if (f->kind() == FormulaKind::Implies) {
        // The negated left operand goes on the stack before the right one.
        todo.push_back({children.items[1], false});
        todo.push_back({nullptr, true});
        todo.push_back({children.items[0], false});
      } else {
        for (std::size_t k = children.count; k-- > 0;) todo.push_back({children.items[k], false});
      }
      continue;
    }
    switch (f->kind()) {
      case FormulaKind::Not: push_step({.kind = StepKind::Unary, .op = Opcode::Negate}); break;
      case FormulaKind::And: push_step({.kind = StepKind::Binary, .op = Opcode::Min}); break;
      case FormulaKind::Or:
      case FormulaKind::Implies: push_step({.kind = StepKind::Binary, .op = Opcode::Max}); break;
      default: throw InternalFault("block program: not a connective");
    }
  }
  if (next_leaf != leaves.size()) throw InternalFault("block program: leaves left over");
}

Result<double> TermProgram::run_at(std::size_t index) {
  Workspace ws;
  ws.stride = 1;
  ws.scratch.resize(std::max<std::size_t>(depth_, 1));
  ws.stack.resize(std::max<std::size_t>(depth_, 1));
  double value = 0.0;
  if (exec(index, 1, ws, &value) == Outcome::Failed) return fail(std::move(*error_));
  return value;
}

// ------------------------------------------------------------------ until and since
//
// The operators are max-min expressions over the operand values. Read as real
// numbers, with a NaN operand standing for plus infinity (the minima and
// maxima skip it, and the scans start from plus infinity), each output is one
// of the operand values or an infinity; only the sign of a zero result
// depends on the order in which ties are met. So the outputs are folded over
// the sliding window in amortised O(1) per sample, and for a zero result the
// direct scan is run up to the candidate that decides its sign.

// Blocks folded side by side: a Run takes two registers.
constexpr std::size_t kRunLanes = 4;

inline Run leaf_run(const double* left, const double* right, std::size_t j) { return kv::leaf_run(left[j], right[j]); }

// The operands over a span of samples with NaN read as plus infinity, made
// in one vectorisable pass for the block folds, which read each sample twice.
struct RealSpan {
  std::vector<double> right, left;
  std::size_t base = 0;

  void fill(const double* l, const double* r, std::size_t from, std::size_t to) {
    base = from;
    right.resize(to - from);
    left.resize(to - from);
    for (std::size_t j = from; j < to; ++j) {
      right[j - from] = nan_as_inf(r[j]);
      left[j - from] = nan_as_inf(l[j]);
    }
  }
  Run run(std::size_t j) const { return {right[j - base], left[j - base]}; }
  double hold(std::size_t j) const { return left[j - base]; }
  const double* rights(std::size_t j) const { return right.data() + (j - base); }
  const double* lefts(std::size_t j) const { return left.data() + (j - base); }
};

// The direct scans for an output whose value is known to be zero, to get the
// sign of that zero. The scans take the first candidate that reaches the
// maximum and keep it through later ties, so they stop at the first candidate
// equal to zero. j0 = number of times below the window start.
double until_zero(const double* left, const double* right, const double* t, std::size_t n, std::size_t i,
                  std::size_t j0, double end) {
  double best = -kInf;
  if (i >= j0) best = nan_min(right[i], kInf);
  double m = kInf;
  for (std::size_t j = i + 1; j < n && best != 0; ++j) {
    m = nan_min(m, left[j - 1]);
    if (t[j] > end) break;
    if (j < j0) continue;
    best = nan_max(best, nan_min(right[j], m));
  }
  return best;
}

// jend = number of times at most the window end.
double since_zero(const double* left, const double* right, const double* t, std::size_t i, std::size_t jend,
                  double start) {
  double best = -kInf, m = kInf;
  for (std::size_t j = i + 1; j-- > 0 && best != 0;) {
    if (j < i) m = nan_min(m, left[j + 1]);
    if (t[j] < start) break;
    if (j >= jend) continue;
    best = nan_max(best, nan_min(m, right[j]));
  }
  return best;
}

void check_lengths(std::span<const double> a, std::span<const double> b, std::span<const double> times,
                   std::size_t n) {
  if (a.size() < n || b.size() < n || times.size() < n) throw InternalFault("operand signals shorter than the count");
}

// ------------------------------------------------------------------ horizon

// The last sample with time at most (t[i] + offset) + slack, 0 when none.
std::size_t window_end(std::span<const double> times, std::size_t count, std::size_t i, double offset) {
  const std::size_t last = count - 1;
  if (std::isinf(offset) && offset > 0) return last;
  const double bound = slack_above(times[i] + offset);
  const std::size_t c = static_cast<std::size_t>(std::upper_bound(times.begin(), times.begin() + count, bound) -
                                                 times.begin());
  return c == 0 ? 0 : std::min(c - 1, last);
}

}  // namespace

// ------------------------------------------------------------------ public

namespace {

// The operands as the block folds read them: with NaN possible, a copy of
// each stretch with NaN read as plus infinity (RealSpan); without, the
// operands themselves.
struct DirectSpan {
  const double* l;
  const double* r;
  void fill(const double*, const double*, std::size_t, std::size_t) {}
  Run run(std::size_t j) const { return {r[j], l[j]}; }
  double hold(std::size_t j) const { return l[j]; }
  const double* rights(std::size_t j) const { return r + j; }
  const double* lefts(std::size_t j) const { return l + j; }
};

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KV_WIDE_RUNS 1

// Four neighbouring runs a register pair. The joins' ties matter only for
// the sign of a zero, which the direct scans settle.
struct Run4 {
  __m256d best, hold;
};

template <bool Future>
[[gnu::target("avx2"), gnu::always_inline]] inline Run4 join4(Run4 x, Run4 y) {
  const __m256d hold = _mm256_min_pd(y.hold, x.hold);
  if constexpr (Future)
    return {_mm256_max_pd(_mm256_min_pd(y.best, x.hold), x.best), hold};
  else
    return {_mm256_max_pd(y.best, _mm256_min_pd(y.hold, x.best)), hold};
}

[[gnu::target("avx2"), gnu::always_inline]] inline Run4 leaf4(const double* r, const double* l, std::size_t j) {
  return {_mm256_loadu_pd(r + j), _mm256_loadu_pd(l + j)};
}

// leaf4 with only the first K lanes read (the others may lie past the
// operands' end) and the others the empty run, which every join passes by.
template <int K>
[[gnu::target("avx2"), gnu::always_inline]] inline Run4 leaf4_first(const double* r, const double* l, std::size_t j) {
  const __m256i mask = _mm256_set_epi64x(K > 3 ? -1 : 0, K > 2 ? -1 : 0, K > 1 ? -1 : 0, -1);
  constexpr int kRead = (1 << K) - 1;
  return {_mm256_blend_pd(_mm256_set1_pd(kEmptyRun.best), _mm256_maskload_pd(r + j, mask), kRead),
          _mm256_blend_pd(_mm256_set1_pd(kEmptyRun.hold), _mm256_maskload_pd(l + j, mask), kRead)};
}

// leaf4 at offset j (negative: before r and l, where the caller has values)
// with its first 4-K lanes the empty run.
template <int K>
[[gnu::target("avx2"), gnu::always_inline]] inline Run4 leaf4_last(const double* r, const double* l, std::ptrdiff_t j) {
  constexpr int kRead = 0xF & ~((1 << (4 - K)) - 1);
  return {_mm256_blend_pd(_mm256_set1_pd(kEmptyRun.best), _mm256_loadu_pd(r + j), kRead),
          _mm256_blend_pd(_mm256_set1_pd(kEmptyRun.hold), _mm256_loadu_pd(l + j), kRead)};
}

// Lane i: the join of the leaves j+i .. j+i+3.
template <bool Future>
[[gnu::target("avx2"), gnu::always_inline]] inline Run4 fold4(const double* r, const double* l, std::size_t j) {
  return join4<Future>(join4<Future>(leaf4(r, l, j), leaf4(r, l, j + 1)),
                       join4<Future>(leaf4(r, l, j + 2), leaf4(r, l, j + 3)));
}

[[gnu::target("avx2"), gnu::always_inline]] inline Run4 load4(const double* best, const double* hold, std::size_t j) {
  return {_mm256_loadu_pd(best + j), _mm256_loadu_pd(hold + j)};
}

[[gnu::target("avx2"), gnu::always_inline]] inline void store4(double* best, double* hold, std::size_t j, Run4 v) {
  _mm256_storeu_pd(best + j, v.best);
  _mm256_storeu_pd(hold + j, v.hold);
}

// Windows of `length` (at least 8) leaves, one starting at each of the first
// `count` leaves (leaf j: right r[j], left l[j]): out[k] = the best of the
// join of leaves k .. k+length-1. The window folds of SteppedFolds, with the
// suffix and prefix folds of each block taken eight at a time as in the
// window extrema.
template <bool Future>
[[gnu::target("avx2")]] void stepped_runs_wide(const double* r, const double* l, std::size_t count,
                                               std::size_t length, double* out) {
  using Join = std::conditional_t<Future, UntilJoin, SinceJoin>;
  const Join join;
  thread_local std::vector<double> scratch;
  if (scratch.size() < 2 * length) scratch.resize(2 * length);
  double* sb = scratch.data();  // suffix folds of the block: best
  double* sh = sb + length;     // and hold
  const std::size_t blocks = (count + length - 1) / length;
  for (std::size_t b = 0; b < blocks; ++b) {
    const double* br = r + b * length;
    const double* bl = l + b * length;
    double* o = out + b * length;
    const std::size_t windows = std::min(length, count - b * length);
    // Suffix folds: the last four together (lanes past the block's end
    // joined as the empty run), then rounds of four and eight.
    {
      const std::size_t L = length;
      const std::size_t t = L - 4;
      Run4 hi = join4<Future>(join4<Future>(leaf4(br, bl, t), leaf4_first<3>(br, bl, t + 1)),
                              join4<Future>(leaf4_first<2>(br, bl, t + 2), leaf4_first<1>(br, bl, t + 3)));
      store4(sb, sh, t, hi);
      std::size_t j = L - 8;
      Run4 after = fold4<Future>(br, bl, j);  // lane i: leaves j+i .. j+i+3
      Run4 lo = join4<Future>(after, hi);
      store4(sb, sh, j, lo);
      for (; j >= 8; j -= 8) {
        const std::size_t k = j - 8;
        const Run4 a = fold4<Future>(br, bl, k), c = fold4<Future>(br, bl, k + 4);
        lo = join4<Future>(join4<Future>(a, c), lo);
        hi = join4<Future>(join4<Future>(c, after), hi);
        store4(sb, sh, k, lo);
        store4(sb, sh, k + 4, hi);
        after = a;
      }
      if (j >= 4) {
        j -= 4;
        store4(sb, sh, j, join4<Future>(fold4<Future>(br, bl, j), lo));
      }
      for (; j > 0; --j) {
        const Run v = join(Run{br[j - 1], bl[j - 1]}, Run{sb[j], sh[j]});
        sb[j - 1] = v.best, sh[j - 1] = v.hold;
      }
    }
    o[0] = sb[0];
    if (windows < 2) continue;
    // Prefix folds of the next block's first windows-1 leaves, each joined
    // after the suffix fold it completes.
    const double* nr = br + length;
    const double* nl = bl + length;
    const std::size_t len = windows - 1;
    std::size_t q = 0;
    Run acc = kEmptyRun;
    if (len >= 8) {
      // The first four together, lanes before the block's start joined as
      // the empty run (they read the block before, which is there).
      Run4 lo = join4<Future>(join4<Future>(leaf4_last<1>(nr, nl, -3), leaf4_last<2>(nr, nl, -2)),
                              join4<Future>(leaf4_last<3>(nr, nl, -1), leaf4(nr, nl, 0)));
      _mm256_storeu_pd(o + 1, join4<Future>(load4(sb, sh, 1), lo).best);
      Run4 before = fold4<Future>(nr, nl, 1);  // lane i: leaves 1+i .. 4+i
      Run4 hi = join4<Future>(lo, before);
      _mm256_storeu_pd(o + 5, join4<Future>(load4(sb, sh, 5), hi).best);
      for (q = 8; q + 8 <= len; q += 8) {
        const Run4 d = fold4<Future>(nr, nl, q - 3), e = fold4<Future>(nr, nl, q + 1);
        lo = join4<Future>(lo, join4<Future>(before, d));
        hi = join4<Future>(hi, join4<Future>(d, e));
        _mm256_storeu_pd(o + q + 1, join4<Future>(load4(sb, sh, q + 1), lo).best);
        _mm256_storeu_pd(o + q + 5, join4<Future>(load4(sb, sh, q + 5), hi).best);
        before = e;
      }
      if (q + 4 <= len) {
        hi = join4<Future>(hi, fold4<Future>(nr, nl, q - 3));
        _mm256_storeu_pd(o + q + 1, join4<Future>(load4(sb, sh, q + 1), hi).best);
        q += 4;
      }
      acc = {_mm256_cvtsd_f64(_mm256_permute4x64_pd(hi.best, 0xFF)),
             _mm256_cvtsd_f64(_mm256_permute4x64_pd(hi.hold, 0xFF))};
    }
    for (; q < len; ++q) {
      acc = q == 0 ? Run{nr[0], nl[0]} : join(acc, Run{nr[q], nl[q]});
      o[q + 1] = join(Run{sb[q + 1], sh[q + 1]}, acc).best;
    }
  }
}
#endif

// Windows longer than this take the wide form: shorter ones fold as fast by
// the block folds, whose four lanes of blocks drop to two past this length.
constexpr std::size_t kWideRunsFrom = 2048;

// out[k] = the best of the join of leaves first+k .. first+k+length-1 of
// `span`, for k < count.
template <bool Future, class Span, class Stepped>
void stepped_runs(const Span& span, Stepped& stepped, std::size_t first, std::size_t count, std::size_t length,
                  double* o) {
#ifdef KV_WIDE_RUNS
  if (has_avx2() && length > kWideRunsFrom) return stepped_runs_wide<Future>(span.rights(first), span.lefts(first), count, length, o);
#endif
  stepped.run(first, count, length, [o](std::size_t k, Run v) { o[k] = v.best; });
}

// Until (Future) or Since: the samples an output reads, as counts of the
// window's bounds at its sample i give them. The output is the max-min over
// the window's candidates, joined (real_min) with the minimum of the left
// operand over the held stretch, which the left operand must hold for every
// candidate: for Until the samples from i up to the window, for Since those
// after the window up to i.
struct Pieces {
  bool empty;
  std::size_t w0, w1;  // candidates [w0, w1)
  std::size_t h0, h1;  // held [h0, h1), possibly none
  std::size_t s0, s1;  // every sample read, as the block folds cover it
};

template <bool Future>
Pieces pieces_at(std::size_t i, WindowBounds::Counts c) {
  if constexpr (Future) {
    // Candidates: i itself when inside the window, and i+1 .. jend-1 from j0 on.
    const std::size_t j0 = c.below, jend = c.upto, s1 = std::max(jend, i + 1);
    if (i >= j0) return {false, i, s1, 0, 0, i, s1};
    return {jend <= j0, j0, jend, i, j0, i, s1};
  } else {
    // Candidates: lo .. min(i, jend-1), each held by the left operand up to i.
    const std::size_t lo = c.below, jend = c.upto, s0 = std::min(i, lo);
    if (lo >= jend || lo > i) return {true, 0, 0, 0, 0, s0, i + 1};
    const std::size_t hi = std::min(i, jend - 1);
    return {false, lo, hi + 1, hi + 1, i + 1, s0, i + 1};
  }
}

// Until (Future) or Since over out[from .. to), in one sweep for both
// directions: windows that step by one sample per output are folded by
// blocks, others one by one; a zero output is rescanned for its sign.
template <bool Future, class Span>
void until_since_sweep(const double* l, const double* r, const double* t, std::size_t n, double lower, double upper,
                       const GridFacts* grid, Span& span, std::size_t from, std::size_t to, double* out) {
  if constexpr (Future) {
    if (lower <= 0 && std::isinf(upper) && upper > 0) {
      double c = -kInf;
      for (std::size_t i = n; i-- > 0;) out[i] = c = nan_max(r[i], nan_min(l[i], c));
      return;
    }
  }
  using Join = std::conditional_t<Future, UntilJoin, SinceJoin>;
  auto leaf = [l, r](std::size_t j) { return leaf_run(l, r, j); };
  auto hold_leaf = [l](std::size_t j) { return nan_as_inf(l[j]); };
  SlidingFold<Run, decltype(leaf), Join> window(kEmptyRun, leaf, Join{});
  SlidingFold<double, decltype(hold_leaf), HoldJoin> held(kInf, hold_leaf, HoldJoin{});
  auto span_leaf = [&span](std::size_t j) { return span.run(j); };
  auto span_hold = [&span](std::size_t j) { return span.hold(j); };
  SteppedFolds<Run, decltype(span_leaf), Join, kRunLanes> stepped_window(span_leaf, Join{});
  SteppedFolds<double, decltype(span_hold), HoldJoin> stepped_held(span_hold, HoldJoin{});
  // Until: the samples whose window starts after the last sample come last;
  // their output is minus infinity.
  std::size_t live = n;
  if constexpr (Future) {
    const double t_last = t[n - 1];
    live = static_cast<std::size_t>(
        std::partition_point(t, t + n, [&](double ti) { return (ti + lower) <= t_last + time_slack(t_last); }) - t);
  }
  const WindowBounds bounds(t, n, Future ? lower : -upper, Future ? upper : -lower, grid);
  // The sign of a zero output, from the direct scan.
  auto zero = [&](std::size_t i, WindowBounds::Counts c) {
    if constexpr (Future)
      return until_zero(l, r, t, n, i, c.below, slack_above(t[i] + upper));
    else  // an unbounded window starts at minus infinity
      return since_zero(l, r, t, i, c.upto, slack_below(t[i] - upper));
  };
  WindowBounds::Counts c;
  auto one = [&](std::size_t i) {
    c = bounds.at(i, c);
    const Pieces p = pieces_at<Future>(i, c);
    if (p.empty) return -kInf;
    double value = window.over(p.w0, p.w1 - 1).best;
    if (p.h0 < p.h1) value = real_min(value, held.over(p.h0, p.h1 - 1));
    return value == 0 ? zero(i, c) : value;
  };
  std::size_t patience = WindowBounds::kProbe;
  const std::size_t stop_at = std::min(live, to);
  for (std::size_t i0 = from; i0 < stop_at;) {
    c = bounds.at(i0, c);
    const Pieces p = pieces_at<Future>(i0, c);
    const std::size_t m = bounds.stepped_run(i0, c, p.s1 - p.s0, stop_at - i0);
    if (m > 0) {
      // Every window is the previous one moved by one sample.
      double* o = out + i0;
      if (p.empty) {
        std::fill_n(o, m, -kInf);
      } else {
        span.fill(l, r, p.s0, p.s1 + m - 1);
        stepped_runs<Future>(span, stepped_window, p.w0, m, p.w1 - p.w0, o);
        if (p.h0 < p.h1)
          stepped_held.run(p.h0, m, p.h1 - p.h0, [o](std::size_t k, double v) { o[k] = real_min(o[k], v); });
      }
      if (any_zero(o, m))
        for (std::size_t k = 0; k < m; ++k)
          if (o[k] == 0) o[k] = zero(i0 + k, WindowBounds::skip(c, k));
      c = WindowBounds::skip(c, m - 1);
      i0 += m;
      patience = WindowBounds::kProbe;
      continue;
    }
    // Elsewhere samples one by one, a growing number before the next try.
    const std::size_t stop = std::min(stop_at, i0 + patience);
    patience = std::min(2 * patience, WindowBounds::kMostOneByOne);
    for (; i0 < stop; ++i0) out[i0] = one(i0);
  }
  if (live < to) std::fill(out + std::max(live, from), out + to, -kInf);
}

// Until or Since into out[from..to) (all of out[0..n) by default), which
// must not overlap the operands. `may_have_nan` false promises NaN-free
// operands: the folds then read them in place instead of a copy with NaN
// read as plus infinity.
void until_since_into(bool future, const double* l, const double* r, const double* t, std::size_t n, double lower,
                      double upper, bool may_have_nan, const GridFacts* grid, double* out, std::size_t from = 0,
                      std::size_t to = SIZE_MAX) {
  to = std::min(to, n);
  if (from >= to) return;
  if (may_have_nan) {
    RealSpan span;
    future ? until_since_sweep<true>(l, r, t, n, lower, upper, grid, span, from, to, out)
           : until_since_sweep<false>(l, r, t, n, lower, upper, grid, span, from, to, out);
  } else {
    DirectSpan span{l, r};
    future ? until_since_sweep<true>(l, r, t, n, lower, upper, grid, span, from, to, out)
           : until_since_sweep<false>(l, r, t, n, lower, upper, grid, span, from, to, out);
  }
}

}  // namespace

std::vector<double> until_signal(std::span<const double> left, std::span<const double> right,
                                 std::span<const double> times, std::size_t n, double lower, double upper) {
  check_lengths(left, right, times, n);
  std::vector<double> out = filled_values(n);
  until_since_into(true, left.data(), right.data(), times.data(), n, lower, upper, true, nullptr, out.data());
  return out;
}

std::vector<double> since_signal(std::span<const double> left, std::span<const double> right,
                                 std::span<const double> times, std::size_t n, double lower, double upper) {
  check_lengths(left, right, times, n);
  std::vector<double> out = filled_values(n);
  until_since_into(false, left.data(), right.data(), times.data(), n, lower, upper, true, nullptr, out.data());
  return out;
}

std::size_t horizon_index(const Formula& formula, std::size_t index, std::span<const double> times,
                          std::size_t count) {
  if (index >= count || times.size() < count) throw InternalFault("horizon asked beyond the evaluated samples");
  const std::size_t last = count - 1;
  // Every node's horizon is at least the sample it is read at, and a node
  // adds nothing beyond what its children are read at; so the horizon is the
  // latest sample any node of the tree is read at.
  std::size_t horizon = index;
  std::vector<std::pair<const Formula*, std::size_t>> todo{{&formula, index}};
  while (!todo.empty()) {
    auto [f, i] = todo.back();
    todo.pop_back();
    horizon = std::max(horizon, i);
    std::size_t at = i;
    switch (f->kind()) {
      case FormulaKind::Probabilistic: return last;
      case FormulaKind::Always:
      case FormulaKind::Eventually:
      case FormulaKind::Until: at = window_end(times, count, i, f->interval()->upper.value_or(kInf)); break;
      case FormulaKind::Next: at = std::min(i + 1, last); break;
      case FormulaKind::Historically:
      case FormulaKind::Once:
        // Their window ends at (t[i] - lower) + slack, which reaches past
        // t[i] when samples lie closer than the slack.
        at = std::max(i, window_end(times, count, i, -f->interval()->lower));
        break;
      default: break;
    }
    for (const Formula* c : f->children()) todo.emplace_back(c, at);
  }
  return horizon;
}

Result<std::vector<double>> predicate_signal(const Predicate& predicate, std::size_t count,
                                             const Trace::SignalMap& signals) {
  TermProgram program(signals);
  program.add_term(predicate.lhs);
  program.add_term(predicate.rhs);
  program.add_compare(predicate.op);
  // Run in strides, polling for Ctrl-C between them: each sample's value is
  // computed on its own, so the strides change none. The vector grows with
  // them, so that faulting its pages in is polled too.
  std::vector<double> out;
  reserve_values(out, count);
  for (std::size_t a = 0; a < count; a += InterruptPoll::kStride) {
    if (a > 0 && interrupted()) return fail(CoreError::interrupted());
    const std::size_t b = std::min(count, a + InterruptPoll::kStride);
    out.resize(b, 0.0);
    if (auto st = program.run(a, b, out.data() + a); !st) return fail(std::move(st.error()));
  }
  return out;
}

namespace {

// Value vectors kept per thread between evaluations. The signals of inner
// nodes live for one evaluation only; fresh multi-megabyte blocks for them
// would be handed back to the system when freed and mapped again, a page
// fault per page, on every call. Small vectors are not kept (the allocator
// reuses those itself), nor more than a bounded amount.
class SparePool {
 public:
  // A vector of n values, contents unspecified.
  std::vector<double> take(std::size_t n) {
    std::vector<double> v;
    if (!(n * sizeof(double) < kLeast && take_from(small_, n, v)) && take_from(large_, n, v))
      large_bytes_ -= v.capacity() * sizeof(double);
    if (v.capacity() < n) reserve_values(v, n);
    v.resize(n);
    return v;
  }

  // Small vectors are kept too, a few of them, so evaluating a short trace
  // again and again (one draw after another) allocates nothing.
  void give(std::vector<double>&& v) {
    const std::size_t bytes = v.capacity() * sizeof(double);
    if (bytes == 0 || bytes > kMost) return;
    if (bytes < kLeast) {
      small_.push_back(std::move(v));
      if (small_.size() > kSmallCount) small_.erase(small_.begin());
      return;
    }
    large_.push_back(std::move(v));
    large_bytes_ += bytes;
    while (large_.size() > kCount || large_bytes_ > kMost) {
      large_bytes_ -= large_.front().capacity() * sizeof(double);
      large_.erase(large_.begin());
    }
  }

 private:
  // Moves the smallest vector of `from` holding n values into v, if any.
  static bool take_from(std::vector<std::vector<double>>& from, std::size_t n, std::vector<double>& v) {
    std::size_t pick = from.size();
    for (std::size_t k = 0; k < from.size(); ++k)
      if (from[k].capacity() >= n && (pick == from.size() || from[k].capacity() < from[pick].capacity())) pick = k;
    if (pick == from.size()) return false;
    v = std::move(from[pick]);
    from.erase(from.begin() + static_cast<std::ptrdiff_t>(pick));
    return true;
  }

  static constexpr std::size_t kLeast = std::size_t{1} << 16;
  static constexpr std::size_t kMost = std::size_t{1} << 27;
  static constexpr std::size_t kCount = 6;
  static constexpr std::size_t kSmallCount = 16;  // at most 1 MiB of small vectors
  std::vector<std::vector<double>> small_;
  std::vector<std::vector<double>> large_;
  std::size_t large_bytes_ = 0;
};

SparePool& spares() {
  thread_local SparePool pool;
  return pool;
}

// A group (see GroupRule) not yet run: its program, and the signals of the
// nodes below it that it loads, kept alive until it runs.
struct Group;

// The signal of an evaluated node, and whether it may hold a NaN (a term
// made one); NaN-free signals spare the operators their NaN handling. A
// group's signal is made only when its parent needs it whole: a window reads
// it a stretch at a time instead.
struct NodeSignal {
  std::vector<double> values;
  bool may_have_nan = true;
  std::unique_ptr<Group> group;
};

struct Group {
  explicit Group(const Trace::SignalMap& signals) : program(signals) {}
  TermProgram program;
  std::vector<NodeSignal> leaves;
};

// Until or Since (`future`) into out[0..n) with operands that may be groups
// not yet run, on long traces: the operands are made a stretch at a time,
// each stretch holding the samples that the outputs of a chunk read, so that
// they never reach memory whole. A chunk's outputs are those of the operator
// over its stretch alone, since their windows hold every sample there that
// they hold in the trace. False, with out unspecified, where it is not taken
// (short traces, unbounded windows, or stretches too long to keep): the
// caller then evaluates the operands whole.
bool until_since_streamed(bool future, const NodeSignal& a, const NodeSignal& b, std::span<const double> times,
                          std::size_t n, double lower, double upper, const GridFacts* grid, double* out,
                          bool* may_have_nan) {
  constexpr std::size_t kChunk = std::size_t{1} << 14;
  constexpr std::size_t kMostStretch = 8 * kChunk;
  if (n < 2 * kChunk) return false;
  const double* t = times.data();
  const double start_offset = future ? lower : -upper, end_offset = future ? upper : -lower;
  const auto whole = grid ? grid->breaks(times, start_offset, end_offset) : nullptr;
  thread_local std::vector<double> stretch_a, stretch_b;
  bool nan = false;
  // The operand over samples s0 .. s1-1: made into a stretch, or read in place.
  auto operand = [&](const NodeSignal& x, std::vector<double>& stretch, std::size_t s0, std::size_t s1,
                     const double** values) {
    if (!x.group) {
      *values = x.values.data() + s0;
      nan = nan || x.may_have_nan;
      return true;
    }
    if (stretch.size() < s1 - s0) stretch.resize(s1 - s0);
    bool made_nan = false;
    if (!x.group->program.run(s0, s1, stretch.data(), &made_nan)) return false;
    nan = nan || made_nan;
    *values = stretch.data();
    return true;
  };
  std::size_t size = kChunk;  // outputs per chunk
  // Outputs c0 .. c1-1 from the stretch s0 .. s1-1. A stretch is at most
  // twice its chunk, so that no more than one sample in two is made twice.
  auto chunk = [&](std::size_t s0, std::size_t s1, std::size_t c0, std::size_t c1) {
    if (s1 - s0 > 2 * size) return false;
    const double *l = nullptr, *r = nullptr;
    if (!operand(a, stretch_a, s0, s1, &l) || !operand(b, stretch_b, s0, s1, &r)) return false;
    GridFacts local;
    local.keep_stretch(whole, s0, s1, c0 - s0, start_offset, end_offset);
    until_since_into(future, l, r, t + s0, s1 - s0, lower, upper, nan, &local, out + s0, c0 - s0, c1 - s0);
    return true;
  };
  const bool bounded = !(std::isinf(upper) && upper > 0);
  if (!bounded) return false;
  // Up to the last window's end, and one sample beyond, so that the
  // stretch's last time lies past every window of the chunk.
  auto until_end = [&](std::size_t c1) {
    const auto s1 = static_cast<std::size_t>(std::upper_bound(t, t + n, slack_above(t[c1 - 1] + upper)) - t);
    return std::min(n, std::max(s1, c1) + 1);
  };
  auto since_start = [&](std::size_t c0) {
    const auto s0 = static_cast<std::size_t>(std::lower_bound(t, t + n, slack_below(t[c0] - upper)) - t);
    return std::min(s0, c0);
  };
  // Chunks long enough that the samples read twice are few, as the first
  // chunk's windows tell.
  const std::size_t reach = future ? until_end(kChunk) - kChunk : (n - kChunk) - since_start(n - kChunk);
  size = std::max(kChunk, 2 * reach);
  if (2 * size > kMostStretch || n < 2 * size) return false;
  if (future) {
    for (std::size_t c0 = 0, c1; c0 < n; c0 = c1) {
      c1 = std::min(n, c0 + size);
      if (!chunk(c0, until_end(c1), c0, c1)) return false;
    }
  } else {
    for (std::size_t c1 = n, c0; c1 > 0; c1 = c0) {
      c0 = c1 > size ? c1 - size : 0;
      const std::size_t s0 = since_start(c0);
      if (!chunk(s0, c1, c0, c1)) return false;
    }
  }
  *may_have_nan = nan;
  return true;
}

// The nodes below `top` (a group's first node) that it loads: those outside
// the group, left to right.
void group_leaves(const Formula& top, const GroupRule& in_group, std::vector<const Formula*>& out) {
  thread_local std::vector<const Formula*> todo;  // reused: the loop below evaluates nothing
  todo.assign(1, &top);
  while (!todo.empty()) {
    const Formula* f = todo.back();
    todo.pop_back();
    if (f != &top && !in_group(*f)) {
      out.push_back(f);
      continue;
    }
    if (f->kind() == FormulaKind::Predicate) continue;
    const Formula::Children children = f->children();
    for (std::size_t k = children.count; k-- > 0;) todo.push_back(children.items[k]);
  }
}

// Below this many samples a window over a group reads the group's signal
// made whole: stretches would cost more than they save.
constexpr std::size_t kStreamFrom = 4096;

// The evaluator of discrete_robustness_signal, writing the root's signal into
// root[0..n). Connectives and the predicates under them run as one block
// program per group; windows over a group read it a stretch at a time. Inner
// nodes' signals come from the spare pool and go back to it once their
// parent's exists.
Status evaluate_into(const Formula& formula, std::span<const double> times, std::size_t n,
                     const Trace::SignalMap& signals, const GridFacts* grid, double* root) {
  // The facts cover the whole trace.
  if (n != times.size()) grid = nullptr;
  SparePool& pool = spares();
  struct Frame {
    const Formula* f;
    bool up;
    std::uint32_t leaves;  // a group's, once they are pushed
  };
  // Kept per thread so that repeated evaluations (one draw after another) reuse
  // their capacity; nothing evaluated here evaluates a formula in turn.
  struct Scratch {
    std::vector<Frame> todo;
    std::vector<NodeSignal> done;  // signals of evaluated nodes awaiting their parent
    std::vector<const Formula*> leaves;
    std::vector<std::span<const double>> columns;
    GroupRule::Memo memo;
    std::vector<std::unique_ptr<Group>> spare_groups;  // run, kept for their capacity
  };
  thread_local Scratch scratch;
  auto& [todo, done, leaves, columns, memo, spare_groups] = scratch;
  todo.assign(1, Frame{&formula, false, 0});
  done.clear();
  memo.clear();
  const GroupRule in_group(signals, n, memo);
  // Group leaves are never groups themselves.
  auto drop_group = [&](NodeSignal& s) {
    for (NodeSignal& l : s.group->leaves) pool.give(std::move(l.values));
    s.group->leaves.clear();
    if (spare_groups.size() < 16) spare_groups.push_back(std::move(s.group));
    s.group.reset();
  };
  auto new_group = [&]() {
    if (spare_groups.empty()) return std::make_unique<Group>(signals);
    std::unique_ptr<Group> g = std::move(spare_groups.back());
    spare_groups.pop_back();
    g->program.reset(signals);
    return g;
  };
  auto release = [&](NodeSignal& s) {
    pool.give(std::move(s.values));
    if (s.group) drop_group(s);
  };
  auto fail_with = [&](Status st) {
    for (NodeSignal& d : done) release(d);
    done.clear();
    return st;
  };
  // A group's signal made whole, into `dst` (or a vector of the pool).
  auto materialise = [&](NodeSignal& s, double* dst = nullptr) -> Status {
    if (!s.group) return {};
    if (!dst) {
      s.values = pool.take(n);
      dst = s.values.data();
    }
    bool nan = false;
    Status st = s.group->program.run(n, dst, &nan);
    s.may_have_nan = nan;
    drop_group(s);
    return st;
  };
  while (!todo.empty()) {
    auto [f, up, group_size] = todo.back();
    todo.pop_back();
    const bool grouped = in_group(*f);
    if (!up) {
      if (grouped) {
        leaves.clear();
        group_leaves(*f, in_group, leaves);
        todo.push_back({f, true, static_cast<std::uint32_t>(leaves.size())});
        for (std::size_t k = leaves.size(); k-- > 0;) todo.push_back({leaves[k], false, 0});
      } else {
        todo.push_back({f, true, 0});
        const Formula::Children children = f->children();
        for (std::size_t k = children.count; k-- > 0;) todo.push_back({children.items[k], false, 0});
      }
      continue;
    }
    // The root is the last node done; every other one leaves the root's frame behind.
    const bool is_root = todo.empty();
    if (grouped) {
      const std::size_t k = group_size;
      NodeSignal s;
      s.group = new_group();
      columns.clear();
      for (std::size_t j = done.size() - k; j < done.size(); ++j) {
        if (auto st = materialise(done[j]); !st) return fail_with(std::move(st));
        columns.emplace_back(done[j].values.data(), n);
        s.group->leaves.push_back(std::move(done[j]));
      }
      done.resize(done.size() - k);
      s.group->program.add_group(*f, columns, in_group);
      if (is_root) {
        Status st = materialise(s, root);
        if (!st) return fail_with(std::move(st));
        continue;
      }
      done.push_back(std::move(s));
      continue;
    }
    const Formula::Children children = f->children();
    NodeSignal b;
    if (children.count == 2) {
      b = std::move(done.back());
      done.pop_back();
    }
    if (f->kind() == FormulaKind::Probabilistic) {
      release(b);
      return fail_with(fail(CoreError::probabilistic_robustness()));
    }
    if (f->kind() == FormulaKind::Predicate) {
      // A predicate that can fail, with a program of its own.
      NodeSignal s;
      if (!is_root) s.values = pool.take(n);
      TermProgram program(signals);
      program.add_term(f->get_if<Predicate>()->lhs);
      program.add_term(f->get_if<Predicate>()->rhs);
      program.add_compare(f->get_if<Predicate>()->op);
      bool nan = false;
      if (auto st = program.run(n, is_root ? root : s.values.data(), &nan); !st) {
        release(s);
        return fail_with(std::move(st));
      }
      s.may_have_nan = nan;
      done.push_back(std::move(s));
      continue;
    }
    NodeSignal& a = done.back();
    const Interval* w = f->interval();
    const double upper = w ? w->upper.value_or(kInf) : kInf;
    NodeSignal out;
    double* const dst = is_root ? root : (out.values = pool.take(n), out.values.data());
    // Windows over a group read it a stretch at a time where the grid allows.
    auto window = [&](double start, double end, ExtremumMode mode) -> Status {
      if (a.group && n >= kStreamFrom) {
        auto produce = [](void* context, std::size_t from, std::size_t to, double* into) {
          bool nan = false;
          return static_cast<TermProgram*>(context)->run(from, to, into, &nan).has_value() && !nan;
        };
        if (window_extremum_streamed(produce, &a.group->program, times, n, start, end, mode, dst, grid)) {
          out.may_have_nan = false;
          return {};
        }
      }
      if (auto st = materialise(a); !st) return st;
      window_extremum_into(a.values, times, n, start, end, mode, a.may_have_nan, dst, grid);
      out.may_have_nan = a.may_have_nan;
      return {};
    };
    Status st;
    switch (f->kind()) {
      case FormulaKind::Always: st = window(w->lower, upper, ExtremumMode::Minimum); break;
      case FormulaKind::Eventually: st = window(w->lower, upper, ExtremumMode::Maximum); break;
      case FormulaKind::Historically: st = window(-upper, -w->lower, ExtremumMode::Minimum); break;
      case FormulaKind::Once: st = window(-upper, -w->lower, ExtremumMode::Maximum); break;
      case FormulaKind::Next:
        if (st = materialise(a); st && n > 0) {
          std::copy(a.values.data() + 1, a.values.data() + n, dst);
          dst[n - 1] = -kInf;
        }
        out.may_have_nan = a.may_have_nan;
        break;
      case FormulaKind::Until:
      case FormulaKind::Since:
        if ((a.group || b.group) &&
            until_since_streamed(f->kind() == FormulaKind::Until, a, b, times, n, w->lower, upper, grid, dst,
                                 &out.may_have_nan))
          break;
        if (st = materialise(a); st) st = materialise(b);
        if (st) {
          until_since_into(f->kind() == FormulaKind::Until, a.values.data(), b.values.data(), times.data(), n,
                           w->lower, upper, a.may_have_nan || b.may_have_nan, grid, dst);
          out.may_have_nan = a.may_have_nan || b.may_have_nan;
        }
        break;
      default: throw InternalFault("discrete robustness: node of unknown kind");
    }
    release(b);
    if (!st) {
      release(out);
      return fail_with(std::move(st));
    }
    release(a);
    a = std::move(out);
  }
  for (NodeSignal& d : done) release(d);
  done.clear();
  return {};
}

}  // namespace

Status discrete_robustness_signal_into(const Formula& formula, std::span<const double> times, std::size_t n,
                                       const Trace::SignalMap& signals, std::span<double> out,
                                       const GridFacts* grid) {
  if (times.size() < n || out.size() < n) throw InternalFault("fewer times than evaluated samples");
  return evaluate_into(formula, times, n, signals, grid, out.data());
}

Result<std::vector<double>> discrete_robustness_signal(const Formula& formula, std::span<const double> times,
                                                       std::size_t n, const Trace::SignalMap& signals) {
  if (times.size() < n) throw InternalFault("fewer times than evaluated samples");
  std::vector<double> out = spares().take(n);
  if (auto st = evaluate_into(formula, times, n, signals, nullptr, out.data()); !st) {
    spares().give(std::move(out));
    return fail(std::move(st.error()));
  }
  return out;
}

Result<double> robustness_at_zero_of(const Formula& formula, std::span<const double> times, std::size_t n,
                                     const Trace::SignalMap& signals) {
  if (n == 0 || times.size() < n) throw InternalFault("robustness at zero of no samples");
  std::vector<double> out = spares().take(n);
  const Status st = evaluate_into(formula, times, n, signals, nullptr, out.data());
  const double first = out.front();
  spares().give(std::move(out));
  if (!st) return fail(CoreError(st.error()));
  return first;
}

Result<double> eval_at(const Expr& term, const Trace::SignalMap& signals, std::size_t index) {
  TermProgram program(signals);
  program.add_term(term);
  return program.run_at(index);
}

Result<double> call_builtin(std::string_view name, std::span<const Expr> arguments, const Trace::SignalMap& signals,
                            std::size_t index, double (*function)(double)) {
  if (arguments.size() != 1) return fail(CoreError::arity(std::string(name), 1, arguments.size()));
  auto value = eval_at(arguments[0], signals, index);
  if (!value) return value;
  return function(*value);
}

}  // namespace kv
