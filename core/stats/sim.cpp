/*
 * Builds, checks, evaluates and prints simulation expressions stored as flat postfix node arrays,
 * then runs them as discrete-time simulations. The SimExpr factories, binary and call each
 * concatenate child node arrays and append one parent node that records its subtree size. They
 * also track how deep a value stack evaluation will need. validate walks the tree before use,
 * while eval runs the nodes left to right on a small stack and draws noise from a NoiseRng in node
 * order. SimModel and StochasticSystem share one loop that records horizon + 1 samples per
 * variable into a Trace, and to_stochastic_system wraps a model's expressions as a system's
 * callables.
 */
#include "stats/sim.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <unordered_set>

#include "util/display.hpp"
#include "util/memory.hpp"

namespace kv {

namespace {

// Result of eval for anything it cannot compute: an out-of-range Prev or Noise index, a missing
// call argument, or an unknown function.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr const char* kModelContext = "sim model";
constexpr const char* kSystemContext = "stochastic system";

// A divisor smaller than this gives kDivGuard instead of a quotient.
constexpr double kDivEpsilon = 1e-9;
constexpr double kDivGuard = 1e38;
// Bound on exp's argument in both directions, so exp(100) is computed as exp(87).
constexpr double kExpClamp = 87.0;
// Smallest argument passed to ln and log; zero, negatives and NaN all become this, so ln(0) gives
// ln(1e-38) rather than -inf.
constexpr double kLogFloor = 1e-38;

// One row of the function table: the source name, its enum value and the argument count validate
// demands.
struct FnEntry {
  std::string_view name;
  SimExpr::Fn fn;
  std::size_t arity;
};
constexpr FnEntry kFunctions[] = {
    {"abs", SimExpr::Fn::Abs, 1},   {"sqrt", SimExpr::Fn::Sqrt, 1},   {"exp", SimExpr::Fn::Exp, 1},
    {"ln", SimExpr::Fn::Ln, 1},     {"log", SimExpr::Fn::Log, 1},     {"sin", SimExpr::Fn::Sin, 1},
    {"cos", SimExpr::Fn::Cos, 1},   {"tan", SimExpr::Fn::Tan, 1},     {"floor", SimExpr::Fn::Floor, 1},
    {"ceil", SimExpr::Fn::Ceil, 1}, {"min", SimExpr::Fn::Min, 2},     {"max", SimExpr::Fn::Max, 2},
    {"pow", SimExpr::Fn::Pow, 2},
};

// Indexed by the Kind enum's integer value in debug_text, so its order must follow the enum's
// order.
constexpr const char* kKindNames[] = {"Prev", "Time", "Const", "Add", "Sub", "Mul", "Div", "Call", "Noise"};

// The arguments a call reads: those its function uses, and for a name outside
// the table only the first one.
std::size_t used_args(const SimExpr::Node& call) {
  // For example, max given three arguments reads two, an unknown name given three reads one, and
  // pow given one reads one; call marks the rest dead and eval pops exactly this many.
  const std::size_t wanted = call.fn == SimExpr::Fn::Unknown ? 1 : SimExpr::fn_arity(call.fn);
  return std::min(call.arity, wanted);
}

// max(x, c) that takes c for a NaN x.
inline double at_least(double x, double c) { return x > c ? x : c; }

CoreError model_error(std::string message) { return CoreError::invalid_config(std::move(message), kModelContext); }

// The roots of the children of the node at `i`, rightmost first.
template <class F>
void each_child_from_right(std::span<const SimExpr::Node> nodes, std::size_t i, F&& f) {
  std::size_t c = i;  // one past the end of the next child to the left
  for (std::size_t k = 0; k < nodes[i].arity; ++k) {
    // A child's root is the last node of its range, just before the start of its right sibling, or
    // just before the parent for the rightmost child.
    const std::size_t r = c - 1;
    f(r);
    // Stepping back by the child's subtree size lands one past the end of its left sibling; with a
    // parent at 4 whose children have sizes 1 and 3, the roots visited are 3 then 0.
    c = r + 1 - nodes[r].size;
  }
}

}  // namespace

// ---- Building -----------------------------------------------------------------

SimExpr::Fn SimExpr::resolve(std::string_view name) {
  // Linear scan of the table; any name not in it gives Fn::Unknown, which validate later reports.
  for (const FnEntry& e : kFunctions)
    if (e.name == name) return e.fn;
  return Fn::Unknown;
}

std::size_t SimExpr::fn_arity(Fn fn) {
  for (const FnEntry& e : kFunctions)
    if (e.fn == fn) return e.arity;
  // Fn::Unknown has no table row, so its arity is 0.
  return 0;
}

SimExpr SimExpr::prev(std::uint64_t index) {
  SimExpr e;
  e.nodes_.push_back(Node{.kind = Kind::Prev, .index = index});
  return e;
}

SimExpr SimExpr::time() {
  SimExpr e;
  e.nodes_.push_back(Node{.kind = Kind::Time});
  return e;
}

SimExpr SimExpr::constant(double value) {
  SimExpr e;
  e.nodes_.push_back(Node{.kind = Kind::Const, .value = value});
  return e;
}

SimExpr SimExpr::noise(std::uint64_t index) {
  SimExpr e;
  e.nodes_.push_back(Node{.kind = Kind::Noise, .index = index});
  return e;
}

// Call nodes refer to their name by position in names_, so calls copied from `other` are shifted
// by the number of names already here; with two names present, a copied call pointing at name 0
// then points at 2.
void SimExpr::append(const SimExpr& other) {
  const std::size_t name_offset = names_.size();
  const std::size_t first = nodes_.size();
  nodes_.insert(nodes_.end(), other.nodes_.begin(), other.nodes_.end());
  names_.insert(names_.end(), other.names_.begin(), other.names_.end());
  if (name_offset != 0)
    for (std::size_t i = first; i < nodes_.size(); ++i)
      if (nodes_[i].kind == Kind::Call) nodes_[i].index += name_offset;
}

// Postfix order: left's nodes, then right's nodes, then the operator, whose size covers all of
// them plus itself.
SimExpr SimExpr::binary(Kind kind, SimExpr left, SimExpr right) {
  if (kind != Kind::Add && kind != Kind::Sub && kind != Kind::Mul && kind != Kind::Div)
    throw InternalFault("SimExpr::binary needs an arithmetic kind");
  SimExpr e = std::move(left);
  // Left is evaluated first and needs its own depth; right is then evaluated with left's value
  // held below it. If left needs 1 and right needs 2, the result is max(1, 1 + 2) = 3.
  const std::size_t need = std::max(e.stack_need_, 1 + right.stack_need_);
  e.append(right);
  // The node count after appending both sides, plus this new node, is the subtree size
  // each_child_from_right relies on.
  e.nodes_.push_back(Node{.kind = kind, .arity = 2, .size = e.nodes_.size() + 1});
  e.stack_need_ = need;
  return e;
}

// Arguments beyond those the function reads stay in the node array, so validate and debug_text
// still see them, but they are flagged dead so eval skips them.
SimExpr SimExpr::call(std::string name, std::vector<SimExpr> args) {
  SimExpr e;
  Node node{.kind = Kind::Call, .fn = resolve(name), .arity = args.size()};
  const std::size_t live = used_args(node);
  std::size_t total = 1;
  for (const SimExpr& a : args) total += a.nodes_.size();
  e.nodes_.reserve(total);
  // At least one slot for the call's own result, even with no arguments.
  std::size_t need = 1;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::size_t first = e.nodes_.size();
    e.append(args[i]);
    if (i < live) {
      // Argument i is evaluated with the i earlier arguments already on the stack; for pow(a, b +
      // c) this gives 0 + 1 and 1 + 2, so the need is 3.
      need = std::max(need, i + args[i].stack_need_);
    } else {
      // The first node of an unread argument carries a skip count covering the whole argument; max
      // keeps the longer skip if that node already had one.
      std::size_t& dead = e.nodes_[first].dead;
      dead = std::max(dead, args[i].nodes_.size());
    }
  }
  // Position of this call's name after the arguments' names were appended.
  node.index = e.names_.size();
  e.names_.push_back(std::move(name));
  node.size = total;
  e.nodes_.push_back(node);
  e.stack_need_ = need;
  return e;
}

// ---- Checking -----------------------------------------------------------------

Status SimExpr::validate(std::size_t variable_count, std::size_t noise_count, bool allow_prev) const {
  // Iterative depth-first walk from the root; the first fault met in left-to-right preorder is the
  // one reported.
  std::vector<std::size_t> pending{root()};
  while (!pending.empty()) {
    const std::size_t i = pending.back();
    pending.pop_back();
    const Node& n = nodes_[i];
    switch (n.kind) {
      case Kind::Prev:
        if (!allow_prev)
          return fail(model_error("an init expression cannot read Prev; the initial state has no previous step"));
        if (n.index >= variable_count)
          return fail(model_error("Prev(" + fmt_uint(n.index) + ") is out of range for " + fmt_uint(variable_count) +
                                  " variables"));
        break;
      case Kind::Time:
      case Kind::Const:
        break;
      case Kind::Noise:
        if (n.index >= noise_count)
          return fail(model_error("Noise(" + fmt_uint(n.index) + ") is out of range for " + fmt_uint(noise_count) +
                                  " noise sources"));
        break;
      case Kind::Call: {
        const std::string& fname = names_[n.index];
        // Unknown names and wrong argument counts are refused here, so an expression that
        // validates has no dead arguments.
        if (n.fn == Fn::Unknown) return fail(model_error("unknown function `" + fname + "`"));
        const std::size_t want = fn_arity(n.fn);
        if (n.arity != want)
          return fail(model_error("`" + fname + "` takes " + fmt_uint(want) + " argument(s), got " + fmt_uint(n.arity)));
        // A well-formed call then has its arguments checked like the operands of an operator.
        [[fallthrough]];
      }
      case Kind::Add:
      case Kind::Sub:
      case Kind::Mul:
      case Kind::Div:
        // Pushed rightmost first, so the leftmost child is checked next.
        each_child_from_right(nodes_, i, [&](std::size_t c) { pending.push_back(c); });
        break;
    }
  }
  return {};
}

// ---- Evaluation ---------------------------------------------------------------

double apply_sim_fn(SimExpr::Fn fn, double x, double y) {
  using F = SimExpr::Fn;
  // y is read only by min, max and pow. The guards below keep sqrt, exp, ln and log inside their
  // domains.
  switch (fn) {
    case F::Abs: return std::fabs(x);
    // at_least also maps NaN to 0, so sqrt(-4) and sqrt(NaN) both give 0.
    case F::Sqrt: return std::sqrt(at_least(x, 0.0));
    case F::Exp: return std::exp(std::clamp(x, -kExpClamp, kExpClamp));
    case F::Ln: return std::log(at_least(x, kLogFloor));
    case F::Log: return std::log10(at_least(x, kLogFloor));
    case F::Sin: return std::sin(x);
    case F::Cos: return std::cos(x);
    case F::Tan: return std::tan(x);
    case F::Floor: return std::floor(x);
    case F::Ceil: return std::ceil(x);
    // fmin and fmax return the other operand when one is NaN, so min with a missing second
    // argument gives x back.
    case F::Min: return std::fmin(x, y);
    case F::Max: return std::fmax(x, y);
    case F::Pow: return std::pow(x, y);
    case F::Unknown: break;
  }
  return kNaN;
}

double SimExpr::eval(std::span<const double> prev_state, double time, std::span<const NoiseModel> noise_models,
                     NoiseRng& rng) const {
  // Trees needing at most 32 stack slots evaluate without allocating; taller ones use a heap
  // buffer sized by stack_need_.
  constexpr std::size_t kLocal = 32;
  double local[kLocal];
  std::vector<double> spill;  // only for trees that need a taller stack
  double* st = local;
  if (stack_need_ > kLocal) {
    spill.resize(stack_need_);
    st = spill.data();
  }
  std::size_t sp = 0;
  const std::size_t n = nodes_.size();
  // Nodes run in postfix order: leaves push a value, and operators pop their operands and push one
  // result, so the root's value ends at st[0].
  for (std::size_t i = 0; i < n;) {
    const Node& nd = nodes_[i];
    // A dead argument's first node holds the argument's whole length, so the jump lands just past
    // it without touching the stack or drawing noise.
    if (nd.dead != 0) {
      i += nd.dead;
      continue;
    }
    switch (nd.kind) {
      // Indices are bounds-checked here as well, so an unvalidated expression gives NaN instead of
      // reading out of range.
      case Kind::Prev: st[sp++] = nd.index < prev_state.size() ? prev_state[nd.index] : kNaN; break;
      case Kind::Time: st[sp++] = time; break;
      case Kind::Const: st[sp++] = nd.value; break;
      // Each Noise node draws from rng when it is reached, so node order fixes the order of draws.
      case Kind::Noise: st[sp++] = nd.index < noise_models.size() ? noise_models[nd.index].sample(rng) : kNaN; break;
      case Kind::Add: --sp; st[sp - 1] = st[sp - 1] + st[sp]; break;
      case Kind::Sub: --sp; st[sp - 1] = st[sp - 1] - st[sp]; break;
      case Kind::Mul: --sp; st[sp - 1] = st[sp - 1] * st[sp]; break;
      case Kind::Div: {
        --sp;
        const double b = st[sp];
        // Any divisor within 1e-9 of zero gives the positive guard whatever the dividend's sign,
        // so 5 / 0 and -5 / 0 both give 1e38. A NaN divisor fails the test and divides normally.
        st[sp - 1] = std::fabs(b) < kDivEpsilon ? kDivGuard : st[sp - 1] / b;
        break;
      }
      case Kind::Call: {
        const std::size_t live = used_args(nd);
        // The live arguments are the top `live` entries, with the first argument deepest; a call
        // with none gets NaN for x.
        const double x = live >= 1 ? st[sp - live] : kNaN;
        const double y = live >= 2 ? st[sp - live + 1] : kNaN;
        sp -= live;
        st[sp++] = apply_sim_fn(nd.fn, x, y);
        break;
      }
    }
    ++i;
  }
  return st[0];
}

// ---- Debug text ---------------------------------------------------------------

void SimExpr::debug_text(std::string& out, Quote quote) const {
  // Work items: a node to print, or a fixed piece of text.
  struct Item {
    // The node to print when text is null; the node field is ignored for text items.
    std::size_t node;
    const char* text;
  };
  // Items are popped last-first, so each node pushes its closing text first and its children
  // rightmost first; Add over Prev(0) and Const(1) prints as Add(Prev(0), Const(1)).
  std::vector<Item> todo{{root(), nullptr}};
  while (!todo.empty()) {
    const Item it = todo.back();
    todo.pop_back();
    if (it.text) {
      out += it.text;
      continue;
    }
    const Node& n = nodes_[it.node];
    out += kKindNames[static_cast<int>(n.kind)];
    switch (n.kind) {
      case Kind::Time: break;
      case Kind::Prev:
      case Kind::Noise: out += '('; out += fmt_uint(n.index); out += ')'; break;
      case Kind::Const: out += '('; append_float_debug(out, n.value); out += ')'; break;
      case Kind::Add:
      case Kind::Sub:
      case Kind::Mul:
      case Kind::Div: {
        out += '(';
        todo.push_back({0, ")"});
        bool right = true;
        // The right child goes in with the separator above it, then the left child, so the pops
        // print left, ", ", right, ")".
        each_child_from_right(nodes_, it.node, [&](std::size_t c) {
          todo.push_back({c, nullptr});
          if (right) todo.push_back({0, ", "});
          right = false;
        });
        break;
      }
      case Kind::Call: {
        out += '(';
        // The caller's quote callback decides how the function name is written.
        quote(out, names_[n.index]);
        out += ", [";
        todo.push_back({0, "])"});
        bool first = true;
        // A separator goes above every child except the rightmost, so two arguments print as [a,
        // b].
        each_child_from_right(nodes_, it.node, [&](std::size_t c) {
          if (!first) todo.push_back({0, ", "});
          todo.push_back({c, nullptr});
          first = false;
        });
        break;
      }
    }
  }
}

// ---- Models -------------------------------------------------------------------

namespace {

// The checks shared by models and systems, in their order.
Status check_shape(const std::vector<std::string>& variables, double dt, std::uint64_t horizon, const char* context) {
  // Written negated so that a NaN dt fails as well, along with zero, negative and infinite steps.
  if (!(std::isfinite(dt) && dt > 0.0))
    return fail(CoreError::invalid_config("dt must be finite and positive, got " + fmt_float(dt), context));
  if (horizon < 1) return fail(CoreError::invalid_config("horizon must be positive", context));
  if (variables.empty()) return fail(CoreError::invalid_config("at least one variable is required", context));
  // The views point into `variables`, which outlives the set.
  std::unordered_set<std::string_view> seen;
  seen.reserve(variables.size());
  for (const std::string& v : variables)
    if (!seen.insert(v).second)
      return fail(CoreError::invalid_config("variable names must be unique, but `" + v + "` is repeated", context));
  return {};
}

// The sample columns of one trajectory: a time column and one per variable,
// reserved once. A horizon whose columns exceed the memory the process can take is
// refused here, before any step runs, rather than left to fail mid-run.
struct Columns {
  std::vector<double> times;
  std::vector<std::vector<double>> values;

  Columns(std::size_t variables, std::uint64_t horizon) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t columns = static_cast<std::uint64_t>(variables) + 1;
    // horizon + 1 would wrap to 0 at the largest horizon, so that case is refused as exceeding the
    // machine. Otherwise horizon + 1 rows of `columns` doubles are checked; three variables give
    // four columns per row.
    const auto bound =
        horizon == kMax ? std::optional(MemoryBound::Machine) : memory_shortfall(horizon + 1, columns * sizeof(double));
    if (bound)
      throw MemoryRefusal(too_large_text("horizon " + fmt_uint(horizon), *bound,
                                         "a trajectory keeps " + fmt_uint(columns) + " columns of horizon + 1 samples"));
    const std::uint64_t samples = horizon + 1;
    times.reserve(samples);
    // One column per variable; push reads that many entries from each state.
    values.resize(variables);
    for (auto& v : values) v.reserve(samples);
  }

  void push(std::span<const double> state, double t) {
    for (std::size_t i = 0; i < values.size(); ++i) values[i].push_back(state[i]);
    times.push_back(t);
  }

  // Consumes the columns: the time column builds the Trace, then each variable column is inserted
  // under its name. Any Trace error is passed on.
  Result<Trace> finish(const std::vector<std::string>& names) && {
    auto made = Trace::make(std::move(times));
    if (!made) return fail(std::move(made.error()));
    Trace tr = std::move(*made);
    for (std::size_t i = 0; i < names.size(); ++i)
      if (auto st = tr.insert_signal(names[i], std::move(values[i])); !st) return fail(std::move(st.error()));
    return tr;
  }
};

// The simulation loop of models and systems. `init(state)` fills the initial
// state and `step(state, t, next)` the next one; either may fail.
template <class Init, class Step>
Result<Trace> run(const std::vector<std::string>& names, double dt, std::uint64_t horizon, Init&& init,
                  Step&& step) {
  // Two buffers are swapped each step, so step writes into next while reading state.
  std::vector<double> state, next;
  // The initial state is computed before columns are reserved, so an init failure is reported
  // ahead of a memory refusal.
  if (auto st = init(state); !st) return fail(std::move(st.error()));
  Columns cols(names.size(), horizon);
  double t = 0.0;
  // Records horizon + 1 samples and calls step horizon times; horizon 3 records t = 0, dt, 2dt and
  // 3dt.
  for (std::uint64_t k = 0;; ++k) {
    cols.push(state, t);
    if (k == horizon) break;
    if (auto st = step(state, t, next); !st) return fail(std::move(st.error()));
    state.swap(next);
    // Time is accumulated by repeated addition, so it can drift from k * dt through rounding.
    t = t + dt;
  }
  return std::move(cols).finish(names);
}

// Every expression reads the same previous state, not values computed earlier in this step. They
// run in order, so noise draws follow variable order.
void eval_all(const std::vector<SimExpr>& exprs, std::span<const double> prev, double t,
              std::span<const NoiseModel> noise, NoiseRng& rng, std::vector<double>& out) {
  out.resize(exprs.size());
  for (std::size_t i = 0; i < exprs.size(); ++i) out[i] = exprs[i].eval(prev, t, noise, rng);
}

// The check runs before the state reaches Columns::push, which reads one entry per variable.
Status check_emitted(std::size_t got, std::size_t want) {
  if (got == want) return {};
  return fail(CoreError::invalid_config(
      "the system emitted " + fmt_uint(got) + " values but has " + fmt_uint(want) + " variables", kSystemContext));
}

}  // namespace

Result<SimModel> SimModel::make(std::vector<std::string> variables, double dt, std::uint64_t horizon,
                                std::vector<SimExpr> init, std::vector<SimExpr> advance,
                                std::vector<NoiseModel> noise) {
  if (auto st = check_shape(variables, dt, horizon, kModelContext); !st) return fail(std::move(st.error()));
  const std::size_t n = variables.size();
  if (init.size() != n || advance.size() != init.size())
    return fail(model_error("init and advance each need one expression per variable, got " + fmt_uint(init.size()) +
                            " and " + fmt_uint(advance.size()) + " for " + fmt_uint(n) + " variables"));
  // Init expressions may not read Prev; advance expressions may read any variable's previous
  // value.
  for (const SimExpr& e : init)
    if (auto st = e.validate(n, noise.size(), false); !st) return fail(std::move(st.error()));
  for (const SimExpr& e : advance)
    if (auto st = e.validate(n, noise.size(), true); !st) return fail(std::move(st.error()));
  return SimModel{std::move(variables), std::move(init), std::move(advance), std::move(noise), dt, horizon};
}

Result<Trace> SimModel::simulate(NoiseRng& rng) const {
  return run(
      variables, dt, horizon,
      [&](std::vector<double>& state) -> Status {
        // Init gets an empty previous state and time 0.
        eval_all(init, {}, 0.0, noise, rng, state);
        return {};
      },
      [&](const std::vector<double>& state, double t, std::vector<double>& next) -> Status {
        eval_all(advance, state, t, noise, rng, next);
        return {};
      });
}

Result<StochasticSystem> StochasticSystem::make(std::vector<std::string> variables, Init init, Step step, double dt,
                                                std::uint64_t horizon) {
  if (auto st = check_shape(variables, dt, horizon, kSystemContext); !st) return fail(std::move(st.error()));
  if (!init || !step)
    return fail(CoreError::invalid_config("the initial-state and step operations are required", kSystemContext));
  return StochasticSystem{std::move(variables), std::move(init), std::move(step), dt, horizon};
}

Result<Trace> StochasticSystem::simulate(NoiseRng& rng) const {
  const std::size_t n = variables.size();
  return run(
      variables, dt, horizon,
      [&](std::vector<double>& state) -> Status {
        // The callable's vector replaces the state, so its length is checked before the state is
        // recorded.
        state = init(rng);
        return check_emitted(state.size(), n);
      },
      // A step that emits the wrong count would leave columns of unequal
      // length, so it is refused like the initial state.
      [&](const std::vector<double>& state, double t, std::vector<double>& next) -> Status {
        next = step(state, t, rng);
        return check_emitted(next.size(), n);
      });
}

Result<StochasticSystem> to_stochastic_system(const SimModel& model) {
  // The closures own copies of the expressions and noise models, so the system does not rely on
  // the model staying alive. They evaluate exactly as SimModel::simulate does, so the same
  // generator position yields the same draws.
  StochasticSystem::Init init = [exprs = model.init, noise = model.noise](NoiseRng& rng) {
    std::vector<double> out;
    eval_all(exprs, {}, 0.0, noise, rng, out);
    return out;
  };
  StochasticSystem::Step step = [exprs = model.advance, noise = model.noise](std::span<const double> state, double t,
                                                                             NoiseRng& rng) {
    std::vector<double> out;
    eval_all(exprs, state, t, noise, rng, out);
    return out;
  };
  // make runs the shape checks again on the model's fields.
  return StochasticSystem::make(model.variables, std::move(init), std::move(step), model.dt, model.horizon);
}

}  // namespace kv
