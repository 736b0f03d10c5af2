// The specification builder: premade templates by name or file, customised by
// variant and parameter, and the formulas, monitor, noise registry and
// recommended settings built from them.
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "classes.hpp"
#include "formula.hpp"
#include "formula/parser.hpp"
#include "monitor.hpp"
#include "sim.hpp"
#include "spec_builder/builder.hpp"
#include "spec_builder/library.hpp"
#include "spec_builder/registry.hpp"
#include "util/display.hpp"

namespace kvpy {

struct SpecBuilderCls {
  using Value = kv::SpecBuilder;
  static constexpr const char* name = "SpecBuilder";
  static constexpr const char* doc = "SpecBuilder(name)\n--\n\nA premade specification, customized by variant and parameter.";
  static constexpr ClassKind kind = ClassKind::Working;
  KV_CLASS_INFO(SpecBuilderCls)
  static void define(TypeBuilder& b);
};

namespace {

// Each getter below calls this, so every read resolves the builder again. The shared borrow ends
// when this returns, so callers use the returned ResolvedSpec without holding the builder.
kv::ResolvedSpec resolved(PyObject* self) {
  Shared<SpecBuilderCls> s(self);
  return unwrap(s->resolve());
}

// Looks the name up in the global spec registry. An unknown name fails inside `unwrap` before any
// Python object is made.
PyObject* spec_new(PyTypeObject*, Args& a) {
  const std::string name = a.str(0);
  return Class<SpecBuilderCls>::wrap(unwrap(kv::SpecRegistry::global().builder(name)));
}

// Lists the keys of the builtin library, which is a different source from the global registry the
// constructor consults.
PyObject* available(PyObject*, Args&) { return str_list(kv::SpecLibrary::builtin().keys()); }

PyObject* from_file(PyObject*, Args& a) {
  const std::string path = a.str(0);
  return Class<SpecBuilderCls>::wrap(unwrap(kv::SpecBuilder::from_file(path)));
}

// The builder that the core call returns is wrapped as a new SpecBuilder object and handed back to
// Python.
PyObject* with_variant(PyObject* self, Args& a) {
  Shared<SpecBuilderCls> s(self);
  std::string variant = a.str(0);
  return Class<SpecBuilderCls>::wrap(unwrap(s->with_variant(std::move(variant))));
}

// Works like `with_variant`. The name is moved into the core call and the value is read as a
// float, so an int argument also converts.
PyObject* with_param(PyObject* self, Args& a) {
  Shared<SpecBuilderCls> s(self);
  std::string name = a.str(0);
  const double value = a.f64(1);
  return Class<SpecBuilderCls>::wrap(unwrap(s->with_param(std::move(name), value)));
}

// Runs as a property getter on a const builder and resolves it on every read.
PyObject* available_variants(const kv::SpecBuilder& b) { return str_list(unwrap(b.resolve()).variant_names()); }

// Builds the dict in the order `effective_params` yields. If a name repeats, the later value
// replaces the earlier one, because keys are unique in a dict.
PyObject* parameters(PyObject* self) {
  const auto values = resolved(self).effective_params();
  Ref dict = own(PyDict_New());
  for (const auto& [name, value] : values) {
    Ref key = own(to_py_str(name));
    Ref v = own(to_py(value));
    // A failed insert raises here. `dict` still owns the partly filled dict and frees it as the
    // exception unwinds.
    if (PyDict_SetItem(dict.get(), key.get(), v.get()) != 0) throw_py();
  }
  return dict.release();
}

// Asks the resolved spec for the formula source text of the given kind and returns it as a plain
// str.
PyObject* text_of(PyObject* self, kv::SpecFormula kind) {
  return to_py_str(unwrap(resolved(self).formula_text(kind)));
}
PyObject* build_deterministic(PyObject* self) { return text_of(self, kv::SpecFormula::Deterministic); }
PyObject* build_probabilistic(PyObject* self) { return text_of(self, kv::SpecFormula::Probabilistic); }

// Fetches the same text as `text_of`, then parses it into a Formula object. A parse error surfaces
// through `unwrap`.
PyObject* formula_of(PyObject* self, kv::SpecFormula kind) {
  const std::string text = unwrap(resolved(self).formula_text(kind));
  return new_formula(unwrap(kv::parse_formula(text)));
}
PyObject* build_formula(PyObject* self) { return formula_of(self, kv::SpecFormula::Deterministic); }
PyObject* build_probabilistic_formula(PyObject* self) { return formula_of(self, kv::SpecFormula::Probabilistic); }

PyObject* build_lifting_registry(PyObject* self) {
  return Class<LiftingRegistryCls>::wrap(unwrap(resolved(self).lifting_registry()));
}

PyObject* build_monitor(PyObject* self) {
  // The lambda bounds the lifetime of the shared borrow, so it is released before `new_monitor`
  // builds the Python monitor.
  kv::SpecMonitor m = [&] {
    Shared<SpecBuilderCls> s(self);
    return unwrap(s->into_monitor());
  }();
  return new_monitor(std::move(m.formula), m.config);
}

PyObject* tuple_of(std::initializer_list<PyObject*> items) {
  // Each item is a new reference; the tuple takes them over.
  std::vector<Ref> owned;
  // Every item is stolen into a Ref before any null check. If one conversion failed, the Refs that
  // did succeed are still freed when `owned` unwinds on the throw.
  for (PyObject* o : items) owned.push_back(Ref::steal(o));
  for (const Ref& r : owned)
    if (!r) throw_py();
  Ref t = own(PyTuple_New(static_cast<Py_ssize_t>(owned.size())));
  for (std::size_t i = 0; i < owned.size(); ++i)
    if (PyTuple_SetItem(t.get(), static_cast<Py_ssize_t>(i), owned[i].release()) != 0) throw_py();
  return t.release();
}

PyObject* smc_settings(PyObject* self) {
  const kv::ResolvedSpec r = resolved(self);
  // Returns None when the template has no verification section, or has one without SMC settings.
  // Otherwise it returns a two-tuple such as (confidence, sample_budget).
  if (!r.tmpl.verification || !r.tmpl.verification->smc) return none();
  const kv::SmcSettings& s = *r.tmpl.verification->smc;
  return tuple_of({to_py(s.confidence), to_py_u64(s.sample_budget)});
}

// Same None rule as `smc_settings`, applied to the SPRT entry. It yields a five-tuple in the order
// p0, p1, alpha, beta, max_samples.
PyObject* sprt_settings(PyObject* self) {
  const kv::ResolvedSpec r = resolved(self);
  if (!r.tmpl.verification || !r.tmpl.verification->sprt) return none();
  const kv::SprtSettings& s = *r.tmpl.verification->sprt;
  return tuple_of({to_py(s.p0), to_py(s.p1), to_py(s.alpha), to_py(s.beta), to_py_u64(s.max_samples)});
}

// Same None rule again, applied to the AMS entry, giving (num_particles, max_steps).
PyObject* ams_settings(PyObject* self) {
  const kv::ResolvedSpec r = resolved(self);
  if (!r.tmpl.verification || !r.tmpl.verification->ams) return none();
  const kv::AmsSettings& s = *r.tmpl.verification->ams;
  return tuple_of({to_py_u64(s.num_particles), to_py_u64(s.max_steps)});
}

// Shows the recorded customisations, not the resolved values. For example, one variant "wet" and
// one param ("mu", x) gives `SpecBuilder(variants=["wet"], params=[("mu", x)])`.
std::string spec_repr(const kv::SpecBuilder& b) {
  std::string out = "SpecBuilder(variants=[";
  for (std::size_t i = 0; i < b.variants.size(); ++i) {
    if (i) out += ", ";
    append_quoted(out, b.variants[i]);
  }
  out += "], params=[";
  for (std::size_t i = 0; i < b.params.size(); ++i) {
    if (i) out += ", ";
    out += '(';
    append_quoted(out, b.params[i].first);
    out += ", ";
    kv::append_float_debug(out, b.params[i].second);
    out += ')';
  }
  out += "])";
  return out;
}

}  // namespace

void SpecBuilderCls::define(TypeBuilder& b) {
  b.constructor<&spec_new>();
  b.static_method<&available>("available", "available()\n--\n\nThe names of every specification in the library.");
  b.static_method<&from_file>("from_file", "from_file(path)\n--\n\nLoad a specification template from a TOML file.");
  b.method<&with_variant>("with_variant",
                          "with_variant($self, variant)\n--\n\nSelect a named variant, returning the customized builder.");
  b.method<&with_param>("with_param",
                        "with_param($self, name, value)\n--\n\nSet a parameter value, returning the customized builder.");
  // A read-only property whose value is recomputed by resolving the builder on each access.
  property<SpecBuilderCls, &available_variants>(b, "available_variants");
  b.method0<&parameters>("parameters", "parameters($self)\n--\n\nThe resolved parameter values.");
  b.method0<&build_deterministic>("build_deterministic", "build_deterministic($self)\n--\n\n");
  b.method0<&build_probabilistic>("build_probabilistic", "build_probabilistic($self)\n--\n\n");
  b.method0<&build_formula>("build_formula", "build_formula($self)\n--\n\n");
  b.method0<&build_probabilistic_formula>("build_probabilistic_formula", "build_probabilistic_formula($self)\n--\n\n");
  b.method0<&build_lifting_registry>("build_lifting_registry", "build_lifting_registry($self)\n--\n\n");
  b.method0<&build_monitor>("build_monitor",
                            "build_monitor($self)\n--\n\nBuild a monitor from the customized specification.");
  b.method0<&smc_settings>("smc_settings", "smc_settings($self)\n--\n\n"
                                           "The SMC settings the spec recommends as (confidence, sample_budget), or None.");
  b.method0<&sprt_settings>("sprt_settings",
                            "sprt_settings($self)\n--\n\nThe SPRT settings as (p0, p1, alpha, beta, max_samples), or None.");
  b.method0<&ams_settings>("ams_settings",
                           "ams_settings($self)\n--\n\nThe rare-event settings as (num_particles, max_steps), or None.");
  set_repr<SpecBuilderCls, &spec_repr>(b);
}
KV_CLASS_GETTER(SpecBuilder)

}  // namespace kvpy
