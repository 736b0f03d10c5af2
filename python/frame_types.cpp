/*
 * Holds the out-of-line half of the class layer: thread tokens and checks for thread-bound
 * classes, the final assembly of heap types from a TypeBuilder's tables, lazy type creation with
 * error wrapping, a small integer-valued enum class, and adding names to a module while keeping
 * `__all__`. Every type is built from a PyType_Spec through PyType_FromSpec. Each enum type
 * records itself in a process-wide list that its repr searches by type pointer. Objects of classes
 * carry the token of the thread that created them, which check_thread and the deallocator compare
 * with the current thread's token.
 */
#include "frame_types.hpp"

#include <atomic>

namespace kvpy {

// Passed by the type_object accessors to get_or_create_type: while true, a failed type creation
// becomes a chained RuntimeError instead of a fault.
bool g_in_module_init = false;

// ---------------------------------------------------------------------------
// Borrows and threads

std::uint64_t thread_token() {
  // Starts at 1, so no thread gets 0 from here; relaxed order is enough because only the
  // uniqueness of each number matters.
  static std::atomic<std::uint64_t> next{1};
  // The thread_local initializer runs once per thread on its first call, so a thread keeps one
  // number for its life; the first thread to call gets 1, the second 2.
  thread_local const std::uint64_t token = next.fetch_add(1, std::memory_order_relaxed);
  return token;
}

void check_thread(const ClassInfo& info, ObjectHead* o) {
  // Only classes with a bound_path are checked; the stored token is set by Class::wrap on the
  // creating thread.
  if (info.bound_path && o->thread != thread_token())
    fault(std::string(info.bound_path) + " is unsendable, but sent to another thread");
}

void report_foreign_drop(const char* path) {
  PyObject *type, *value, *tb;
  // A deallocator may run while an exception is pending, so it is saved here and restored after
  // the report, neither lost nor replaced.
  PyErr_Fetch(&type, &value, &tb);
  std::string msg = std::string(path) + " is unsendable, but is being dropped on another thread";
  PyErr_SetString(PyExc_RuntimeError, msg.c_str());
  // The RuntimeError is printed and cleared rather than raised, since a deallocator has no way to
  // return an error.
  PyErr_WriteUnraisable(nullptr);
  PyErr_Restore(type, value, tb);
}

// ---------------------------------------------------------------------------
// Type building

std::string TypeBuilder::full_name(const char* member) const {
  // For class "Trace" and member "lift" this gives "Trace.lift()", the name under which parameters
  // are parsed and errors reported.
  return std::string(class_name_) + "." + member + "()";
}

Params& TypeBuilder::ctor_params() {
  // Parsed on first use and then cached, so constructor() and settings_constructor() share one
  // Params; it is never deleted.
  if (!ctor_params_) ctor_params_ = new Params(Params::from_signature(full_name("__new__"), doc_));
  return *ctor_params_;
}

PyObject* refuse_new(PyTypeObject* type, PyObject*, PyObject*) {
  Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  Ref qual = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__qualname__"));
  // If either lookup fails, its error stays set and NULL is returned.
  if (!module || !qual) return nullptr;
  PyErr_Format(PyExc_TypeError, "cannot create '%U.%U' instances", module.get(), qual.get());
  return nullptr;
}

PyObject* TypeBuilder::build(int basicsize, destructor dealloc) {
  // With the "builtins." prefix, PyType_FromSpec takes "builtins" as `__module__` and the rest as
  // the class name; kept as a member so the string lives as long as the builder.
  qualified_ = std::string("builtins.") + class_name_;
  // Sentinel entries end the tables; each table is only added as a slot when it has entries.
  if (!methods_.empty()) methods_.push_back({nullptr, nullptr, 0, nullptr});
  if (!getsets_.empty()) getsets_.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
  std::vector<PyType_Slot> slots = slots_;
  slots.push_back({Py_tp_doc, const_cast<char*>(doc_)});
  // Without a constructor, calling the class from Python raises the TypeError of refuse_new.
  slots.push_back({Py_tp_new, reinterpret_cast<void*>(new_ ? new_ : &refuse_new)});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
  if (!methods_.empty()) slots.push_back({Py_tp_methods, methods_.data()});
  if (!getsets_.empty()) slots.push_back({Py_tp_getset, getsets_.data()});
  slots.push_back({0, nullptr});
  // An item size of 0 makes every instance the fixed size basicsize.
  PyType_Spec spec{qualified_.c_str(), basicsize, 0, Py_TPFLAGS_DEFAULT, slots.data()};
  return PyType_FromSpec(&spec);
}

PyObject* get_or_create_type(PyObject** cell, const char* name, PyObject* (*create)(), bool inside_module_init) {
  PyObject* t = create();
  if (t) {
    *cell = t;
    return t;
  }
  if (inside_module_init) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // Normalizing makes value an exception instance, as PyException_SetCause needs.
    PyErr_NormalizeException(&type, &value, &tb);
    PyErr_Format(PyExc_RuntimeError, "An error occurred while initializing class %s", name);
    PyObject *t2, *v2, *tb2;
    PyErr_Fetch(&t2, &v2, &tb2);
    PyErr_NormalizeException(&t2, &v2, &tb2);
    // The original error becomes `__cause__` of the RuntimeError naming the class.
    if (value) PyException_SetCause(v2, value);  // steals value
    Py_XDECREF(type);
    Py_XDECREF(tb);
    PyErr_Restore(t2, v2, tb2);
    return nullptr;
  }
  // Outside module initialization there is no caller to return the error to, so it is printed
  // before the fault.
  PyErr_WriteUnraisable(nullptr);
  fault(std::string("failed to create type object for `") + name + "`");
}

// ---------------------------------------------------------------------------
// Enums

namespace {

// One entry per enum class: its type, its name, and its variant names indexed by value, n of them.
struct EnumInfo {
  PyTypeObject* type;
  const char* name;
  const char* const* variants;
  std::size_t n;
};
// Appended to by build_enum_type and searched linearly by type pointer.
std::vector<EnumInfo> g_enums;

const EnumInfo* enum_info(PyTypeObject* tp) {
  for (const auto& e : g_enums)
    if (e.type == tp) return &e;
  return nullptr;
}

PyObject* enum_repr(PyObject* self) {
  const EnumInfo* info = enum_info(Py_TYPE(self));
  std::int64_t v = reinterpret_cast<EnumObject*>(self)->value;
  // Values outside 0..n-1 show "<invalid>"; with variants {"Low", "High"}, value 1 gives
  // "Name.High".
  if (!info || v < 0 || static_cast<std::size_t>(v) >= info->n) return PyUnicode_FromString("<invalid>");
  return PyUnicode_FromFormat("%s.%s", info->name, info->variants[v]);
}

PyObject* enum_int(PyObject* self) { return PyLong_FromLongLong(reinterpret_cast<EnumObject*>(self)->value); }

PyObject* enum_richcompare(PyObject* self, PyObject* other, int op) {
  // Returning NotImplemented for ordering lets Python try the reflected operation or raise
  // TypeError.
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  std::int64_t a = reinterpret_cast<EnumObject*>(self)->value;
  std::int64_t b;
  if (Py_TYPE(other) == Py_TYPE(self)) {
    b = reinterpret_cast<EnumObject*>(other)->value;
  } else {
    // Only integers and objects with __index__ compare by value; anything
    // else (a float, another enum) falls back to identity.
    if (!PyLong_Check(other)) {
      Ref idx = Ref::steal(PyNumber_Index(other));
      if (!idx) {
        // When clear_if_exception reports false the error is passed on with NULL; otherwise the
        // comparison is declined.
        if (!clear_if_exception()) return nullptr;
        Py_RETURN_NOTIMPLEMENTED;
      }
      b = PyLong_AsLongLong(idx.get());
    } else {
      b = PyLong_AsLongLong(other);
    }
    // An integer outside the int64 range, such as 2**70, sets an error here and makes the
    // comparison decline rather than match.
    if (b == -1 && PyErr_Occurred()) {
      if (!clear_if_exception()) return nullptr;
      Py_RETURN_NOTIMPLEMENTED;
    }
  }
  bool eq = a == b;
  return PyBool_FromLong(op == Py_EQ ? eq : !eq);
}

// Instances hold no C++ value to destroy; each instance holds a reference to its heap type, which
// is dropped after freeing.
void enum_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  auto freefn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  freefn(self);
  Py_DECREF(tp);
}

}  // namespace

PyObject* make_enum_object(PyTypeObject* tp, std::int64_t v) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  // The value is not checked against the variant count; enum_repr shows an out-of-range one as
  // "<invalid>".
  PyObject* o = alloc(tp, 0);
  if (!o) throw_py();
  reinterpret_cast<EnumObject*>(o)->value = v;
  return o;
}

PyObject* build_enum_type(const char* name, const char* doc, const char* const* variants, std::size_t n) {
  // The name string and slot array are never freed, so they stay valid for the type's life.
  auto* qualified = new std::string(std::string("builtins.") + name);
  static PyType_Slot dummy{0, nullptr};
  (void)dummy;
  auto* slots = new PyType_Slot[7]{
      {Py_tp_doc, const_cast<char*>(doc)},
      {Py_tp_new, reinterpret_cast<void*>(&refuse_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&enum_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(&enum_repr)},
      {Py_tp_richcompare, reinterpret_cast<void*>(&enum_richcompare)},
      {Py_nb_int, reinterpret_cast<void*>(&enum_int)},
      {0, nullptr},
  };
  PyType_Spec spec{qualified->c_str(), static_cast<int>(sizeof(EnumObject)), 0, Py_TPFLAGS_DEFAULT, slots};
  PyObject* t = PyType_FromSpec(&spec);
  if (!t) return nullptr;
  auto* tp = reinterpret_cast<PyTypeObject*>(t);
  g_enums.push_back({tp, name, variants, n});
  // Each variant becomes a class attribute holding an instance whose value is its index: {"Low",
  // "High"} give Low = 0 and High = 1.
  for (std::size_t i = 0; i < n; ++i) {
    // make_enum_object throws on a failed allocation; boundary, with nullptr as fallback, turns
    // that into NULL, which ends the build.
    PyObject* v = boundary([&]() -> PyObject* { return make_enum_object(tp, static_cast<std::int64_t>(i)); },
                           nullptr);
    if (!v || PyObject_SetAttrString(t, variants[i], v) != 0) {
      Py_XDECREF(v);
      Py_DECREF(t);
      return nullptr;
    }
    // The class attribute keeps its own reference, so the local one is dropped.
    Py_DECREF(v);
  }
  return t;
}

// ---------------------------------------------------------------------------
// Module adding

int module_add(PyObject* module, const char* name, PyObject* value) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (!all) {
    // Only a missing `__all__` is created, as an empty list set on the module; any other lookup
    // error returns -1.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyList_New(0);
    if (!all) return -1;
    if (PyObject_SetAttrString(module, "__all__", all) != 0) {
      Py_DECREF(all);
      return -1;
    }
  }
  Ref all_ref = Ref::steal(all);
  // An existing `__all__` that is not a list, such as a tuple, is refused with TypeError.
  if (!PyList_Check(all)) {
    set_error_text(PyExc_TypeError, "'" + type_name(all) + "' object cannot be cast as 'PyList'");
    return -1;
  }
  PyObject* n = PyUnicode_FromString(name);
  if (!n) {
    PyErr_Print();
    set_fault("Python API call failed");
    return -1;
  }
  int rc = PyList_Append(all, n);
  Py_DECREF(n);
  if (rc != 0) {
    PyErr_Clear();
    set_fault("could not append __name__ to __all__");
    return -1;
  }
  // The name is already in `__all__` here; the result is setattr's 0 on success or -1.
  return PyObject_SetAttrString(module, name, value);
}

}  // namespace kvpy
