#pragma once
// Errors of the binding: the exception classes, the fault class, the call
// boundary that turns C++ exceptions into Python ones, and owned references.
#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "error.hpp"
#include "util/interrupt.hpp"

namespace kvpy {

// ---------------------------------------------------------------------------
// Errors

// Thrown inside a call when a Python exception is already set; the call
// boundary turns it into a NULL return.
struct PyErrAlready {};

[[noreturn]] void throw_py();
[[noreturn]] void raise(PyObject* exc_type, const std::string& msg);
[[noreturn]] void raise_type_error(const std::string& msg);
[[noreturn]] void raise_core(kv::CoreError err);
[[noreturn]] void raise_evaluation(const std::string& msg);
[[noreturn]] void fault(const std::string& msg);

// The four exception classes, made on first use.
PyObject* kavrel_error();
PyObject* parse_error();
PyObject* semantic_error();
PyObject* evaluation_error();
// Derived directly from BaseException so that `except Exception` does not swallow it.
PyObject* fault_class();

// After a failed conversion whose error the caller replaces by its own: true
// (and the error cleared) when it is an Exception; false, with the error left
// set, for anything else (KeyboardInterrupt, SystemExit), which must reach
// the caller unchanged.
bool clear_if_exception();
// The same inside a call: throws the error on when it is no Exception.
void clear_exception_or_throw();

void set_core_error(const kv::CoreError& err);
void set_fault(std::string_view msg);
// Sets `exc_type` with the text `msg`, NUL characters included.
void set_error_text(PyObject* exc_type, std::string_view msg);

template <class T>
T unwrap(kv::Result<T>&& r) {
  if (!r) raise_core(std::move(r.error()));
  return std::move(*r);
}
inline void unwrap(kv::Status&& r) {
  if (!r) raise_core(std::move(r.error()));
}

// A basic object that CPython failed to make: shown on stderr, then a fault.
PyObject* ensure(PyObject* o);

// The interrupt check of every call: the calling thread holds the
// interpreter lock, so a pending signal's handler runs here; when it raises
// (KeyboardInterrupt on Ctrl-C), its exception stays set for the caller.
inline bool signal_raised() noexcept { return PyErr_CheckSignals() != 0; }

// A call whose interrupt check fired but that still returned a value: the
// check's exception is set, so the value is dropped.
template <class T>
T interrupted_call(T result, T on_error) noexcept {
  if constexpr (std::is_same_v<T, PyObject*>) Py_XDECREF(result);
  if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
  return on_error;
}

// The text of an allocation that failed where nothing said what it made.
inline constexpr const char* kOutOfMemory = "out of memory: an allocation of this call failed";

// The call boundary: no C++ exception ever reaches CPython. Long core loops
// poll the calling thread's signals through the interrupt scope.
template <class F>
auto boundary(F&& f, decltype(f()) on_error) noexcept -> decltype(f()) {
  kv::InterruptScope scope(&signal_raised);
  try {
    auto result = f();
    if (scope.fired()) return interrupted_call(std::move(result), on_error);
    return result;
  } catch (const PyErrAlready&) {
  } catch (const kv::MemoryRefusal& e) {
    PyErr_SetString(PyExc_MemoryError, e.what());
  } catch (const std::bad_alloc&) {
    // Not the interpreter's bare MemoryError: the core names what it was
    // making where a block can be large, and this says at least what failed.
    PyErr_SetString(PyExc_MemoryError, kOutOfMemory);
  } catch (const std::length_error&) {
    PyErr_SetString(PyExc_MemoryError, kOutOfMemory);
  } catch (const kv::InternalFault& e) {
    set_fault(e.text());
  } catch (const std::exception& e) {
    set_fault(e.what());
  } catch (...) {
    set_fault("unknown internal fault");
  }
  return on_error;
}

// ---------------------------------------------------------------------------
// Owned references

class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* o) { Ref r; r.p_ = o; return r; }
  static Ref borrow(PyObject* o) { Py_XINCREF(o); return steal(o); }
  Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref o) noexcept { std::swap(p_, o.p_); return *this; }
  ~Ref() { Py_XDECREF(p_); }
  PyObject* get() const { return p_; }
  PyObject* release() { PyObject* p = p_; p_ = nullptr; return p; }
  PyObject* new_ref() const { Py_XINCREF(p_); return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// Checks a new reference from the C API; throws if it is NULL.
inline Ref own(PyObject* o) {
  if (!o) throw_py();
  return Ref::steal(o);
}

}  // namespace kvpy
