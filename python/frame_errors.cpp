#include "frame_errors.hpp"

namespace kvpy {

// ---------------------------------------------------------------------------
// Errors

void throw_py() { throw PyErrAlready{}; }

void raise(PyObject* exc_type, const std::string& msg) {
  PyErr_SetString(exc_type, msg.c_str());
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

void set_fault(const char* msg) {
  PyObject* cls = fault_class();
  if (!cls) return;  // the creation error stays set
  PyErr_SetString(cls, msg);
}

void fault(const std::string& msg) { throw kv::InternalFault(msg); }

void set_core_error(const kv::CoreError& err) {
  PyObject* cls = nullptr;
  switch (err.family()) {
    case kv::CoreError::Family::Parse: cls = parse_error(); break;
    case kv::CoreError::Family::Semantic: cls = semantic_error(); break;
    case kv::CoreError::Family::Evaluation: cls = evaluation_error(); break;
  }
  PyErr_SetString(cls, err.display().c_str());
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
