#pragma once
// Heap types from slot tables: objects and borrows, thread binding, classes,
// enums, fields, submodule functions and module adding.

#include <cstdint>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "frame_args.hpp"
#include "frame_convert.hpp"
#include "frame_errors.hpp"

namespace kvpy {

// ---------------------------------------------------------------------------
// Objects and borrows

struct ObjectHead {
  PyObject_HEAD
  std::int32_t borrow;   // 0 free, >0 shared readers, -1 one writer
  std::uint64_t thread;  // token of the creating thread, for thread-bound classes
};

template <class T>
struct Object : ObjectHead {
  T value;
};

enum class ClassKind { Enum, Settings, Result, Working };

struct ClassInfo {
  const char* name;
  const char* bound_path;  // internal path of a thread-bound class, else nullptr
  bool has_borrow;
};

// A number for the calling thread, never handed to another thread of the
// process: unlike the system's thread identifier, which a new thread may
// inherit from one that has ended, it tells threads apart over all time.
std::uint64_t thread_token();

void check_thread(const ClassInfo& info, ObjectHead* o);

// Inline: every call of a method takes one of these on its way in.
inline void acquire_shared(ObjectHead* o) {
  if (o->borrow < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
  o->borrow += 1;
}
inline void acquire_exclusive(ObjectHead* o) {
  if (o->borrow < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
  if (o->borrow > 0) raise(PyExc_RuntimeError, "Already borrowed");
  o->borrow = -1;
}

template <class C>
constexpr bool is_thread_bound() {
  return requires { C::bound_path; };
}

// RAII shared access to an object's core value.
template <class C>
class Shared {
 public:
  using T = typename C::Value;
  explicit Shared(PyObject* o) : o_(reinterpret_cast<Object<T>*>(o)) {
    if constexpr (is_thread_bound<C>()) check_thread(C::info(), o_);
    if constexpr (C::kind != ClassKind::Result) acquire_shared(o_);
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() {
    if constexpr (C::kind != ClassKind::Result) o_->borrow -= 1;
  }
  const T& operator*() const { return o_->value; }
  const T* operator->() const { return &o_->value; }
  PyObject* object() const { return reinterpret_cast<PyObject*>(o_); }

 private:
  Object<T>* o_;
};

// RAII exclusive access.
template <class C>
class Exclusive {
 public:
  using T = typename C::Value;
  explicit Exclusive(PyObject* o) : o_(reinterpret_cast<Object<T>*>(o)) {
    if constexpr (is_thread_bound<C>()) check_thread(C::info(), o_);
    acquire_exclusive(o_);
  }
  Exclusive(const Exclusive&) = delete;
  Exclusive& operator=(const Exclusive&) = delete;
  ~Exclusive() { o_->borrow = 0; }
  T& operator*() const { return o_->value; }
  T* operator->() const { return &o_->value; }
  PyObject* object() const { return reinterpret_cast<PyObject*>(o_); }

 private:
  Object<T>* o_;
};

// ---------------------------------------------------------------------------
// Type building

using FastFn = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

class TypeBuilder {
 public:
  TypeBuilder(const char* class_name, const char* doc) : class_name_(class_name), doc_(doc) {}

  // Methods: body(PyObject* self, Args&) -> PyObject* (new reference).
  template <PyObject* (*F)(PyObject*, Args&)>
  void method(const char* name, const char* doc);
  template <PyObject* (*F)(PyObject*, Args&)>
  void static_method(const char* name, const char* doc);
  // Zero-argument method with the fastest entry.
  template <PyObject* (*F)(PyObject*)>
  void method0(const char* name, const char* doc);

  void getset(const char* name, getter g, setter s, const char* doc = nullptr, void* closure = nullptr) {
    getsets_.push_back({name, g, s, doc, closure});
  }
  void slot(int id, void* fn) { slots_.push_back({id, fn}); }
  void new_fn(newfunc fn) { new_ = fn; }
  // Constructor: body(PyTypeObject*, Args&) -> new object; parameters from the class signature.
  template <PyObject* (*F)(PyTypeObject*, Args&)>
  void constructor();

  const char* class_name() const { return class_name_; }
  const char* doc() const { return doc_; }
  std::string full_name(const char* member) const;

  // Finishes the specification and creates the class. Returns NULL with an error set.
  PyObject* build(int basicsize, destructor dealloc);

  // Parameters of the constructor, from the class docstring's signature line.
  Params& ctor_params();

 private:
  template <PyObject* (*F)(PyObject*, Args&)>
  static PyObject* entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

  const char* class_name_;
  const char* doc_;
  std::vector<PyMethodDef> methods_;
  std::vector<PyGetSetDef> getsets_;
  std::vector<PyType_Slot> slots_;
  newfunc new_ = nullptr;
  Params* ctor_params_ = nullptr;
  std::string qualified_;
};

template <PyObject* (*F)(PyObject*, Args&)>
struct MethodParams {
  static inline Params* params = nullptr;
};

template <PyObject* (*F)(PyObject*, Args&)>
PyObject* TypeBuilder::entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary(
      [&]() -> PyObject* {
        Args a(*MethodParams<F>::params);
        a.parse_fast(args, nargs, kwnames);
        return F(self, a);
      },
      nullptr);
}

template <PyObject* (*F)(PyObject*, Args&)>
void TypeBuilder::method(const char* name, const char* doc) {
  MethodParams<F>::params = new Params(Params::from_signature(full_name(name), doc));
  methods_.push_back({name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<F>)),
                      METH_FASTCALL | METH_KEYWORDS, doc});
}

template <PyObject* (*F)(PyObject*, Args&)>
void TypeBuilder::static_method(const char* name, const char* doc) {
  MethodParams<F>::params = new Params(Params::from_signature(full_name(name), doc));
  methods_.push_back({name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<F>)),
                      METH_FASTCALL | METH_KEYWORDS | METH_STATIC, doc});
}

template <PyObject* (*F)(PyTypeObject*, Args&)>
struct CtorEntry {
  static inline Params* params = nullptr;
  static PyObject* call(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return boundary(
        [&]() -> PyObject* {
          Args a(*params);
          a.parse_tuple(args, kwargs);
          return F(type, a);
        },
        nullptr);
  }
};

template <PyObject* (*F)(PyTypeObject*, Args&)>
void TypeBuilder::constructor() {
  CtorEntry<F>::params = &ctor_params();
  new_ = &CtorEntry<F>::call;
}

template <PyObject* (*F)(PyObject*)>
PyObject* method0_entry(PyObject* self, PyObject*) {
  return boundary([&]() -> PyObject* { return F(self); }, nullptr);
}

template <PyObject* (*F)(PyObject*)>
void TypeBuilder::method0(const char* name, const char* doc) {
  methods_.push_back({name, &method0_entry<F>, METH_NOARGS, doc});
}

// The `cannot create '{}.{}' instances` refusal of classes without a constructor.
PyObject* refuse_new(PyTypeObject* type, PyObject*, PyObject*);

// A class: C supplies `using Value`, `static constexpr const char* name`, `doc`,
// `kind`, optionally `bound_path`, and `static void define(TypeBuilder&)`.
template <class C>
struct Class {
  using T = typename C::Value;
  static inline PyObject* cell = nullptr;

  static PyObject* create_type_object();
  static PyObject* type_object();
  static PyTypeObject* type() { return reinterpret_cast<PyTypeObject*>(type_object()); }

  static bool check(PyObject* o) { return Py_IS_TYPE(o, type()); }

  // A new object holding `v`.
  static PyObject* wrap(T&& v);
  static PyObject* wrap(const T& v) { return wrap(T(v)); }

  // Value of an argument that must be of this class (no borrow taken).
  static Object<T>* cast(PyObject* o, const char* argname) {
    if (!check(o)) raise_cast_error(o, C::name, argname);
    return reinterpret_cast<Object<T>*>(o);
  }

  static void dealloc(PyObject* self);
};

template <class C>
constexpr const char* bound_path_of() {
  if constexpr (requires { C::bound_path; })
    return C::bound_path;
  else
    return nullptr;
}

template <class C>
PyObject* Class<C>::create_type_object() {
  // The builder's tables must outlive the class, so it is never freed.
  auto* b = new TypeBuilder(C::name, C::doc);
  C::define(*b);
  return b->build(static_cast<int>(sizeof(Object<T>)), &Class<C>::dealloc);
}

PyObject* get_or_create_type(PyObject** cell, const char* name, PyObject* (*create)(), bool inside_module_init);
extern bool g_in_module_init;

template <class C>
PyObject* Class<C>::type_object() {
  if (cell) return cell;
  return get_or_create_type(&cell, C::name, &Class<C>::create_type_object, g_in_module_init);
}

template <class C>
PyObject* Class<C>::wrap(T&& v) {
  PyTypeObject* tp = type();
  if (!tp) throw_py();
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* o = alloc(tp, 0);
  if (!o) throw_py();
  auto* obj = reinterpret_cast<Object<T>*>(o);
  obj->borrow = 0;
  obj->thread = thread_token();
  try {
    new (&obj->value) T(std::move(v));
  } catch (...) {
    // The value never existed: free the memory without running its destructor.
    auto freefn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
    freefn(o);
    Py_DECREF(tp);
    throw;
  }
  return o;
}

void report_foreign_drop(const char* path);

template <class C>
void Class<C>::dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  auto* obj = reinterpret_cast<Object<T>*>(self);
  constexpr const char* path = bound_path_of<C>();
  bool release = true;
  if constexpr (path != nullptr) {
    if (obj->thread != thread_token()) {
      // Its value may hold state of the creating thread: leak it rather than
      // free it here.
      release = false;
      report_foreign_drop(path);
    }
  }
  if (release) obj->value.~T();
  auto freefn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  freefn(self);
  Py_DECREF(tp);
}

template <class C>
const ClassInfo& class_info() {
  static const ClassInfo info{C::name, bound_path_of<C>(), C::kind != ClassKind::Result};
  return info;
}

// Shorthand for a class's traits: `static const ClassInfo& info()`.
#define KV_CLASS_INFO(C) \
  static const ::kvpy::ClassInfo& info() { return ::kvpy::class_info<C>(); }

// ---------------------------------------------------------------------------
// Enums

struct EnumObject {
  PyObject_HEAD
  std::int64_t value;
};

// E supplies `name`, `doc` and `variants` (an array of names in value order).
template <class E>
struct Enum {
  static inline PyObject* cell = nullptr;
  static PyObject* create_type_object();
  static PyObject* type_object() {
    if (cell) return cell;
    return get_or_create_type(&cell, E::name, &Enum<E>::create_type_object, g_in_module_init);
  }
  static PyTypeObject* type() { return reinterpret_cast<PyTypeObject*>(type_object()); }
  static bool check(PyObject* o) { return Py_IS_TYPE(o, type()); }
  // A new object of variant `v`.
  static PyObject* make(std::int64_t v);
  static std::int64_t value(PyObject* o, const char* argname) {
    if (!check(o)) raise_cast_error(o, E::name, argname);
    return reinterpret_cast<EnumObject*>(o)->value;
  }
  static constexpr std::size_t count() { return std::size(E::variants); }
};

PyObject* build_enum_type(const char* name, const char* doc, const char* const* variants, std::size_t n);
PyObject* make_enum_object(PyTypeObject* tp, std::int64_t v);

template <class E>
PyObject* Enum<E>::create_type_object() {
  return build_enum_type(E::name, E::doc, E::variants, std::size(E::variants));
}

template <class E>
PyObject* Enum<E>::make(std::int64_t v) {
  PyTypeObject* tp = type();
  if (!tp) throw_py();
  return make_enum_object(tp, v);
}

// ---------------------------------------------------------------------------
// Field attributes of settings and result classes

template <class T>
struct MemberTraits;
template <class V, class M>
struct MemberTraits<M V::*> {
  using Owner = V;
  using Type = M;
};

PyObject* setter_refuses_delete();

// Reading and writing one field of a class's value; Conv converts the field's type.
template <class C, auto Member, class Conv>
struct FieldAccess {
  using M = typename MemberTraits<decltype(Member)>::Type;
  static PyObject* get(PyObject* self, void*) {
    return boundary([&]() -> PyObject* {
      Shared<C> s(self);
      return Conv::to_python((*s).*Member);
    }, nullptr);
  }
  static int set(PyObject* self, PyObject* value, void* closure) {
    return boundary([&]() -> int {
      if (!value) raise(PyExc_AttributeError, "can't delete attribute");
      M v = Conv::from_python(value, static_cast<const char*>(closure));
      Exclusive<C> s(self);
      (*s).*Member = std::move(v);
      return 0;
    }, -1);
  }
};

template <class M>
struct PlainConv {
  static PyObject* to_python(const M& v) {
    if constexpr (std::is_same_v<M, double>)
      return to_py(v);
    else if constexpr (std::is_same_v<M, bool>)
      return to_py_bool(v);
    else if constexpr (std::is_same_v<M, std::uint64_t>)
      return to_py_u64(v);
    else if constexpr (std::is_same_v<M, Ref>)
      return v.new_ref();
    else
      static_assert(sizeof(M) == 0, "unsupported field type");
  }
  static M from_python(PyObject* o, const char* name) {
    if constexpr (std::is_same_v<M, double>)
      return conv_f64(o, name);
    else if constexpr (std::is_same_v<M, bool>)
      return conv_bool(o, name);
    else if constexpr (std::is_same_v<M, std::uint64_t>)
      return conv_u64(o, name);
    else if constexpr (std::is_same_v<M, Ref>)
      return Ref::borrow(o);
    else
      static_assert(sizeof(M) == 0, "unsupported field type");
  }
};

// An enum-valued field: stored as the core enum, shown as the Python enum class E.
template <class M, class E>
struct EnumConv {
  static PyObject* to_python(const M& v) { return Enum<E>::make(static_cast<std::int64_t>(v)); }
  static M from_python(PyObject* o, const char* name) { return static_cast<M>(Enum<E>::value(o, name)); }
};

template <class C, auto Member>
using Field = FieldAccess<C, Member, PlainConv<typename MemberTraits<decltype(Member)>::Type>>;
template <class C, auto Member, class E>
using EnumField = FieldAccess<C, Member, EnumConv<typename MemberTraits<decltype(Member)>::Type, E>>;

// Settings constructor: the constructor's parameters are the fields in order.
struct SettingsField {
  const char* name;
  void (*store)(void* value, PyObject* o, const char* name);
};

template <class C, auto Member, class Conv>
void store_field(void* value, PyObject* o, const char* name) {
  static_cast<typename C::Value*>(value)->*Member = Conv::from_python(o, name);
}

template <class C>
class FieldTable {
 public:
  explicit FieldTable(TypeBuilder& b) : b_(b) {}
  template <auto Member>
  FieldTable& field(const char* name, bool writable) {
    b_.getset(name, &Field<C, Member>::get, writable ? &Field<C, Member>::set : nullptr, nullptr,
              const_cast<char*>(name));
    settings_.push_back({name, &store_field<C, Member, PlainConv<typename MemberTraits<decltype(Member)>::Type>>});
    return *this;
  }
  template <auto Member, class E>
  FieldTable& enum_field(const char* name, bool writable) {
    b_.getset(name, &EnumField<C, Member, E>::get, writable ? &EnumField<C, Member, E>::set : nullptr,
              nullptr, const_cast<char*>(name));
    settings_.push_back(
        {name, &store_field<C, Member, EnumConv<typename MemberTraits<decltype(Member)>::Type, E>>});
    return *this;
  }
  // Settings classes: keyword constructor over these fields, defaults from the
  // default-constructed value.
  void settings_constructor() {
    ctor_params_ = &b_.ctor_params();
    b_.new_fn(&construct);
  }

 private:
  TypeBuilder& b_;
  static inline std::vector<SettingsField> settings_;
  static inline Params* ctor_params_ = nullptr;
  static PyObject* construct(PyTypeObject*, PyObject* args, PyObject* kwargs);
};

template <class C>
PyObject* FieldTable<C>::construct(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    Args a(*ctor_params_);
    a.parse_tuple(args, kwargs);
    typename C::Value v{};
    for (std::size_t i = 0; i < settings_.size(); ++i)
      if (a.given(i)) settings_[i].store(&v, a.raw(i), settings_[i].name);
    return Class<C>::wrap(std::move(v));
  }, nullptr);
}

// ---------------------------------------------------------------------------
// Submodule functions

struct FunctionDef {
  PyMethodDef def;
};

template <PyObject* (*F)(PyObject*, Args&)>
PyObject* function_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary(
      [&]() -> PyObject* {
        Args a(*MethodParams<F>::params);
        a.parse_fast(args, nargs, kwnames);
        return F(self, a);
      },
      nullptr);
}

template <PyObject* (*F)(PyObject*, Args&)>
PyMethodDef function_def(const char* name, const char* doc) {
  MethodParams<F>::params = new Params(Params::from_signature(std::string(name) + "()", doc));
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&function_entry<F>)),
          METH_FASTCALL | METH_KEYWORDS, doc};
}

// ---------------------------------------------------------------------------
// Representations and computed properties over a class's value

template <class C, std::string (*F)(const typename C::Value&)>
PyObject* repr_entry(PyObject* self) {
  return boundary([&]() -> PyObject* {
    Shared<C> s(self);
    return to_py_str(F(*s));
  }, nullptr);
}
template <class C, std::string (*F)(const typename C::Value&)>
void set_repr(TypeBuilder& b) {
  b.slot(Py_tp_repr, reinterpret_cast<void*>(&repr_entry<C, F>));
}

template <class C, PyObject* (*F)(const typename C::Value&)>
PyObject* property_entry(PyObject* self, void*) {
  return boundary([&]() -> PyObject* {
    Shared<C> s(self);
    return F(*s);
  }, nullptr);
}
template <class C, PyObject* (*F)(const typename C::Value&)>
void property(TypeBuilder& b, const char* name, const char* doc = nullptr) {
  b.getset(name, &property_entry<C, F>, nullptr, doc);
}

// The value of working classes whose members arrive with their own subsystem.
struct NoValue {};

// A working class registered with its name and docstring only.
#define KV_WORKING_CLASS(N, DOC, ...)                      \
  struct N##Cls {                                          \
    using Value = ::kvpy::NoValue;                                 \
    static constexpr const char* name = #N;                \
    static constexpr const char* doc = DOC;                \
    static constexpr ::kvpy::ClassKind kind = ::kvpy::ClassKind::Working;  \
    __VA_ARGS__                                            \
    KV_CLASS_INFO(N##Cls)                                  \
    static void define(::kvpy::TypeBuilder&) {}                    \
  };                                                       \
  KV_CLASS_GETTER(N)

// Module-level adding with `__all__` upkeep.
int module_add(PyObject* module, const char* name, PyObject* value);

}  // namespace kvpy
