// Lifting traces through per-signal noise models.
#include "classes.hpp"
#include "enums.hpp"
#include "noise.hpp"
#include "signal.hpp"
#include "sim.hpp"

namespace kvpy {

namespace {

PyObject* new_registry(PyTypeObject*, Args&) { return Class<LiftingRegistryCls>::wrap(kv::LiftingRegistry{}); }

PyObject* register_model(PyObject* self, Args& a) {
  // The exclusive borrow is held for the whole call, so no other method can read or change the
  // registry meanwhile.
  Exclusive<LiftingRegistryCls> reg(self);
  std::string variable = a.str(0);
  // cast only checks the argument's class; the model is then cloned under a short shared borrow,
  // so the registry owns its own copy.
  Class<NoiseModelCls>::cast(a.raw(1), a.name(1));
  kv::NoiseModel model = Shared<NoiseModelCls>(a.raw(1))->clone();
  // Without a third argument the interaction is Additive.
  auto interaction = kv::NoiseInteraction::Additive;
  if (a.given(2))
    interaction = static_cast<kv::NoiseInteraction>(Enum<NoiseInteractionEnum>::value(a.raw(2), a.name(2)));
  reg->insert(variable, std::move(model), interaction);
  return none();
}

PyObject* lift(PyObject* self, Args& a) {
  Shared<LiftingRegistryCls> reg(self);
  Class<TraceCls>::cast(a.raw(0), a.name(0));
  Shared<TraceCls> trace(a.raw(0));
  // The default 42 matches the seed in the docstring.
  const std::uint64_t seed = a.given(1) ? a.u64(1) : 42;
  // The lifted trace is returned as a new Trace object; the input trace stays unchanged under its
  // shared borrow.
  return Class<TraceCls>::wrap(unwrap(reg->lift(*trace, seed)));
}

PyObject* is_empty(const kv::LiftingRegistry& r) { return to_py_bool(r.is_empty()); }

PyObject* variables(const kv::LiftingRegistry& r) {
  const auto names = r.variable_names();
  Ref list = own(PyList_New(static_cast<Py_ssize_t>(names.size())));
  // PyList_SetItem takes over the string's reference, so none is released here.
  for (std::size_t i = 0; i < names.size(); ++i)
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), to_py_str(names[i]));
  return list.release();
}

std::string repr(const kv::LiftingRegistry& r) {
  std::string s = "LiftingRegistry(variables=";
  append_name_list(s, r.variable_names());
  s += ')';
  return s;
}

}  // namespace

void LiftingRegistryCls::define(TypeBuilder& b) {
  b.constructor<&new_registry>();
  // The docstring carries only the signature line, from which the parameters of register are
  // parsed.
  b.method<&register_model>("register", "register($self, variable, model, interaction=...)\n--\n\n");
  b.method<&lift>("lift",
                  "lift($self, trace, seed=42)\n--\n\n"
                  "Draw one stochastic realization of `trace` from the registered models.");
  property<LiftingRegistryCls, &is_empty>(b, "is_empty");
  property<LiftingRegistryCls, &variables>(b, "variables");
  set_repr<LiftingRegistryCls, &repr>(b);
}

KV_CLASS_GETTER(LiftingRegistry)

}  // namespace kvpy
