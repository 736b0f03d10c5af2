// JSON form of a formula.
#include "formula.hpp"

namespace kvpy {

void define_formula_json(TypeBuilder& b) {}

}  // namespace kvpy
