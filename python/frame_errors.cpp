#include "frame_errors.hpp"

namespace kvpy {

// ---------------------------------------------------------------------------
// Errors

void throw_py() { throw PyErrAlready{}; }

void set_error_text(PyObject* exc_type, std::string_view msg) {
  // From the length, never through a C string: a NUL inside the text (from a
  // cell, a name or a path) stays part of it. Stray bytes show as U+FFFD.
  PyObject* text = PyUnicode_DecodeUTF8(msg.data(), static_cast<Py_ssize_t>(msg.size()), "replace");
  if (!text) return;  // its own error (memory) stays set
  PyErr_SetObject(exc_type, text);
  Py_DECREF(text);
}

void raise(PyObject* exc_type, const std::string& msg) {
  set_error_text(exc_type, msg);
  throw PyErrAlready{};
}

void raise_type_error(const std::string& msg) { raise(PyExc_TypeError, msg); }

namespace {

PyObject* make_exception(const char* name, const char* doc, PyObject* base) {
  PyObject* e = PyErr_NewExceptionWithDoc(name, doc, base, nullptr);
  if (!e) {
    PyErr_Clear();
    fault(std::string("Failed to initialize new exception type. ") + name);
  }
  return e;
}

PyObject* g_kavrel_error = nullptr;
PyObject* g_parse_error = nullptr;
PyObject* g_semantic_error = nullptr;
PyObject* g_evaluation_error = nullptr;
PyObject* g_fault = nullptr;

}  // namespace

PyObject* kavrel_error() {
  if (!g_kavrel_error)
    g_kavrel_error = make_exception("_kavrel.KavrelError", "Base class for KAVREL errors.", PyExc_Exception);
  return g_kavrel_error;
}
PyObject* parse_error() {
  if (!g_parse_error) g_parse_error = make_exception("_kavrel.ParseError", "A formula failed to parse.", kavrel_error());
  return g_parse_error;
}
PyObject* semantic_error() {
  if (!g_semantic_error)
    g_semantic_error =
        make_exception("_kavrel.SemanticError", "A well-formed formula means something invalid.", kavrel_error());
  return g_semantic_error;
}
PyObject* evaluation_error() {
  if (!g_evaluation_error)
    g_evaluation_error =
        make_exception("_kavrel.EvaluationError", "An evaluation, data, or fit error.", kavrel_error());
  return g_evaluation_error;
}

PyObject* fault_class() {
  if (!g_fault) {
    g_fault = PyErr_NewExceptionWithDoc(
        "_kavrel.InternalFault",
        "An internal fault of the extension. It derives from BaseException so that ordinary "
        "exception handlers do not hide it.",
        PyExc_BaseException, nullptr);
  }
  return g_fault;
}

void set_fault(std::string_view msg) {
  PyObject* cls = fault_class();
  if (!cls) return;  // the creation error stays set
  set_error_text(cls, msg);
}

bool clear_if_exception() {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
  PyErr_Clear();
  return true;
}

void clear_exception_or_throw() {
  if (!clear_if_exception()) throw_py();
}

void fault(const std::string& msg) { throw kv::InternalFault(msg); }

void set_core_error(const kv::CoreError& err) {
  // Once the interrupt check has fired, its exception (KeyboardInterrupt, or
  // what a signal handler raised) reaches the caller unchanged, whatever error
  // the interrupted work ended with.
  if (err.kind() == kv::CoreError::Kind::Interrupted || kv::interrupt_fired()) {
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    return;
  }
  PyObject* cls = nullptr;
  switch (err.family()) {
    case kv::CoreError::Family::Parse: cls = parse_error(); break;
    case kv::CoreError::Family::Semantic: cls = semantic_error(); break;
    case kv::CoreError::Family::Evaluation: cls = evaluation_error(); break;
  }
  set_error_text(cls, err.display());
}

void raise_core(kv::CoreError err) {
  set_core_error(err);
  throw PyErrAlready{};
}

void raise_evaluation(const std::string& msg) { raise(evaluation_error(), msg); }

PyObject* ensure(PyObject* o) {
  if (!o) {
    PyErr_Print();
    fault("Python API call failed");
  }
  return o;
}

}  // namespace kvpy
