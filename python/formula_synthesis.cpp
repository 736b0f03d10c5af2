// Smooth robustness, its gradients and falsification of a formula.
#include "formula.hpp"

namespace kvpy {

void define_formula_synthesis(TypeBuilder& b) {}

}  // namespace kvpy
