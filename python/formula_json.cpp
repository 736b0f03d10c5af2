// JSON form of a formula.
#include "formula.hpp"
#include "formula/json.hpp"

namespace kvpy {

namespace {

PyObject* to_json(PyObject* self) {
  FormulaArg f(self);
  std::string out;
  // This leaves room for a typical formula up front; serialize_formula appends to out.
  out.reserve(128);
  kv::serialize_formula(*f, out);
  return to_py_str(out);
}

PyObject* from_json(PyObject*, Args& a) {
  const std::string text = a.str(0);
  auto f = kv::formula_from_json(text);
  // A malformed document is an EvaluationError; a well-formed tree that is too tall is refused by
  // the height check in new_formula.
  if (!f) raise_evaluation("invalid formula JSON: " + f.error().display());
  return new_formula(std::move(*f));
}

}  // namespace

void define_formula_json(TypeBuilder& b) {
  b.method0<&to_json>("to_json", "to_json($self)\n--\n\n");
  b.static_method<&from_json>("from_json", "from_json(text)\n--\n\n");
}

}  // namespace kvpy
