#pragma once
// Formula and term classes. Other bindings read a formula argument with
// `FormulaArg f(obj, "formula")` (shared access for the length of the call,
// `*f` is the tree) and hand a new formula back with `new_formula(tree)`.
#include <cstddef>

#include "formula/model.hpp"
#include "frame.hpp"

namespace kvpy {

struct FormulaCls {
  using Value = kv::Formula;
  static constexpr const char* name = "Formula";
  static constexpr const char* doc = "A signal temporal logic formula.";
  static constexpr ClassKind kind = ClassKind::Working;
  KV_CLASS_INFO(FormulaCls)
  static void define(TypeBuilder& b);
};

struct ExprCls {
  using Value = kv::Expr;
  static constexpr const char* name = "Expr";
  static constexpr const char* doc = "A term in a predicate.";
  static constexpr ClassKind kind = ClassKind::Working;
  KV_CLASS_INFO(ExprCls)
  static void define(TypeBuilder& b);
};

// Shared access to the tree of a Formula object: `self`, or an argument that
// must be a Formula (a TypeError naming `argname` otherwise).
class FormulaArg : public Shared<FormulaCls> {
 public:
  explicit FormulaArg(PyObject* self) : Shared<FormulaCls>(self) {}
  FormulaArg(PyObject* o, const char* argname) : Shared<FormulaCls>(checked(o, argname)) {}

 private:
  static PyObject* checked(PyObject* o, const char* argname) {
    Class<FormulaCls>::cast(o, argname);
    return o;
  }
};

// Evaluators and serialisers recurse over trees, so no object may hold a tree
// taller than kv::kMaxTreeDepth (kv::formula_height / kv::expr_height). These
// raise EvaluationError for a taller one.
void check_formula_height(std::size_t height);
void check_term_height(std::size_t height);

// A new Formula object holding `tree`, refused when the tree is too tall. For
// trees that do not come from the builders of this class (JSON forms,
// templates); the parser's own nesting limit keeps parsed trees far below it.
PyObject* new_formula(kv::Formula&& tree);

// Formula methods that belong to other subsystems are defined beside those
// subsystems' bindings and added to the class here, so each area keeps its
// own table: statistical checks and rare events (formula_stats.cpp), smooth
// robustness and falsification (formula_synthesis.cpp), JSON forms
// (formula_json.cpp).
void define_formula_stats(TypeBuilder& b);
void define_formula_synthesis(TypeBuilder& b);
void define_formula_json(TypeBuilder& b);

}  // namespace kvpy
