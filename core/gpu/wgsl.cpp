#include "gpu/wgsl.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "gpu/text.hpp"

#include "gpu/f32_round.hpp"
#include "gpu/shader.hpp"
#include "semantics/window.hpp"
#include "util/display.hpp"
#include "util/slack.hpp"

namespace kv {

namespace {

constexpr std::string_view kPosInf = "bitcast<f32>(0x7f800000u)";
constexpr std::string_view kNegInf = "bitcast<f32>(0xff800000u)";

std::string replace_braces(std::string_view pattern, std::string_view a) {
  std::string out;
  auto pos = pattern.find("{}");
  out.append(pattern.substr(0, pos));
  out.append(a);
  out.append(pattern.substr(pos + 2));
  return out;
}

void note_fault(WgslLetWriter& w, std::string_view condition) {
  if (!w.track_faults) return;
  w.text += "    if (";
  w.text += condition;
  w.text += ") { draw_fault = true; }\n";
}

std::string unknown_function_name(const Expr::Call& call) { return call.name; }

bool tracks_error(const WgslLetWriter& w) { return !w.error_accessor.empty(); }

// The bound's let beside the value's let "vK" is "eK".
std::string err_name(std::string_view value) { return "e" + std::string(value.substr(1)); }

void emit_err(WgslLetWriter& w, std::string_view value, std::string_view bound) {
  w.text += "    let ";
  w.text += err_name(value);
  w.text += " = ";
  w.text += bound;
  w.text += ";\n";
}

// A literal's own rounding, known exactly here. A literal that f32 holds as
// it is has none; the text is rounded by the WGSL compiler from its decimal
// digits, so an inexact one also gets a unit of slack.
std::string literal_error(double value) {
  if (!std::isfinite(value)) return "0.0";
  const std::string text = wgsl_number(value);
  const float f = std::strtof(text.c_str(), nullptr);
  double e = std::fabs(static_cast<double>(f) - value);
  if (e == 0.0) return "0.0";
  e += std::fabs(value) * 0x1p-24;
  if (value != 0.0 && std::fabs(value) < 0x1p-126) e = std::fabs(value) + 0x1p-126;
  return "f32(" + wgsl_number(static_cast<double>(f32_at_least(e))) + ")";
}

Result<std::string> lower_unary_call(WgslLetWriter& w, const Expr::Call& call, std::string_view pattern,
                                     std::span<const std::string> variables, const WgslAccessor& accessor) {
  if (call.args.size() != 1) return fail(CoreError::unknown_function(call.name, call.args.size()));
  auto a = expr_to_wgsl(w, call.args[0], variables, accessor);
  if (!a) return a;
  if (call.name == "sqrt") note_fault(w, *a + " < 0.0");
  if (call.name == "ln" || call.name == "log") note_fault(w, *a + " < 1e-38");
  // exp(A) is clamped at 87: past it the value is not exp(A), and f32 cannot
  // hold exp(A) from about 88.7 on.
  if (call.name == "exp") note_fault(w, *a + " > 87.0");
  std::string v = emit_let(w, replace_braces(pattern, *a));
  if (tracks_error(w)) {
    const std::string ea = err_name(*a);
    const std::string& n = call.name;
    std::string bound;
    if (n == "abs") bound = ea;
    else if (n == "sqrt") bound = gfmt("err_sqrt({}, {}, {})", *a, v, ea);
    else if (n == "exp") bound = gfmt("err_exp({}, {}, {})", *a, v, ea);
    else if (n == "ln" || n == "log") bound = gfmt("err_ln({}, {}, {})", *a, v, ea);
    else if (n == "sin" || n == "cos") bound = gfmt("err_trig({}, {})", *a, ea);
    else if (n == "tan") bound = gfmt("err_tan({}, {}, {})", *a, v, ea);
    else if (n == "floor") bound = gfmt("err_floor({}, {})", *a, ea);
    else bound = gfmt("err_ceil({}, {})", *a, ea);
    emit_err(w, v, bound);
  }
  return v;
}

std::string_view unary_pattern(std::string_view name) {
  if (name == "abs") return "abs({})";
  if (name == "sqrt") return "sqrt(max({}, 0.0))";
  if (name == "exp") return "exp(clamp({}, -87.0, 87.0))";
  if (name == "ln") return "log(max({}, 1e-38))";
  if (name == "log") return "log(max({}, 1e-38)) / 2.302585093";
  if (name == "sin") return "sin({})";
  if (name == "cos") return "cos({})";
  if (name == "tan") return "tan({})";
  if (name == "floor") return "floor({})";
  if (name == "ceil") return "ceil({})";
  return {};
}

std::string_view operator_word(FormulaKind k) {
  switch (k) {
    case FormulaKind::Always: return "always";
    case FormulaKind::Eventually: return "eventually";
    case FormulaKind::Until: return "until";
    case FormulaKind::Next: return "next";
    case FormulaKind::Since: return "since";
    case FormulaKind::Historically: return "historically";
    case FormulaKind::Once: return "once";
    case FormulaKind::Probabilistic: return "the probabilistic operator P";
    default: return "";
  }
}

}  // namespace

WgslAccessor wgsl_accessor(std::string_view pattern) {
  return [p = std::string(pattern)](std::size_t i) { return replace_braces(p, fmt_uint(i)); };
}

std::string wgsl_number(double value) { return fmt_float_debug(value); }

std::string loop_cut_check(std::string_view indent, std::string_view still_running) {
  return gfmt("{}if ({}) {{ draw_fault = true; }}\n", indent, still_running);
}

std::string emit_let(WgslLetWriter& w, std::string_view value) {
  std::string name = "v" + fmt_uint(w.next_id++);
  w.text += "    let ";
  w.text += name;
  w.text += " = ";
  w.text += value;
  w.text += ";\n";
  return name;
}

Result<std::string> expr_to_wgsl(WgslLetWriter& w, const Expr& term, std::span<const std::string> variables,
                                 const WgslAccessor& accessor) {
  if (auto* b = term.get_if<Expr::Binary>()) {
    auto l = expr_to_wgsl(w, *b->left, variables, accessor);
    if (!l) return l;
    auto r = expr_to_wgsl(w, *b->right, variables, accessor);
    if (!r) return r;
    std::string v;
    const char* bound = "err_add";
    switch (b->op) {
      case BinaryOp::Add: v = emit_let(w, *l + " + " + *r); break;
      case BinaryOp::Sub: v = emit_let(w, *l + " - " + *r); break;
      case BinaryOp::Mul:
        v = emit_let(w, *l + " * " + *r);
        bound = "err_mul";
        break;
      case BinaryOp::Div:
        note_fault(w, "abs(" + *r + ") < 1e-9");
        v = emit_let(w, gfmt("select({0} / {1}, 1e38, abs({1}) < 1e-9)", *l, *r));
        bound = "err_div";
        break;
      case BinaryOp::Mod:
        note_fault(w, "abs(" + *r + ") < 1e-9");
        v = emit_let(w, gfmt("select({0} % {1}, 0.0, abs({1}) < 1e-9)", *l, *r));
        bound = "err_mod";
        break;
      case BinaryOp::Pow:
        // WGSL leaves pow undefined for a negative base and for zero to a power
        // not above zero (a device may return NaN for (-2)^3); the CPU does not.
        note_fault(w, *l + " < 0.0 || (" + *l + " == 0.0 && " + *r + " <= 0.0)");
        v = emit_let(w, "pow(" + *l + ", " + *r + ")");
        bound = "err_pow";
        break;
    }
    if (tracks_error(w)) emit_err(w, v, gfmt("{}({}, {}, {}, {}, {})", bound, *l, *r, v, err_name(*l), err_name(*r)));
    return v;
  }
  if (auto* lit = term.get_if<Expr::Literal>()) {
    std::string v = emit_let(w, "f32(" + wgsl_number(lit->value) + ")");
    if (tracks_error(w)) emit_err(w, v, literal_error(lit->value));
    return v;
  }
  if (auto* var = term.get_if<Expr::Variable>()) {
    for (std::size_t i = 0; i < variables.size(); ++i)
      if (variables[i] == var->name) {
        std::string v = emit_let(w, accessor(i));
        if (tracks_error(w)) emit_err(w, v, replace_braces(w.error_accessor, fmt_uint(i)));
        return v;
      }
    return fail(CoreError::missing_variable(var->name));
  }
  const auto& call = *term.get_if<Expr::Call>();
  if (call.name == "min" || call.name == "max") {
    if (call.args.size() != 2) return fail(CoreError::unknown_function(call.name, call.args.size()));
    auto a = expr_to_wgsl(w, call.args[0], variables, accessor);
    if (!a) return a;
    auto b = expr_to_wgsl(w, call.args[1], variables, accessor);
    if (!b) return b;
    std::string v = emit_let(w, call.name + "(" + *a + ", " + *b + ")");
    if (tracks_error(w)) emit_err(w, v, gfmt("max({}, {})", err_name(*a), err_name(*b)));
    return v;
  }
  auto pattern = unary_pattern(call.name);
  if (pattern.empty()) return fail(CoreError::unknown_function(unknown_function_name(call), call.args.size()));
  return lower_unary_call(w, call, pattern, variables, accessor);
}

Result<std::string> formula_to_wgsl(WgslLetWriter& w, const Formula& f, std::span<const std::string> variables,
                                    const WgslAccessor& accessor) {
  switch (f.kind()) {
    case FormulaKind::Predicate: {
      const auto& p = *f.get_if<Predicate>();
      auto l = expr_to_wgsl(w, p.lhs, variables, accessor);
      if (!l) return l;
      auto r = expr_to_wgsl(w, p.rhs, variables, accessor);
      if (!r) return r;
      std::string v;
      switch (p.op) {
        case Comparison::Less:
        case Comparison::LessEqual: v = emit_let(w, *r + " - " + *l); break;
        case Comparison::Greater:
        case Comparison::GreaterEqual: v = emit_let(w, *l + " - " + *r); break;
        case Comparison::Equal: v = emit_let(w, "-abs(" + *l + " - " + *r + ")"); break;
        case Comparison::NotEqual: v = emit_let(w, "abs(" + *l + " - " + *r + ")"); break;
      }
      if (tracks_error(w))
        w.text += gfmt("    note_err(err_add({}, {}, {}, {}, {}));\n", *l, *r, v, err_name(*l), err_name(*r));
      return v;
    }
    case FormulaKind::Not: {
      auto a = formula_to_wgsl(w, *f.get_if<Formula::Not>()->child, variables, accessor);
      if (!a) return a;
      return emit_let(w, "-" + *a);
    }
    case FormulaKind::And:
    case FormulaKind::Or:
    case FormulaKind::Implies: {
      auto children = f.children();
      auto a = formula_to_wgsl(w, *children.items[0], variables, accessor);
      if (!a) return a;
      auto b = formula_to_wgsl(w, *children.items[1], variables, accessor);
      if (!b) return b;
      if (f.kind() == FormulaKind::And) return emit_let(w, "min(" + *a + ", " + *b + ")");
      if (f.kind() == FormulaKind::Or) return emit_let(w, "max(" + *a + ", " + *b + ")");
      return emit_let(w, "max(-" + *a + ", " + *b + ")");
    }
    default: break;
  }
  return fail(CoreError::gpu_transpile(gfmt(
      "the GPU path cannot evaluate `{}` here; run this formula on the CPU monitor", operator_word(f.kind()))));
}

std::string evaluate_formula_function(const WgslLetWriter& w, std::string_view root, std::size_t variable_count) {
  std::string out = gfmt("fn evaluate_formula(state: array<f32, {}>) -> f32 {{\n", variable_count);
  out += w.text;
  out += gfmt("    return {};\n}}\n", root);
  return out;
}

// ---- temporal node functions ----

namespace {

// The edges of a window as offsets from the time of the sample evaluated,
// in double as the CPU takes them: [lower, upper] towards the future, [-upper,
// -lower] towards the past; unbounded sides are infinite.
struct WindowOffsets {
  double start, end;
};

WindowOffsets window_offsets(const Interval& interval, bool future) {
  const double inf = std::numeric_limits<double>::infinity();
  const double upper = interval.upper ? *interval.upper : inf;
  return future ? WindowOffsets{interval.lower, upper} : WindowOffsets{-upper, -interval.lower};
}

// The same edges as the shader adds them to a sample's time, f32 constants.
// The CPU widens each edge by the time slack (util/slack.hpp) after adding
// the offset to the sample's time; here the offset is widened by the slack it
// has at time 0 and rounded to f32 inwards, so that from a sample at time 0
// the shader's window holds exactly the time stamps (all exact in f32) that
// the CPU's holds. Elsewhere the f32 sum with the sample's time may round
// across a stamp; windows_survive_f32 finds where it does. One constant per
// edge, added once, leaves the device compiler no sum to reassociate.
struct WindowEdges {
  std::optional<float> start, end;  // absent: unbounded on that side
};

WindowEdges window_edges(const Interval& interval, bool future) {
  const WindowOffsets o = window_offsets(interval, future);
  WindowEdges e;
  if (std::isfinite(o.start)) e.start = f32_at_least(slack_below(o.start));
  if (std::isfinite(o.end)) e.end = f32_at_most(slack_above(o.end));
  return e;
}

std::string edge_text(float offset) { return "(*times)[i] + f32(" + wgsl_number(static_cast<double>(offset)) + ")"; }

std::string arr(std::size_t t) { return gfmt("array<f32, {}>", t); }

std::string take_node(TemporalWgslState& s, std::string_view call_args, std::string& name_out) {
  std::size_t k = s.next_node++;
  name_out = "n" + fmt_uint(k);
  s.body += gfmt("    var n{}: array<f32, {}>;\n", k, s.time_points);
  s.body += gfmt("    node_{}({});\n", k, call_args);
  return "node_" + fmt_uint(k);
}

// The loop over the node's time points keeps its counter outside, so that the
// node can see afterwards whether the loop ran to its end (loop_close).
std::string loop_open(std::size_t need) {
  return gfmt("    var i = 0u;\n    for (; i < {}u; i = i + 1u) {{\n", need);
}

void loop_check(std::string& out, const TemporalWgslState& s, std::string_view indent,
                std::string_view still_running) {
  if (s.track_faults) out += loop_cut_check(indent, still_running);
}

void loop_close(std::string& out, const TemporalWgslState& s, std::size_t need) {
  out += "    }\n";
  loop_check(out, s, "    ", gfmt("i < {}u", need));
  out += "}\n\n";
}

// How many leading samples a node has to compute: the value at the first time
// point reads only the samples that the windows above the node reach from
// there, and computing no others keeps the loops short (an unbounded future
// window still reaches every sample). Without the time stamps, all of them.
bool knows_times(const TemporalWgslState& s) { return s.times.size() == s.time_points && s.time_points > 0; }

// The leading samples whose time is at most `bound` (computed in single
// precision as the shader does), and two more, so that a device rounding the
// window end a little otherwise still finds its samples computed.
std::size_t samples_through(const TemporalWgslState& s, float bound) {
  const auto n = static_cast<std::size_t>(std::upper_bound(s.times.begin(), s.times.end(), bound) - s.times.begin());
  return std::min(s.time_points, n + 2);
}

std::size_t future_reach(const TemporalWgslState& s, std::size_t need, const Interval& interval) {
  const WindowEdges e = window_edges(interval, true);
  if (!knows_times(s) || !e.end) return s.time_points;
  return samples_through(s, s.times[need - 1] + *e.end);
}

Result<std::string> emit_leaf(TemporalWgslState& s, const Formula& f, std::size_t need) {
  WgslLetWriter w;
  w.track_faults = s.track_faults;
  w.error_accessor = s.error_accessor;
  auto root = formula_to_wgsl(w, f, s.variables, wgsl_accessor("(*trace)[{}u][i]"));
  if (!root) return root;
  std::size_t k = s.next_node;
  std::string name;
  std::string fn = take_node(s, gfmt("trace, &n{}", k), name);
  const std::size_t T = s.time_points;
  s.functions += gfmt("fn {}(trace: ptr<function, array<array<f32, {}>, {}>>, out: ptr<function, {}>) {{\n",
                             fn, T, s.variable_count, arr(T));
  s.functions += loop_open(need);
  s.functions += w.text;
  s.functions += gfmt("        (*out)[i] = {};\n", *root);
  loop_close(s.functions, s, need);
  return name;
}

}  // namespace

std::string emit_pointwise_node(TemporalWgslState& s, std::span<const std::string> operands,
                                std::string_view value_template, std::size_t need) {
  const std::size_t T = s.time_points;
  std::size_t k = s.next_node;
  std::string args;
  std::string params;
  for (std::size_t i = 0; i < operands.size(); ++i) {
    args += "&" + operands[i] + ", ";
    params += gfmt("c{}: ptr<function, {}>, ", i, arr(T));
  }
  args += "&n" + fmt_uint(k);
  std::string name;
  std::string fn = take_node(s, args, name);
  s.functions += gfmt("fn {}({}out: ptr<function, {}>) {{\n", fn, params, arr(T));
  s.functions += loop_open(need);
  s.functions += gfmt("        (*out)[i] = {};\n", value_template);
  loop_close(s.functions, s, need);
  return name;
}

enum class WindowDirection { Future, Past };

std::string emit_window_node(TemporalWgslState& s, const std::string& child, const Interval& interval,
                             WindowDirection direction, std::string_view initial, std::string_view combine,
                             std::size_t need) {
  const std::size_t T = s.time_points;
  std::size_t k = s.next_node;
  std::string name;
  std::string fn = take_node(s, gfmt("times, &{}, &n{}", child, k), name);
  const WindowEdges e = window_edges(interval, direction == WindowDirection::Future);
  std::string cond;
  if (e.start) cond = "tj >= " + edge_text(*e.start);
  if (e.start && e.end) cond += " && ";
  if (e.end) cond += "tj <= " + edge_text(*e.end);
  // The time stamps increase and the lower bound is not negative, so a window
  // holds only samples from i onwards (future) or up to i (past), and the
  // walk away from i stops at the first sample beyond the far end. The same
  // samples are combined as by a scan of all T, and the loops stay short.
  // (Samples closer together than the slack, which the CPU's window may take
  // in on the near side of i, send the run to the CPU: windows_survive_f32.)
  std::string& out = s.functions;
  out += gfmt("fn {0}(times: ptr<function, {1}>, child: ptr<function, {1}>, out: ptr<function, {1}>) {{\n", fn,
              arr(T));
  out += loop_open(need);
  out += gfmt("        var acc = {};\n", initial);
  std::string running;
  if (direction == WindowDirection::Future) {
    out += gfmt("        var j = i;\n        for (; j < {}u; j = j + 1u) {{\n", T);
    out += "            let tj = (*times)[j];\n";
    running = gfmt("j < {}u", T);
    if (e.end) {
      const std::string far = edge_text(*e.end);
      out += gfmt("            if (tj > {}) {{ break; }}\n", far);
      running += gfmt(" && (*times)[j] <= {}", far);
    }
  } else {
    out += "        var jj = 0u;\n        for (; jj <= i; jj = jj + 1u) {\n";
    out += "            let j = i - jj;\n";
    out += "            let tj = (*times)[j];\n";
    running = "jj <= i";
    if (e.start) {
      const std::string far = edge_text(*e.start);
      out += gfmt("            if (tj < {}) {{ break; }}\n", far);
      running += gfmt(" && (*times)[i - jj] >= {}", far);
    }
  }
  out += gfmt("            if ({}) {{ acc = {}(acc, (*child)[j]); }}\n", cond, combine);
  out += "        }\n";
  loop_check(out, s, "        ", running);
  out += "        (*out)[i] = acc;\n";
  loop_close(out, s, need);
  return name;
}

namespace {

std::string emit_shift_node(TemporalWgslState& s, const std::string& child, std::size_t need) {
  const std::size_t T = s.time_points;
  std::size_t k = s.next_node;
  std::string name;
  std::string fn = take_node(s, gfmt("&{}, &n{}", child, k), name);
  s.functions += gfmt("fn {0}(child: ptr<function, {1}>, out: ptr<function, {1}>) {{\n", fn, arr(T));
  s.functions += loop_open(need);
  s.functions += gfmt("        if (i + 1u < {}u) {{ (*out)[i] = (*child)[i + 1u]; }} else {{ (*out)[i] = {}; }}\n",
                             T, kNegInf);
  loop_close(s.functions, s, need);
  return name;
}

std::string emit_until_node(TemporalWgslState& s, const std::string& left, const std::string& right,
                            const Interval& interval, bool since, std::size_t need) {
  const std::size_t T = s.time_points;
  std::size_t k = s.next_node;
  std::string name;
  std::string fn = take_node(s, gfmt("times, &{}, &{}, &n{}", left, right, k), name);
  const WindowEdges e = window_edges(interval, !since);
  std::string& out = s.functions;
  out += gfmt(
      "fn {0}(times: ptr<function, {1}>, lphi: ptr<function, {1}>, rpsi: ptr<function, {1}>, out: ptr<function, "
      "{1}>) {{\n",
      fn, arr(T));
  out += loop_open(need);
  std::string running;
  if (!since) {
    out += gfmt("        let ws = {};\n", edge_text(*e.start));
    out += gfmt("        var best = {};\n", kNegInf);
    out += gfmt("        if (ws <= (*times)[{}u]) {{\n", T - 1);
    out += gfmt("            var min_phi = {};\n", kPosInf);
    out += gfmt("            var j = i;\n            for (; j < {}u; j = j + 1u) {{\n", T);
    out += "                if (j > i) { min_phi = min(min_phi, (*lphi)[j - 1u]); }\n";
    running = gfmt("j < {}u", T);
    if (e.end) {
      const std::string far = edge_text(*e.end);
      out += gfmt("            if ((*times)[j] > {}) {{ break; }}\n", far);
      running += gfmt(" && !((*times)[j] > {})", far);
    }
    out += "                if ((*times)[j] >= ws) { best = max(best, min((*rpsi)[j], min_phi)); }\n";
  } else {
    out += gfmt("        let we = {};\n", edge_text(*e.end));
    out += gfmt("        var best = {};\n", kNegInf);
    out += "        if (we >= (*times)[0u]) {\n";
    out += gfmt("            var min_phi = {};\n", kPosInf);
    out += "            var jj = 0u;\n            for (; jj <= i; jj = jj + 1u) {\n";
    out += "                let j = i - jj;\n";
    out += "                if (jj > 0u) { min_phi = min(min_phi, (*lphi)[j + 1u]); }\n";
    running = "jj <= i";
    if (e.start) {
      const std::string far = edge_text(*e.start);
      out += gfmt("            if ((*times)[j] < {}) {{ break; }}\n", far);
      running += gfmt(" && !((*times)[i - jj] < {})", far);
    }
    out += "                if ((*times)[j] <= we) { best = max(best, min((*rpsi)[j], min_phi)); }\n";
  }
  out += "            }\n";
  loop_check(out, s, "            ", running);
  out += "        }\n        (*out)[i] = best;\n";
  loop_close(out, s, need);
  return name;
}

}  // namespace

namespace {

// `need`: the leading time points of this node that its parent reads.
Result<std::string> lower_temporal(TemporalWgslState& s, const Formula& f, std::size_t need) {
  const FormulaKind k = f.kind();
  if (!has_temporal_operator(f)) return emit_leaf(s, f, need);
  switch (k) {
    case FormulaKind::Not: {
      auto c = lower_temporal(s, *f.get_if<Formula::Not>()->child, need);
      if (!c) return c;
      std::string ops[] = {*c};
      return emit_pointwise_node(s, ops, "-(*c0)[i]", need);
    }
    case FormulaKind::And:
    case FormulaKind::Or:
    case FormulaKind::Implies: {
      auto ch = f.children();
      auto a = lower_temporal(s, *ch.items[0], need);
      if (!a) return a;
      auto b = lower_temporal(s, *ch.items[1], need);
      if (!b) return b;
      std::string ops[] = {*a, *b};
      if (k == FormulaKind::And) return emit_pointwise_node(s, ops, "min((*c0)[i], (*c1)[i])", need);
      if (k == FormulaKind::Or) return emit_pointwise_node(s, ops, "max((*c0)[i], (*c1)[i])", need);
      return emit_pointwise_node(s, ops, "max(-(*c0)[i], (*c1)[i])", need);
    }
    case FormulaKind::Always:
    case FormulaKind::Eventually:
    case FormulaKind::Historically:
    case FormulaKind::Once: {
      const bool future = k == FormulaKind::Always || k == FormulaKind::Eventually;
      const bool is_min = k == FormulaKind::Always || k == FormulaKind::Historically;
      const Interval& interval = *f.interval();
      auto c = lower_temporal(s, *f.children().items[0], future ? future_reach(s, need, interval) : need);
      if (!c) return c;
      return emit_window_node(s, *c, interval, future ? WindowDirection::Future : WindowDirection::Past,
                              is_min ? kPosInf : kNegInf, is_min ? "min" : "max", need);
    }
    case FormulaKind::Next: {
      auto c = lower_temporal(s, *f.get_if<Formula::Next>()->child, std::min(s.time_points, need + 1));
      if (!c) return c;
      return emit_shift_node(s, *c, need);
    }
    case FormulaKind::Until:
    case FormulaKind::Since: {
      auto ch = f.children();
      const bool since = k == FormulaKind::Since;
      const std::size_t reach = since ? need : future_reach(s, need, *f.interval());
      auto a = lower_temporal(s, *ch.items[0], reach);
      if (!a) return a;
      auto b = lower_temporal(s, *ch.items[1], reach);
      if (!b) return b;
      return emit_until_node(s, *a, *b, *f.interval(), since, need);
    }
    default:
      // A P above a temporal operator: the leaf refuses it by name.
      return emit_leaf(s, f, need);
  }
}

}  // namespace

Result<std::string> temporal_formula_to_wgsl(TemporalWgslState& s, const Formula& f) {
  return lower_temporal(s, f, knows_times(s) ? 1 : s.time_points);
}

std::string evaluate_temporal_function(const TemporalWgslState& s, std::string_view root) {
  std::string out = s.functions;
  out += gfmt(
      "fn evaluate_temporal(trace: ptr<function, array<array<f32, {0}>, {1}>>, times: ptr<function, array<f32, {0}>>) "
      "-> f32 {{\n",
      s.time_points, s.variable_count);
  out += s.body;
  out += gfmt("    return {}[0];\n}}\n", root);
  return out;
}

namespace {

// The samples [first, last) that one window, until or since node takes in
// at sample i, on the CPU and in the shader. Times increase, so each is a run
// of samples; an empty run is any with first >= last.
struct Run {
  std::size_t first, last;
  bool operator==(const Run& o) const {
    return (first >= last && o.first >= o.last) || (first == o.first && last == o.last);
  }
};

// The CPU's: the samples its window bounds take in at sample i (`c`, their
// counts there); until takes only samples from i on, and none when t[i] +
// lower lies beyond the last time and its slack; since only samples up to i.
Run cpu_run(FormulaKind kind, const WindowOffsets& o, WindowBounds::Counts c, std::span<const double> t,
            std::size_t i) {
  const std::size_t T = t.size();
  Run r{c.below, c.upto};
  if (kind == FormulaKind::Until) {
    if (!(t[i] + o.start <= t[T - 1] + time_slack(t[T - 1]))) return {0, 0};
    r.first = std::max(r.first, i);
  }
  if (kind == FormulaKind::Since) r.last = std::min(r.last, i + 1);
  return r;
}

// The shader's, by the node functions' loops: towards the future from i up
// to the first time past the end, towards the past from i down to the first
// time before the start, each sample tested against both edges (f32 sums of
// the sample's time and the edge constants).
Run gpu_run(FormulaKind kind, const WindowEdges& e, std::span<const float> tf, std::size_t i) {
  const std::size_t T = tf.size();
  const float fi = tf[i];
  const bool future = kind == FormulaKind::Always || kind == FormulaKind::Eventually || kind == FormulaKind::Until;
  const float start = e.start ? fi + *e.start : -std::numeric_limits<float>::infinity();
  const float end = e.end ? fi + *e.end : std::numeric_limits<float>::infinity();
  // The nodes skip a sample whose window starts after the last time (until)
  // or ends before the first (since).
  if (kind == FormulaKind::Until && !(start <= tf[T - 1])) return {0, 0};
  if (kind == FormulaKind::Since && !(end >= tf[0])) return {0, 0};
  std::size_t first = T, last = 0;
  auto take = [&](std::size_t j) {
    if (tf[j] >= start && tf[j] <= end) first = std::min(first, j), last = std::max(last, j + 1);
  };
  if (future) {
    for (std::size_t j = i; j < T && !(tf[j] > end); ++j) take(j);
  } else {
    for (std::size_t j = i + 1; j-- > 0 && !(tf[j] < start);) take(j);
  }
  return {first, last};
}

// A time or an edge sum that f32 holds only below its normal range may be
// flushed to zero on the device.
bool subnormal(float x) { return x != 0.0f && std::fabs(x) < std::numeric_limits<float>::min(); }

bool node_runs_agree(FormulaKind kind, const Interval& interval, std::span<const double> t,
                     std::span<const float> tf) {
  const bool future = kind == FormulaKind::Always || kind == FormulaKind::Eventually || kind == FormulaKind::Until;
  const bool windowed = future || kind == FormulaKind::Historically || kind == FormulaKind::Once ||
                        kind == FormulaKind::Since;
  if (!windowed) return true;
  const WindowOffsets o = window_offsets(interval, future);
  const WindowEdges e = window_edges(interval, future);
  const WindowBounds bounds(t.data(), t.size(), o.start, o.end);
  WindowBounds::Counts c;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (subnormal(tf[i]) || (e.start && subnormal(tf[i] + *e.start)) || (e.end && subnormal(tf[i] + *e.end)))
      return false;
    c = bounds.at(i, c);
    if (!(cpu_run(kind, o, c, t, i) == gpu_run(kind, e, tf, i))) return false;
  }
  return true;
}

}  // namespace

bool windows_survive_f32(const Formula& formula, std::span<const double> times) {
  std::vector<float> tf(times.size());
  for (std::size_t i = 0; i < times.size(); ++i) tf[i] = static_cast<float>(times[i]);
  std::vector<const Formula*> work = {&formula};
  while (!work.empty()) {
    const Formula* f = work.back();
    work.pop_back();
    if (const Interval* in = f->interval(); in && !node_runs_agree(f->kind(), *in, times, tf)) return false;
    for (const Formula* c : f->children()) work.push_back(c);
  }
  return true;
}

// ---- declarative models ----

namespace {

std::string_view sim_pattern(std::string_view name, std::size_t argc) {
  if (argc == 1) {
    if (name == "abs" || name == "sin" || name == "cos" || name == "tan" || name == "floor" || name == "ceil" ||
        name == "sqrt" || name == "exp" || name == "ln" || name == "log")
      return unary_pattern(name);
  }
  if (argc == 2) {
    if (name == "min") return "min({}, {})";
    if (name == "max") return "max({}, {})";
    if (name == "pow") return "pow({}, {})";
  }
  return {};
}

std::string apply_pattern(std::string_view pattern, std::span<const std::string> args) {
  std::string out;
  std::size_t from = 0;
  for (const auto& a : args) {
    auto pos = pattern.find("{}", from);
    out.append(pattern.substr(from, pos - from));
    out.append(a);
    from = pos + 2;
  }
  out.append(pattern.substr(from));
  return out;
}

}  // namespace

Result<std::string> sim_call_to_wgsl(WgslLetWriter& w, std::string_view name, std::span<const std::string> args) {
  auto pattern = sim_pattern(name, args.size());
  if (pattern.empty())
    return fail(
        CoreError::gpu_transpile(gfmt("the splitting path cannot lower `{}` with {} arguments", name, args.size())));
  return emit_let(w, apply_pattern(pattern, args));
}

Result<std::string> sim_expr_to_wgsl(WgslLetWriter& w, const SimExpr& expr) {
  // Nodes are stored in postfix order, so one pass with a stack of let names
  // visits every operand before its operator.
  std::vector<std::string> stack;
  for (const auto& node : expr.nodes()) {
    switch (node.kind) {
      case SimExpr::Kind::Prev: stack.push_back(emit_let(w, gfmt("(*prev)[{}u]", node.index))); break;
      case SimExpr::Kind::Time: stack.push_back(emit_let(w, "t")); break;
      case SimExpr::Kind::Const: stack.push_back(emit_let(w, "f32(" + wgsl_number(node.value) + ")")); break;
      case SimExpr::Kind::Noise:
        stack.push_back(emit_let(w, gfmt("draw_residual({}u, rng)", node.index)));
        break;
      case SimExpr::Kind::Add:
      case SimExpr::Kind::Sub:
      case SimExpr::Kind::Mul:
      case SimExpr::Kind::Div: {
        std::string r = std::move(stack.back());
        stack.pop_back();
        std::string l = std::move(stack.back());
        stack.pop_back();
        std::string v;
        if (node.kind == SimExpr::Kind::Add) v = l + " + " + r;
        else if (node.kind == SimExpr::Kind::Sub) v = l + " - " + r;
        else if (node.kind == SimExpr::Kind::Mul) v = l + " * " + r;
        else v = gfmt("select({0} / {1}, 1e38, abs({1}) < 1e-9)", l, r);
        stack.push_back(emit_let(w, v));
        break;
      }
      case SimExpr::Kind::Call: {
        std::vector<std::string> args(stack.end() - static_cast<std::ptrdiff_t>(node.arity), stack.end());
        stack.resize(stack.size() - node.arity);
        auto v = sim_call_to_wgsl(w, expr.name(node), args);
        if (!v) return v;
        stack.push_back(std::move(*v));
        break;
      }
    }
  }
  return stack.back();
}

Result<std::string> splitting_model_wgsl(const SimModel& model, const Formula& predicate,
                                         std::span<const std::string> variables) {
  const std::size_t D = variables.empty() ? 1 : variables.size();
  std::string out;
  out += kGeneratorPrelude;
  out += kResidualBlock;
  out += "\n";
  out += precision_declarations(0);
  // The splitting rule. With noise of scale s (the smallest spread among the
  // model's sources), every state a particle stores must lie on an f32 grid
  // finer than s / 128 (2^-23 |x| <= s / 128, so one step's rounding is at
  // most s / 256 and even 256 steps that all round the same way move a
  // trajectory by less than s), and the predicate's margin on each state
  // must be within s / 128 of its exact value (the state read as exact up to
  // its own rounding, literals by their exact rounding error). Past that f32
  // no longer follows the noise: a walk at 1e8 with steps of 0.3 does not
  // move at all. A model without noise has no scale; each margin must then
  // keep its sign within its bound. A particle that breaks the rule raises
  // `split_fault`, and the run is refused.
  //
  // Residuals that fell below the normal range of f32 (a gamma of small shape
  // flushed to 0 and then scaled) may lie further from their exact values
  // than any rounding: every state of a particle counts that reach, summed
  // over the draws made for it (a resampled particle's from the reach of the
  // survivor it continues), in its bound, and a margin whose sign the reach
  // leaves open breaks the rule whatever the noise scale.
  double scale = 0.0;
  for (const auto& m : model.noise)
    if (auto g = gpu_family(m)) {
      const double s = gpu_noise_scale(*g);
      if (s > 0.0 && (scale == 0.0 || s < scale)) scale = s;
    }
  const double limit = scale * 0x1p-7;
  const float limit_f = static_cast<float>(limit);
  out += "var<private> split_fault: bool;\nvar<private> split_reach: f32;\n\n";
  out += "const SPLIT_LIMIT: f32 = f32(" + wgsl_number(static_cast<double>(limit_f)) + ");\n\n";
  out += gfmt(R"(fn split_check(state: ptr<function, array<f32, {0}>>, m: f32) {{
    if (SPLIT_LIMIT > 0.0) {{
        if (!(draw_err <= SPLIT_LIMIT)) {{
            split_fault = true;
        }}
        var d = 0u;
        for (; d < {0}u; d = d + 1u) {{
            if (!(ERR_U * abs((*state)[d]) <= SPLIT_LIMIT)) {{
                split_fault = true;
            }}
        }}
        note_loop_cut(d < {0}u);
        // Rounding alone may leave a margin's sign open, as the rule allows;
        // a sign that only the reach leaves open breaks it.
        if (split_reach + residual_reach > 0.0 && !(abs(m) > draw_err)) {{
            draw_err = 0.0;
            psi_rounding_bound(state);
            if (!(draw_err > 0.0 && abs(m) <= draw_err)) {{
                split_fault = true;
            }}
        }}
    }} else if (is_nan_f32(m) || draw_err >= ERR_BIG || (draw_err > 0.0 && abs(m) <= draw_err)) {{
        split_fault = true;
    }}
    split_reach = split_reach + residual_reach;
    residual_reach = 0.0;
    draw_err = 0.0;
}}
)",
              D);

  auto model_function = [&](const std::vector<SimExpr>& exprs, bool init) -> Result<std::string> {
    WgslLetWriter w;
    std::string assigns;
    for (std::size_t i = 0; i < exprs.size(); ++i) {
      auto v = sim_expr_to_wgsl(w, exprs[i]);
      if (!v) return v;
      assigns += gfmt("    out[{}u] = {};\n", i, *v);
    }
    std::string fn = "\n";
    if (init) {
      fn += gfmt("fn init_state(rng: ptr<function, u32>) -> array<f32, {}> {{\n", D);
      fn += "    let t = 0.0;\n";
    } else {
      fn += gfmt(
          "fn advance(prev: ptr<function, array<f32, {0}>>, t: f32, rng: ptr<function, u32>) -> array<f32, {0}> {{\n", D);
    }
    fn += gfmt("    var out: array<f32, {}>;\n", D);
    fn += w.text;
    fn += assigns;
    fn += "    return out;\n}\n";
    return fn;
  };
  auto adv = model_function(model.advance, false);
  if (!adv) return adv;
  out += *adv;
  auto init = model_function(model.init, true);
  if (!init) return init;
  out += *init;

  WgslLetWriter w;
  w.error_accessor = "(ERR_U * abs((*state)[{}u]) + split_reach + residual_reach)";
  auto root = formula_to_wgsl(w, predicate, variables, wgsl_accessor("(*state)[{}u]"));
  if (!root) return root;
  out += gfmt("\nfn psi_margin(state: ptr<function, array<f32, {}>>) -> f32 {{\n", D);
  out += w.text;
  out += gfmt("    split_check(state, {});\n", *root);
  out += gfmt("    return {};\n}}\n", *root);
  // The same margin's bound from the states' rounding alone, into draw_err.
  WgslLetWriter w_rounding;
  w_rounding.error_accessor = "(ERR_U * abs((*state)[{}u]))";
  if (auto r = formula_to_wgsl(w_rounding, predicate, variables, wgsl_accessor("(*state)[{}u]")); !r) return r;
  out += gfmt("\nfn psi_rounding_bound(state: ptr<function, array<f32, {}>>) {{\n", D);
  out += w_rounding.text;
  out += "}\n";
  return out;
}

}  // namespace kv
