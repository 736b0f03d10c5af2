// Enum classes and settings classes.
#include "classes.hpp"
#include "enums.hpp"
#include "synthesis/config.hpp"
#include "util/display.hpp"

namespace kvpy {

// Each line defines the type_N() getter declared in classes.hpp, from the traits in enums.hpp.
KV_ENUM_GETTER(TimeMode)
KV_ENUM_GETTER(Interpolation)
KV_ENUM_GETTER(IntervalMethod)
KV_ENUM_GETTER(SprtVerdict)
KV_ENUM_GETTER(BayesVerdict)
KV_ENUM_GETTER(NoiseInteraction)
KV_ENUM_GETTER(SoftKind)
KV_ENUM_GETTER(Backend)

namespace {

// Maps a numeric value to its name by index, which relies on variants being listed in value order.
template <class C>
std::string variant_name(std::int64_t v) {
  return C::variants[v];
}

}  // namespace

struct SmoothConfigCls {
  using Value = kv::SmoothConfig;
  static constexpr const char* name = "SmoothConfig";
  static constexpr const char* doc = "SmoothConfig(temperature=10.0, kind=...)\n--\n\nSmooth-robustness settings.";
  static constexpr ClassKind kind = ClassKind::Settings;
  KV_CLASS_INFO(SmoothConfigCls)
  static PyObject* repr(PyObject* self) {
    return boundary([&]() -> PyObject* {
      Shared<SmoothConfigCls> s(self);
      // The kind is cast to int and used as an index into SoftKindEnum::variants, so a kind of
      // value 1 prints as SoftKind.ArithmeticGeometricMean.
      return to_py_str("SmoothConfig(temperature=" + kv::fmt_float(s->temperature) + ", kind=SoftKind." +
                       SoftKindEnum::variants[static_cast<int>(s->kind)] + ")");
    }, nullptr);
  }
  static void define(TypeBuilder& b) {
    // Fields are registered in the same order as the signature in doc.
    FieldTable<SmoothConfigCls>(b)
        .field<&Value::temperature>("temperature", true)
        .enum_field<&Value::kind, SoftKindEnum>("kind", true)
        .settings_constructor();
    // The repr slot is added after the field table. CmaConfig adds no repr slot.
    b.slot(Py_tp_repr, reinterpret_cast<void*>(&repr));
  }
};
KV_CLASS_GETTER(SmoothConfig)

struct CmaConfigCls {
  using Value = kv::CmaConfig;
  static constexpr const char* name = "CmaConfig";
  // The first line, up to "\n--\n\n", follows CPython's form for a text signature, which Python's
  // introspection reads as the constructor's parameters.
  static constexpr const char* doc =
      "CmaConfig(population=0, max_generations=300, initial_step=0.3, tol_step=1e-11, seed=42)\n--\n\n"
      "CMA-ES settings used by the falsifier and the black-box backend.";
  static constexpr ClassKind kind = ClassKind::Settings;
  KV_CLASS_INFO(CmaConfigCls)
  static void define(TypeBuilder& b) {
    FieldTable<CmaConfigCls>(b)
        .field<&Value::population>("population", true)
        .field<&Value::max_generations>("max_generations", true)
        .field<&Value::initial_step>("initial_step", true)
        .field<&Value::tol_step>("tol_step", true)
        .field<&Value::seed>("seed", true)
        .settings_constructor();
  }
};
KV_CLASS_GETTER(CmaConfig)

}  // namespace kvpy
