// Statistical checks and rare-event estimates of a formula.
#include "formula.hpp"

namespace kvpy {

void define_formula_stats(TypeBuilder& b) {}

}  // namespace kvpy
