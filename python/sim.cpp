// Declarative stochastic models and stochastic systems.
#include "sim.hpp"

#include <utility>
#include <vector>

#include "classes.hpp"
#include "noise.hpp"
#include "signal.hpp"
#include "util/display.hpp"

namespace kvpy {

namespace {

using kv::SimExpr;
using Kind = kv::SimExpr::Kind;

PyObject* wrap_expr(SimExpr&& e) { return Class<SimExprCls>::wrap(std::move(e)); }

// Cloning means a new expression never shares a subtree with the Python object it came from.
SimExpr copy_of(PyObject* o) { return Shared<SimExprCls>(o)->clone(); }

// An operand of the operators and of min/max: a copy of an expression, or a
// number as a constant.
SimExpr sim_expr_or_number(PyObject* o) {
  // A non-expression goes through PyFloat_AsDouble, so float, int and objects with __float__ or
  // __index__ are all accepted. Because -1.0 is also a valid value, an error is assumed only when
  // an exception is set. clear_exception_or_throw then handles it before the TypeError is raised.
  if (Class<SimExprCls>::check(o)) return copy_of(o);
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) {
    clear_exception_or_throw();
    raise_type_error("expected a sim expression or a number");
  }
  return SimExpr::constant(v);
}

// The one-argument call behind the function methods and abs().
SimExpr sim_unary_call(const char* name, const SimExpr& self) {
  // The argument is cloned, so the call node owns its own copy of the operand.
  std::vector<SimExpr> args;
  args.push_back(self.clone());
  return SimExpr::call(name, std::move(args));
}

// ---- SimExpr --------------------------------------------------------------------

PyObject* prev(PyObject*, Args& a) { return wrap_expr(SimExpr::prev(a.u64(0))); }
// The Args parameter is unused; time() takes no arguments.
PyObject* current_time(PyObject*, Args&) { return wrap_expr(SimExpr::time()); }
PyObject* constant(PyObject*, Args& a) { return wrap_expr(SimExpr::constant(a.f64(0))); }
PyObject* noise(PyObject*, Args& a) { return wrap_expr(SimExpr::noise(a.u64(0))); }

// The name is not checked here; any string becomes a one-argument call around a clone of this
// expression.
PyObject* call(PyObject* self, Args& a) {
  Shared<SimExprCls> e(self);
  std::string name = a.str(0);
  std::vector<SimExpr> args;
  args.push_back(e->clone());
  return wrap_expr(SimExpr::call(std::move(name), std::move(args)));
}

constexpr const char* kUnaryNames[] = {"sin", "cos", "tan", "sqrt", "exp", "log", "ln", "floor", "ceil"};
constexpr const char* kUnaryDocs[] = {"sin($self)\n--\n\n",  "cos($self)\n--\n\n", "tan($self)\n--\n\n",
                                      "sqrt($self)\n--\n\n", "exp($self)\n--\n\n", "log($self)\n--\n\n",
                                      "ln($self)\n--\n\n",   "floor($self)\n--\n\n", "ceil($self)\n--\n\n"};

// unary<I> is one method per name; for example, unary<3> builds call("sqrt", [self]).
template <std::size_t I>
PyObject* unary(PyObject* self) {
  Shared<SimExprCls> e(self);
  return wrap_expr(sim_unary_call(kUnaryNames[I], *e));
}

// The fold registers one method per entry of kUnaryNames, in array order.
template <std::size_t... I>
void define_unary(TypeBuilder& b, std::index_sequence<I...>) {
  (b.method0<&unary<I>>(kUnaryNames[I], kUnaryDocs[I]), ...);
}

// The arguments are self first, then the other operand, so x.max(2) builds max(x, constant 2).
template <bool IsMax>
PyObject* min_max(PyObject* self, Args& a) {
  std::vector<SimExpr> args;
  args.push_back(copy_of(self));
  args.push_back(sim_expr_or_number(a.raw(0)));
  return wrap_expr(SimExpr::call(IsMax ? "max" : "min", std::move(args)));
}

// The slot is entered for either operand. With 2 - x, `left` is an int, so the second branch
// builds Sub(constant 2, x). When `left` is an expression, a non-numeric `right` raises TypeError
// instead of returning NotImplemented.
template <Kind K>
PyObject* arith(PyObject* left, PyObject* right) {
  return boundary(
      [&]() -> PyObject* {
        if (Class<SimExprCls>::check(left)) {
          SimExpr l = copy_of(left);
          SimExpr r = sim_expr_or_number(right);
          return wrap_expr(SimExpr::binary(K, std::move(l), std::move(r)));
        }
        // Reached through the right operand: the written order is kept.
        if (!Class<SimExprCls>::check(right)) Py_RETURN_NOTIMPLEMENTED;
        SimExpr l = sim_expr_or_number(left);
        SimExpr r = copy_of(right);
        return wrap_expr(SimExpr::binary(K, std::move(l), std::move(r)));
      },
      nullptr);
}

// Same shape as the function methods; abs(x) becomes call("abs", [x]).
PyObject* absolute(PyObject* self) {
  return boundary([&]() -> PyObject* { return wrap_expr(sim_unary_call("abs", *Shared<SimExprCls>(self))); },
                  nullptr);
}

std::string expr_repr(const SimExpr& e) {
  std::string s = "SimExpr(";
  e.debug_text(s, &append_quoted);
  s += ')';
  return s;
}

// ---- Sequences of arguments -------------------------------------------------------

std::vector<std::string> names_arg(PyObject* o, const char* argname) {
  return sequence_of<std::string>(o, argname, "str", [&](PyObject* item) { return conv_str(item, argname); });
}

// Each item must be a SimExpr, or the cast raises an error naming `argname`. Each item is cloned,
// so the model never refers to the caller's objects.
std::vector<SimExpr> exprs_arg(PyObject* o, const char* argname) {
  return sequence_of<SimExpr>(o, argname, "SimExpr", [&](PyObject* item) {
    Class<SimExprCls>::cast(item, argname);
    return copy_of(item);
  });
}

// An omitted seed defaults to 42, matching the simulate docstrings. An omitted seed therefore
// always gives the same realization.
std::uint64_t seed_arg(Args& a, std::size_t i) { return a.given(i) ? a.u64(i) : 42; }

// ---- SimModel -----------------------------------------------------------------

PyObject* new_model(PyTypeObject*, Args& a) {
  // Every argument is converted in positional order, and expressions and noise models are copied
  // before SimModel::make checks them together. A failure is raised by unwrap, and no object is
  // built.
  std::vector<std::string> variables = names_arg(a.raw(0), a.name(0));
  const double dt = a.f64(1);
  const std::uint64_t horizon = a.u64(2);
  std::vector<SimExpr> init = exprs_arg(a.raw(3), a.name(3));
  std::vector<SimExpr> advance = exprs_arg(a.raw(4), a.name(4));
  std::vector<kv::NoiseModel> noise = noise_models_arg(a.raw(5), a.name(5));
  return Class<SimModelCls>::wrap(unwrap(kv::SimModel::make(std::move(variables), dt, horizon, std::move(init),
                                                            std::move(advance), std::move(noise))));
}

PyObject* model_simulate(PyObject* self, Args& a) {
  Shared<SimModelCls> m(self);
  // Each call draws a new Trace from the given seed.
  return Class<TraceCls>::wrap(unwrap(m->simulate(seed_arg(a, 0))));
}

PyObject* to_system(PyObject* self) {
  Shared<SimModelCls> m(self);
  // A failed conversion is raised by unwrap.
  return Class<StochasticSystemCls>::wrap(unwrap(kv::to_stochastic_system(*m)));
}

// Shared by SimModel and StochasticSystem: each reads the same-named public field of either type.
template <class V>
PyObject* variables_of(const V& v) {
  return str_list(v.variables);
}
template <class V>
PyObject* dt_of(const V& v) {
  return to_py(v.dt);
}
template <class V>
PyObject* horizon_of(const V& v) {
  return to_py_u64(v.horizon);
}

// Only the variable names and the horizon are shown; dt and the expressions are left out.
std::string model_repr(const kv::SimModel& m) {
  std::string s = "SimModel(variables=";
  append_name_list(s, m.variables);
  s += ", horizon=" + kv::fmt_uint(m.horizon) + ")";
  return s;
}

// ---- StochasticSystem -----------------------------------------------------------

PyObject* system_simulate(PyObject* self, Args& a) {
  Shared<StochasticSystemCls> sys(self);
  return Class<TraceCls>::wrap(unwrap(sys->simulate(seed_arg(a, 0))));
}

std::string system_repr(const kv::StochasticSystem& s) {
  std::string out = "StochasticSystem(variables=";
  append_name_list(out, s.variables);
  out += ')';
  return out;
}

}  // namespace

// The operator slots plus abs(), min, max and the function methods let Python expressions like
// prev(0) * 0.9 + noise(0) build expression trees directly.
void SimExprCls::define(TypeBuilder& b) {
  b.static_method<&prev>("prev", "prev(index)\n--\n\nThe previous value of the variable at `index`.");
  b.static_method<&current_time>("time", "time()\n--\n\nThe current time.");
  b.static_method<&constant>("constant", "constant(value)\n--\n\n");
  b.static_method<&noise>("noise", "noise(index)\n--\n\nA draw from the noise source at `index`.");
  b.method<&call>("call", "call($self, name)\n--\n\n");
  define_unary(b, std::make_index_sequence<std::size(kUnaryNames)>{});
  b.method<&min_max<false>>("min", "min($self, other)\n--\n\nThe smaller of this term and another.");
  b.method<&min_max<true>>("max", "max($self, other)\n--\n\nThe larger of this term and another.");
  b.slot(Py_nb_absolute, reinterpret_cast<void*>(&absolute));
  set_repr<SimExprCls, &expr_repr>(b);
  b.slot(Py_nb_add, reinterpret_cast<void*>(&arith<Kind::Add>));
  b.slot(Py_nb_subtract, reinterpret_cast<void*>(&arith<Kind::Sub>));
  b.slot(Py_nb_multiply, reinterpret_cast<void*>(&arith<Kind::Mul>));
  b.slot(Py_nb_true_divide, reinterpret_cast<void*>(&arith<Kind::Div>));
}

void SimModelCls::define(TypeBuilder& b) {
  b.constructor<&new_model>();
  property<SimModelCls, &variables_of<kv::SimModel>>(b, "variables");
  property<SimModelCls, &dt_of<kv::SimModel>>(b, "dt");
  property<SimModelCls, &horizon_of<kv::SimModel>>(b, "horizon");
  b.method<&model_simulate>("simulate",
                            "simulate($self, seed=42)\n--\n\nDraw one realization of the model as a trace.");
  b.method0<&to_system>("to_stochastic_system", "to_stochastic_system($self)\n--\n\n");
  set_repr<SimModelCls, &model_repr>(b);
}

void StochasticSystemCls::define(TypeBuilder& b) {
  property<StochasticSystemCls, &variables_of<kv::StochasticSystem>>(b, "variables");
  property<StochasticSystemCls, &dt_of<kv::StochasticSystem>>(b, "dt");
  property<StochasticSystemCls, &horizon_of<kv::StochasticSystem>>(b, "horizon");
  b.method<&system_simulate>("simulate", "simulate($self, seed=42)\n--\n\n");
  set_repr<StochasticSystemCls, &system_repr>(b);
}

KV_CLASS_GETTER(SimExpr)
KV_CLASS_GETTER(SimModel)
KV_CLASS_GETTER(StochasticSystem)

}  // namespace kvpy
